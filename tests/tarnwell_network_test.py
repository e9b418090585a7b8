#!/usr/bin/env python3
"""The desktop shell's system DNS and TUN repair, driven through tarnwell-bridge:

- SetSystemDNS against a stand-in for systemd-resolved (tests/fake_resolved.py) on a private bus,
  in a network namespace with two links besides loopback: every link but loopback gets the
  server, the servers they had come back, also at the next start after the bridge was killed;
- without resolved, /etc/resolv.conf in a private mount namespace (a scratch file mounted over
  it) rewritten, and given back by the next start after a kill; the machine's own file untouched;
- RepairTunComponents in a network namespace: the four prefixes are deleted on our adapter
  ("KesTun"), another VPN's device keeps its 0.0.0.0/1, 128.0.0.0/1 and 198.19.0.0/16, the TUN
  listener's leftover rules and table go, other rules stay; resolved's caches are flushed.

Needs root (namespaces, mounts), ip, unshare and dbus-daemon; exits 77 without them.

  tarnwell_network_test.py TARNWELL_BRIDGE"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge_driver import Bridge  # noqa: E402
from lantrel_testlib import FakeResolved  # noqa: E402
from torvane_testlib import Checks, wait_for  # noqa: E402

BRIDGE = sys.argv[1]
NOWHERE_BUS = "unix:path=/nonexistent/tarnwell-test-bus"
# The bridge's start-up reset also switches the system proxy off: in memory only.
BASE_ENV = dict(os.environ, GSETTINGS_BACKEND="memory")


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30)


def index_of(ns, dev):
    return int(sh("ip", "-n", ns, "-o", "link", "show", dev).stdout.split(":")[0])


def resolved_dns(t, scratch):
    ns = f"twdns{os.getpid()}"
    sh("ip", "netns", "add", ns)
    fake = None
    bridges = []
    try:
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", ns, "link", "add", "d1", "type", "veth", "peer", "name", "d2")
        d1, d2 = index_of(ns, "d1"), index_of(ns, "d2")
        fake = FakeResolved(scratch, state={str(d1): ["192.0.2.1"]})
        if not fake.ready():
            t.skip("resolved", "the stand-in for systemd-resolved did not start")
            return
        env = dict(BASE_ENV, DBUS_SYSTEM_BUS_ADDRESS=fake.address)
        args = ("--base-path", scratch, "--dns-state", os.path.join(scratch, "state-resolved"))

        def start():
            b = Bridge(BRIDGE, args, prefix=("ip", "netns", "exec", ns), env=env)
            bridges.append(b)
            return b

        b = start()
        t.equal("resolved: SetSystemDNS on", b.call("SetSystemDNS", True, "127.0.0.1"),
                {"flag": True, "data": "success"})
        t.check("resolved: the first link gets the server", fake.saw(f"SetLinkDNS {d1} 127.0.0.1"), fake.lines)
        t.check("resolved: the second link too", fake.saw(f"SetLinkDNS {d2} 127.0.0.1"), fake.lines)
        t.check("resolved: loopback is left alone", not any(x.startswith("SetLinkDNS 1 ") for x in fake.lines),
                fake.lines)
        # A link that appeared meanwhile joins the record of what to give back.
        sh("ip", "-n", ns, "link", "add", "d3", "type", "veth", "peer", "name", "d4")
        d3 = index_of(ns, "d3")
        t.equal("resolved: an IPv6 server", b.call("SetSystemDNS", True, "::1"), {"flag": True, "data": "success"})
        t.check("resolved: is set as given", fake.saw(f"SetLinkDNS {d1} ::1"), fake.lines)
        t.check("resolved: also on the new link", fake.saw(f"SetLinkDNS {d3} ::1"), fake.lines)
        t.equal("resolved: SetSystemDNS off", b.call("SetSystemDNS", False, ""), {"flag": True, "data": "success"})
        t.check("resolved: the first link's own server comes back", fake.saw(f"SetLinkDNS {d1} 192.0.2.1"),
                fake.lines)
        t.check("resolved: the second link had none", fake.saw(f"SetLinkDNS {d2} "), fake.lines)
        t.check("resolved: nor had the new one", fake.saw(f"SetLinkDNS {d3} "), fake.lines)
        bad = b.call("SetSystemDNS", True, "localhost")
        t.check("resolved: a name is refused", bad.get("flag") is False and
                bad.get("data", "").startswith('set dns: invalid address "localhost": '), repr(bad))

        # Killed while on: the next start gives the servers back.
        b.call("SetSystemDNS", True, "10.0.0.53")
        t.check("resolved: on again", fake.saw(f"SetLinkDNS {d1} 10.0.0.53"), fake.lines)
        restored = fake.lines.count(f"SetLinkDNS {d1} 192.0.2.1")
        b.kill()
        b = start()
        t.check("resolved: the next start after a kill restores",
                wait_for(lambda: fake.lines.count(f"SetLinkDNS {d1} 192.0.2.1") > restored, 10), fake.lines)
        t.equal("resolved: RepairTunComponents", b.call("RepairTunComponents"), None)
        t.check("resolved: the repair flushes the caches", fake.saw("FlushCaches"), fake.lines)
        b.close()

        # A resolved that refuses: every link is still asked, the first refusal is the answer.
        refusing = FakeResolved(scratch, refuse=True)
        try:
            if not refusing.ready():
                t.skip("resolved refusing", "the stand-in did not start")
                return
            b = Bridge(BRIDGE, ("--base-path", scratch, "--dns-state", os.path.join(scratch, "state-refused")),
                       prefix=("ip", "netns", "exec", ns), env=dict(BASE_ENV, DBUS_SYSTEM_BUS_ADDRESS=refusing.address))
            bridges.append(b)
            r = b.call("SetSystemDNS", True, "127.0.0.1")
            t.check("resolved refusing: the first link's refusal is reported", r.get("flag") is False and
                    r.get("data", "").startswith(f"set dns on interface {min(d1, d2)} to 127.0.0.1: "), repr(r))
            t.check("resolved refusing: the other links were asked all the same",
                    all(refusing.saw(f"refused SetLinkDNS {i}") for i in (d1, d2, d3)),
                    refusing.lines)
        finally:
            refusing.close()
    finally:
        for b in bridges:
            b.close()
        if fake:
            fake.close()
        sh("ip", "netns", "del", ns, check=False)


def resolv_conf(t, scratch):
    mine = os.path.join(scratch, "resolv.conf")
    original = "# the machine's own\nnameserver 192.0.2.53\n"
    with open(mine, "w") as f:
        f.write(original)
    with open("/etc/resolv.conf") as f:
        system_before = f.read()
    env = dict(BASE_ENV, DBUS_SYSTEM_BUS_ADDRESS=NOWHERE_BUS)
    # A mount namespace of its own with the scratch file over /etc/resolv.conf.
    prefix = ("unshare", "-m", "--propagation", "private", "sh", "-c",
              'mount --bind "$0" /etc/resolv.conf && exec "$@"', mine)
    args = ("--base-path", scratch, "--dns-state", os.path.join(scratch, "state-file"))

    def content():
        with open(mine) as f:
            return f.read()

    b = Bridge(BRIDGE, args, prefix=prefix, env=env)
    try:
        t.equal("resolv.conf: SetSystemDNS on", b.call("SetSystemDNS", True, "127.0.0.1"),
                {"flag": True, "data": "success"})
        t.check("resolv.conf: points at the server", "\nnameserver 127.0.0.1\n" in content(), content())
        t.check("resolv.conf: the copy is kept", os.path.exists(os.path.join(scratch, "state-file",
                                                                             "resolv.conf.backup")))
        b.kill()
        t.check("resolv.conf: a kill leaves it changed", "nameserver 127.0.0.1" in content(), content())
        b = Bridge(BRIDGE, args, prefix=prefix, env=env)
        t.check("resolv.conf: the next start restores it", wait_for(lambda: content() == original, 10), content())
        t.equal("resolv.conf: off with nothing saved", b.call("SetSystemDNS", False, ""),
                {"flag": True, "data": "success"})
        t.equal("resolv.conf: still the machine's own", content(), original)
    finally:
        b.close()
    with open("/etc/resolv.conf") as f:
        t.equal("resolv.conf: the system's file was never touched", f.read(), system_before)


def repair(t, scratch):
    ns = f"twrep{os.getpid()}"
    sh("ip", "netns", "add", ns)
    b = None
    try:
        ip = ("ip", "-n", ns)
        sh(*ip, "link", "set", "lo", "up")
        for dev in ("KesTun", "othervpn"):  # persistent TUN devices, as the adapters are
            sh(*ip, "tuntap", "add", "dev", dev, "mode", "tun")
            sh(*ip, "link", "set", dev, "up")
        sh(*ip, "link", "add", "uplink", "type", "veth", "peer", "name", "uplink-peer")
        sh(*ip, "link", "set", "uplink", "up")
        sh(*ip, "link", "set", "uplink-peer", "up")
        sh(*ip, "addr", "add", "10.9.0.2/24", "dev", "uplink")
        sh(*ip, "route", "add", "default", "via", "10.9.0.1")
        ours = ["0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/16", "198.19.0.0/16"]
        for p in ours:
            sh(*ip, "route", "add", p, "dev", "KesTun")
        theirs = ["0.0.0.0/1", "128.0.0.0/1", "198.19.0.0/16"]
        for p in theirs:
            sh(*ip, "route", "add", p, "dev", "othervpn", "metric", "50")
        sh(*ip, "route", "add", "10.50.0.0/16", "dev", "KesTun")  # not one of the four: stays
        # What a killed core's TUN listener leaves: its rules from 9000 and its table 2022.
        sh(*ip, "rule", "add", "pref", "9000", "lookup", "main")
        sh(*ip, "rule", "add", "pref", "9001", "lookup", "2022")
        sh(*ip, "rule", "add", "pref", "9003", "unreachable")
        sh(*ip, "-6", "rule", "add", "pref", "9001", "lookup", "2022")
        sh(*ip, "route", "add", "10.0.0.0/8", "dev", "KesTun", "table", "2022")
        sh(*ip, "rule", "add", "pref", "9100", "lookup", "main")  # someone else's

        b = Bridge(BRIDGE, ("--base-path", scratch), prefix=("ip", "netns", "exec", ns),
                   env=dict(BASE_ENV, DBUS_SYSTEM_BUS_ADDRESS=NOWHERE_BUS))
        t.equal("repair: RepairTunComponents answers", b.call("RepairTunComponents"), None)
        routes = sh(*ip, "-4", "route", "show").stdout
        for p in ours:
            t.check(f"repair: {p} on our adapter is gone", f"{p} dev KesTun" not in routes, routes)
        for p in theirs:
            t.check(f"repair: another VPN's {p} stays", f"{p} dev othervpn" in routes, routes)
        t.check("repair: other routes on our adapter stay", "10.50.0.0/16 dev KesTun" in routes, routes)
        t.check("repair: the default route stays", "default via 10.9.0.1" in routes, routes)
        rules = sh(*ip, "-4", "rule", "show").stdout + sh(*ip, "-6", "rule", "show").stdout
        t.check("repair: the listener's rules are gone", not any(f"{p}:" in rules for p in ("9000", "9001", "9003")),
                rules)
        t.check("repair: someone else's rule stays", "9100:" in rules, rules)
        t.equal("repair: the listener's table is empty", sh(*ip, "route", "show", "table", "2022",
                                                            check=False).stdout, "")
    finally:
        if b:
            b.close()
        sh("ip", "netns", "del", ns, check=False)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t = Checks()
    if os.geteuid() != 0:
        t.skip("all", "needs root for namespaces and mounts")
        return t.summary()
    for tool in ("ip", "unshare", "dbus-daemon"):
        if not shutil.which(tool):
            t.skip("all", f"{tool} is not installed")
            return t.summary()
    scratch = tempfile.mkdtemp(prefix="tarnwell-network-")
    os.chmod(scratch, 0o755)
    try:
        resolved_dns(t, scratch)
        resolv_conf(t, scratch)
        repair(t, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
