#!/usr/bin/python3
# A tiny StatusNotifierWatcher with a registered host, for end-to-end tests of the tray item: it
# owns org.kde.StatusNotifierWatcher on the session bus (run it inside dbus-run-session), starts
# the program given after "--" on the same bus, and answers one command per line on stdin with
# one line on stdout, "@tray " and JSON:
#   items                      -> ["<bus name><object path>", ...] registered so far
#   layout                     -> the first item's dbusmenu tree [{"id", "label", "enabled",
#                                 "type", "children"}, ...]
#   click LABEL                -> sends "clicked" to the first item whose label is LABEL; {"ok"}
#   icon                       -> the first item's {"icon", "attentionIcon", "status"} and its
#                                 menu's layout revision, "revision"
#   watch                      -> becomes the watcher now (after --no-watcher); {"ok"}
#   quit                       -> ends the program and this script
# Usage: tray_host.py [--no-watcher] -- PROGRAM ARGS...
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
XML = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

args = sys.argv[1:]
with_watcher = True
if args and args[0] == "--no-watcher":
    with_watcher = False
    args = args[1:]
if args and args[0] == "--":
    args = args[1:]

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
loop = GLib.MainLoop()


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An item names itself by its object path or by its bus name.
        entry = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
        # A watcher keeps one entry per item: an item registering again is the same item.
        if entry not in items:
            items.append(entry)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (entry,)))
    invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def become_watcher():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    # Owned before the program starts (or before the answer): no race with its first look.
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (WATCHER, 0)), None, 0, 5000, None)


if with_watcher:
    become_watcher()

# The program's own output stays off this script's answers.
proc = Gio.Subprocess.new(args, Gio.SubprocessFlags.STDOUT_SILENCE)


def item_parts():
    entry = items[0]
    slash = entry.index("/")
    return entry[:slash], entry[slash:]


def menu_path(name, path):
    v = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None, 0, 5000, None)
    return v.unpack()[0]


def tree(node):
    ident, props, children = node
    return {"id": ident, "label": props.get("label", ""), "enabled": props.get("enabled", True),
            "type": props.get("type", "standard"), "children": [tree(c) for c in children]}


def layout_call():
    name, path = item_parts()
    menu = menu_path(name, path)
    v = bus.call_sync(name, menu, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                      None, 0, 5000, None)
    return name, menu, v.unpack()


def layout():
    name, menu, (revision, root) = layout_call()
    return name, menu, tree(root)


def item_property(prop):
    name, path = item_parts()
    v = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                      GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), None, 0, 5000, None)
    return v.unpack()[0]


def find(node, label):
    if node["label"] == label:
        return node
    for c in node["children"]:
        f = find(c, label)
        if f:
            return f
    return None


def answer(obj):
    # Marked: programs the bus starts may write to the same output.
    sys.stdout.write("@tray " + json.dumps(obj) + "\n")
    sys.stdout.flush()


def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    cmd, _, rest = line.strip().partition(" ")
    try:
        if cmd == "items":
            answer(items)
        elif cmd == "layout":
            answer(layout()[2]["children"])
        elif cmd == "click":
            name, menu, root = layout()
            node = find(root, rest)
            if not node:
                answer({"error": "no item " + rest})
            else:
                bus.call_sync(name, menu, "com.canonical.dbusmenu", "Event",
                              GLib.Variant("(isvu)", (node["id"], "clicked", GLib.Variant("s", ""), 0)), None, 0,
                              5000, None)
                answer({"ok": True})
        elif cmd == "icon":
            answer({"icon": item_property("IconName"), "attentionIcon": item_property("AttentionIconName"),
                    "status": item_property("Status"), "revision": layout_call()[2][0]})
        elif cmd == "watch":
            become_watcher()
            answer({"ok": True})
        elif cmd == "quit":
            proc.send_signal(9)
            loop.quit()
            return False
        else:
            answer({"error": "unknown command"})
    except Exception as e:  # the test reads the failure
        answer({"error": str(e)})
    return True


GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_line)
proc.wait_async(None, lambda p, r: loop.quit())
loop.run()
