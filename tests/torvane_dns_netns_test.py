#!/usr/bin/env python3
"""The DNS server with fake addresses end to end, in a network namespace made here: the core
runs there with `dns: {listen: 127.0.0.1:53, enhanced-mode: fake-ip}` over a dnsmasq upstream and
a TUN adapter with auto-route, the namespace's resolv.conf names the core, and programs of the
namespace use it as any program would: dig gets a fake address (UDP and TCP, again and again the
same one), curl asks the system resolver for a name, connects to the fake address it got, and
reaches an HTTP origin on the namespace's loopback through the core, which dials the name behind
the fake address (listed in /connections with that host). A fake address that was never handed
out leads nowhere.

Needs root (namespaces, the adapter), /dev/net/tun and curl, dig, dnsmasq, ip; exits 77
(skipped) without them."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Core, wait_for  # noqa: E402

TORVANE = sys.argv[1] if len(sys.argv) > 1 else "build/test/torvane"
PY = "/usr/bin/python3"
API = 19093
UPSTREAM = 5399
ORIGIN = 8000


def sh(*args, timeout=20):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


class Namespace:
    """One namespace with its loopback up and its own resolv.conf; removed by close()."""

    def __init__(self):
        self.name = "tvd" + str(os.getpid())
        sh("ip", "netns", "add", self.name)
        sh("ip", "-n", self.name, "link", "set", "lo", "up")
        # `ip netns exec` shows programs of the namespace this file as /etc/resolv.conf.
        self.etc = os.path.join("/etc/netns", self.name)
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
        self.procs = []

    def run(self, *args, **kw):
        return sh("ip", "netns", "exec", self.name, *args, **kw)

    def start(self, *args):
        p = subprocess.Popen(["ip", "netns", "exec", self.name, *args], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        sh("ip", "netns", "del", self.name)
        shutil.rmtree(self.etc, ignore_errors=True)


def main():
    t = Checks()
    if os.geteuid() != 0:
        t.skip("dns netns", "needs root for network namespaces and the adapter")
        return t.summary()
    missing = [p for p in ("curl", "dig", "dnsmasq", "ip") if not shutil.which(p)]
    if missing:
        t.skip("dns netns", "missing " + " ".join(missing))
        return t.summary()
    if not os.path.exists("/dev/net/tun"):
        t.skip("dns netns", "no /dev/net/tun")
        return t.summary()
    probe = "tvdprobe" + str(os.getpid())
    code, out = sh("ip", "netns", "add", probe)
    if code != 0:
        t.skip("dns netns", "network namespaces are not available: " + out.strip())
        return t.summary()
    sh("ip", "netns", "del", probe)

    ns = Namespace()
    www = tempfile.mkdtemp(prefix="torvane-dns-www-")
    with open(os.path.join(www, "hello.txt"), "w") as f:
        f.write("hello by a fake address\n")
    wrapper = os.path.join(www, "core-in-ns")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec ip netns exec {ns.name} {os.path.abspath(TORVANE)} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    core = None
    try:
        ns.start(PY, "-m", "http.server", str(ORIGIN), "--bind", "127.0.0.1", "--directory", www)
        ns.start("dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                 f"--port={UPSTREAM}", "--bind-interfaces", "--address=/origin.test/127.0.0.1",
                 "--pid-file=", "--user=root")
        origin_up = wait_for(lambda: ns.run("curl", "-s", "-m", "1",
                                            f"http://127.0.0.1:{ORIGIN}/hello.txt")[0] == 0, 10)
        if not t.check("origin up in the namespace", origin_up):
            return t.summary()

        config = (f"external-controller: 127.0.0.1:{API}\nlog-level: debug\nmode: rule\n"
                  "dns:\n  enable: true\n  listen: 127.0.0.1:53\n  enhanced-mode: fake-ip\n"
                  "  fake-ip-range: 198.18.0.1/16\n"
                  f"  nameserver: [udp://127.0.0.1:{UPSTREAM}]\n"
                  f"  default-nameserver: [127.0.0.1:{UPSTREAM}]\n"
                  "tun: {enable: true, stack: system, auto-route: true}\n"
                  "rules:\n  - MATCH,DIRECT\n")
        core = Core(wrapper, config)
        core.api_port = API
        up = core.wait_line("DNS server(UDP) listening at", timeout=15)
        t.check("UDP part listening", up is not None and "127.0.0.1:53" in up, core.output()[-1500:])
        tun = core.wait_line("Tun adapter listening at", timeout=15)
        if not t.check("adapter up", tun is not None, core.output()[-2000:]):
            return t.summary()

        def dig(*extra):
            _, out = ns.run("dig", "@127.0.0.1", "+short", "+tries=2", "+time=2", *extra)
            return out.strip()

        fake = dig("origin.test")
        t.check("dig gets a fake address", fake.startswith("198.18."), fake)
        t.equal("the same address again", dig("origin.test"), fake)
        t.equal("and over TCP", dig("+tcp", "origin.test"), fake)
        t.equal("and with EDNS and a cookie", dig("+edns=0", "+cookie", "origin.test"), fake)
        other = dig("other.test")
        t.check("another name, another address", other.startswith("198.18.") and other != fake, other)

        code, route = ns.run("ip", "route", "get", fake)
        t.check("the fake address is routed into the adapter", "127.0.0.1" not in route and "lo" not in route.split(),
                route)

        # curl resolves through the system resolver (resolv.conf names the core) and connects to
        # the fake address it got; the core dials the name behind it.
        body = ""
        for _ in range(3):
            _, body = ns.run("curl", "-s", "-m", "10", f"http://origin.test:{ORIGIN}/hello.txt")
            if body:
                break
            time.sleep(1)
        if not t.equal("curl by name reaches the origin through the core", body, "hello by a fake address\n"):
            print(core.output()[-3000:])
        _, verbose = ns.run("curl", "-sv", "-m", "10", "-o", "/dev/null", f"http://origin.test:{ORIGIN}/hello.txt")
        t.check("curl connected to the fake address", f"Connected to origin.test ({fake})" in verbose,
                verbose[-800:])
        t.check("the core dialled the name", core.wait_line(f"--> origin.test:{ORIGIN}", timeout=20) is not None,
                core.output()[-1500:])

        # A connection that stays open is listed with the name behind the fake address.
        slow = subprocess.Popen(["ip", "netns", "exec", ns.name, PY, "-c",
                                 "import socket,time,sys\n"
                                 f"s=socket.create_connection((sys.argv[1],{ORIGIN}),5)\n"
                                 "time.sleep(8)\n", fake])
        listed = {}

        def find():
            _, out = ns.run("curl", "-s", "-m", "2", f"http://127.0.0.1:{API}/connections")
            try:
                for c in json.loads(out).get("connections") or []:
                    if c.get("metadata", {}).get("host") == "origin.test":
                        listed.update(c)
                        return True
            except ValueError:
                pass
            return False

        wait_for(find, 20)
        m = listed.get("metadata", {})
        t.equal("listed with the host behind the fake address", m.get("host"), "origin.test")
        t.equal("listed with the origin's port", str(m.get("destinationPort")), str(ORIGIN))
        slow.kill()
        slow.wait()

        # An address of the range that was never handed out maps to nothing.
        code, _ = ns.run("curl", "-s", "-m", "5", f"http://198.18.0.200:{ORIGIN}/hello.txt")
        t.check("a fake address never handed out leads nowhere", code != 0)
        t.check("and says so", core.wait_line("error: fake DNS record 198.18.0.200 missing", timeout=20) is not None,
                core.output()[-1500:])
    finally:
        if core:
            core.close()
        ns.close()
        shutil.rmtree(www, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
