#!/usr/bin/env python3
"""The lantrel command against Debian's ocserv, in two network namespaces made here: the gateway
in one (a veth to the client, dtls-legacy on, dpd 10, an address pool and a test CA), lantrel in
the other with its default route through the gateway. Password login with CSTP then DTLS, the
adapter, routes and DNS while up, ping and curl across the tunnel, and a disconnect that leaves
routes, rules and resolv.conf exactly as they were; a wrong password, the group check, gateway
certificates that must be refused, UDP blocked from the start and mid-session, a gateway that
stops answering; and openconnect against the same ocserv as the reference client.

Needs root (namespaces, iptables) and ocserv; exits 77 (skipped) without them."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import SKIPPED, Checks, wait_for  # noqa: E402

LANTREL = os.path.abspath(sys.argv[1])
PASSWORD = "s3cret&<pass"
GW_IP = "192.168.77.1"
TARGET = "172.31.77.1"  # an address of the gateway's namespace reached only through the tunnel


def sh(*args, check=True, timeout=30, **kw):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True, **kw)


class Net:
    """The two namespaces, the veth between them, the test CA with a gateway certificate, the
    password file and a private resolv.conf and hosts file for the client's namespace."""

    def __init__(self):
        tag = str(os.getpid())
        self.gw, self.cl = "ltgw" + tag, "ltcl" + tag
        self.dir = tempfile.mkdtemp(prefix="lantrel-test-")
        os.chmod(self.dir, 0o755)  # ocserv's workers run as nobody and read the password file
        self.etc = f"/etc/netns/{self.cl}"
        sh("ip", "netns", "add", self.gw)
        sh("ip", "netns", "add", self.cl)
        vg, vc = "vg" + tag, "vc" + tag
        sh("ip", "link", "add", vg, "type", "veth", "peer", "name", vc)
        sh("ip", "link", "set", vg, "netns", self.gw)
        sh("ip", "link", "set", vc, "netns", self.cl)
        for ns, dev, addr in ((self.gw, vg, GW_IP + "/24"), (self.cl, vc, "192.168.77.2/24")):
            sh("ip", "-n", ns, "addr", "add", addr, "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "-n", self.cl, "route", "add", "default", "via", GW_IP)
        sh("ip", "-n", self.gw, "addr", "add", TARGET + "/32", "dev", "lo")
        # Only the tunnel reaches it: straight over the veth it is dropped.
        sh("ip", "netns", "exec", self.gw, "iptables", "-I", "INPUT", "-i", vg, "-d", TARGET, "-j", "DROP")
        os.makedirs(self.etc, exist_ok=True)
        self.resolv = os.path.join(self.etc, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("# the client's own\nnameserver 192.0.2.53\n")
        with open(os.path.join(self.etc, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n{GW_IP} vpn.test other.test\n")
        d = self.dir
        self.ca = self.cert("ca", "LantrelTestCA", None)
        self.other_ca = self.cert("otherca", "SomeOtherCA", None)
        self.cert("srv", GW_IP, "ca", "subjectAltName=IP:" + GW_IP + ",DNS:vpn.test")
        self.cert("client", "alice", "ca", "extendedKeyUsage=clientAuth")
        sh("ocpasswd", "-c", f"{d}/passwd", "alice", input=f"{PASSWORD}\n{PASSWORD}\n")
        sh("ocpasswd", "-c", f"{d}/passwd", "-g", "eng,ops", "bob", input=f"{PASSWORD}\n{PASSWORD}\n")
        os.chmod(f"{d}/passwd", 0o644)

    def cert(self, name, cn, ca, ext=None):
        d = self.dir
        if ca is None:
            sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/{name}.key",
               "-out", f"{d}/{name}.pem", "-days", "2", "-subj", f"/CN={cn}")
        else:
            sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/{name}.key", "-out",
               f"{d}/{name}.csr", "-subj", f"/CN={cn}")
            with open(f"{d}/{name}.ext", "w") as f:
                f.write((ext or "") + "\n")
            sh("openssl", "x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{ca}.pem", "-CAkey",
               f"{d}/{ca}.key", "-CAcreateserial", "-out", f"{d}/{name}.pem", "-days", "2", "-extfile",
               f"{d}/{name}.ext")
        return f"{d}/{name}.pem"

    def client_state(self):
        """What a tunnel may change in the client's namespace and must give back."""
        # IPv4 in every table; IPv6 of the main table (the kernel's own link-local entries come
        # and go with address detection).
        routes = sh("ip", "-n", self.cl, "-4", "route", "show", "table", "all").stdout
        routes += sh("ip", "-n", self.cl, "-6", "route", "show", "table", "main").stdout
        rules = sh("ip", "-n", self.cl, "rule").stdout
        links = sh("ip", "-n", self.cl, "-o", "link").stdout
        with open(self.resolv) as f:
            resolv = f.read()
        return routes, rules, "KesTun" in links, resolv

    def ping(self, count=3, wait=2):
        r = sh("ip", "netns", "exec", self.cl, "ping", "-c", str(count), "-W", str(wait), "-i", "0.3", TARGET,
               check=False, timeout=count * (wait + 1) + 10)
        return r.returncode == 0, r.stdout

    def close(self):
        for ns in (self.gw, self.cl):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(self.etc, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class Ocserv:
    def __init__(self, net, extra=""):
        self.net = net
        d = net.dir
        conf = f"{d}/ocserv.conf"
        with open(conf, "w") as f:
            f.write(f"""auth = "plain[passwd={d}/passwd]"
tcp-port = 443
udp-port = 443
run-as-user = nobody
run-as-group = nogroup
socket-file = {d}/ocserv.sock
server-cert = {d}/srv.pem
server-key = {d}/srv.key
ca-cert = {d}/ca.pem
isolate-workers = false
max-clients = 16
max-same-clients = 4
keepalive = 32400
dpd = 10
mobile-dpd = 10
try-mtu-discovery = false
tls-priorities = "NORMAL:%SERVER_PRECEDENCE:%COMPAT:-VERS-SSL3.0"
auth-timeout = 240
min-reauth-time = 1
max-ban-score = 0
cookie-timeout = 300
deny-roaming = false
rekey-time = 172800
rekey-method = ssl
use-occtl = false
pid-file = {d}/ocserv.pid
device = vpns
predictable-ips = true
ipv4-network = 10.77.0.0
ipv4-netmask = 255.255.255.0
dns = 10.77.0.53
ping-leases = false
cisco-client-compat = true
dtls-legacy = true
{extra}
""")
        self.log = open(f"{d}/ocserv.log", "w")
        self.proc = subprocess.Popen(["ip", "netns", "exec", net.gw, "ocserv", "-f", "-d", "1", "-c", conf],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: "listening (UDP)" in open(f"{d}/ocserv.log").read(), 10)

    def workers(self):
        """The per-client worker processes (the main process's children other than sec-mod)."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{pid}/cmdline") as f:
                    cmd = f.read()
            except OSError:
                continue
            if "worker" in cmd and self.is_ours(int(fields[1])):
                out.append(int(pid))
        return out

    def is_ours(self, pid):
        for _ in range(4):
            if pid == self.proc.pid:
                return True
            try:
                with open(f"/proc/{pid}/stat") as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                return False
        return False

    def stop(self):
        # The main ocserv is a child of "ip netns exec" (which execs it, so it is this pid).
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class Lantrel:
    """lantrel connect in the client's namespace, in a mount namespace of its own with a private
    /run (where it keeps its resolv.conf backup); its output lines are collected."""

    def __init__(self, net, host=GW_IP, user="alice", password=PASSWORD, args=(), ca=True):
        env = dict(os.environ)
        env.pop("SSL_CERT_FILE", None)
        if ca:
            env["SSL_CERT_FILE"] = net.ca
        pw = os.path.join(net.dir, f"pw{time.monotonic_ns()}")
        with open(pw, "w") as f:
            f.write(password + "\n")
        cmd = ["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs lantrel-run /run && exec "$@"', "sh", LANTREL, "connect", host, "-u", user,
               "--password-file", pw, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def text(self):
        return "\n".join(self.lines)

    def saw(self, what, timeout):
        return wait_for(lambda: what in self.text() or (self.proc.poll() is not None and what in self.text()),
                        timeout)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        code = self.wait_exit(15)
        if code is None:
            self.proc.kill()
            code = self.proc.wait()
        self.reader.join(5)
        return code


def connected(t, name, client, timeout=15):
    ok = t.check(f"{name}: tls channel up", client.saw("tls channel negotiation succeeded", timeout), client.text())
    return ok and t.check(f"{name}: connected", client.saw("info connected", 5), client.text())


def password_login(t, net, before, logs):
    c = Lantrel(net)
    if not connected(t, "password login", c):
        logs.append(c.text())
        c.stop()
        return
    t.check("dtls channel up", c.saw("dtls channel negotiation succeeded", 10), c.text())
    addr = sh("ip", "-n", net.cl, "-4", "-o", "addr", "show", "dev", "KesTun").stdout
    t.check("KesTun holds an address of the pool", " 10.77.0." in addr, addr)
    routes = sh("ip", "-n", net.cl, "route").stdout
    t.check("the tunnel default is the two halves at metric 6",
            "0.0.0.0/1 dev KesTun" in routes and "128.0.0.0/1 dev KesTun" in routes and "metric 6" in routes, routes)
    t.check("the gateway keeps a /32 around the tunnel at metric 5",
            f"{GW_IP} via {GW_IP} dev" in routes and "metric 5" in routes, routes)
    with open(net.resolv) as f:
        resolv = f.read()
    t.check("resolv.conf names the tunnel's DNS server", "nameserver 10.77.0.53" in resolv, resolv)
    ok, out = net.ping()
    t.check("ping across the tunnel", ok, out)
    web = subprocess.Popen(["ip", "netns", "exec", net.gw, "python3", "-m", "http.server", "8080", "--bind", TARGET,
                            "--directory", net.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        got = ""
        for _ in range(20):
            r = sh("ip", "netns", "exec", net.cl, "curl", "-s", "-m", "5", f"http://{TARGET}:8080/ca.pem", check=False)
            got = r.stdout
            if "BEGIN CERTIFICATE" in got:
                break
            time.sleep(0.2)
        t.check("curl across the tunnel", "BEGIN CERTIFICATE" in got, got[:200])
    finally:
        web.terminate()
        web.wait()
    code = c.stop()
    t.check("SIGTERM disconnects cleanly", code == 0, f"exit {code}\n" + c.text())
    t.equal("disconnect leaves routes, rules, links and resolv.conf as before", net.client_state(), before)
    logs.append(c.text())


def refusals(t, net, before, logs):
    cases = [
        ("wrong password", dict(password="wrong"), "Login failed"),
        ("unknown CA", dict(ca=False), "failed to verify certificate"),
        ("certificate for another name", dict(host="other.test"), "failed to verify certificate"),
    ]
    check_refusals(t, net, before, logs, cases)


def check_refusals(t, net, before, logs, cases):
    for name, kw, want in cases:
        c = Lantrel(net, **kw)
        code = c.wait_exit(20)
        c.stop()
        t.equal(f"{name}: the connect fails", code, 1)
        t.check(f"{name}: the error says why", want in c.text(), c.text())
        t.equal(f"{name}: nothing left behind", net.client_state(), before)
        logs.append(c.text())


def groups(t, net, before, logs):
    check_refusals(t, net, before, logs, [("group check", dict(user="bob"), "available user groups are: eng ops")])
    c = Lantrel(net, user="bob", args=("-g", "ops"))
    if connected(t, "group chosen", c):
        t.check("group chosen: ping", net.ping()[0])
    c.stop()
    logs.append(c.text())


def block_udp(net, on, both_ways=True):
    """Drops the DTLS datagrams on their way in (or stops dropping them): at the gateway, and with
    both_ways at the client too. Dropping on the way out would fail the sender's own writes,
    which ends ocserv's worker rather than losing datagrams."""
    op = "-I" if on else "-D"
    sh("ip", "netns", "exec", net.gw, "iptables", op, "INPUT", "-p", "udp", "--dport", "443", "-j", "DROP")
    if both_ways:
        sh("ip", "netns", "exec", net.cl, "iptables", op, "INPUT", "-p", "udp", "--sport", "443", "-j", "DROP")


def udp_blocked_from_start(t, net, before, logs):
    block_udp(net, True, both_ways=False)
    try:
        c = Lantrel(net)
        if connected(t, "udp blocked", c):
            t.check("udp blocked: ping over CSTP during the DTLS handshake", net.ping()[0])
            t.check("udp blocked: the DTLS handshake gives up after 20 s", c.saw("dtls channel exit", 30), c.text())
            t.check("udp blocked: no DTLS channel", "dtls channel negotiation succeeded" not in c.text())
            t.check("udp blocked: ping over CSTP afterwards", net.ping()[0])
        c.stop()
        logs.append(c.text())
    finally:
        block_udp(net, False, both_ways=False)
    t.equal("udp blocked: nothing left behind", net.client_state(), before)


def udp_blocked_mid_session(t, net, before, logs):
    c = Lantrel(net)
    if connected(t, "mid-session", c) and t.check("mid-session: dtls up", c.saw("dtls channel negotiation succeeded", 10)):
        block_udp(net, True)
        try:
            # DTLS read deadline: DPD 10 + 5 s, moved at most every 4 s.
            t.check("mid-session: the DTLS channel ends within DPD + 5 s",
                    c.saw("dtls server to payloadIn error", 25), c.text())
            ok, out = net.ping()
            t.check("mid-session: ping over CSTP after the fall-back", ok, out)
            t.check("mid-session: the tunnel stays up", c.proc.poll() is None, c.text())
        finally:
            block_udp(net, False)
    c.stop()
    logs.append(c.text())
    t.equal("mid-session: nothing left behind", net.client_state(), before)


def dead_peer(t, net, ocserv, before, logs):
    c = Lantrel(net)
    if not connected(t, "dead peer", c):
        c.stop()
        return
    c.saw("dtls channel negotiation succeeded", 10)
    workers = ocserv.workers()
    if not t.check("dead peer: the gateway has a worker for the client", bool(workers)):
        c.stop()
        return
    start = time.monotonic()
    for w in workers:
        os.kill(w, signal.SIGSTOP)
    code = c.wait_exit(30)
    took = time.monotonic() - start
    for w in workers:
        try:
            os.kill(w, signal.SIGKILL)
        except ProcessLookupError:
            pass
    t.equal("dead peer: the tunnel ends by itself", code, 1)
    t.check("dead peer: within DPD + 5 s (and the 4 s deadline step)", took < 10 + 5 + 4 + 3, f"{took:.1f}s")
    c.stop()
    t.equal("dead peer: no KesTun, no route, DNS as before", net.client_state(), before)
    logs.append(c.text())
    again = Lantrel(net)
    if connected(t, "dead peer: a new connect", again):
        t.check("dead peer: ping after the new connect", net.ping()[0])
    again.stop()
    logs.append(again.text())


def openconnect_reference(t, net):
    if not shutil.which("openconnect"):
        t.skip("openconnect", "not installed")
        return
    pw = os.path.join(net.dir, "openconnect-password")
    with open(pw, "w") as f:
        f.write(PASSWORD + "\n")
    p = subprocess.Popen(["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "openconnect",
                          "--cafile", net.ca, "-u", "alice", "--passwd-on-stdin", "--interface", "octun0", GW_IP],
                         stdin=open(pw), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    up = wait_for(lambda: "octun0" in sh("ip", "-n", net.cl, "-o", "link").stdout, 15)
    ok = up and wait_for(lambda: net.ping(count=1)[0], 10)
    p.send_signal(signal.SIGINT)
    try:
        out, _ = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    t.check("openconnect reference client: ping through the same gateway", ok, out[-2000:])
    # Its vpnc-script rewrote the shared resolv.conf; the next checks start from the client's own.
    with open(net.resolv, "w") as f:
        f.write("# the client's own\nnameserver 192.0.2.53\n")


def main():
    t = Checks()
    if os.geteuid() != 0:
        t.skip("all", "needs root for network namespaces")
        return t.summary()
    for tool in ("ocserv", "ocpasswd", "iptables", "openssl", "ping", "curl"):
        if not shutil.which(tool):
            t.skip("all", f"{tool} is not installed")
            return t.summary()
    net = Net()
    ocserv = None
    logs = []
    try:
        ocserv = Ocserv(net)
        before = net.client_state()
        password_login(t, net, before, logs)
        refusals(t, net, before, logs)
        udp_blocked_from_start(t, net, before, logs)
        udp_blocked_mid_session(t, net, before, logs)
        dead_peer(t, net, ocserv, before, logs)
        openconnect_reference(t, net)
        ocserv.stop()
        ocserv = Ocserv(net, "select-group = eng\nselect-group = ops\nauto-select-group = false\n")
        groups(t, net, before, logs)
        all_logs = "\n".join(logs)
        t.check("no log line holds the password", PASSWORD not in all_logs and "s3cret" not in all_logs)
        t.check("no log line holds the cookie", "webvpn=" not in all_logs)
    finally:
        if ocserv:
            ocserv.stop()
        net.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
