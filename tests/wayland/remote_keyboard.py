#!/usr/bin/python3
"""A keyboard for a headless mutter, through its RemoteDesktop D-Bus interface.

  remote_keyboard.py KEYS1 [KEYS2]

Starts a remote-desktop session, presses and releases Shift once (the
compositor's seat has a keyboard from the first key on), prints "ready", and
on each SIGUSR1 (SIGUSR2) types the chord KEYS1 (KEYS2): its keys pressed in
order and released in reverse, then "pressed N". KEYS is X keysyms joined
with "+", each in decimal or 0x hex. The session ends with the process. Uses
the session bus of DBUS_SESSION_BUS_ADDRESS; needs Debian's python3-dbus and
python3-gi.
"""
import signal
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"


def main():
    chords = [[int(k, 0) for k in arg.split("+")] for arg in sys.argv[1:3]]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    desktop = bus.get_object(SERVICE, "/org/gnome/Mutter/RemoteDesktop")
    path = desktop.CreateSession(dbus_interface=SERVICE)
    session = dbus.Interface(bus.get_object(SERVICE, path), SERVICE + ".Session")
    session.Start()
    presses = [0]

    def type_chord(keys):
        for key in keys:
            session.NotifyKeyboardKeysym(dbus.UInt32(key), True)
        for key in reversed(keys):
            session.NotifyKeyboardKeysym(dbus.UInt32(key), False)

    def press(chord):
        type_chord(chord)
        presses[0] += 1
        print("pressed %d" % presses[0], flush=True)
        return GLib.SOURCE_CONTINUE

    type_chord([0xFFE1])
    for signum, chord in zip((signal.SIGUSR1, signal.SIGUSR2), chords):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signum, press, chord)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit())
    loop = GLib.MainLoop()
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
