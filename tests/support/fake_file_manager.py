#!/usr/bin/python3
"""An org.freedesktop.FileManager1 service for tests that prints each call.

  fake_file_manager.py [--fail-first N]

Owns org.freedesktop.FileManager1 on the session bus of
DBUS_SESSION_BUS_ADDRESS, prints "ready", then one JSON line per call:
{"method", "uris", "startup_id", "sender_pid"}. With --fail-first N the
first N calls are answered with an error (after being printed), as a file
manager that cannot show the items would. Needs Debian's python3-dbus and
python3-gi (hence /usr/bin/python3).
"""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class Failed(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.Failed"


class FileManager(dbus.service.Object):
    def __init__(self, bus, fail_first):
        super().__init__(bus, PATH)
        self.bus = bus
        self.failures_left = fail_first

    def _record(self, method, uris, startup_id, sender):
        pid = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetConnectionUnixProcessID(
            sender, dbus_interface="org.freedesktop.DBus")
        print(json.dumps({"method": method, "uris": [str(u) for u in uris], "startup_id": str(startup_id),
                          "sender_pid": int(pid)}), flush=True)
        if self.failures_left > 0:
            self.failures_left -= 1
            raise Failed("the test file manager refuses this call")

    @dbus.service.method(NAME, in_signature="ass", out_signature="", sender_keyword="sender")
    def ShowItems(self, uris, startup_id, sender=None):
        self._record("ShowItems", uris, startup_id, sender)

    @dbus.service.method(NAME, in_signature="ass", out_signature="", sender_keyword="sender")
    def ShowFolders(self, uris, startup_id, sender=None):
        self._record("ShowFolders", uris, startup_id, sender)

    @dbus.service.method(NAME, in_signature="ass", out_signature="", sender_keyword="sender")
    def ShowItemProperties(self, uris, startup_id, sender=None):
        self._record("ShowItemProperties", uris, startup_id, sender)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fail-first", type=int, default=0)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    manager = FileManager(bus, args.fail_first)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == "__main__":
    sys.exit(main())
