#!/usr/bin/env python3
"""A stand-in for a desktop's StatusNotifierWatcher (and host) on the session bus, for the tray
test. Prints "ready" once it owns its name and "item SERVICE PATH" when an item registers.
Commands on standard input, each answered with one line:
  menu            "menu " + the item's dbusmenu tree as JSON ([{"label", "toggle", "children"}]
                  or {"separator": true})
  click A/B       "clicked" after the item's entry at that caption path got a "clicked" event
                  ("missing" when there is none)
  middle          "activated" after SecondaryActivate on the item
  title           "title " + the item's Title property"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append((name, path))
        print(f"item {name} {path}", flush=True)
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
                "IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0)}


def tree(node):
    _, props, children = node
    if props.get("type") == "separator":
        return {"separator": True}
    return {"id": int(node[0]), "label": str(props.get("label", "")).replace("_", ""),
            "toggle": int(props.get("toggle-state", -1)) if "toggle-state" in props else None,
            "children": [tree(c) for c in children]}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus)  # released when collected: kept to the end
    print("ready", flush=True)

    def item():
        name, path = watcher.items[-1]
        return bus.get_object(name, path)

    def menu_object():
        name, _ = watcher.items[-1]
        path = item().Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return bus.get_object(name, path)

    def layout():
        menu = menu_object()
        _, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        return [tree(c) for c in root[2]]

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.strip().split(" ", 1)
        try:
            if not watcher.items:
                print("no item", flush=True)
            elif words[0] == "menu":
                print("menu " + json.dumps(layout()), flush=True)
            elif words[0] == "click":
                entries, found = layout(), None
                for caption in words[1].split("/"):
                    found = next((e for e in entries if not e.get("separator") and e["label"] == caption), None)
                    if not found:
                        break
                    entries = found["children"]
                if not found:
                    print("missing", flush=True)
                else:
                    menu_object().Event(dbus.Int32(found["id"]), "clicked", dbus.Int32(0, variant_level=1),
                                        dbus.UInt32(0), dbus_interface=MENU)
                    print("clicked", flush=True)
            elif words[0] == "middle":
                item().SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
                print("activated", flush=True)
            elif words[0] == "title":
                print("title " + str(item().Get(ITEM, "Title", dbus_interface=dbus.PROPERTIES_IFACE)), flush=True)
            else:
                print("unknown", flush=True)
        except dbus.exceptions.DBusException as e:
            print("error " + str(e).replace("\n", " "), flush=True)
        return True

    loop = GLib.MainLoop()
    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    loop.run()
    del name


if __name__ == "__main__":
    main()
