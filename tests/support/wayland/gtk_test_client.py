#!/usr/bin/python3
# A GTK 3 client for the Wayland host tests: a full-screen window of one known colour with a text
# field at its top. It prints one line per event on standard output, flushed at once:
#   ready                     the window is mapped
#   text <content>            the field's whole content after each change
#   click <button> <x> <y>    a button pressed on the coloured area, in the window's pixels
#   scroll <dx> <dy>          a discrete wheel step
# Arguments: the colour as three numbers 0-255, then optionally "moving": a small square in the
# bottom left corner then changes colour every 5 ms (for benchmarks that need a changing screen).
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    red, green, blue = (int(v) for v in sys.argv[1:4])
    window = Gtk.Window(title="wayland-test-client")
    window.connect("destroy", Gtk.main_quit)
    box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    window.add(box)
    entry = Gtk.Entry()
    entry.connect("changed", lambda e: say("text " + e.get_text()))
    box.pack_start(entry, False, False, 0)
    area = Gtk.DrawingArea()
    area.set_hexpand(True)
    area.set_vexpand(True)
    area.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.SCROLL_MASK)

    def draw(widget, cr):
        cr.set_source_rgb(red / 255.0, green / 255.0, blue / 255.0)
        cr.paint()
        return False

    def pressed(widget, event):
        x, y = widget.translate_coordinates(window, int(event.x), int(event.y))
        say("click %d %d %d" % (event.button, x, y))
        return False

    def scrolled(widget, event):
        direction = {Gdk.ScrollDirection.UP: (0, -1), Gdk.ScrollDirection.DOWN: (0, 1),
                     Gdk.ScrollDirection.LEFT: (-1, 0), Gdk.ScrollDirection.RIGHT: (1, 0)}
        if event.direction in direction:
            say("scroll %d %d" % direction[event.direction])
        return False

    moving = len(sys.argv) > 4 and sys.argv[4] == "moving"
    phase = [0]

    def draw_moving(widget, cr):
        draw(widget, cr)
        if moving:
            phase[0] = (phase[0] + 37) % 256
            cr.set_source_rgb(phase[0] / 255.0, 0.5, 1 - phase[0] / 255.0)
            cr.rectangle(0, widget.get_allocated_height() - 8, 8, 8)
            cr.fill()
        return False

    def tick():
        area.queue_draw_area(0, area.get_allocated_height() - 8, 8, 8)
        return True

    if moving:
        GLib.timeout_add(5, tick)
    area.connect("draw", draw_moving)
    area.connect("button-press-event", pressed)
    area.connect("scroll-event", scrolled)
    box.pack_start(area, True, True, 0)
    window.connect("map-event", lambda *a: GLib.timeout_add(200, lambda: say("ready") or False))
    window.fullscreen()
    window.show_all()
    entry.grab_focus()
    Gtk.main()


if __name__ == "__main__":
    main()
