#!/usr/bin/env python3
"""Protocol sniffing in the torvane program between real peers: curl's TLS ClientHello (to
openssl s_server) and HTTP Host through the mixed port give the connection its name (also over a name remembered
from a redir-host DNS answer, which force-dns-mapping sniffs), which a
DOMAIN rule then matches; a client that sends nothing is given up after a second; repeated
failures switch sniffing off for a destination; and a QUIC client (ngtcp2's gtlsclient) completes
its handshake with gtlsserver through a UDP forward whose only way out is a DOMAIN rule of the
name in its Initial packets."""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (Checks, Origin, closed_port, curl, listens_on, reserve_port,  # noqa: E402
                             start_core, udp_port, wait_for)

TORVANE = sys.argv[1]
t = Checks()


def socks5_connect(mixed, port, payload=b""):
    """A socket CONNECTed through the mixed port's SOCKS5 to 127.0.0.1:port, payload sent."""
    s = socket.create_connection(("127.0.0.1", mixed), timeout=5)
    s.sendall(b"\x05\x01\x00")
    s.recv(2)
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    s.recv(10)
    if payload:
        s.sendall(payload)
    return s


def sniffed_curl(core, *args):
    """curl through the core, once more (at most three tries) when the core gave the connection up
    for silence: a curl starting on a loaded machine can take longer than the sniffer's one-second
    wait to send its first bytes. Returns curl's exit and body, and the core's mark of the last try."""
    for _ in range(3):
        mark = core.mark()
        code, body = curl(*args)
        if code == 0 or core.wait_line("may not have any sent data", timeout=1, start=mark) is None:
            break
    return code, body, mark


def main():
    for tool in ("curl", "openssl"):
        if not shutil.which(tool):
            t.skip("sniffing", f"{tool} is not installed")
            return t.summary()
    work = tempfile.mkdtemp(prefix="torvane-sniff-")
    key, cert = os.path.join(work, "key.pem"), os.path.join(work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    procs = []
    origin = Origin("plain origin")
    try:
        tls_port = reserve_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", str(tls_port), "-key", key, "-cert", cert,
                                   "-www", "-quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(server)
        if not wait_for(lambda: listens_on(server.pid, tls_port) or server.poll() is not None, 10) or \
                server.poll() is not None:
            t.check("openssl s_server starts", False)
            return t.summary()
        junk_port = closed_port()
        quic = shutil.which("gtlsserver") and shutil.which("gtlsclient")
        quic_server_port, quic_forward = udp_port(), udp_port()
        if quic:
            qs = subprocess.Popen(["gtlsserver", "-q", "127.0.0.1", str(quic_server_port), key, cert],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(qs)
            quic = wait_for(lambda: listens_on(qs.pid, quic_server_port, udp=True) or qs.poll() is not None, 10) \
                and qs.poll() is None
        # A redir-host DNS server over dnsmasq, answering a name with an address of this machine
        # that is not loopback (only such answers are remembered), for the mapped connections.
        mapped_ip = own_address()
        dns_port, dns_lines = None, ""
        if mapped_ip and shutil.which("dnsmasq"):
            for _ in range(3):
                upstream = reserve_port()
                dnsmasq = subprocess.Popen(["dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                            "--listen-address=127.0.0.1", f"--port={upstream}",
                                            f"--address=/map.sniff.test/{mapped_ip}"],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
                procs.append(dnsmasq)
                if wait_for(lambda: listens_on(dnsmasq.pid, upstream, udp=True) or dnsmasq.poll() is not None, 10) \
                        and dnsmasq.poll() is None:
                    dns_port = udp_port()
                    dns_lines = (f"dns:\n  enable: true\n  listen: 127.0.0.1:{dns_port}\n  enhanced-mode: redir-host\n"
                                 f"  nameserver: ['udp://127.0.0.1:{upstream}']\n")
                    break
        mixed, api = reserve_port(), reserve_port()
        config = (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: debug\nmode: rule\n" + dns_lines +
                  f"tunnels: ['udp,127.0.0.1:{quic_forward},127.0.0.1:{quic_server_port}']\n"
                  "sniffer:\n  enable: true\n  parse-pure-ip: true\n  sniff:\n"
                  f"    TLS: {{ports: [{tls_port}, {junk_port}], override-destination: true}}\n"
                  f"    HTTP: {{ports: [{origin.port}], override-destination: true}}\n"
                  f"    QUIC: {{ports: [{quic_server_port}], override-destination: false}}\n"
                  "rules:\n  - DOMAIN,sniff.test,REJECT\n  - DOMAIN,web.sniff.test,REJECT\n"
                  "  - DOMAIN,localhost,DIRECT\n  - DOMAIN,quic.test,DIRECT\n  - NETWORK,udp,REJECT\n  - MATCH,DIRECT\n")
        core = start_core(TORVANE, config, [mixed, api])
        if not t.check("core starts with its ports open", core is not None):
            return t.summary()
        try:
            t.check("the sniffer is loaded", core.wait_line("Sniffer is loaded and working") is not None)
            sections = [("tls", lambda: tls(core, mixed, tls_port)),
                        ("http", lambda: http(core, mixed, origin.port)),
                        ("silent client", lambda: silent(core, mixed, tls_port)),
                        ("failures", lambda: failures(core, mixed, junk_port))]
            if dns_port:
                sections.append(("dns mapping", lambda: dns_mapping(core, mixed, tls_port, dns_port, mapped_ip)))
            else:
                t.skip("dns mapping", "dnsmasq or an address other than loopback is missing")
            if quic:
                sections.append(("quic", lambda: quic_session(core, quic_forward)))
            else:
                t.skip("quic", "gtlsserver/gtlsclient (ngtcp2-server, ngtcp2-client) are not installed")
            if quic and shutil.which("chromium"):
                sections.append(("chromium", lambda: chromium_sessions(core, quic_forward, work)))
            else:
                t.skip("chromium", "chromium or the QUIC server is not installed")
            for name, fn in sections:
                try:
                    fn()
                except Exception:  # noqa: BLE001
                    t.check(name + " ran to the end", False, traceback.format_exc())
        finally:
            core.close()
    finally:
        origin.close()
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)
    return t.summary()


def tls(core, mixed, port):
    code, _, mark = sniffed_curl(core, "-x", f"socks5://127.0.0.1:{mixed}", "--connect-to",
                                 f"sniff.test:{port}:127.0.0.1:{port}", "-k", f"https://sniff.test:{port}/")
    t.check("a sniffed name that a REJECT rule matches is refused", code != 0, f"curl exit {code}")
    line = core.wait_line(f"-->[127.0.0.1:{port}] success, replace domain []-->[sniff.test]", start=mark)
    t.check("the ClientHello's name replaces the address", line is not None and
            "[Sniffer] Sniff tcp [127.0.0.1:" in line, core.output_since(mark)[-2000:])
    t.check("the rule matches the sniffed name",
            core.wait_line("match Domain(sniff.test) using REJECT", start=mark) is not None)
    # Another name passes, and the peeked hello still reaches the server.
    code, body, mark = sniffed_curl(core, "-x", f"socks5://127.0.0.1:{mixed}", "--connect-to",
                                    f"localhost:{port}:127.0.0.1:{port}", "-k", f"https://localhost:{port}/")
    t.check("a connection whose name passes completes its TLS handshake",
            code == 0 and "s_server" in body, f"curl exit {code}: {body[:200]}")
    t.check("the passing connection is logged by its sniffed name",
            core.wait_line(f"--> localhost:{port} match Domain(localhost) using DIRECT", start=mark) is not None,
            core.output_since(mark)[-2000:])


def own_address():
    """An IPv4 address of this machine that is not loopback, or None."""
    r = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True)
    for line in r.stdout.splitlines():
        fields = line.split()
        if "inet" in fields:
            return fields[fields.index("inet") + 1].split("/")[0]
    return None


def dns_query_a(port, name):
    """The addresses of an A query to 127.0.0.1:port over UDP (a minimal client)."""
    q = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00" + struct.pack(">HH", 1, 1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(q, ("127.0.0.1", port))
        reply = s.recv(4096)
    # The answers follow the question as it was sent: name pointer, type, class, TTL, length, data.
    at, found = len(q), []
    count = struct.unpack(">H", reply[6:8])[0]
    for _ in range(count):
        typ, _, _, length = struct.unpack(">HHIH", reply[at + 2:at + 12])
        if typ == 1:
            found.append(socket.inet_ntoa(reply[at + 12:at + 12 + length]))
        at += 12 + length
    return found


def dns_mapping(core, mixed, port, dns_port, ip):
    """With force-dns-mapping (on by default), a connection to an address the redir-host server
    answered for a name starts with that name and is sniffed: the ClientHello's name replaces it."""
    t.equal("the redir-host server answers with the real address", dns_query_a(dns_port, "map.sniff.test"), [ip])
    code, body, mark = sniffed_curl(core, "-x", f"socks5://127.0.0.1:{mixed}", "--connect-to",
                                    f"localhost:{port}:{ip}:{port}", "-k", f"https://localhost:{port}/")
    t.check("a connection to the mapped address completes", code == 0 and "s_server" in body, f"curl exit {code}")
    t.check("it starts with the mapped name and takes the sniffed one",
            core.wait_line(f"-->[map.sniff.test:{port}] success, replace domain [map.sniff.test]-->[localhost]",
                           start=mark) is not None, core.output_since(mark)[-2000:])


def http(core, mixed, port):
    code, _, mark = sniffed_curl(core, "-x", f"socks5://127.0.0.1:{mixed}", "-H", "Host: Web.Sniff.Test",
                                 f"http://127.0.0.1:{port}/")
    t.check("an HTTP request whose Host a REJECT rule matches is refused", code != 0, f"curl exit {code}")
    t.check("the Host header replaces the address",
            core.wait_line(f"-->[127.0.0.1:{port}] success, replace domain []-->[web.sniff.test]", start=mark)
            is not None, core.output_since(mark)[-2000:])


def silent(core, mixed, port):
    mark = core.mark()
    start = time.time()
    s = socks5_connect(mixed, port)
    try:
        line = core.wait_line("[Sniffer] [127.0.0.1] [tls] may not have any sent data, Consider adding skip",
                              timeout=20, start=mark)
        waited = time.time() - start
        t.check("a client that sends nothing is given up after a second", line is not None and 0.9 <= waited < 5,
                f"after {waited:.2f} s")
        s.settimeout(3)
        try:
            closed = s.recv(1) == b""
        except OSError:
            closed = True
        t.check("and its connection is closed", closed)
    finally:
        s.close()
    # Many silent clients at once wait side by side, not one after another.
    start = time.time()
    many = [socks5_connect(mixed, port) for _ in range(50)]
    try:
        for c in many:
            c.settimeout(15)
            try:
                c.recv(1)
            except OSError:
                pass
        waited = time.time() - start
        t.check("fifty silent clients are all closed within a few seconds", waited < 10, f"after {waited:.2f} s")
    finally:
        for c in many:
            c.close()


def failures(core, mixed, port):
    mark = core.mark()
    for _ in range(6):
        with socks5_connect(mixed, port, b"\x16\x03\x01\x00\x05hello") as s:
            s.settimeout(3)
            try:
                s.recv(1)
            except OSError:
                pass
    with socks5_connect(mixed, port, b"\x16\x03\x01\x00\x05hello") as s:
        line = core.wait_line(f"[Sniffer] Skip sniffing[127.0.0.1:{port}] due to multiple failures", start=mark)
    t.check("six failures switch sniffing off for the destination", line is not None,
            core.output_since(mark)[-2000:])
    failed = [line for line in core.output_since(mark).splitlines()
              if "All sniffing sniff failed" in line and f"to [127.0.0.1:{port}]" in line]
    t.equal("each failure was logged once", len(failed), 6)


def quic_session(core, forward):
    mark = core.mark()
    r = subprocess.run(["timeout", "10", "gtlsclient", "--exit-on-first-stream-close", "localhost", str(forward),
                        f"https://localhost:{forward}/"], capture_output=True, text=True)
    t.check("a QUIC client completes its handshake through the forward, let out by the sniffed name",
            r.returncode == 0 and "HANDSHAKE_DONE" in r.stdout + r.stderr, f"exit {r.returncode}")
    t.check("the session matched the DOMAIN rule of the Initial's name",
            core.wait_line("match Domain(localhost) using DIRECT", start=mark) is not None and
            core.wait_line("[UDP]", start=mark) is not None, core.output_since(mark)[-2000:])


class SwapRelay:
    """A UDP relay in front of the core's forward that sends the client's first two datagrams in
    the opposite order, then relays both ways as they come."""

    def __init__(self, target):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.target = ("127.0.0.1", target)
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        client, held = None, []
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                continue
            if peer == self.target:
                if client:
                    self.sock.sendto(data, client)
                continue
            client = peer
            if len(held) < 2:
                held.append(data)
                if len(held) == 2:
                    self.sock.sendto(held[1], self.target)
                    self.sock.sendto(held[0], self.target)
                continue
            self.sock.sendto(data, self.target)

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


def chromium_visit(port, work, name):
    """Chromium asks https://quic.test/ over QUIC at 127.0.0.1:port; the certificate does not
    matter, only its Initial packets do. Ended after a few seconds."""
    profile = os.path.join(work, "chromium-" + name)
    p = subprocess.Popen(["chromium", "--headless", "--no-sandbox", "--disable-gpu", f"--user-data-dir={profile}",
                          "--enable-quic", "--origin-to-force-quic-on=quic.test:443",
                          f"--host-resolver-rules=MAP quic.test:443 127.0.0.1:{port}", "--dump-dom",
                          "https://quic.test/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    return p


def chromium_sessions(core, forward, work):
    for name, swapped in (("in order", False), ("first two datagrams swapped", True)):
        relay = SwapRelay(forward) if swapped else None
        mark = core.mark()
        p = chromium_visit(relay.port if relay else forward, work, name.replace(" ", "-"))
        try:
            line = core.wait_line("match Domain(quic.test) using DIRECT", timeout=20, start=mark)
            t.check(f"chromium's ClientHello over two Initial packets gives its name ({name})",
                    line is not None and "[UDP]" in line, core.output_since(mark)[-1500:])
        finally:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            if relay:
                relay.close()


if __name__ == "__main__":
    sys.exit(main())
