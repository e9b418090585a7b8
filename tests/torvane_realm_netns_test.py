#!/usr/bin/env python3
"""A Hysteria2 server and its client, each behind a NAT of its own, find each other through the
rendezvous service and punch a path through both NATs. Three network namespaces made here:

  server ns  (192.168.50.2 private) --MASQUERADE-- 10.91.1.1 ==veth== 10.91.1.254 \\
                                                                       outside ns: the
                                                                       rendezvous service
                                                                       (a torvane) and
                                                                       coturn --stun-only
  client ns  (192.168.60.2 private) --MASQUERADE-- 10.91.2.1 ==veth== 10.91.2.254 /

Each NAT drops every packet from outside that is not part of a flow its side began, as a home
router does. The server's torvane registers its realm with its STUN address; the client's
torvane, told only the realm, asks the service to connect, both punch, and curl in the client's
namespace fetches a file from the server's loopback through the client's mixed port. The file
arrives whole, and the server's NAT shows that unsolicited packets were dropped along the way.

Needs root (namespaces, iptables) and curl, ip, iptables, turnserver; exits 77 (skipped) without
them, and fails under CI when a program is missing."""
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Core, wait_for  # noqa: E402

TORVANE = sys.argv[1] if len(sys.argv) > 1 else "build/test/torvane"
PY = "/usr/bin/python3"
UNDER_CI = os.environ.get("CI") in ("true", "1")
TOKEN = "realm-token-of-the-test"


def sh(*args, timeout=30):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


class Namespace:
    def __init__(self, tag):
        self.name = f"tvr{tag}{os.getpid()}"
        self.procs = []
        code, out = sh("ip", "netns", "add", self.name)
        if code != 0:
            raise RuntimeError(out)
        self.ok("ip", "link", "set", "lo", "up")

    def ok(self, *args):
        code, out = sh("ip", "netns", "exec", self.name, *args)
        if code != 0:
            raise RuntimeError(f"{' '.join(args)}: {out}")
        return out

    def run(self, *args, **kw):
        return sh("ip", "netns", "exec", self.name, *args, **kw)

    def start(self, *args, log=None):
        out = open(log, "w") if log else subprocess.DEVNULL
        p = subprocess.Popen(["ip", "netns", "exec", self.name, *args], stdout=out, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def wrapper(self, folder):
        """A script that runs torvane in this namespace (Core starts it with its arguments)."""
        path = os.path.join(folder, f"torvane-in-{self.name}")
        with open(path, "w") as f:
            f.write(f"#!/bin/sh\nexec ip netns exec {self.name} {os.path.abspath(TORVANE)} \"$@\"\n")
        os.chmod(path, 0o755)
        return path

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        sh("ip", "netns", "del", self.name)


def behind_nat(ns, outside, link, public, gateway, private):
    """Joins ns to outside by a veth (link), puts the private address on ns's loopback as the
    source of everything it sends, masquerades that behind the public address and drops
    unsolicited packets from outside."""
    inner, outer = f"{link}i", f"{link}o"
    code, out = sh("ip", "link", "add", inner, "netns", ns.name, "type", "veth", "peer", "name", outer,
                   "netns", outside.name)
    if code != 0:
        raise RuntimeError(out)
    ns.ok("ip", "addr", "add", f"{public}/24", "dev", inner)
    ns.ok("ip", "link", "set", inner, "up")
    ns.ok("ip", "addr", "add", f"{private}/32", "dev", "lo")
    ns.ok("ip", "route", "add", "default", "via", gateway, "src", private)
    outside.ok("ip", "addr", "add", f"{gateway}/24", "dev", outer)
    outside.ok("ip", "link", "set", outer, "up")
    ns.ok("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", inner, "-s", f"{private}/32", "-j", "MASQUERADE")
    ns.ok("iptables", "-A", "INPUT", "-i", inner, "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
          "-j", "ACCEPT")
    ns.ok("iptables", "-A", "INPUT", "-i", inner, "-j", "DROP")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    t = Checks()
    if os.geteuid() != 0:
        t.skip("realm hole punch", "needs root for network namespaces and iptables")
        return t.summary()
    missing = [p for p in ("curl", "ip", "iptables", "turnserver") if not shutil.which(p)]
    if missing:
        if UNDER_CI:
            t.check("peers installed", False, "missing " + " ".join(missing))
        else:
            t.skip("realm hole punch", "missing " + " ".join(missing))
        return t.summary()

    work = tempfile.mkdtemp(prefix="torvane-realm-")
    os.chmod(work, 0o755)
    blob = os.urandom(3 << 20)
    with open(os.path.join(work, "blob.bin"), "wb") as f:
        f.write(blob)
    spaces, cores = [], []
    try:
        outside = Namespace("o")
        spaces.append(outside)
        server_ns = Namespace("s")
        spaces.append(server_ns)
        client_ns = Namespace("c")
        spaces.append(client_ns)
        outside.ok("sysctl", "-qw", "net.ipv4.ip_forward=1")
        tag = str(os.getpid() % 100000)
        behind_nat(server_ns, outside, f"rs{tag}", "10.91.1.1", "10.91.1.254", "192.168.50.2")
        behind_nat(client_ns, outside, f"rc{tag}", "10.91.2.1", "10.91.2.254", "192.168.60.2")

        # Outside: coturn as the STUN server, our rendezvous service.
        outside.start("turnserver", "--stun-only", "-n", "--no-cli", "--no-tls", "--no-dtls", "-p", "3478",
                      "--log-file", "stdout", "--simple-log", log=os.path.join(work, "turnserver.log"))
        realm_port = free_port()
        realm = Core(outside.wrapper(work),
                     "log-level: debug\nlisteners:\n"
                     f"  - {{name: rv, type: hysteria2-realm, listen: 0.0.0.0, port: {realm_port}, "
                     f"token: {TOKEN}}}\n")
        cores.append(realm)
        up = realm.wait_line("Hysteria2_Realm[rv] proxy listening at", timeout=20)
        if not t.check("rendezvous service listening", up is not None, realm.output()[-2000:]):
            return t.summary()
        stun_up = wait_for(lambda: "3478" in outside.run("ss", "-lun")[1], 15)
        if not t.check("coturn listening", stun_up, open(os.path.join(work, "turnserver.log")).read()[-1500:]):
            return t.summary()

        # The server: the file on its loopback, Hysteria2 registered as realm "home".
        origin = free_port()
        server_ns.start(PY, "-m", "http.server", str(origin), "--bind", "127.0.0.1", "--directory", work)
        hy_port = free_port()
        server = Core(server_ns.wrapper(work),
                      "log-level: debug\nrules: ['MATCH,DIRECT']\nlisteners:\n"
                      f"  - name: hy\n    type: hysteria2\n    listen: 0.0.0.0\n    port: {hy_port}\n"
                      "    users: {u: hy-pass}\n    certificate: ''\n    private-key: ''\n"
                      "    realm-opts:\n      enable: true\n"
                      f"      server-url: http://10.91.1.254:{realm_port}\n      token: {TOKEN}\n"
                      "      realm-id: home\n      stun-servers: [10.91.1.254]\n")
        cores.append(server)
        reg = server.wait_line("realm home registered", timeout=30)
        if not t.check("the server registered its realm", reg is not None, server.output()[-3000:]):
            return t.summary()
        t.check("registered with its address outside the NAT", "10.91.1.1:" in reg, reg)

        # The client: only the realm's name and the service.
        mixed = free_port()
        client = Core(client_ns.wrapper(work),
                      f"log-level: debug\nmixed-port: {mixed}\n"
                      "proxies:\n  - name: home\n    type: hysteria2\n    server: realm.invalid\n"
                      "    port: 443\n    password: hy-pass\n    skip-cert-verify: true\n"
                      "    realm-opts:\n      enable: true\n"
                      f"      server-url: http://10.91.2.254:{realm_port}\n      token: {TOKEN}\n"
                      "      realm-id: home\n      stun-servers: ['10.91.2.254:3478']\n"
                      "rules: ['MATCH,home']\n")
        cores.append(client)
        listening = wait_for(lambda: f":{mixed}" in client_ns.run("ss", "-ltn")[1], 20)
        if not t.check("client mixed port up", listening, client.output()[-2000:]):
            return t.summary()

        got = b""
        for _ in range(3):
            code, _ = client_ns.run("curl", "-s", "-m", "60", "-o", os.path.join(work, "got.bin"), "-x",
                                    f"http://127.0.0.1:{mixed}", f"http://127.0.0.1:{origin}/blob.bin", timeout=90)
            if code == 0:
                with open(os.path.join(work, "got.bin"), "rb") as f:
                    got = f.read()
                if got == blob:
                    break
            time.sleep(1)
        t.equal("curl through the punched path gets the file whole",
                hashlib.sha256(got).hexdigest(), hashlib.sha256(blob).hexdigest())
        dialled = client.wait_line("realm home: dialling", timeout=1)
        t.check("the client dialled the server's public address", dialled is not None and "10.91.1.1:" in dialled,
                (dialled or "") + client.output()[-3000:])
        _, counters = server_ns.run("iptables", "-L", "INPUT", "-v", "-x", "-n")
        accepted = [ln for ln in counters.splitlines() if "ACCEPT" in ln and "ESTABLISHED" in ln]
        t.check("the server's NAT let the punched flow in",
                bool(accepted) and int(accepted[0].split()[0]) > 100, counters)
        # The server's first punches came before the client had sent anything its way: its NAT
        # dropped them, as a NAT in front of a client does.
        _, counters = client_ns.run("iptables", "-L", "INPUT", "-v", "-x", "-n")
        dropped = [ln for ln in counters.splitlines() if "DROP" in ln]
        t.check("the client's NAT dropped unsolicited packets", bool(dropped) and int(dropped[0].split()[0]) >= 1,
                counters)
        # A connect to a realm nobody registered is refused with the service's text.
        code, out = client_ns.run("curl", "-s", "-m", "20", "-H", f"Authorization: Bearer {TOKEN}", "-d",
                                  '{"addresses":["10.91.2.1:1"],"nonce":"' + "0" * 32 + '","obfs":"' + "0" * 64 +
                                  '"}', f"http://10.91.2.254:{realm_port}/v1/nobody/connect")
        t.equal("an unknown realm", out.strip(), '{"error":"realm_not_found","message":"realm not registered"}')
    except Exception as e:  # noqa: BLE001
        t.check("set-up", False, repr(e))
    finally:
        for c in reversed(cores):
            c.close()
        for ns in reversed(spaces):
            ns.close()
        shutil.rmtree(work, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
