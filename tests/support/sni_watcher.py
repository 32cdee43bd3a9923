#!/usr/bin/python3
"""A StatusNotifierWatcher for tests, plus commands that act as a tray host.

  sni_watcher.py serve             own org.kde.StatusNotifierWatcher on the session bus;
                                   print "ready", then "registered ITEM" and
                                   "unregistered ITEM" as items come and go
  sni_watcher.py items             print the registered items, one per line
  sni_watcher.py props ITEM        print the item's main properties as JSON
  sni_watcher.py menu ITEM         print the item's top-level menu entries as JSON
  sni_watcher.py click ITEM LABEL [TOKEN]
                                   send "clicked" to the menu entry with that label,
                                   first handing the item TOKEN with
                                   ProvideXdgActivationToken, as hosts on Wayland do

ITEM is the owner's bus name followed by the item's object path, as listed by
RegisteredStatusNotifierItems. Uses the session bus of DBUS_SESSION_BUS_ADDRESS.
Needs Debian's python3-dbus and python3-gi (hence /usr/bin/python3).
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER_NAME = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
WATCHER_IFACE = "org.kde.StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"
PROPS_IFACE = "org.freedesktop.DBus.Properties"


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.items = []
        bus.add_signal_receiver(self._owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus",
                                path="/org/freedesktop/DBus")

    # An item registers either with its object path (the app-indicator
    # library does this) or with a bus name; pair a path with the sender.
    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="",
                         sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            item = sender + service
        else:
            item = service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
            self.StatusNotifierItemRegistered(item)
            say("registered " + item)

    @dbus.service.method(WATCHER_IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER_IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self._properties()
        if interface != WATCHER_IFACE or name not in props:
            raise dbus.exceptions.DBusException(
                "no property %s.%s" % (interface, name),
                name="org.freedesktop.DBus.Error.UnknownProperty")
        return props[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._properties() if interface == WATCHER_IFACE else {}

    def _owner_changed(self, name, old_owner, new_owner):
        if new_owner:
            return
        for item in [i for i in self.items if split_item(i)[0] == name]:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item)
            say("unregistered " + item)


def split_item(item):
    slash = item.index("/")
    return item[:slash], item[slash:]


def serve():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    flags = dbus.bus.NAME_FLAG_DO_NOT_QUEUE
    if bus.request_name(WATCHER_NAME, flags) != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        sys.exit("the watcher name is taken")
    watcher.StatusNotifierHostRegistered()
    say("ready")
    GLib.MainLoop().run()


def item_property(bus, item, name):
    bus_name, path = split_item(item)
    obj = bus.get_object(bus_name, path, introspect=False)
    return obj.Get(ITEM_IFACE, name, dbus_interface=PROPS_IFACE)


def menu_entries(bus, item):
    bus_name, _ = split_item(item)
    menu_path = item_property(bus, item, "Menu")
    menu = bus.get_object(bus_name, menu_path, introspect=False)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_IFACE)
    _, _, children = layout
    entries = []
    for child in children:
        child_id, props, _ = child
        entries.append({
            "id": int(child_id),
            "label": str(props.get("label", "")),
            "type": str(props.get("type", "standard")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
        })
    return menu, entries


def main(argv):
    if len(argv) >= 2 and argv[1] == "serve":
        serve()
        return 0
    bus = dbus.SessionBus()
    if len(argv) == 2 and argv[1] == "items":
        watcher = bus.get_object(WATCHER_NAME, WATCHER_PATH, introspect=False)
        for item in watcher.Get(WATCHER_IFACE, "RegisteredStatusNotifierItems",
                                dbus_interface=PROPS_IFACE):
            say(str(item))
        return 0
    if len(argv) == 3 and argv[1] == "props":
        names = ["Id", "Category", "Status", "IconName", "Title", "Menu", "XAyatanaLabel"]
        props = {}
        for name in names:
            try:
                props[name] = str(item_property(bus, argv[2], name))
            except dbus.exceptions.DBusException as error:
                # Not every item has every property, and an item that is
                # gone has none; an item that does not answer is a failure.
                if error.get_dbus_name() in ("org.freedesktop.DBus.Error.NoReply",
                                             "org.freedesktop.DBus.Error.Timeout",
                                             "org.freedesktop.DBus.Error.TimedOut"):
                    raise
        say(json.dumps(props))
        return 0
    if len(argv) == 3 and argv[1] == "menu":
        _, entries = menu_entries(bus, argv[2])
        say(json.dumps(entries))
        return 0
    if len(argv) in (4, 5) and argv[1] == "click":
        if len(argv) == 5:
            bus_name, path = split_item(argv[2])
            item = bus.get_object(bus_name, path, introspect=False)
            try:
                item.ProvideXdgActivationToken(argv[4], dbus_interface=ITEM_IFACE)
            except dbus.exceptions.DBusException:
                pass  # an item that does not answer it still takes the token
        menu, entries = menu_entries(bus, argv[2])
        ids = [e["id"] for e in entries if e["label"] == argv[3]]
        if not ids:
            sys.exit("no menu entry labelled " + argv[3])
        menu.Event(ids[0], "clicked", dbus.Int32(0), dbus.UInt32(0),
                   dbus_interface=MENU_IFACE, signature="isvu")
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
