#!/usr/bin/env python3
"""The fake-IP filter's rule-set entries end to end: the torvane program in fake-ip mode over a
dnsmasq upstream, a file rule set of domain behaviour naming the names to resolve for real, and
dig as the client. The set is used as a "rule-set:" entry of the domain filter (blacklist and
whitelist) and as a RULE-SET entry of the rule filter; names it holds get dnsmasq's address,
the others a fake one. A set still downloading when the server is up hands out no fake address
for a name it may hold: queries wait for it, then get the real address. A filter naming a set
that is not configured, or one of address behaviour, is refused with its entry in the message."""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (Checks, Core, holds_alone, listens_on, port_holders, reserve_port,  # noqa: E402
                             send_body, serve_http, wait_for)

TORVANE = sys.argv[1]
t = Checks()

SET = "+.lan.test\nreal.example.test\n"
PROVIDERS = ("rule-providers:\n"
             "  skip: {type: file, behavior: domain, format: text, path: ./skip.txt}\n"
             "  nets: {type: file, behavior: ipcidr, format: text, path: ./nets.txt}\n")


def dig(port, *args):
    out = subprocess.run(["dig", "+time=2", "+tries=1", "+short", "@127.0.0.1", "-p", str(port), *args],
                         capture_output=True, text=True, timeout=10)
    got = out.stdout.strip()
    if got.startswith(";;"):  # no answer of a DNS server: say who holds the port
        got += f" (UDP port {port} held by: {', '.join(port_holders(port, udp=True)) or 'nobody'})"
    return got


def start_dns_core(make_config, home):
    """A core on a fresh DNS port that it holds alone, with its control API: (core, port), or
    (None, output) when three tries failed. The core's UDP sockets allow reuse, so a socket of
    another test given the same number would take a share of the queries; such a start is
    retried on another port."""
    output = ""
    for _ in range(3):
        port, api = reserve_port(), reserve_port()
        core = Core(TORVANE, make_config(port, api), args=("-d", home))
        up = core.wait_line("DNS server(UDP) listening at: 127.0.0.1:%d" % port, 10) is not None
        if up and holds_alone(core.proc.pid, port, udp=True):
            core.api_port = api
            return core, port
        output = core.output()[-2000:] + (f"\nUDP port {port} held by: {port_holders(port, udp=True)}" if up else "")
        core.close()
    return None, output


def config(port, dport, api, dns_extra):
    return (f"external-controller: 127.0.0.1:{api}\n" + PROVIDERS +
            f"dns:\n  enable: true\n  listen: 127.0.0.1:{port}\n  enhanced-mode: fake-ip\n"
            f"  fake-ip-range: 198.18.0.1/16\n  nameserver: [udp://127.0.0.1:{dport}]\n" + dns_extra)


def rules_loaded(core, name, count):
    try:
        r = core.api("GET", "/providers/rules", timeout=2)
        return r.status == 200 and json.loads(r.body)["providers"][name]["ruleCount"] == count
    except (OSError, ValueError, KeyError):
        return False


def held_set_window(dport, homes):
    """The rule filter's set comes from an HTTP server that holds its answer until told."""
    asked, release = threading.Event(), threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            asked.set()
            release.wait(30)
            send_body(self, SET.encode())

        def log_message(self, *args):
            pass

    server = serve_http(Handler)
    home = tempfile.mkdtemp(prefix="torvane-dnsfilter-")
    homes.append(home)
    url = f"http://127.0.0.1:{server.server_address[1]}/skip.txt"

    def cfg(port, api):
        return (f"external-controller: 127.0.0.1:{api}\n"
                f"rule-providers:\n  held: {{type: http, behavior: domain, format: text, url: '{url}',"
                f" path: ./held.txt, interval: 3600}}\n"
                f"dns:\n  enable: true\n  listen: 127.0.0.1:{port}\n  enhanced-mode: fake-ip\n"
                f"  fake-ip-range: 198.18.0.1/16\n  nameserver: [udp://127.0.0.1:{dport}]\n"
                "  fake-ip-filter-mode: rule\n  fake-ip-filter: ['RULE-SET,held,real-ip', 'MATCH,fake-ip']\n")
    core, port = start_dns_core(cfg, home)
    label = "set still loading"
    try:
        if not t.check(label + ": core up, set asked for", core is not None and asked.wait(10),
                       port if core is None else core.output()[-2000:]):
            return
        # Asked while the set is held back: the name it holds must not get a fake address (the
        # set answers "no match" until it has loaded). The query waits a while for the set,
        # then gets the real address, over UDP (read loop first) and TCP alike.
        for name in ("real.example.test", "a.example.test"):
            t.equal(f"{label}: {name} gets its real address", dig(port, "+time=8", name), "127.0.0.1")
            t.equal(f"{label}: {name} over TCP alike", dig(port, "+time=8", "+tcp", name), "127.0.0.1")
        t.check(label + ": set still held", not rules_loaded(core, "held", 2))
        release.set()
        t.check(label + ": set loaded", wait_for(lambda: rules_loaded(core, "held", 2), 10),
                core.output()[-2000:])
        # Loaded: the set decides; a name outside it now gets a fake address, cached or not.
        t.equal(label + ": held name real once loaded", dig(port, "real.example.test"), "127.0.0.1")
        for name in ("a.example.test", "b.example.test"):
            got = dig(port, name)
            t.check(f"{label}: {name} fake once loaded", got.startswith("198.18.0."), got)
            t.equal(f"{label}: {name} again alike", dig(port, name), got)
    finally:
        release.set()
        if core is not None:
            core.close()
        server.shutdown()
        server.server_close()


def main():
    for prog in ("dnsmasq", "dig"):
        if shutil.which(prog) is None:
            t.skip("fake-ip filter", prog + " is not installed")
            return t.summary()
    # dnsmasq binds UDP and TCP: a port in TIME_WAIT for TCP, tried again when UDP was taken.
    for _ in range(3):
        dport = reserve_port()
        dnsmasq = subprocess.Popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    "--listen-address=127.0.0.1", f"--port={dport}",
                                    "--address=/example.test/127.0.0.1", "--address=/lan.test/10.9.9.9"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if wait_for(lambda: listens_on(dnsmasq.pid, dport, udp=True) or dnsmasq.poll() is not None, 10) and \
                dnsmasq.poll() is None:
            break
    homes = []
    try:
        if not t.check("dnsmasq started", dnsmasq.poll() is None):
            return t.summary()

        # (label, dns lines, {name: answer}); "fake" stands for an address of the range.
        cases = [
            ("domain filter", "  fake-ip-filter: ['rule-set:skip']\n",
             {"real.example.test": "127.0.0.1", "box.lan.test": "10.9.9.9", "lan.test": "10.9.9.9",
              "a.example.test": "fake", "Box.LAN.test": "10.9.9.9"}),
            ("whitelist filter", "  fake-ip-filter: ['rule-set:skip']\n  fake-ip-filter-mode: whitelist\n",
             {"real.example.test": "fake", "box.lan.test": "fake", "a.example.test": "127.0.0.1"}),
            ("rule filter",
             "  fake-ip-filter-mode: rule\n"
             "  fake-ip-filter: ['DOMAIN,box.lan.test,fake-ip', 'RULE-SET,skip,real-ip', 'MATCH,fake-ip']\n",
             {"real.example.test": "127.0.0.1", "other.lan.test": "10.9.9.9", "box.lan.test": "fake",
              "a.example.test": "fake", "Other.LAN.test": "10.9.9.9"}),
        ]
        for label, extra, want in cases:
            home = tempfile.mkdtemp(prefix="torvane-dnsfilter-")
            homes.append(home)
            with open(os.path.join(home, "skip.txt"), "w") as f:
                f.write(SET)
            with open(os.path.join(home, "nets.txt"), "w") as f:
                f.write("10.0.0.0/8\n")
            core, port = start_dns_core(lambda port, api: config(port, dport, api, extra), home)
            if not t.check(label + ": core up", core is not None, port):
                continue
            try:
                # The sets load after the server is up; the test asks once they have.
                t.check(label + ": rule set loaded", wait_for(lambda: rules_loaded(core, "skip", 2), 10),
                        core.output()[-2000:])
                for name, answer in want.items():
                    got = dig(port, name)
                    if answer == "fake":
                        t.check(f"{label}: {name} gets a fake address", got.startswith("198.18.0."), got)
                    else:
                        t.equal(f"{label}: {name} is resolved for real", got, answer)
                    # The same over TCP, which takes the full road.
                    tcp = dig(port, "+tcp", name)
                    t.equal(f"{label}: {name} over TCP alike", tcp, got)
                    # Asked again over UDP: a cached or handed-out answer, made on the read loop.
                    t.equal(f"{label}: {name} again alike", dig(port, name), got)
            finally:
                core.close()

        held_set_window(dport, homes)

        # Entries naming a set that is not there, or one of addresses, are refused.
        refused = [
            ("  fake-ip-filter: ['rule-set:nope']\n", "not found rule-set: nope"),
            ("  fake-ip-filter-mode: rule\n  fake-ip-filter: ['RULE-SET,nope,real-ip']\n",
             "dns.fake-ip-filter[0] [RULE-SET,nope,real-ip] error: rule-set 'nope' not found"),
            ("  fake-ip-filter-mode: rule\n  fake-ip-filter: ['RULE-SET,nets,real-ip']\n",
             "rule-set behavior is IPCIDR, must be domain or classical"),
        ]
        for extra, text in refused:
            home = tempfile.mkdtemp(prefix="torvane-dnsfilter-")
            homes.append(home)
            for name in ("skip.txt", "nets.txt"):
                with open(os.path.join(home, name), "w") as f:
                    f.write(SET if name == "skip.txt" else "10.0.0.0/8\n")
            path = os.path.join(home, "config.yaml")
            with open(path, "w") as f:
                f.write(config(reserve_port(), dport, reserve_port(), extra))
            r = subprocess.run([TORVANE, "-t", "-d", home, "-f", path], capture_output=True, text=True,
                               timeout=20)
            out = r.stdout + r.stderr
            t.check("refused: " + text, r.returncode != 0 and text in out, out[-1500:])
    finally:
        dnsmasq.terminate()
        dnsmasq.wait()
        for h in homes:
            shutil.rmtree(h, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
