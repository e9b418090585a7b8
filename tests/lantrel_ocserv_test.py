#!/usr/bin/env python3
"""The lantrel command against Debian's ocserv, in two network namespaces made here: the gateway
in one (a veth to the client, dtls-legacy on, dpd 10, an address pool and a test CA), lantrel in
the other with its default route through the gateway. Password login with CSTP then DTLS, the
adapter, routes and DNS while up, ping and curl across the tunnel, and a disconnect that leaves
routes, rules and resolv.conf exactly as they were; a wrong password, the group check, gateway
certificates that must be refused, UDP blocked from the start and mid-session, a gateway that
stops answering; openconnect against the same ocserv as the reference client; certificate login
against ocserv in certificate mode (client certificates of another CA and gateway certificates of
an untrusted CA refused); and DNS through a stand-in for systemd-resolved on a private bus.

Needs root (namespaces, iptables) and ocserv; exits 77 (skipped) without them."""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, wait_for  # noqa: E402
from lantrel_testlib import (GW_IP, PASSWORD, TARGET, FakeResolved, Lantrel, Net, Ocserv, block_udp, sh,  # noqa: E402
                             use_binary)

use_binary(sys.argv[1])
BIG = os.urandom(8 << 20)


def connected(t, name, client, timeout=15):
    ok = t.check(f"{name}: tls channel up", client.saw("tls channel negotiation succeeded", timeout), client.text())
    return ok and t.check(f"{name}: connected", client.saw("info connected", 20), client.text())


def fetch(net, name):
    """A file of the gateway's web server through the tunnel, with curl ("" when it fails)."""
    for _ in range(20):
        r = subprocess.run(["ip", "netns", "exec", net.cl, "curl", "-s", "-m", "20", f"http://{TARGET}:8080/{name}"],
                           capture_output=True, timeout=30)
        if r.returncode == 0 and r.stdout:
            return r.stdout
        time.sleep(0.2)
    return b""


# Both ends of a 24 MiB transfer through the tunnel; "up": the client sends, the far end answers
# with the digest of what it read; "down": the far end sends, the client checks what it read.
TRANSFER = """
import hashlib, random, socket, sys
mode, role, host = sys.argv[1:4]
data = random.Random(52).randbytes(24 << 20)
def drain(c):
    h = hashlib.sha256()
    while True:
        b = c.recv(1 << 16)
        if not b: return h.hexdigest()
        h.update(b)
if role == "far":
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 8099)); s.listen(1); s.settimeout(60)
    print("listening", flush=True)
    c, _ = s.accept(); c.settimeout(60)
    if mode == "up": c.sendall(drain(c).encode())
    else: c.sendall(data)
    c.close()
else:
    c = socket.create_connection((host, 8099), timeout=60)
    if mode == "up":
        c.sendall(data); c.shutdown(socket.SHUT_WR)
        print(b"".join(iter(lambda: c.recv(100), b"")).decode() == hashlib.sha256(data).hexdigest())
    else:
        print(drain(c) == hashlib.sha256(data).hexdigest())
"""


def transfer(net, mode):
    """24 MiB through the tunnel at full speed ("up" or "down"); True when what arrived is what
    was sent."""
    far = subprocess.Popen(["ip", "netns", "exec", net.gw, sys.executable, "-c", TRANSFER, mode, "far", TARGET],
                           stdout=subprocess.PIPE, text=True)
    try:
        # The far end draws its 24 MiB before it listens, which takes a while on a loaded machine.
        ready, _, _ = select.select([far.stdout], [], [], 60)
        if not ready or far.stdout.readline().strip() != "listening":
            return False, "the far end never listened"
        r = subprocess.run(["ip", "netns", "exec", net.cl, sys.executable, "-c", TRANSFER, mode, "near", TARGET],
                           capture_output=True, text=True, timeout=90)
        return r.stdout.strip() == "True", r.stdout + r.stderr
    finally:
        far.kill()
        far.wait()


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
    got = fetch(net, "ca.pem")
    t.check("curl across the tunnel", got.startswith(b"-----BEGIN CERTIFICATE"), got[:200])
    # Bulk transfers fill the DTLS channel's send and receive batches; every byte arrives.
    for mode in ("up", "down"):
        ok, out = transfer(net, mode)
        t.check(f"a 24 MiB transfer {mode} over DTLS arrives intact", ok, out)
    t.check("the transfers stayed on DTLS", "dtls payloadOut to server error" not in c.text()
            and "dtls server to payloadIn error" not in c.text(), c.text())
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


def udp_blocked_from_start(t, net, before, logs):
    block_udp(net, True, both_ways=False)
    try:
        c = Lantrel(net)
        if connected(t, "udp blocked", c):
            t.check("udp blocked: ping over CSTP during the DTLS handshake", net.ping()[0])
            # Bulk data over CSTP: the gateway takes each TLS record as one frame.
            t.check("udp blocked: 8 MiB over CSTP arrive whole", fetch(net, "big") == BIG)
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
        # A worker that dies closes the connection: the tunnel ends at once, not after DPD.
        start = time.monotonic()
        for w in ocserv.workers():
            os.kill(w, signal.SIGKILL)
        code = again.wait_exit(8)
        t.check("killed worker: the tunnel ends at once", code == 1 and time.monotonic() - start < 8,
                f"exit {code} after {time.monotonic() - start:.1f}s\n" + again.text())
    again.stop()
    t.equal("killed worker: no KesTun, no route, DNS as before", net.client_state(), before)
    logs.append(again.text())


def cert_args(net, name="client", ca=None):
    d = net.dir
    return ("--cert", f"{d}/{name}.pem", "--key", f"{d}/{name}.key", "--ca", ca or net.ca)


def certificate_login(t, net, before, logs):
    """ocserv with auth = certificate: the client certificate alone logs in; the CA of --ca
    verifies the gateway without the system roots knowing it."""
    c = Lantrel(net, user="", ca=False, args=cert_args(net))
    if connected(t, "certificate login", c):
        t.check("certificate login: dtls channel up", c.saw("dtls channel negotiation succeeded", 10), c.text())
        ok, out = net.ping()
        t.check("certificate login: ping across the tunnel", ok, out)
        got = fetch(net, "ca.pem")
        t.check("certificate login: curl across the tunnel", got.startswith(b"-----BEGIN CERTIFICATE"), got[:200])
    code = c.stop()
    t.check("certificate login: SIGTERM disconnects cleanly", code == 0, f"exit {code}\n" + c.text())
    t.equal("certificate login: nothing left behind", net.client_state(), before)
    logs.append(c.text())
    d = net.dir
    check_refusals(t, net, before, logs, [
        # ocserv resets the connection after the handshake; its log says why (below).
        ("a client certificate of another CA", dict(user="", ca=False, args=cert_args(net, "stranger")),
         "it may have refused the client certificate"),
        ("the gateway from a CA other than --ca", dict(user="", ca=False, args=cert_args(net, ca=net.other_ca)),
         "failed to verify certificate"),
        ("no client certificate in certificate mode", dict(), "auth error 401"),
        ("a key that is not the certificate's",
         dict(user="", args=("--cert", f"{d}/client.pem", "--key", f"{d}/srv.key")), "does not match"),
        ("a missing certificate file", dict(user="", args=("--cert", f"{d}/missing.pem")), "missing.pem"),
    ])
    with open(f"{d}/ocserv.log") as f:
        t.check("the gateway refused the certificate of another CA", "Error in the certificate" in f.read())


def kestun_index(net):
    out = sh("ip", "-n", net.cl, "-o", "link", "show", "KesTun", check=False).stdout
    return out.split(":", 1)[0].strip() if out else ""


def resolved_dns(t, net, before, logs):
    """With resolved on the bus the tunnel's DNS goes on KesTun's link and resolv.conf stays; the
    disconnect reverts the link. When resolved refuses, resolv.conf is written and restored."""
    fake = FakeResolved(net.dir)
    try:
        if not fake.ready():
            t.skip("DNS through systemd-resolved", "the stand-in did not start (dbus-daemon, python3-dbus?)")
            return
        c = Lantrel(net, user="", ca=False, args=cert_args(net), env_extra={"DBUS_SYSTEM_BUS_ADDRESS": fake.address})
        if connected(t, "resolved", c):
            idx = kestun_index(net)
            t.check("resolved: the servers go on KesTun's link", fake.saw(f"SetLinkDNS {idx} 10.77.0.53"),
                    f"KesTun {idx}: {fake.lines}")
            t.check("resolved: the split domain routes, the default domain searches",
                    fake.saw(f"SetLinkDomains {idx} ~corp.test,home.test"), f"KesTun {idx}: {fake.lines}")
            t.equal("resolved: resolv.conf is left alone", net.client_state()[3], before[3])
            code = c.stop()
            t.check("resolved: disconnect reverts the link", fake.saw(f"RevertLink {idx}"), str(fake.lines))
            t.equal("resolved: clean exit", code, 0)
        else:
            c.stop()
        t.equal("resolved: nothing left behind", net.client_state(), before)
        logs.append(c.text())
    finally:
        fake.close()
    refusing = FakeResolved(net.dir, refuse=True)
    try:
        if not refusing.ready():
            return
        c = Lantrel(net, user="", ca=False, args=cert_args(net),
                    env_extra={"DBUS_SYSTEM_BUS_ADDRESS": refusing.address})
        if connected(t, "resolved refusing", c):
            t.check("resolved refusing: it was asked", refusing.saw(f"refused SetLinkDNS {kestun_index(net)}"),
                    str(refusing.lines))
            with open(net.resolv) as f:
                resolv = f.read()
            t.check("resolved refusing: resolv.conf names the tunnel's server instead",
                    "nameserver 10.77.0.53" in resolv, resolv + c.text())
        c.stop()
        t.equal("resolved refusing: resolv.conf and the rest as before", net.client_state(), before)
        logs.append(c.text())
    finally:
        refusing.close()


def openconnect_reference(t, net, cert=False):
    name = "openconnect reference client" + (" with a certificate" if cert else "")
    if not shutil.which("openconnect"):
        t.skip(name, "not installed")
        return
    pw = os.path.join(net.dir, "openconnect-password")
    with open(pw, "w") as f:
        f.write(PASSWORD + "\n")
    login = (["--certificate", f"{net.dir}/client.pem", "--sslkey", f"{net.dir}/client.key"] if cert
             else ["-u", "alice", "--passwd-on-stdin"])
    p = subprocess.Popen(["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "openconnect",
                          "--cafile", net.ca, *login, "--interface", "octun0", GW_IP],
                         stdin=open(pw), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    up = wait_for(lambda: "octun0" in sh("ip", "-n", net.cl, "-o", "link").stdout, 15)
    ok = up and wait_for(lambda: net.ping(count=1)[0], 10)
    p.send_signal(signal.SIGINT)
    try:
        out, _ = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate()
    t.check(f"{name}: ping through the same gateway", ok, out[-2000:])
    # Its vpnc-script rewrote the shared resolv.conf; the next checks start from the client's own.
    with open(net.resolv, "w") as f:
        f.write("# the client's own\nnameserver 192.0.2.53\n")


def main():
    # A SIGTERM (ctest's time-out, timeout(1)) still takes the namespaces and peers down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t = Checks()
    if os.geteuid() != 0:
        t.skip("all", "needs root for network namespaces")
        return t.summary()
    for tool in ("ocserv", "ocpasswd", "iptables", "openssl", "ping", "curl"):
        if not shutil.which(tool):
            t.skip("all", f"{tool} is not installed")
            return t.summary()
    net = Net()
    ocserv = web = None
    logs = []
    try:
        ocserv = Ocserv(net)
        with open(os.path.join(net.dir, "big"), "wb") as f:
            f.write(BIG)
        web = subprocess.Popen(["ip", "netns", "exec", net.gw, "python3", "-m", "http.server", "8080", "--bind", TARGET,
                                "--directory", net.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
        ocserv.stop()
        ocserv = Ocserv(net, "cert-user-oid = 2.5.4.3\nsplit-dns = corp.test\ndefault-domain = home.test\n",
                        auth='"certificate"')
        openconnect_reference(t, net, cert=True)
        certificate_login(t, net, before, logs)
        resolved_dns(t, net, before, logs)
        all_logs = "\n".join(logs)
        t.check("no log line holds the password", PASSWORD not in all_logs and "s3cret" not in all_logs)
        t.check("no log line holds the cookie", "webvpn=" not in all_logs)
        t.check("no log line holds a master secret (96 hexadecimal digits)",
                not re.search(r"[0-9a-fA-F]{96}", all_logs))
    finally:
        if web:
            web.terminate()
            web.wait()
        if ocserv:
            ocserv.stop()
        net.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
