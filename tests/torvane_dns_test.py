#!/usr/bin/env python3
"""The torvane program's DNS server in fake-ip mode with stored fake addresses, between dnsmasq
(the upstream) and dig (the client): addresses survive SIGTERM and a restart, a reload through
the control API and a flush; a garbage cache.db is replaced; a cache.db held by another process
leaves the core with mappings in memory that still map back."""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Core, listens_on, reserve_port, wait_for  # noqa: E402

TORVANE = sys.argv[1]
t = Checks()


def dig(port, *args):
    out = subprocess.run(["dig", "+time=5", "+tries=3", "+short", "@127.0.0.1", "-p", str(port), *args],
                         capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


def main():
    for prog in ("dnsmasq", "dig"):
        if shutil.which(prog) is None:
            t.skip("dns server", prog + " is not installed")
            return t.summary()
    work = tempfile.mkdtemp(prefix="torvane-dns-")
    home = tempfile.mkdtemp(prefix="torvane-dns-home-")
    # dnsmasq binds UDP and TCP: a port in TIME_WAIT for TCP, tried again when UDP was taken.
    for _ in range(3):
        dport = reserve_port()
        dnsmasq = subprocess.Popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    "--listen-address=127.0.0.1", f"--port={dport}",
                                    "--address=/example.test/127.0.0.1"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if wait_for(lambda: listens_on(dnsmasq.pid, dport, udp=True) or dnsmasq.poll() is not None, 10) and \
                dnsmasq.poll() is None:
            break
    try:
        if dnsmasq.poll() is not None:
            t.check("dnsmasq started", False)
            return t.summary()
        port, api = reserve_port(), reserve_port()
        config = (f"external-controller: 127.0.0.1:{api}\n"
                  "profile: {store-fake-ip: true}\n"
                  f"dns:\n  enable: true\n  listen: 127.0.0.1:{port}\n  enhanced-mode: fake-ip\n"
                  f"  fake-ip-range: 198.18.0.1/16\n  nameserver: [udp://127.0.0.1:{dport}]\n")

        def start(note=""):
            core = Core(TORVANE, config, args=("-d", home))
            core.api_port = api
            up = core.wait_line("DNS server(UDP) listening at: 127.0.0.1:%d" % port, 10) is not None
            up = up and core.wait_line("DNS server(TCP) listening at: 127.0.0.1:%d" % port, 20) is not None
            t.check("core up, both DNS listening lines" + note, up, core.output())
            return core

        core = start()
        t.equal("first name", dig(port, "a.example.test"), "198.18.0.4")
        t.equal("second name", dig(port, "b.example.test"), "198.18.0.5")
        t.equal("case-insensitive", dig(port, "+tcp", "A.EXAMPLE.TEST"), "198.18.0.4")
        secs, code = core.stop()
        t.check("SIGTERM ends the core", code == 0, f"exit {code} after {secs:.1f}s")
        core.close()

        core = start(" after restart")
        t.equal("restart keeps the second name", dig(port, "b.example.test"), "198.18.0.5")
        t.equal("restart keeps the first name", dig(port, "a.example.test"), "198.18.0.4")
        t.equal("restart goes on after the saved position", dig(port, "c.example.test"), "198.18.0.6")
        r = core.api("PUT", "/configs", {"payload": config})
        t.equal("PUT /configs", r.status, 204)
        t.equal("reload keeps handed-out addresses", dig(port, "c.example.test"), "198.18.0.6")
        t.equal("reload goes on", dig(port, "d.example.test"), "198.18.0.7")
        t.equal("flush", core.api("POST", "/cache/fakeip/flush").status, 204)
        t.equal("after a flush allocation restarts", dig(port, "z.example.test"), "198.18.0.4")
        core.stop()
        core.close()

        with open(os.path.join(home, "cache.db"), "wb") as f:
            f.write(b"this is not a database" * 100)
        core = start(" over a garbage cache.db")
        t.check("garbage cache.db replaced",
                core.wait_line("[CacheFile] remove invalid cache file and create new one", 20) is not None,
                core.output())
        t.equal("fresh pool", dig(port, "a.example.test"), "198.18.0.4")
        core.stop()
        core.close()

        with open(os.path.join(home, "cache.db"), "rb+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            core = start(" with cache.db held elsewhere")
            t.check("held cache.db warned", core.wait_line("[CacheFile] can't open cache file", 20) is not None,
                    core.output())
            t.check("memory fallback warned", core.wait_line("[FakeIP] the cache file", 20) is not None,
                    core.output())
            first = dig(port, "a.example.test")
            t.equal("held: the same name keeps its address", dig(port, "a.example.test"), first)
            t.check("held: an address was given", first.startswith("198.18.0."), first)
            core.stop()
            core.close()
    finally:
        dnsmasq.terminate()
        dnsmasq.wait()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
