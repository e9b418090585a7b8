"""Helpers of the lantrel tests and benchmark: two network namespaces with a veth between them,
a test CA, ocserv in the gateway's namespace, and the lantrel command in the client's."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from torvane_testlib import wait_for

LANTREL = "lantrel"  # set by the caller (use_binary)
PASSWORD = "s3cret&<pass"
GW_IP = "192.168.77.1"
TARGET = "172.31.77.1"  # an address of the gateway's namespace reached only through the tunnel


def use_binary(path):
    global LANTREL
    LANTREL = os.path.abspath(path)


def sh(*args, check=True, timeout=30, **kw):
    return subprocess.run(list(args), check=check, timeout=timeout, capture_output=True, text=True, **kw)


class Net:
    """The two namespaces, the veth between them, the test CA with a gateway certificate, the
    password file and a private resolv.conf and hosts file for the client's namespace."""

    def __init__(self, users=True):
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
        self.cert("stranger", "alice", "otherca", "extendedKeyUsage=clientAuth")
        if users:  # ocserv's password file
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
    def __init__(self, net, extra="", auth=None):
        self.net = net
        d = net.dir
        conf = f"{d}/ocserv.conf"
        auth = auth or f'"plain[passwd={d}/passwd]"'
        with open(conf, "w") as f:
            f.write(f"""auth = {auth}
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

    def __init__(self, net, host=GW_IP, user="alice", password=PASSWORD, args=(), ca=True, env_extra=None,
                 stdin_text=None):
        env = dict(os.environ)
        env.pop("DBUS_SYSTEM_BUS_ADDRESS", None)
        env.update(env_extra or {})
        env.pop("SSL_CERT_FILE", None)
        if ca:
            env["SSL_CERT_FILE"] = net.ca
        pw = os.path.join(net.dir, f"pw{time.monotonic_ns()}")
        with open(pw, "w") as f:
            f.write(password + "\n")
        cmd = ["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount -t tmpfs lantrel-run /run && exec "$@"', "sh", LANTREL, "connect", host, "-u", user,
               "--password-file", pw, *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env,
                                     stdin=subprocess.PIPE if stdin_text is not None else None)
        if stdin_text is not None:
            self.proc.stdin.write(stdin_text)
            self.proc.stdin.close()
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


def start_private_bus(scratch):
    """A dbus-daemon of the system bus's type on a socket in scratch that anyone may use:
    (process, address), or (None, reason)."""
    if shutil.which("dbus-daemon") is None:
        return None, "dbus-daemon is not installed"
    conf = os.path.join(scratch, "bus.conf")
    with open(conf, "w") as f:
        f.write("<!DOCTYPE busconfig PUBLIC '-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN'\n"
                " 'http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd'>\n"
                f"<busconfig><type>system</type><listen>unix:path={scratch}/bus</listen>"
                "<auth>EXTERNAL</auth><policy context='default'><allow user='*'/><allow own='*'/>"
                "<allow send_destination='*' eavesdrop='true'/><allow receive_sender='*'/></policy></busconfig>\n")
    bus = subprocess.Popen(["dbus-daemon", "--config-file", conf, "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        bus.wait()
        return None, "dbus-daemon did not start"
    return bus, address


class FakeResolved:
    """tests/fake_resolved.py on a private bus; the lines it prints are collected."""

    def __init__(self, scratch, refuse=False, state=None):
        self.bus, self.address = start_private_bus(scratch)
        self.proc = None
        self.lines = []
        if not self.bus:
            return
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
        if refuse:
            env["FAKE_RESOLVED_REFUSE"] = "1"
        if state:
            env["FAKE_RESOLVED_STATE"] = json.dumps(state)
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(here, "fake_resolved.py")], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=lambda: [self.lines.append(x.rstrip("\n")) for x in self.proc.stdout],
                         daemon=True).start()

    def ready(self):
        return self.proc is not None and wait_for(lambda: "ready" in self.lines, 10)

    def saw(self, line, timeout=5):
        return wait_for(lambda: line in self.lines, timeout)

    def close(self):
        for p in (self.proc, self.bus):
            if p:
                p.kill()
                p.wait()


def block_udp(net, on, both_ways=True):
    """Drops the DTLS datagrams on their way in (or stops dropping them): at the gateway, and with
    both_ways at the client too. Dropping on the way out would fail the sender's own writes,
    which ends ocserv's worker rather than losing datagrams."""
    op = "-I" if on else "-D"
    sh("ip", "netns", "exec", net.gw, "iptables", op, "INPUT", "-p", "udp", "--dport", "443", "-j", "DROP")
    if both_ways:
        sh("ip", "netns", "exec", net.cl, "iptables", op, "INPUT", "-p", "udp", "--sport", "443", "-j", "DROP")
