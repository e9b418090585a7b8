#!/usr/bin/env python3
"""The TUN adapter's policy routes seen by the programs of a client namespace (the two
namespaces of torvane_tun_test.py, made and removed here). The core runs the system stack with
`auto-route`, `strict-route`, `route-exclude-address` of the server's prefix and no IPv6 address
on the adapter:

- curl to the excluded server leaves by the veth without the core, curl to an address behind it
  is carried by the core (DIRECT);
- strict-route: IPv6, which the adapter does not carry, is refused at once instead of leaving by
  the veth, while a socket bound to the veth still leaves through it;
- the core killed (SIGKILL) leaves its rules: the captured traffic is refused, the excluded
  prefix still reached; the next start removes them before adding its own (one rule set, no
  stale route), traffic flows through the adapter again, and after SIGTERM nothing of the core's
  is left and IPv6 leaves by the veth again.

Needs root (namespaces) and curl; exits 77 (skipped) without them."""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Core, wait_for  # noqa: E402
from torvane_tun_test import CLI_IP, PY, SRV_IP, SRV_IP6, Net  # noqa: E402

TORVANE = sys.argv[1] if len(sys.argv) > 1 else "build/test/torvane"
FAR_IP = "10.99.0.1"  # on the server's loopback, reached through the server: not excluded
CONFIG = ("log-level: debug\nmode: rule\nipv6: false\n"
          "tun: {enable: true, stack: system, auto-route: true, strict-route: true,\n"
          "      route-exclude-address: [10.77.0.0/24]}\n"
          "rules:\n  - MATCH,DIRECT\n")
HELLO = "hello through the adapter\n"


def curl(net, url, *extra, timeout=5):
    return net.run(net.cli, "curl", "-s", "-g", "-m", str(timeout), *extra, url, timeout=timeout + 10)


def rules_of(net):
    _, r4 = net.run(net.cli, "ip", "rule")
    _, r6 = net.run(net.cli, "ip", "-6", "rule")
    return r4, r6


def ours(rules):
    """The rule lines at the core's priorities (9000..9003)."""
    return sorted(line.strip() for line in rules.splitlines() if line.split(":")[0].strip() in
                  ("9000", "9001", "9002", "9003"))


def carried(t, net, core, name):
    """A flow to FAR_IP goes through the core and one to the excluded server does not."""
    mark = core.mark()
    _, out = curl(net, f"http://{FAR_IP}:8090/hello.txt", timeout=10)
    t.equal(f"{name}: an address behind the server through the adapter", out, HELLO)
    t.check(f"{name}: carried by the core", core.wait_line(f"--> {FAR_IP}:8090", 20, mark) is not None,
            core.output_since(mark)[-1500:])
    mark = core.mark()
    _, out = curl(net, f"http://{SRV_IP}:8080/hello.txt")
    t.equal(f"{name}: the excluded server reached", out, HELLO)
    # The next flow the core sees marks that the excluded one, made before it, was not seen.
    curl(net, f"http://{FAR_IP}:8090/hello.txt", timeout=10)
    core.wait_line(f"--> {FAR_IP}:8090", 20, mark)
    t.check(f"{name}: the excluded server not seen by the core", f"--> {SRV_IP}:8080" not in core.output_since(mark),
            core.output_since(mark)[-1500:])


def main():
    t = Checks()
    if os.geteuid() != 0:
        t.skip("tun routes", "needs root for network namespaces and the adapter")
        return t.summary()
    missing = [p for p in ("curl", "ip") if not shutil.which(p)]
    if missing:
        t.skip("tun routes", "missing " + " ".join(missing))
        return t.summary()
    net = Net()
    veth = "tva" + str(os.getpid())
    www = tempfile.mkdtemp(prefix="torvane-tun-routes-")
    with open(os.path.join(www, "hello.txt"), "w") as f:
        f.write(HELLO)
    wrapper = os.path.join(www, "core-in-ns")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec ip netns exec {net.cli} {os.path.abspath(TORVANE)} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    core = None
    try:
        net.run(net.srv, "ip", "addr", "add", FAR_IP + "/32", "dev", "lo")
        net.start(net.srv, PY, "-m", "http.server", "8080", "--bind", SRV_IP, "--directory", www)
        net.start(net.srv, PY, "-m", "http.server", "8090", "--bind", FAR_IP, "--directory", www)
        net.start(net.srv, PY, "-m", "http.server", "8081", "--bind", SRV_IP6, "--directory", www)
        for url in (f"http://{SRV_IP}:8080/hello.txt", f"http://{FAR_IP}:8090/hello.txt",
                    f"http://[{SRV_IP6}]:8081/hello.txt"):
            wait_for(lambda: curl(net, url, timeout=1)[0] == 0, 10)
        before4, before6 = rules_of(net)

        core = Core(wrapper, CONFIG)
        if not t.check("adapter up", core.wait_line("Tun adapter listening at", 15) is not None,
                       core.output()[-2000:]):
            return t.summary()
        r4, r6 = rules_of(net)
        t.check("strict-route refuses what the adapter does not carry (IPv6)", "9003" in r6 and "unreachable" in r6, r6)
        # The first flow after a start may be lost on a loaded machine (see first_fetch).
        wait_for(lambda: curl(net, f"http://{FAR_IP}:8090/hello.txt", timeout=3)[1] == HELLO, 12)
        carried(t, net, core, "started")
        code, out = curl(net, f"http://[{SRV_IP6}]:8081/hello.txt")
        t.check("IPv6 refused, not sent by the veth", code == 7 and out == "", f"curl {code} {out!r}")
        _, out = curl(net, f"http://[{SRV_IP6}]:8081/hello.txt", "--interface", veth)
        t.equal("a socket bound to the veth still leaves by it", out, HELLO)
        started4, started6 = ours(r4), ours(r6)

        # Killed: the rules stay, the captured traffic is refused (never sent out elsewhere),
        # the excluded prefix stays reachable.
        core.proc.kill()
        core.close()
        r4, r6 = rules_of(net)
        t.equal("a killed core leaves its rules", (ours(r4), ours(r6)), (started4, started6))
        code, out = curl(net, f"http://{FAR_IP}:8090/hello.txt")
        t.check("after the kill captured traffic is refused", code == 7 and out == "", f"curl {code} {out!r}")
        _, out = curl(net, f"http://{SRV_IP}:8080/hello.txt")
        t.equal("after the kill the excluded server is reached", out, HELLO)

        core = Core(wrapper, CONFIG)
        if not t.check("the start after the kill comes up", core.wait_line("Tun adapter listening at", 15) is not None,
                       core.output()[-2000:]):
            return t.summary()
        r4, r6 = rules_of(net)
        t.equal("the start after the kill has one rule set", (ours(r4), ours(r6)), (started4, started6))
        _, table = net.run(net.cli, "ip", "route", "show", "table", "2022")
        t.equal("one route set in the adapter's table", len(table.strip().splitlines()), 1)
        wait_for(lambda: curl(net, f"http://{FAR_IP}:8090/hello.txt", timeout=3)[1] == HELLO, 12)
        carried(t, net, core, "restarted")

        secs, status = core.stop()
        t.check("SIGTERM ends the core", status is not None, f"after {secs:.1f}s")
        core.close()
        core = None
        t.equal("no rules left", rules_of(net), (before4, before6))
        _, routes = net.run(net.cli, "ip", "route", "show", "table", "all")
        t.check("no routes left", "Selvane" not in routes and "table 2022" not in routes, routes)
        _, out = curl(net, f"http://[{SRV_IP6}]:8081/hello.txt")
        t.equal("IPv6 leaves by the veth again", out, HELLO)
        _, out = curl(net, f"http://{FAR_IP}:8090/hello.txt")
        t.equal("the namespace reaches the server without the core", out, HELLO)
        t.check("the client kept its address", CLI_IP in net.run(net.cli, "ip", "addr")[1])
    finally:
        if core:
            core.close()
        net.close()
        shutil.rmtree(www, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
