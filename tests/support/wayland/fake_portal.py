#!/usr/bin/python3
# A stand-in for the desktop portal's remote desktop (org.freedesktop.portal.RemoteDesktop with
# ScreenCast) where no person can answer its dialog: it answers every request itself, granted or
# declined as told, and serves a granted session from the compositor's own remote-desktop and
# screen-cast interfaces, as the real portal's GNOME back end does.
#
#   fake_portal.py accept|decline PORTAL_BUS_ADDRESS COMPOSITOR_BUS_ADDRESS
#
# It owns org.freedesktop.portal.Desktop on the first bus and reaches mutter on the second. One
# line on standard output per request, flushed at once ("ready" once the name is owned,
# "select-devices persist_mode=2 restore_token=..." and so on).
import os
import socket
import sys

from gi.repository import Gio, GLib

PORTAL_XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerMotion"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="AvailableSourceTypes" type="u" access="read"/>
  </interface>
</node>
"""
SESSION_XML = """
<node>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
    <signal name="Closed"><arg type="a{sv}"/></signal>
  </interface>
</node>
"""
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MUTTER_RD = "org.gnome.Mutter.RemoteDesktop"
MUTTER_SC = "org.gnome.Mutter.ScreenCast"


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class FakePortal:
    def __init__(self, answer, portal_bus, compositor_bus):
        self.answer = answer
        self.bus = portal_bus
        self.mutter = compositor_bus
        self.sessions = {}  # handle -> state
        self.tokens = 0
        node = Gio.DBusNodeInfo.new_for_xml(PORTAL_XML)
        for interface in node.interfaces:
            self.bus.register_object(PORTAL_PATH, interface, self.on_call, self.on_property, None)
        self.session_interface = Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0]

    def on_property(self, connection, sender, path, interface, name):
        values = {"version": 2, "AvailableDeviceTypes": 3, "AvailableCursorModes": 3, "AvailableSourceTypes": 1}
        if interface.endswith("ScreenCast") and name == "version":
            return GLib.Variant("u", 4)
        return GLib.Variant("u", values[name])

    def request_path(self, sender, options):
        return "%s/request/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), options["handle_token"])

    def respond(self, sender, path, response, results):
        # After the method's reply, as a real portal's Response follows its Request.
        def emit():
            self.bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                 GLib.Variant("(ua{sv})", (response, results)))
            return False
        GLib.idle_add(emit)

    def mutter_call(self, service, path, interface, method, args, reply):
        return self.mutter.call_sync(service, path, interface, method, args,
                                     GLib.VariantType(reply) if reply else None, 0, 5000, None)

    def on_call(self, connection, sender, path, interface, method, params, invocation):
        args = params.unpack()
        if method == "CreateSession":
            options = args[0]
            handle = "%s/session/%s/%s" % (PORTAL_PATH, sender[1:].replace(".", "_"), options["session_handle_token"])
            self.sessions[handle] = {"registration": self.bus.register_object(
                handle, self.session_interface, self.on_session_call, None, None)}
            request = self.request_path(sender, options)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            say("create-session")
            self.respond(sender, request, 0, {"session_handle": GLib.Variant("s", handle)})
        elif method == "SelectDevices":
            handle, options = args
            request = self.request_path(sender, options)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            say("select-devices persist_mode=%s restore_token=%s" % (options.get("persist_mode", "none"),
                                                                      options.get("restore_token", "none")))
            self.respond(sender, request, 0, {})
        elif method == "SelectSources":
            handle, options = args
            request = self.request_path(sender, options)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            say("select-sources cursor_mode=%s" % options.get("cursor_mode", "none"))
            self.respond(sender, request, 0, {})
        elif method == "Start":
            handle, parent, options = args
            request = self.request_path(sender, options)
            invocation.return_value(GLib.Variant("(o)", (request,)))
            if self.answer != "accept":
                say("start declined")
                self.respond(sender, request, 1, {})
                return
            streams = self.start_mutter(self.sessions[handle])
            self.tokens += 1
            token = "fake-restore-token-%d" % self.tokens
            say("start granted token=%s" % token)
            self.respond(sender, request, 0, {
                "devices": GLib.Variant("u", 3),
                "streams": GLib.Variant("a(ua{sv})", streams),
                "restore_token": GLib.Variant("s", token)})
        elif method == "OpenPipeWireRemote":
            remote = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            remote.connect(os.path.join(os.environ["XDG_RUNTIME_DIR"], "pipewire-0"))
            fds = Gio.UnixFDList.new()
            index = fds.append(remote.fileno())
            remote.close()
            invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (index,)), fds)
            say("open-pipewire-remote")
        elif method.startswith("Notify"):
            handle, options = args[0], args[1]
            state = self.sessions[handle]
            rest = list(args[2:])
            if method == "NotifyPointerMotionAbsolute":
                variant = GLib.Variant("(sdd)", (state["stream_paths"][rest[0]], rest[1], rest[2]))
            elif method == "NotifyPointerMotion":
                variant = GLib.Variant("(dd)", tuple(rest))
                method = "NotifyPointerMotionRelative"
            elif method == "NotifyPointerAxisDiscrete":
                variant = GLib.Variant("(ui)", tuple(rest))
            elif method == "NotifyPointerButton":
                variant = GLib.Variant("(ib)", (rest[0], rest[1] != 0))
            else:
                variant = GLib.Variant("(ub)", (rest[0], rest[1] != 0))
            self.mutter_call(MUTTER_RD, state["rd"], MUTTER_RD + ".Session", method, variant, None)
            invocation.return_value(None)

    def on_session_call(self, connection, sender, path, interface, method, params, invocation):
        state = self.sessions.get(path)
        if state and "rd" in state:
            self.mutter_call(MUTTER_RD, state["rd"], MUTTER_RD + ".Session", "Stop", None, None)
        invocation.return_value(None)

    # A remote-desktop session of the compositor with a stream for each monitor; the streams as
    # the portal describes them: (node, {position, size}).
    def start_mutter(self, state):
        rd = self.mutter_call(MUTTER_RD, "/org/gnome/Mutter/RemoteDesktop", MUTTER_RD, "CreateSession", None, "(o)")[0]
        session_id = self.mutter_call(MUTTER_RD, rd, "org.freedesktop.DBus.Properties", "Get",
                                      GLib.Variant("(ss)", (MUTTER_RD + ".Session", "SessionId")), "(v)")[0]
        sc = self.mutter_call(MUTTER_SC, "/org/gnome/Mutter/ScreenCast", MUTTER_SC, "CreateSession",
                              GLib.Variant("(a{sv})", ({"remote-desktop-session-id": GLib.Variant("s", session_id)},)),
                              "(o)")[0]
        stream = self.mutter_call(MUTTER_SC, sc, MUTTER_SC + ".Session", "RecordMonitor",
                                  GLib.Variant("(sa{sv})", ("", {"cursor-mode": GLib.Variant("u", 1)})), "(o)")[0]
        added = {}

        def on_added(connection, sender, path, interface, signal, params):
            added["node"] = params.unpack()[0]
        subscription = self.mutter.signal_subscribe(None, MUTTER_SC + ".Stream", "PipeWireStreamAdded", stream,
                                                    None, Gio.DBusSignalFlags.NONE, on_added)
        self.mutter_call(MUTTER_RD, rd, MUTTER_RD + ".Session", "Start", None, None)
        context = GLib.MainContext.default()
        deadline = GLib.get_monotonic_time() + 10 * 1000000
        while "node" not in added and GLib.get_monotonic_time() < deadline:
            context.iteration(True)
        self.mutter.signal_unsubscribe(subscription)
        parameters = self.mutter_call(MUTTER_SC, stream, "org.freedesktop.DBus.Properties", "Get",
                                      GLib.Variant("(ss)", (MUTTER_SC + ".Stream", "Parameters")), "(v)")[0]
        state.update({"rd": rd, "stream_paths": {added["node"]: stream}})
        return [(added["node"], {"position": GLib.Variant("(ii)", parameters.get("position", (0, 0))),
                                 "size": GLib.Variant("(ii)", parameters["size"])})]


def main():
    answer, portal_address, compositor_address = sys.argv[1:4]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    portal_bus = Gio.DBusConnection.new_for_address_sync(portal_address, flags, None, None)
    compositor_bus = Gio.DBusConnection.new_for_address_sync(compositor_address, flags, None, None)
    portal = FakePortal(answer, portal_bus, compositor_bus)  # noqa: F841 (kept alive by the loop)
    loop = GLib.MainLoop()
    Gio.bus_own_name_on_connection(portal_bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE,
                                   lambda *a: say("ready"), lambda *a: loop.quit())
    loop.run()


if __name__ == "__main__":
    main()
