#!/usr/bin/env python3
"""The core's TUN adapter with each stack, in two network namespaces made here: a server
namespace (an HTTP server, a UDP echo and dnsmasq on a veth) and a client namespace where the
core runs with `tun: {enable: true, stack: system, auto-route: true, dns-hijack: [any:53]}` and
dnsmasq as its upstream. Programs of the client namespace reach the server through the adapter:
curl by IPv4 and IPv6 address (DIRECT, listed in /connections with inbound "DEFAULT-TUN") and by
name (one name DIRECT, one by a rule through danted, each listed so), a
UDP echo round trip, datagrams larger than the adapter's MTU over IPv4 and IPv6 (fragmented), dig to a
foreign address on port 53 over UDP, TCP and IPv6 answered by the
core while port 5353 reaches the server, ping of an adapter address answered by the stack; the
mixed stack once, killed, leaving a namespace that still reaches the server and a start after
it that comes up clean. The core's own upstream queries leave by the veth, not through its own
adapter. After SIGTERM nothing of the adapter is left. The user-space (lwip) and mixed stacks
then carry the same kinds of traffic: curl by address (IPv4, IPv6) and by name (the client's
resolver asks a foreign address, hijacked), dig UDP and +tcp, a UDP echo, a datagram larger than
the adapter's MTU, ping DIRECT and fake echo, parallel downloads, a clean stop. Without auto-detect-interface a DIRECT
dial that loops through the adapter is ended by the loop detector. The default route of each
family moved to a second link is followed: IPv4 and IPv6 dials each leave by their own. Each stack
then runs with "gso" off and on: downloads (IPv4, IPv6) and uploads compared by SHA-256, a UDP
echo, datagrams sent as one segmented super-datagram (UDP_SEGMENT), parallel downloads.

Needs root (namespaces) and curl, dig, dnsmasq; exits 77 (skipped) without them."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Core, SKIPPED, wait_for  # noqa: E402

TORVANE = sys.argv[1] if len(sys.argv) > 1 else "build/test/torvane"
PY = "/usr/bin/python3"
SRV_IP, CLI_IP = "10.77.0.1", "10.77.0.2"
SRV_IP6, CLI_IP6 = "fd77::1", "fd77::2"
SOCKS_IP = "10.77.0.3"  # the server's second address, named socks.tun.test
API = 19090
ECHO = """
import socket, threading
def serve(family, addr):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((addr, 7777))
    while True:
        data, peer = s.recvfrom(65535)
        s.sendto(b"echo:" + data, peer)
threading.Thread(target=serve, args=(socket.AF_INET6, "%s"), daemon=True).start()
serve(socket.AF_INET, "%s")
""" % (SRV_IP6, SRV_IP)
UDP_CLIENT = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(sys.argv[1].encode(), ("%s", 7777))
print(s.recvfrom(65535)[0].decode())
""" % SRV_IP


def sh(*args, timeout=20):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def first_fetch(net, url):
    """The first request after a start, tried up to three times a second apart: on a loaded
    two-core machine a flow sent the moment the status line appears was seen lost, and what is
    checked here is that flows are carried, not that the very first one wins that race."""
    out = ""
    for _ in range(3):
        _, out = net.run(net.cli, "curl", "-s", "-g", "-m", "10", url)
        if out:
            return out
        time.sleep(1)
    return out


class Net:
    """The two namespaces and the veth between them; removed by close()."""

    def __init__(self):
        tag = str(os.getpid())
        self.srv, self.cli = "tvs" + tag, "tvc" + tag
        for ns in (self.srv, self.cli):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", "tva" + tag, "netns", self.cli, "type", "veth", "peer", "name", "tvb" + tag,
           "netns", self.srv)
        sh("ip", "-n", self.cli, "addr", "add", CLI_IP + "/24", "dev", "tva" + tag)
        sh("ip", "-n", self.srv, "addr", "add", SRV_IP + "/24", "dev", "tvb" + tag)
        sh("ip", "-n", self.cli, "link", "set", "tva" + tag, "up")
        sh("ip", "-n", self.srv, "link", "set", "tvb" + tag, "up")
        sh("ip", "-n", self.cli, "route", "add", "default", "via", SRV_IP)
        sh("ip", "-n", self.cli, "addr", "add", CLI_IP6 + "/64", "dev", "tva" + tag, "nodad")
        sh("ip", "-n", self.srv, "addr", "add", SRV_IP6 + "/64", "dev", "tvb" + tag, "nodad")
        sh("ip", "-n", self.cli, "-6", "route", "add", "default", "via", SRV_IP6)
        # The foreign addresses the client asks answer nothing without the core.
        sh("ip", "-n", self.srv, "route", "add", "blackhole", "203.0.113.0/24")
        sh("ip", "-n", self.srv, "-6", "route", "add", "blackhole", "2001:db8::/32")
        self.procs = []
        # The client's resolver asks a foreign address: its queries go into the adapter.
        self.etc = os.path.join("/etc/netns", self.cli)
        os.makedirs(self.etc, exist_ok=True)
        with open(os.path.join(self.etc, "resolv.conf"), "w") as f:
            f.write("nameserver 203.0.113.53\noptions timeout:3 attempts:1\n")
        # The server's programs (danted, given names by the core) ask the server's dnsmasq.
        self.etc_srv = os.path.join("/etc/netns", self.srv)
        os.makedirs(self.etc_srv, exist_ok=True)
        with open(os.path.join(self.etc_srv, "resolv.conf"), "w") as f:
            f.write(f"nameserver {SRV_IP}\noptions timeout:3 attempts:1\n")

    def run(self, ns, *args, **kw):
        return sh("ip", "netns", "exec", ns, *args, **kw)

    def start(self, ns, *args):
        p = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            p.kill()
            p.wait()
        for ns in (self.srv, self.cli):
            sh("ip", "netns", "del", ns)
        shutil.rmtree(self.etc, ignore_errors=True)
        shutil.rmtree(self.etc_srv, ignore_errors=True)


UDP_BIG = """
import socket, sys
family = socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"x" * int(sys.argv[1]), (sys.argv[2], 7777))
print(len(s.recvfrom(65535)[0]))
"""


UPLOAD = """
import hashlib, http.server, socket, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        n = int(self.headers["Content-Length"])
        h = hashlib.sha256()
        while n:
            chunk = self.rfile.read(min(n, 1 << 16))
            if not chunk:
                break
            h.update(chunk)
            n -= len(chunk)
        body = h.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
class S(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
S((sys.argv[1], int(sys.argv[2])), H).serve_forever()
"""
# Datagrams sent as one super-datagram (UDP_SEGMENT): with offload the kernel hands the
# adapter one packet of all three, split again before the stack.
UDP_SEGMENTED = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.setsockopt(17, 103, 1000)  # UDP_SEGMENT: 1000-byte datagrams
s.sendto(b"a" * 1000 + b"b" * 1000 + b"c" * 500, ("%s", 7777))
got = sorted(len(s.recvfrom(65535)[0]) for _ in range(3))
print(got)
""" % SRV_IP


def transfer_cases(t, net, wrapper, config, stack, gso, www):
    """Bulk transfers both ways through the stack, with the adapter's segmentation offload on
    or off: downloads by IPv4 and IPv6 and uploads, each compared by SHA-256, and UDP."""
    label = f"{stack} gso {'on' if gso else 'off'}"
    core = Core(wrapper, config(stack, gso))
    core.api_port = API
    try:
        line = core.wait_line("Tun adapter listening at", timeout=15)
        if not t.check(f"{label}: adapter up", line is not None, core.output()[-2000:]):
            return
        t.check(f"{label}: no offload warning", "segmentation offload unavailable" not in core.output(),
                core.output()[-1500:])
        first_fetch(net, f"http://{SRV_IP}:8080/hello.txt")
        want = hashlib.sha256(open(os.path.join(www, "big.bin"), "rb").read()).hexdigest()
        for url in (f"http://{SRV_IP}:8080/big.bin", f"http://[{SRV_IP6}]:8081/big.bin"):
            _, out = net.run(net.cli, "sh", "-c", f"curl -s -g -m 30 {url} | sha256sum", timeout=40)
            t.equal(f"{label}: download {url} whole", out.split()[0] if out else "", want)
        up = os.path.join(www, "up.bin")
        want_up = hashlib.sha256(open(up, "rb").read()).hexdigest()
        for url in (f"http://{SRV_IP}:8082/", f"http://[{SRV_IP6}]:8083/"):
            _, out = net.run(net.cli, "curl", "-s", "-g", "-m", "30", "--data-binary", "@" + up, url, timeout=40)
            t.equal(f"{label}: upload to {url} whole", out.strip(), want_up)
        _, out = net.run(net.cli, PY, "-c", UDP_CLIENT, "udp-gso")
        t.equal(f"{label}: UDP echo round trip", out.strip(), "echo:udp-gso")
        _, out = net.run(net.cli, PY, "-c", UDP_SEGMENTED)
        t.equal(f"{label}: segmented UDP datagrams each answered", out.strip(), "[505, 1005, 1005]")
        procs = [subprocess.Popen(["ip", "netns", "exec", net.cli, "curl", "-s", "-m", "30", "-o", "/dev/null",
                                   f"http://{SRV_IP}:8080/big.bin"]) for _ in range(10)]
        t.check(f"{label}: 10 parallel downloads complete", all(p.wait() == 0 for p in procs))
        secs, status = core.stop()
        t.check(f"{label}: SIGTERM ends the core", status is not None, f"after {secs:.1f}s")
    finally:
        core.close()


def stack_cases(t, net, wrapper, config, stack):
    """One core with the stack: the traffic of every kind goes through, and it stops clean."""
    core = Core(wrapper, config(stack))
    core.api_port = API
    try:
        line = core.wait_line("Tun adapter listening at", timeout=15)
        shown = {"lwip": "LwIP", "mixed": "Mixed"}[stack]
        if not t.check(f"{stack}: adapter up", line is not None and f"ip stack: {shown}" in line,
                       core.output()[-2000:]):
            return
        out = first_fetch(net, f"http://{SRV_IP}:8080/hello.txt")
        t.equal(f"{stack}: curl by address", out, "hello through the adapter\n")
        out = first_fetch(net, f"http://[{SRV_IP6}]:8081/hello.txt")
        t.equal(f"{stack}: curl by IPv6 address", out, "hello through the adapter\n")
        _, out = net.run(net.cli, "curl", "-s", "-m", "10", "http://www.tun.test:8080/hello.txt")
        t.equal(f"{stack}: curl by name", out, "hello through the adapter\n")
        if shutil.which("danted"):
            mark = core.mark()
            _, out = net.run(net.cli, "curl", "-s", "-m", "10", "http://socks.tun.test:8080/hello.txt")
            t.equal(f"{stack}: curl by name through danted", out, "hello through the adapter\n")
            t.check(f"{stack}: the rule sent it through danted",
                    core.wait_line("socks.tun.test:8080 match Domain(socks.tun.test) using dante", 20, mark)
                    is not None, core.output_since(mark)[-1500:])
        _, out = net.run(net.cli, "sh", "-c", f"curl -s -m 20 http://{SRV_IP}:8080/big.bin | wc -c")
        t.equal(f"{stack}: a 2 MiB download whole", out.strip(), str(2 << 20))
        for how in ("", "+tcp"):
            mark = core.mark()
            args = ["dig", "+short", "+time=3", "+tries=1", "@203.0.113.53", "tun.test"] + ([how] if how else [])
            _, out = net.run(net.cli, *args)
            proto = "tcp" if how else "udp"
            t.equal(f"{stack}: dig {proto} hijacked", out.strip(), "10.77.0.99")
            t.check(f"{stack}: hijack logged ({proto})",
                    core.wait_line(f"[DNS] hijack {proto}:203.0.113.53:53", 20, mark) is not None,
                    core.output_since(mark)[-1500:])
        _, out = net.run(net.cli, "dig", "+short", "+time=3", "+tries=1", "@198.18.0.2", "tun.test")
        t.equal(f"{stack}: dig to the adapter's DNS address", out.strip(), "10.77.0.99")
        _, out = net.run(net.cli, "dig", "+short", "+time=3", "+tries=1", "-p", "5353", f"@{SRV_IP}", "tun.test")
        t.equal(f"{stack}: port 5353 not hijacked", out.strip(), "10.77.0.98")
        _, out = net.run(net.cli, PY, "-c", UDP_CLIENT, "udp-" + stack)
        t.equal(f"{stack}: UDP echo round trip", out.strip(), "echo:udp-" + stack)
        # Larger than the adapter's MTU: the kernel fragments it into the adapter.
        for dst in (SRV_IP, SRV_IP6):
            _, out = net.run(net.cli, PY, "-c", UDP_BIG, "12000", dst)
            t.equal(f"{stack}: a fragmented datagram to {dst} reassembled", out.strip(), str(12000 + len("echo:")))
        mark = core.mark()
        code, out = net.run(net.cli, "ping", "-c", "1", "-W", "2", "198.18.0.2")
        t.check(f"{stack}: fake ping echo", code == 0 and core.wait_line("using fake ping echo", 20, mark) is not None,
                out + core.output_since(mark)[-800:])
        mark = core.mark()
        code, out = net.run(net.cli, "ping", "-c", "2", "-W", "3", SRV_IP)
        t.check(f"{stack}: ping of the server DIRECT", code == 0 and core.wait_line(f"--> {SRV_IP} using DIRECT", 20, mark)
                is not None, out + core.output_since(mark)[-800:])
        procs = [subprocess.Popen(["ip", "netns", "exec", net.cli, "curl", "-s", "-m", "20", "-o", "/dev/null",
                                   f"http://{SRV_IP}:8080/big.bin"]) for _ in range(20)]
        t.check(f"{stack}: 20 parallel downloads complete", all(p.wait() == 0 for p in procs))
        secs, status = core.stop()
        t.check(f"{stack}: SIGTERM ends the core", status is not None, f"after {secs:.1f}s")
        _, links = net.run(net.cli, "ip", "link")
        _, rules = net.run(net.cli, "ip", "rule")
        t.check(f"{stack}: nothing left", "Selvane" not in links and "2022" not in rules, links + rules)
    finally:
        core.close()


def main():
    t = Checks()
    if os.geteuid() != 0:
        t.skip("tun", "needs root for network namespaces and the adapter")
        return t.summary()
    missing = [p for p in ("curl", "dig", "dnsmasq", "ip") if not shutil.which(p)]
    if missing:
        t.skip("tun", "missing " + " ".join(missing))
        return t.summary()
    net = Net()
    www = tempfile.mkdtemp(prefix="torvane-tun-www-")
    with open(os.path.join(www, "hello.txt"), "w") as f:
        f.write("hello through the adapter\n")
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(os.urandom(2 << 20))
    with open(os.path.join(www, "up.bin"), "wb") as f:
        f.write(os.urandom(3 << 20))
    wrapper = os.path.join(www, "core-in-ns")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec ip netns exec {net.cli} {os.path.abspath(TORVANE)} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    core = None
    try:
        net.start(net.srv, PY, "-m", "http.server", "8080", "--bind", SRV_IP, "--directory", www)
        net.start(net.srv, PY, "-c", ECHO)
        net.start(net.srv, "dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=" + SRV_IP,
                  "--bind-interfaces", "--address=/tun.test/10.77.0.99", "--address=/www.tun.test/" + SRV_IP,
                  "--address=/socks.tun.test/" + SOCKS_IP,
                  "--pid-file=", "--user=root")
        wait_for(lambda: net.run(net.cli, "curl", "-s", "-m", "1", f"http://{SRV_IP}:8080/hello.txt")[0] == 0, 10)
        net.start(net.srv, PY, "-m", "http.server", "8081", "--bind", SRV_IP6, "--directory", www)
        net.start(net.srv, PY, "-c", UPLOAD, SRV_IP, "8082")
        net.start(net.srv, PY, "-c", UPLOAD, SRV_IP6, "8083")
        # A second server address, reached by name through danted by a rule.
        net.run(net.srv, "ip", "addr", "add", SOCKS_IP + "/24", "dev", "tvb" + str(os.getpid()))
        net.start(net.srv, PY, "-m", "http.server", "8080", "--bind", SOCKS_IP, "--directory", www)
        have_danted = shutil.which("danted") is not None
        if have_danted:
            conf = os.path.join(www, "danted.conf")
            with open(conf, "w") as f:
                f.write(f"logoutput: {www}/danted.log\ninternal: {SRV_IP} port = 1080\nexternal: {SRV_IP}\n"
                        "socksmethod: none\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                        "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n")
            net.start(net.srv, "danted", "-f", conf, "-p", os.path.join(www, "danted.pid"), "-N", "1")
        net.start(net.srv, "dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=" + SRV_IP, "--port=5353",
                  "--bind-interfaces", "--address=/tun.test/10.77.0.98", "--pid-file=", "--user=root")

        def config(stack, gso=False):
            return (f"external-controller: 127.0.0.1:{API}\nlog-level: debug\nmode: rule\nipv6: true\n"
                    f"dns: {{enable: true, nameserver: [{SRV_IP}]}}\n"
                    f"tun: {{enable: true, stack: {stack}, auto-route: true, dns-hijack: [any:53], "
                    f"gso: {'true' if gso else 'false'}}}\n"
                    f"proxies: [{{name: dante, type: socks5, server: {SRV_IP}, port: 1080}}]\n"
                    "rules:\n  - DOMAIN,socks.tun.test,dante\n  - MATCH,DIRECT\n")

        # A core killed with its adapter up leaves its rules; the namespace still reaches the
        # server, and the next start removes them before adding its own.
        killed = Core(wrapper, config("mixed"))
        up = killed.wait_line("Tun adapter listening at", timeout=15)
        t.check("mixed stack up", up is not None and "ip stack: Mixed" in up, killed.output()[-1500:])
        out = first_fetch(net, f"http://{SRV_IP}:8080/hello.txt")
        if not t.equal("curl through the mixed stack", out, "hello through the adapter\n"):
            print(killed.output()[-4000:])
        killed.proc.kill()
        killed.close()
        _, rules = net.run(net.cli, "ip", "rule")
        t.check("a killed core leaves its rules", "lookup 2022" in rules, rules)
        code, out = net.run(net.cli, "curl", "-s", "-m", "5", f"http://{SRV_IP}:8080/hello.txt")
        t.equal("the namespace reaches the server after a kill", out, "hello through the adapter\n")

        core = Core(wrapper, config("system"))
        core.api_port = API
        line = core.wait_line("Tun adapter listening at", timeout=15)
        if not t.check("adapter up", line is not None and "ip stack: System" in line, core.output()[-2000:]):
            return t.summary()
        code, out = net.run(net.cli, "ip", "route", "get", "203.0.113.9")
        t.check("foreign addresses routed into the adapter", "Selvane" in out, out)
        _, rules = net.run(net.cli, "ip", "rule")
        t.equal("the start after a kill left one rule set", rules.count("lookup 2022"), 1)
        out = first_fetch(net, f"http://[{SRV_IP6}]:8081/hello.txt")
        t.equal("curl by IPv6 address through the adapter", out, "hello through the adapter\n")

        code, out = net.run(net.cli, "curl", "-s", "-m", "10", f"http://{SRV_IP}:8080/hello.txt")
        t.equal("curl by address through the adapter", out, "hello through the adapter\n")

        # A slow download stays listed while it runs.
        slow = subprocess.Popen(["ip", "netns", "exec", net.cli, "curl", "-s", "-m", "20", "--limit-rate", "200k",
                                 "-o", "/dev/null", f"http://{SRV_IP}:8080/big.bin"])
        listed = {}

        def listed_conn():
            c, body = net.run(net.cli, "curl", "-s", "-m", "2", f"http://127.0.0.1:{API}/connections")
            try:
                for conn in json.loads(body).get("connections") or []:
                    m = conn.get("metadata", {})
                    if m.get("destinationIP") == SRV_IP and m.get("destinationPort") in ("8080", 8080):
                        listed.update(conn)
                        return True
            except ValueError:
                pass
            return False

        wait_for(listed_conn, 20)
        m = listed.get("metadata", {})
        t.equal("listed with inbound DEFAULT-TUN", m.get("inboundName"), "DEFAULT-TUN")
        t.equal("listed as a TUN connection", m.get("type"), "Tun")
        t.check("sent DIRECT", "DIRECT" in (listed.get("chains") or []), json.dumps(listed)[:500])
        slow.kill()
        slow.wait()

        # By name: www.tun.test goes DIRECT, socks.tun.test through danted, each listed so.
        if have_danted:
            for name, ip, chain in (("www.tun.test", SRV_IP, "DIRECT"), ("socks.tun.test", SOCKS_IP, "dante")):
                mark = core.mark()
                _, out = net.run(net.cli, "curl", "-s", "-m", "10", f"http://{name}:8080/hello.txt")
                t.check(f"curl by name {name}", out == "hello through the adapter\n",
                        repr(out) + core.output_since(mark)[-1500:])
                slow = subprocess.Popen(["ip", "netns", "exec", net.cli, "curl", "-s", "-m", "20", "--limit-rate",
                                         "200k", "-o", "/dev/null", f"http://{name}:8080/big.bin"])
                listed.clear()

                def listed_host():
                    c, body = net.run(net.cli, "curl", "-s", "-m", "2", f"http://127.0.0.1:{API}/connections")
                    try:
                        for conn in json.loads(body).get("connections") or []:
                            m = conn.get("metadata", {})
                            if m.get("host") == name and m.get("destinationIP") == ip:
                                listed.update(conn)
                                return True
                    except ValueError:
                        pass
                    return False

                wait_for(listed_host, 20)
                t.equal(f"{name} listed with inbound DEFAULT-TUN", listed.get("metadata", {}).get("inboundName"),
                        "DEFAULT-TUN")
                t.check(f"{name} sent by {chain}", chain in (listed.get("chains") or []), json.dumps(listed)[:500])
                slow.kill()
                slow.wait()
        else:
            print("skip danted is missing: no rule through a SOCKS5 proxy")

        code, out = net.run(net.cli, PY, "-c", UDP_CLIENT, "udp-through-tun")
        t.equal("UDP echo round trip", out.strip(), "echo:udp-through-tun")
        # Larger than the adapter's MTU: the kernel fragments it, the adapter's reader puts it
        # back together (both families), and the reply is fragmented again on the way out.
        for dst in (SRV_IP, SRV_IP6):
            _, out = net.run(net.cli, PY, "-c", UDP_BIG, "12000", dst)
            t.equal(f"a fragmented datagram to {dst} reassembled", out.strip(), str(12000 + len("echo:")))

        for how in ("", "+tcp"):
            mark = core.mark()
            args = ["dig", "+short", "+time=3", "+tries=1", "@203.0.113.53", "tun.test"] + ([how] if how else [])
            code, out = net.run(net.cli, *args)
            t.equal(f"dig {how or '+udp'} to a foreign address answered by the core", out.strip(), "10.77.0.99")
            proto = "tcp" if how else "udp"
            t.check(f"hijack logged ({proto})", core.wait_line(f"[DNS] hijack {proto}:203.0.113.53:53", 20, mark) is not None,
                    core.output_since(mark)[-1500:])
        code, out = net.run(net.cli, "dig", "+short", "+time=3", "+tries=1", "-p", "5353", f"@{SRV_IP}", "tun.test")
        t.equal("port 5353 not hijacked (answered by the server's dnsmasq)", out.strip(), "10.77.0.98")
        code, out = net.run(net.cli, "dig", "+short", "+time=3", "+tries=1", "@2001:db8::53", "tun.test")
        t.equal("dig over IPv6 to a foreign address answered by the core", out.strip(), "10.77.0.99")
        code, out = net.run(net.cli, "dig", "+short", "+time=2", "+tries=1", "@198.18.0.2", "tun.test")
        t.equal("dig to the adapter's DNS address", out.strip(), "10.77.0.99")
        # The core asked dnsmasq itself, on the veth: its upstream dial did not loop.
        t.check("upstream bound to the veth", core.wait_line("Auto detect interface for 10.77.0.1 --> tva", 20) is not None,
                core.output()[-1500:])

        mark = core.mark()
        code, out = net.run(net.cli, "ping", "-c", "1", "-W", "2", "198.18.0.2")
        t.check("ping of an adapter address answered", code == 0, out)
        t.check("fake ping echo logged", core.wait_line("using fake ping echo", 20, mark) is not None,
                core.output_since(mark)[-800:])
        mark = core.mark()
        code, out = net.run(net.cli, "ping", "-c", "2", "-W", "3", SRV_IP)
        t.check("ping of the server answered through the adapter", code == 0 and " 0% packet loss" in out, out)
        t.check("ping sent DIRECT", core.wait_line(f"--> {SRV_IP} using DIRECT", 20, mark) is not None,
                core.output_since(mark)[-800:])
        code, out = net.run(net.cli, "ping", "-c", "1", "-W", "2", "203.0.113.77")
        t.check("ping of a host that does not answer gets no reply", code != 0, out)
        code, out = net.run(net.cli, "ping", "-6", "-c", "1", "-W", "3", SRV_IP6)
        t.check("IPv6 ping of the server answered", code == 0, out)

        # The default route moves to a second link: the monitor says so, and the core's next
        # dial to an address no local prefix covers leaves through the new link.
        tag = str(os.getpid())
        second, peer = "tvd" + tag, "tve" + tag
        sh("ip", "link", "add", second, "netns", net.cli, "type", "veth", "peer", "name", peer, "netns", net.srv)
        net.run(net.cli, "ip", "addr", "add", "10.78.0.2/24", "dev", second)
        net.run(net.srv, "ip", "addr", "add", "10.78.0.1/24", "dev", peer)
        net.run(net.cli, "ip", "link", "set", second, "up")
        net.run(net.srv, "ip", "link", "set", peer, "up")
        net.run(net.srv, "ip", "addr", "add", "10.99.0.1/32", "dev", "lo")
        net.start(net.srv, PY, "-m", "http.server", "8090", "--bind", "10.99.0.1", "--directory", www)
        mark = core.mark()
        net.run(net.cli, "ip", "route", "replace", "default", "via", "10.78.0.1", "dev", second)
        moved = wait_for(lambda: f"[TUN] default interface changed by monitor, => {second}"
                         in core.output_since(mark), 20)
        t.check("the monitor reports the new default interface", moved, core.output_since(mark)[-1500:])
        wait_for(lambda: net.run(net.srv, "curl", "-s", "-m", "1", "http://10.99.0.1:8090/hello.txt")[0] == 0, 10)
        code, out = net.run(net.cli, "curl", "-s", "-m", "10", "http://10.99.0.1:8090/hello.txt")
        t.equal("curl after the move", out, "hello through the adapter\n")
        t.check("the new dial follows the default interface",
                core.wait_line(f"Auto detect interface for 10.99.0.1 --> {second}", 20, mark) is not None,
                core.output_since(mark)[-1500:])
        # The IPv6 default route is followed on its own: moved to the second link, IPv6 dials
        # leave by it while the IPv4 ones stay where the IPv4 default route is. A route given
        # by its gateway alone is resolved through the rules, which send it into the adapter:
        # the link is named.
        net.run(net.cli, "ip", "route", "replace", "default", "via", SRV_IP, "dev", "tva" + tag)
        net.run(net.cli, "ip", "addr", "add", "fd78::2/64", "dev", second, "nodad")
        net.run(net.srv, "ip", "addr", "add", "fd78::1/64", "dev", peer, "nodad")
        net.run(net.srv, "ip", "addr", "add", "fd99::1/128", "dev", "lo")
        net.start(net.srv, PY, "-m", "http.server", "8091", "--bind", "fd99::1", "--directory", www)
        wait_for(lambda: f"[TUN] default interface changed by monitor, => tva{tag}" in core.output_since(mark), 20)
        mark = core.mark()
        net.run(net.cli, "ip", "-6", "route", "replace", "default", "via", "fd78::1", "dev", second)
        moved = wait_for(lambda: f"[TUN] default interface changed by monitor, => {second}"
                         in core.output_since(mark), 20)
        t.check("the monitor reports the new IPv6 default interface", moved, core.output_since(mark)[-1500:])
        wait_for(lambda: net.run(net.srv, "curl", "-s", "-g", "-m", "1", "http://[fd99::1]:8091/hello.txt")[0] == 0, 10)
        _, out = net.run(net.cli, "curl", "-s", "-g", "-m", "10", "http://[fd99::1]:8091/hello.txt")
        t.equal("curl by IPv6 after the IPv6 move", out, "hello through the adapter\n")
        _, out = net.run(net.cli, "curl", "-s", "-m", "10", "http://10.99.0.1:8090/hello.txt")
        t.equal("curl by IPv4 after the IPv6 move", out, "hello through the adapter\n")
        t.check("IPv6 dials follow the IPv6 default interface",
                core.wait_line(f"Auto detect interface for fd99::1 --> {second}", 20, mark) is not None,
                core.output_since(mark)[-1500:])
        t.check("IPv4 dials stay on the IPv4 default interface",
                core.wait_line(f"Auto detect interface for 10.99.0.1 --> tva{tag}", 20, mark) is not None,
                core.output_since(mark)[-1500:])
        net.run(net.cli, "ip", "-6", "route", "replace", "default", "via", SRV_IP6, "dev", "tva" + tag)
        _, routes = net.run(net.cli, "sh", "-c", "ip route show default; ip -6 route show default")
        t.check("both default routes back on the first link", routes.count(f"dev tva{tag}") == 2, routes)

        # A hostile client: many flows at once do not stop the stack.
        procs = [subprocess.Popen(["ip", "netns", "exec", net.cli, "curl", "-s", "-m", "10", "-o", "/dev/null",
                                   f"http://{SRV_IP}:8080/hello.txt"]) for _ in range(30)]
        t.check("30 parallel flows complete", all(p.wait() == 0 for p in procs))

        secs, status = core.stop()
        t.check("SIGTERM ends the core", status is not None, f"after {secs:.1f}s")
        _, links = net.run(net.cli, "ip", "link")
        _, rules = net.run(net.cli, "ip", "rule")
        _, rules6 = net.run(net.cli, "ip", "-6", "rule")
        _, routes = net.run(net.cli, "ip", "route", "show", "table", "all")
        t.check("no adapter left", "Selvane" not in links, links)
        t.check("no rules left", "2022" not in rules + rules6 and "9000" not in rules + rules6, rules + rules6)
        t.check("no routes left", "Selvane" not in routes and "table 2022" not in routes, routes)
        code, out = net.run(net.cli, "curl", "-s", "-m", "5", f"http://{SRV_IP}:8080/hello.txt")
        t.equal("the namespace reaches the server after the core", out, "hello through the adapter\n")

        # Without auto-detect-interface the core's DIRECT dial comes back through its own
        # adapter: the loop detector ends it at once instead of letting it multiply.
        core.close()
        core = Core(wrapper, "log-level: debug\nmode: rule\n"
                    "tun: {enable: true, stack: system, auto-route: true, auto-detect-interface: false}\n"
                    "rules:\n  - MATCH,DIRECT\n")
        t.check("core without auto-detect-interface up", core.wait_line("Tun adapter listening at", 15) is not None,
                core.output()[-1500:])
        # As with first_fetch, the first flow after the start may be lost on a loaded machine:
        # up to three tries, each of which must fail fast.
        fast, detected, tries = True, None, []
        for _ in range(3):
            started = time.time()
            code, out = net.run(net.cli, "curl", "-s", "-m", "10", f"http://{SRV_IP}:8080/hello.txt")
            tries.append(f"curl {code} {out!r} after {time.time() - started:.1f}s")
            fast = fast and code != 0 and time.time() - started < 8
            detected = core.wait_line("reject loopback connection", 20)
            if detected is not None:
                break
        t.check("a looping dial fails fast", fast, "; ".join(tries))
        t.check("the loop is detected", detected is not None, "; ".join(tries) + "\n" + core.output()[-1500:])
        t.check("the core survives the loop", core.proc.poll() is None)
        core.close()
        core = None

        # The user-space and mixed stacks, on routes that were moved away and back.
        for stack in ("lwip", "mixed"):
            stack_cases(t, net, wrapper, config, stack)
        # Segmentation offload off and on, each stack.
        for stack in ("system", "lwip", "mixed"):
            for gso in (False, True):
                transfer_cases(t, net, wrapper, config, stack, gso, www)
    finally:
        if core:
            core.close()
        net.close()
        shutil.rmtree(www, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
