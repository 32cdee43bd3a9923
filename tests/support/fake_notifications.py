#!/usr/bin/python3
"""A freedesktop Notifications server for tests that prints every Notify call.

  fake_notifications.py

Owns org.freedesktop.Notifications on the session bus of
DBUS_SESSION_BUS_ADDRESS, prints "ready", then one JSON line per Notify call:
{"app_name", "replaces_id", "app_icon", "summary", "body", "actions",
"hints", "hint_types", "expire_timeout", "id"}: hint values as plain JSON,
the D-Bus type of each hint's value ("String", ...) and the id it answered.
CloseNotification prints {"closed": id} and emits NotificationClosed(id, 3).

  fake_notifications.py --hang

answers no Notify call at all (prints {"hung": n} for the n-th).

Tests play the user through org.telvar.TestControl on the same object:
Click(u id, s token) emits ActivationToken (when token is not empty) and
ActionInvoked(id, "default"); Dismiss(u id) emits NotificationClosed(id, 2).
Needs Debian's python3-dbus and python3-gi (hence /usr/bin/python3).
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64)):
        return int(value)
    return value


CONTROL = "org.telvar.TestControl"


class Server(dbus.service.Object):
    def __init__(self, bus, hang):
        super().__init__(bus, PATH)
        self.next_id = 1
        self.hang = hang
        self.hung = []  # the unanswered calls' reply functions, kept alive

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout,
               reply, error):
        if self.hang:
            self.hung.append(reply)
            print(json.dumps({"hung": len(self.hung), "summary": str(summary)}), flush=True)
            return
        nid = int(replaces_id) or self.next_id
        if not int(replaces_id):
            self.next_id += 1
        print(json.dumps({
            "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
            "summary": str(summary), "body": str(body), "actions": plain(actions),
            "hints": {str(k): plain(v) for k, v in hints.items()},
            "hint_types": {str(k): type(v).__name__ for k, v in hints.items()},
            "expire_timeout": int(expire_timeout), "id": nid}), flush=True)
        reply(dbus.UInt32(nid))

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "telvar-tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        print(json.dumps({"closed": int(nid)}), flush=True)
        self.NotificationClosed(nid, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, nid, key):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActivationToken(self, nid, token):
        pass

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def Click(self, nid, token):
        if token:
            self.ActivationToken(nid, token)
        self.ActionInvoked(nid, "default")

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Dismiss(self, nid):
        self.NotificationClosed(nid, 2)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    server = Server(bus, "--hang" in sys.argv[1:])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    sys.exit(main())
