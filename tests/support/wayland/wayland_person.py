#!/usr/bin/python3
# The person at a headless GNOME desktop: moves its pointer, presses its buttons and keys through
# the compositor's own remote-desktop interface, one command a line on standard input:
#   move X Y          the pointer to (X, Y) of the primary monitor
#   button 0|1        the left button up or down
#   key CODE 0|1      the key of evdev code CODE up or down
# It prints "ready" once the session runs and "ok" after each command, flushed at once.
import sys

from gi.repository import Gio, GLib

RD = "org.gnome.Mutter.RemoteDesktop"
SC = "org.gnome.Mutter.ScreenCast"


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(service, path, interface, method, args=None, reply=None):
        return bus.call_sync(service, path, interface, method, args,
                             GLib.VariantType(reply) if reply else None, 0, 5000, None)

    session = call(RD, "/org/gnome/Mutter/RemoteDesktop", RD, "CreateSession", None, "(o)")[0]
    session_id = call(RD, session, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", (RD + ".Session", "SessionId")), "(v)")[0]
    cast = call(SC, "/org/gnome/Mutter/ScreenCast", SC, "CreateSession",
                GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)), "(o)")[0]
    stream = call(SC, cast, SC + ".Session", "RecordMonitor", GLib.Variant("(sa{sv})", ("", {})), "(o)")[0]
    call(RD, session, RD + ".Session", "Start")
    # The compositor drops a new session's first key and first pointer event.
    call(RD, session, RD + ".Session", "NotifyKeyboardKeycode", GLib.Variant("(ub)", (42, True)))
    call(RD, session, RD + ".Session", "NotifyKeyboardKeycode", GLib.Variant("(ub)", (42, False)))
    call(RD, session, RD + ".Session", "NotifyPointerMotionRelative", GLib.Variant("(dd)", (0.0, 0.0)))
    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words[0] == "move":
            call(RD, session, RD + ".Session", "NotifyPointerMotionAbsolute",
                 GLib.Variant("(sdd)", (stream, float(words[1]), float(words[2]))))
        elif words[0] == "button":
            call(RD, session, RD + ".Session", "NotifyPointerButton", GLib.Variant("(ib)", (0x110, words[1] == "1")))
        elif words[0] == "key":
            call(RD, session, RD + ".Session", "NotifyKeyboardKeycode",
                 GLib.Variant("(ub)", (int(words[1]), words[2] == "1")))
        print("ok", flush=True)


if __name__ == "__main__":
    main()
