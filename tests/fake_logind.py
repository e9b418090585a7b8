#!/usr/bin/env python3
"""A stand-in for logind's manager object on the bus that DBUS_SYSTEM_BUS_ADDRESS names, for the
shutdown watcher's test. Prints "ready" once it owns its name, "inhibit <mode>" for every Inhibit
call and "released" when the lock's descriptor is closed by its holder. Every caller is in the
session FAKE_LOGIND_SESSION names (in none without it). A line "shutdown" on
standard input emits PrepareForShutdown(true); "logoff <session path>" emits SessionRemoved."""
import os
import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        ours, theirs = os.pipe()
        print(f"inhibit {mode}", flush=True)
        # The holder's end closing shows as the end of our end.
        threading.Thread(target=self._watch, args=(ours,), daemon=True).start()
        fd = dbus.types.UnixFd(theirs)
        os.close(theirs)
        return fd

    def _watch(self, fd):
        while os.read(fd, 1):
            pass
        print("released", flush=True)

    @dbus.service.method(MANAGER, in_signature="u", out_signature="o")
    def GetSessionByPID(self, pid):
        session = os.environ.get("FAKE_LOGIND_SESSION")
        if not session:
            raise dbus.exceptions.DBusException("No session", name="org.freedesktop.login1.NoSessionForPID")
        return dbus.ObjectPath(session)

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass

    @dbus.service.signal(MANAGER, signature="so")
    def SessionRemoved(self, session_id, path):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    manager = Manager(bus)
    loop = GLib.MainLoop()

    def commands():
        for line in sys.stdin:
            words = line.split()
            if words == ["shutdown"]:
                GLib.idle_add(lambda: manager.PrepareForShutdown(True) and False)
            elif len(words) == 2 and words[0] == "logoff":
                GLib.idle_add(lambda: manager.SessionRemoved("1", words[1]) and False)
        GLib.idle_add(loop.quit)

    threading.Thread(target=commands, daemon=True).start()
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
