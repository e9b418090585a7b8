#!/usr/bin/env python3
"""A stand-in for systemd-resolved's manager object on the bus that DBUS_SYSTEM_BUS_ADDRESS names,
for the DNS tests of lantrel and the desktop shell. Prints "ready" once it owns its name, then one
line per call: "SetLinkDNS IFINDEX ADDR,ADDR", "SetLinkDomains IFINDEX ~routing,search",
"RevertLink IFINDEX" and "FlushCaches". It keeps the per-link servers and domains it was given and
answers the manager's "DNS" and "Domains" properties from them. With FAKE_RESOLVED_REFUSE set,
SetLinkDNS fails with AccessDenied (as resolved does for a caller that polkit turns away);
FAKE_RESOLVED_STATE, a JSON object {"IFINDEX": ["ADDR", ...]}, gives links servers from the start
(as a network manager would have set them)."""
import ipaddress
import json
import os
import socket

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.resolve1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"


def text_of(family, raw):
    b = bytes(raw)
    if family == socket.AF_INET and len(b) == 4:
        return str(ipaddress.IPv4Address(b))
    if family == socket.AF_INET6 and len(b) == 16:
        return str(ipaddress.IPv6Address(b))
    return f"bad:{int(family)}:{b.hex()}"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/resolve1")
        self.servers = {}  # ifindex -> [address text]
        self.domains = {}  # ifindex -> [(name, routing)]
        for index, addrs in json.loads(os.environ.get("FAKE_RESOLVED_STATE", "{}")).items():
            self.servers[int(index)] = list(addrs)

    @dbus.service.method(MANAGER, in_signature="ia(iay)", out_signature="")
    def SetLinkDNS(self, ifindex, addresses):
        if os.environ.get("FAKE_RESOLVED_REFUSE"):
            print(f"refused SetLinkDNS {ifindex}", flush=True)
            raise dbus.exceptions.DBusException("Access denied", name="org.freedesktop.DBus.Error.AccessDenied")
        texts = [text_of(family, raw) for family, raw in addresses]
        self.servers[int(ifindex)] = texts
        print(f"SetLinkDNS {int(ifindex)} {','.join(texts)}", flush=True)

    @dbus.service.method(MANAGER, in_signature="ia(sb)", out_signature="")
    def SetLinkDomains(self, ifindex, domains):
        self.domains[int(ifindex)] = [(str(n), bool(r)) for n, r in domains]
        texts = [("~" if routing else "") + str(name) for name, routing in domains]
        print(f"SetLinkDomains {int(ifindex)} {','.join(texts)}", flush=True)

    @dbus.service.method(MANAGER, in_signature="i", out_signature="")
    def RevertLink(self, ifindex):
        self.servers.pop(int(ifindex), None)
        self.domains.pop(int(ifindex), None)
        print(f"RevertLink {int(ifindex)}", flush=True)

    @dbus.service.method(MANAGER, in_signature="", out_signature="")
    def FlushCaches(self):
        print("FlushCaches", flush=True)

    def _dns(self):
        out = dbus.Array(signature="(iiay)")
        for index, texts in sorted(self.servers.items()):
            for t in texts:
                ip = ipaddress.ip_address(t)
                family = socket.AF_INET if ip.version == 4 else socket.AF_INET6
                out.append(dbus.Struct((dbus.Int32(index), dbus.Int32(family),
                                        dbus.Array(ip.packed, signature="y")), signature="iiay"))
        return out

    def _domains(self):
        out = dbus.Array(signature="(isb)")
        for index, names in sorted(self.domains.items()):
            for n, r in names:
                out.append(dbus.Struct((dbus.Int32(index), n, dbus.Boolean(r)), signature="isb"))
        return out

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == MANAGER and name == "DNS":
            return dbus.Array(self._dns(), signature="(iiay)", variant_level=1)
        if interface == MANAGER and name == "Domains":
            return dbus.Array(self._domains(), signature="(isb)", variant_level=1)
        raise dbus.exceptions.DBusException(f"no property {name}",
                                            name="org.freedesktop.DBus.Error.UnknownProperty")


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
