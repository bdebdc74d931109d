"""A panel's side of the session bus for test_khay: a real StatusNotifierWatcher,
and calls on the items and their menus as a host makes them.

Runs under a Python that has PyGObject (Debian's python3-gi). Driven by one JSON
request a line on stdin; answers one JSON line on stdout: {"ok": value} or {"loi": text}.
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
loop = GLib.MainLoop()
items = []    # registered services, in order
signals = []  # [sender, member] of every item signal heard


def json_of(v):
    if isinstance(v, GLib.Variant):
        v = v.unpack()
    if isinstance(v, (bytes, bytearray)):
        return list(v)
    if isinstance(v, (list, tuple)):
        return [json_of(x) for x in v]
    if isinstance(v, dict):
        return {k: json_of(x) for k, x in v.items()}
    return v


def on_watcher_call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # A path alone names an object of the caller's connection.
        key = sender + service if service.startswith("/") else service
        if key not in items:
            items.append(key)
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (key,)))
    inv.return_value(None)


def on_watcher_property(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def on_owner_changed(conn, sender, path, iface, signal, params):
    name, _old, new = params.unpack()
    if not new and name in items:
        items.remove(name)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemUnregistered",
                         GLib.Variant("(s)", (name,)))


def on_item_signal(conn, sender, path, iface, signal, params):
    signals.append([sender, signal])


def start_watcher():
    """Exports the watcher and owns its name; runs on the loop's thread."""
    done = threading.Event()
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def in_loop():
        bus.register_object("/StatusNotifierWatcher", info, on_watcher_call, on_watcher_property, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, on_owner_changed)
        Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: done.set(), None)
        return False
    GLib.idle_add(in_loop)
    if not done.wait(10):
        raise RuntimeError("the watcher's name was not acquired")
    return True


def call(service, path, iface, method, sig=None, args=(), reply=None):
    params = GLib.Variant(sig, tuple(args)) if sig else None
    r = bus.call_sync(service, path, iface, method, params,
                      GLib.VariantType.new(reply) if reply else None, Gio.DBusCallFlags.NO_AUTO_START, 10000, None)
    return json_of(r) if r is not None else None


def answer(req):
    op = req["op"]
    if op == "watcher":
        return start_watcher()
    if op == "items":
        return list(items)
    if op == "signals":
        return list(signals)
    if op == "names":
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]
    if op == "has_owner":
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    "(s)", [req["name"]])[0]
    if op == "props":
        return call(req["service"], "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll", "(s)",
                    ["org.kde.StatusNotifierItem"])[0]
    if op == "item":
        return call(req["service"], "/StatusNotifierItem", "org.kde.StatusNotifierItem", req["method"],
                    req.get("sig"), req.get("args", ()))
    if op == "layout":
        return call(req["service"], req["path"], "com.canonical.dbusmenu", "GetLayout", "(iias)",
                    [0, -1, []])
    if op == "menu_event":
        return call(req["service"], req["path"], "com.canonical.dbusmenu", "Event", "(isvu)",
                    [req["id"], req.get("event", "clicked"), GLib.Variant("s", ""), 0])
    raise ValueError("unknown request %r" % op)


def serve():
    for line in sys.stdin:
        try:
            out = {"ok": answer(json.loads(line))}
        except Exception as e:  # the test reads the text
            out = {"loi": str(e)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    GLib.idle_add(loop.quit)


bus.signal_subscribe(None, "org.kde.StatusNotifierItem", None, None, None, Gio.DBusSignalFlags.NONE, on_item_signal)
threading.Thread(target=serve, daemon=True).start()
print(json.dumps({"ok": bus.get_unique_name()}), flush=True)
loop.run()
