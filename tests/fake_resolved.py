#!/usr/bin/env python3
"""A stand-in for systemd-resolved's manager object on the bus that DBUS_SYSTEM_BUS_ADDRESS names,
for the lantrel DNS test. Prints "ready" once it owns its name, then one line per call:
"SetLinkDNS IFINDEX ADDR,ADDR", "SetLinkDomains IFINDEX ~routing,search" and "RevertLink IFINDEX".
With FAKE_RESOLVED_REFUSE set, SetLinkDNS fails with AccessDenied (as resolved does for a caller
that polkit turns away)."""
import ipaddress
import os
import socket

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.resolve1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/resolve1")

    @dbus.service.method(MANAGER, in_signature="ia(iay)", out_signature="")
    def SetLinkDNS(self, ifindex, addresses):
        if os.environ.get("FAKE_RESOLVED_REFUSE"):
            print(f"refused SetLinkDNS {ifindex}", flush=True)
            raise dbus.exceptions.DBusException("Access denied", name="org.freedesktop.DBus.Error.AccessDenied")
        texts = []
        for family, raw in addresses:
            b = bytes(raw)
            if family == socket.AF_INET and len(b) == 4:
                texts.append(str(ipaddress.IPv4Address(b)))
            else:
                texts.append(f"bad:{int(family)}:{b.hex()}")
        print(f"SetLinkDNS {int(ifindex)} {','.join(texts)}", flush=True)

    @dbus.service.method(MANAGER, in_signature="ia(sb)", out_signature="")
    def SetLinkDomains(self, ifindex, domains):
        texts = [("~" if routing else "") + str(name) for name, routing in domains]
        print(f"SetLinkDomains {int(ifindex)} {','.join(texts)}", flush=True)

    @dbus.service.method(MANAGER, in_signature="i", out_signature="")
    def RevertLink(self, ifindex):
        print(f"RevertLink {int(ifindex)}", flush=True)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    name = dbus.service.BusName("org.freedesktop.resolve1", bus)
    Manager(bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
