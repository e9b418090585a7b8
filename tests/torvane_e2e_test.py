#!/usr/bin/env python3
"""The torvane program between real peers: danted (SOCKS5) and tinyproxy (HTTP) are its
upstreams, rules pick between them, DIRECT and REJECT by destination port, and curl reaches a
local HTTP server by each road through the mixed port. The control API lists the connections
with their chains, switching to global mode re-routes the next connection, SOCKS5 UDP reaches a
local echo directly and through danted, and SIGTERM ends the process at once with its ports
closed."""
import concurrent.futures
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (BIG, Checks, Origin, closed_port, connect_through, curl, listens_on,  # noqa: E402
                             port_open, relays, reserve_port, server_sockets, start_core, wait_for)

TORVANE = sys.argv[1]
t = Checks()
# Groups of checks whose product side is still being built.
PENDING = set()


def section(fn):
    """Runs one group of checks; an exception inside it is one failure, not the end of the run."""
    if fn.__name__ in PENDING:
        return t.skip(fn.__name__, "the product side has not landed yet")
    try:
        fn()
    except Exception:  # noqa: BLE001
        t.check(fn.__name__ + " ran to the end", False, traceback.format_exc())


class Peer:
    """A peer program on its own temporary folder and a reserved port; up once the program itself
    holds that port (started again on another port when it exited first); stopped by its pid."""

    def __init__(self, name, argv_fn, conf_fn):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix=f"torvane-{name}-")
        os.chmod(self.dir, 0o755)
        self.log = os.path.join(self.dir, f"{name}.log")
        conf = os.path.join(self.dir, f"{name}.conf")
        self.out = open(os.path.join(self.dir, "output"), "w+")
        for _ in range(3):
            self.port = reserve_port()
            with open(conf, "w") as f:
                f.write(conf_fn(self))
            self.proc = subprocess.Popen(argv_fn(self, conf), stdout=self.out, stderr=subprocess.STDOUT)
            self.up = wait_for(lambda: listens_on(self.proc.pid, self.port) or self.proc.poll() is not None, 10) and \
                self.proc.poll() is None
            if self.up or self.proc.poll() is None:
                break

    def text(self):
        parts = []
        for path in (self.log, self.out.name):
            try:
                with open(path, errors="replace") as f:
                    parts.append(f.read())
            except OSError:
                pass
        return "\n".join(parts)

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def fetch_via_socks5(port, origin):
    """The origin's reply fetched straight through a SOCKS5 server (no authentication)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as c:
            c.sendall(b"\x05\x01\x00")
            if c.recv(2) != b"\x05\x00":
                return b""
            c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin.port))
            if len(c.recv(10)) < 10:
                return b""
            return http_exchange(c)
    except OSError:
        return b""


def fetch_via_http_proxy(port, origin):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3) as c:
            c.sendall(f"GET {origin.url} HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n".encode())
            return http_exchange(c, sent_line=True)
    except OSError:
        return b""


def http_exchange(c, sent_line=False):
    if not sent_line:
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
    c.sendall(b"Connection: close\r\n\r\n")
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            return data
        data += chunk


def start_danted():
    """danted as a SOCKS5 server without authentication (CONNECT and UDP ASSOCIATE), or the
    reason it cannot run here."""
    if shutil.which("danted") is None:
        return None, "danted is not installed"

    def conf(p):
        # Run as root, danted drops to nobody; run as another user it stays that user.
        users = "user.privileged: root\nuser.unprivileged: nobody\n" if os.geteuid() == 0 else ""
        return (f"logoutput: {p.log}\n"
                f"internal: 127.0.0.1 port = {p.port}\n"
                "external: 127.0.0.1\n"
                "socksmethod: none\n"
                "clientmethod: none\n"
                f"{users}"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect udpassociate\n"
                " log: connect\n}\n"
                "socks pass {\n from: 0.0.0.0/0 to: 127.0.0.0/8\n command: udpreply\n log: connect\n}\n")

    p = Peer("danted", lambda p, c: ["danted", "-f", c, "-p", os.path.join(p.dir, "pid"), "-N", "1"], conf)
    if not p.up:
        reason = "danted did not start: " + p.text()[-500:]
        p.close()
        return None, reason
    return p, None


def start_tinyproxy():
    if shutil.which("tinyproxy") is None:
        return None, "tinyproxy is not installed"

    def conf(p):
        lines = [f"Port {p.port}", "Listen 127.0.0.1", "Timeout 30", "Allow 127.0.0.1", "MaxClients 50",
                 "LogLevel Connect", "DisableViaHeader Yes"]
        if os.geteuid() == 0:
            lines += ["User nobody", "Group nogroup"]
        return "\n".join(lines) + "\n"

    p = Peer("tinyproxy", lambda p, c: ["tinyproxy", "-d", "-c", c], conf)
    if not p.up:
        reason = "tinyproxy did not start: " + p.text()[-500:]
        p.close()
        return None, reason
    return p, None


class UdpEcho:
    """Sends every datagram back with a prefix."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                data, peer = self.sock.recvfrom(65536)
            except OSError:
                return
            self.sock.sendto(b"echo:" + data, peer)

    def close(self):
        self.sock.close()


def udp_bound(port):
    """Whether a UDP socket holds 127.0.0.1:port (or the wildcard address on that port)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


def socks5_udp_associate(port):
    """(control connection, UDP socket, relay address) of a SOCKS5 UDP ASSOCIATE, or a text
    saying what went wrong."""
    ctl = socket.create_connection(("127.0.0.1", port), timeout=5)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    ctl.sendall(b"\x05\x01\x00")
    if ctl.recv(2) != b"\x05\x00":
        ctl.close()
        udp.close()
        return "method refused"
    ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", udp.getsockname()[1]))
    reply = b""
    while len(reply) < 10:
        chunk = ctl.recv(10 - len(reply))
        if not chunk:
            break
        reply += chunk
    if len(reply) < 10 or reply[1] != 0 or reply[3] != 1:
        ctl.close()
        udp.close()
        return f"associate refused: {reply!r}"
    relay = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
    if relay[0] == "0.0.0.0":
        relay = ("127.0.0.1", relay[1])
    return ctl, udp, relay


def udp_header(port):
    return b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port)


def socks5_udp_roundtrip(mixed, dst_port, payload):
    """Through the SOCKS5 UDP ASSOCIATE of the port: (reply payload or None, detail)."""
    a = socks5_udp_associate(mixed)
    if isinstance(a, str):
        return None, a
    ctl, udp, relay = a
    try:
        header = udp_header(dst_port)
        udp.settimeout(1.5)
        for _ in range(3):  # datagrams may be lost; ask again
            udp.sendto(header + payload, relay)
            try:
                data, _ = udp.recvfrom(65536)
            except socket.timeout:
                continue
            if data[:10] != header:
                return None, f"reply header {data[:10]!r}"
            return data[10:], ""
        return None, "no reply"
    finally:
        udp.close()
        ctl.close()


def socks5_udp_burst(mixed, dst_port, n):
    """Sends n datagrams at once in one association; the sorted replies (payloads)."""
    a = socks5_udp_associate(mixed)
    if isinstance(a, str):
        return [a]
    ctl, udp, relay = a
    try:
        header = udp_header(dst_port)
        for i in range(n):
            udp.sendto(header + b"burst-%03d" % i, relay)
        udp.settimeout(3)
        got = []
        try:
            while len(got) < n:
                data, _ = udp.recvfrom(65536)
                got.append(data[10:] if data[:10] == header else b"bad header " + data[:10])
        except socket.timeout:
            pass
        return sorted(got)
    finally:
        udp.close()
        ctl.close()


def main():
    origins = {road: Origin(f"hello via {road}\n")
               for road in ("socks-up", "http-up", "DIRECT", "REJECT", "dead", "auto", "fb", "other")}
    echo_direct, echo_socks = UdpEcho(), UdpEcho()
    # Each peer is used only once a request through it gets its answer.
    danted, danted_why = start_danted()
    probe = origins["other"]
    if danted and not wait_for(lambda: probe.body.encode() in fetch_via_socks5(danted.port, probe), 10):
        danted_why = "danted does not relay: " + danted.text()[-500:]
        danted.close()
        danted = None
    tiny, tiny_why = start_tinyproxy()
    if tiny and not wait_for(lambda: probe.body.encode() in fetch_via_http_proxy(tiny.port, probe), 10):
        tiny_why = "tinyproxy does not relay: " + tiny.text()[-500:]
        tiny.close()
        tiny = None
    mixed, api = reserve_port(), reserve_port()
    # A peer that could not start still gets a proxy entry pointing at a closed port, so the
    # configuration is the same; only its checks are skipped.
    socks_port = danted.port if danted else closed_port()
    http_port = tiny.port if tiny else closed_port()
    target = {"dead": "dead-up"}
    rules = "".join(f"  - DST-PORT,{o.port},{target.get(road, road)}\n" for road, o in origins.items()
                    if road != "other")
    rules += f"  - DST-PORT,{echo_direct.port},DIRECT\n  - DST-PORT,{echo_socks.port},socks-up\n"
    config = (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: info\nmode: rule\n"
              "proxies:\n"
              f"  - {{name: socks-up, type: socks5, server: 127.0.0.1, port: {socks_port}, udp: true}}\n"
              f"  - {{name: http-up, type: http, server: 127.0.0.1, port: {http_port}}}\n"
              f"  - {{name: dead-up, type: socks5, server: 127.0.0.1, port: {closed_port()}}}\n"
              "proxy-groups:\n"
              f"  - {{name: auto, type: url-test, proxies: [dead-up, http-up], url: '{origins['other'].url}', "
              "interval: 300}\n"
              f"  - {{name: fb, type: fallback, proxies: [dead-up, socks-up], url: '{origins['other'].url}', "
              "interval: 300}\n"
              f"rules:\n{rules}  - MATCH,DIRECT\n")
    peers_ok = {"socks-up": danted is not None, "http-up": tiny is not None, "DIRECT": True, "REJECT": True}
    why = {"socks-up": danted_why, "http-up": tiny_why}
    core = start_core(TORVANE, config, [mixed, api], relay=(mixed, origins["other"].port))
    try:
        if not t.check("core starts with its ports open", core is not None):
            return t.summary()
        core.api_port = api

        def routes():
            """curl through the mixed port reaches each origin by the road its rule names."""
            for road, origin in origins.items():
                if road in ("other", "dead", "auto", "fb"):
                    continue
                if not peers_ok[road]:
                    t.skip(f"road {road}", why[road])
                    continue
                mark = core.mark()
                for how, args in [("HTTP proxy", ["-x", f"http://127.0.0.1:{mixed}"]),
                                  ("SOCKS5", ["--socks5-hostname", f"127.0.0.1:{mixed}"])]:
                    code, body = curl("-f", *args, origin.url)
                    if road == "REJECT":
                        # curl fails: an HTTP error status from the HTTP proxy, a refused
                        # SOCKS5 request or a closed connection; never the origin's body.
                        t.check(f"{road} refuses ({how})", code != 0 and origin.body not in body,
                                f"exit {code}, body {body!r}")
                    else:
                        t.equal(f"{road} reaches the origin ({how})", body, origin.body)
                line = core.wait_line(f"--> 127.0.0.1:{origin.port} match DstPort({origin.port}) using {road}", 20, mark)
                t.check(f"{road}: rule log line", line is not None and "[TCP] 127.0.0.1:" in line,
                        core.output()[-1500:])
            if danted:
                t.check("danted carried the socks-up connections", wait_for(
                    lambda: f"127.0.0.1.{origins['socks-up'].port}" in danted.text(), 20), danted.text()[-800:])
            if tiny:
                t.check("tinyproxy carried the http-up connections", wait_for(
                    lambda: f"127.0.0.1:{origins['http-up'].port}" in tiny.text(), 20), tiny.text()[-800:])
            # One keep-alive connection to the HTTP proxy, two destinations: each request is
            # routed by its own destination.
            roads = [r for r in ("socks-up", "http-up", "DIRECT") if peers_ok[r]]
            mark = core.mark()
            code, body = curl("-x", f"http://127.0.0.1:{mixed}", *[origins[r].url for r in roads])
            t.equal("several destinations over one proxy connection", body, "".join(origins[r].body for r in roads))
            for r in roads:
                t.check(f"  {r} routed by its own rule", core.wait_line(
                    f"--> 127.0.0.1:{origins[r].port} match DstPort({origins[r].port}) using {r}", 20, mark) is not None)
            # Bytes arrive intact through each upstream.
            for r in roads:
                for how, args in [("HTTP proxy", ["-x", f"http://127.0.0.1:{mixed}"]),
                                  ("SOCKS5", ["--socks5-hostname", f"127.0.0.1:{mixed}"])]:
                    code, data = curl(*args, origins[r].url + "big", binary=True, timeout=20)
                    t.check(f"4 MiB intact via {r} ({how})", code == 0 and data == BIG,
                            f"exit {code}, {len(data)} bytes")
            # Uploads arrive intact too (the origin answers the SHA-256 of what it read).
            upload = os.path.join(core.home, "upload.bin")
            with open(upload, "wb") as f:
                f.write(BIG)
            want = hashlib.sha256(BIG).hexdigest()
            for r in roads:
                for how, args in [("HTTP proxy", ["-x", f"http://127.0.0.1:{mixed}"]),
                                  ("SOCKS5", ["--socks5-hostname", f"127.0.0.1:{mixed}"])]:
                    code, digest = curl(*args, "--data-binary", "@" + upload, "-H",
                                        "Content-Type: application/octet-stream", origins[r].url, timeout=20)
                    t.equal(f"4 MiB upload intact via {r} ({how})", (code, digest), (0, want))
            # Many at once over every road, each answered with its own origin's bytes.
            jobs = [(r, how, origins[r].url + ("big" if i % 4 == 0 else "")) for i in range(8) for r in roads
                    for how in ("-x", "--socks5-hostname")]

            def fetch(job):
                r, how, url = job
                proxy = f"http://127.0.0.1:{mixed}" if how == "-x" else f"127.0.0.1:{mixed}"
                return job, curl(how, proxy, url, binary=True, timeout=30)
            with concurrent.futures.ThreadPoolExecutor(16) as pool:
                results = list(pool.map(fetch, jobs))
            wrong = [(j, code, len(data)) for j, (code, data) in results
                     if code != 0 or data != (BIG if j[2].endswith("big") else origins[j[0]].body.encode())]
            t.check(f"{len(jobs)} requests at once over {len(roads)} roads", not wrong, repr(wrong[:5]))
            # An upstream that does not answer fails the request at once, with the dial error.
            mark = core.mark()
            code, body = curl("-f", "-x", f"http://127.0.0.1:{mixed}", origins["dead"].url)
            t.check("a dead upstream fails the request", code != 0 and body == "", f"exit {code}, body {body!r}")
            t.check("the dial error is logged", core.wait_line(
                f"dial dead-up (match DstPort/{origins['dead'].port}) 127.0.0.1:", 20, mark) is not None,
                core.output()[-1500:])
            mark = core.mark()
            t.equal("no rule: MATCH,DIRECT", curl("-x", f"http://127.0.0.1:{mixed}", origins["other"].url)[1],
                    origins["other"].body)
            t.check("MATCH log line", core.wait_line(
                f"--> 127.0.0.1:{origins['other'].port} match Match using DIRECT", 20, mark) is not None)

        def held_chain(port):
            """Holds a CONNECT to the port open and returns (socket, its entry in /connections)."""
            s, status = connect_through(mixed, "127.0.0.1", port)
            found = []

            def listed():
                for c in core.api("GET", "/connections").json().get("connections") or []:
                    if c["metadata"]["destinationPort"] == str(port) and c["id"] not in seen:
                        found.append(c)
                        return True
                return False
            ok = " 200 " in status + " " and wait_for(listed, 20)
            if ok:
                seen.add(found[0]["id"])
            return s, found[0] if ok else None

        seen = set()

        def chains():
            """The control API lists live connections with their chains and rules."""
            held = []
            try:
                for road in ("socks-up", "http-up", "DIRECT"):
                    if not peers_ok[road]:
                        t.skip(f"chain of {road}", why[road])
                        continue
                    port = origins[road].port
                    s, c = held_chain(port)
                    held.append(s)
                    t.equal(f"{road} connection listed with its chain",
                            c and (c["chains"], c["rule"], c["rulePayload"]), ([road], "DstPort", str(port)))
            finally:
                for s in held:
                    s.close()

        def global_mode():
            """Mode global sends the next connection through the built-in GLOBAL selector over every
            proxy, whatever the rules say; its choice is made through the control API."""
            if not peers_ok["http-up"]:
                return t.skip("global mode", why["http-up"])
            doc = core.api("GET", "/proxies/GLOBAL").json()
            t.check("GLOBAL is a selector over the built-ins and every proxy",
                    doc.get("type") == "Selector"
                    and {"DIRECT", "REJECT", "socks-up", "http-up", "dead-up"} <= set(doc.get("all") or []), repr(doc))
            r = core.api("PUT", "/proxies/GLOBAL", {"name": "no-such-proxy"})
            t.check("choosing an unknown member is refused",
                    r.status == 400 and (r.message() or "").startswith("Selector update error: "), repr(r))
            t.equal("choose http-up in GLOBAL", core.api("PUT", "/proxies/GLOBAL", {"name": "http-up"}).status, 204)
            t.equal("GLOBAL now", core.api("GET", "/proxies/GLOBAL").json().get("now"), "http-up")
            port = origins["DIRECT"].port
            s, c = held_chain(port)
            s.close()
            t.equal("in rule mode the choice does not matter", c and c["chains"], ["DIRECT"])
            t.equal("PATCH mode global", core.api("PATCH", "/configs", {"mode": "global"}).status, 204)
            mark = core.mark()
            s, c = held_chain(port)
            s.close()
            t.equal("the next connection goes through GLOBAL's choice", c and (c["chains"], c["rule"]),
                    (["http-up", "GLOBAL"], ""))
            t.check("global log line", core.wait_line(f"--> 127.0.0.1:{port} using GLOBAL", 20, mark) is not None)
            if tiny:
                t.check("  carried by tinyproxy", wait_for(lambda: f"127.0.0.1:{port}" in tiny.text(), 20))
            t.equal("a REJECT-ruled origin is reached in global mode",
                    curl("-x", f"http://127.0.0.1:{mixed}", origins["REJECT"].url)[1], origins["REJECT"].body)
            t.equal("PATCH mode rule", core.api("PATCH", "/configs", {"mode": "rule"}).status, 204)
            s, c = held_chain(port)
            s.close()
            t.equal("back in rule mode the rule decides again", c and c["chains"], ["DIRECT"])

        def selection_survives_restart():
            """The choice made in GLOBAL is kept in the home folder's cache file and chosen again
            when POST /restart starts the program anew."""
            if not peers_ok["http-up"]:
                return t.skip("selection across a restart", why["http-up"])
            t.equal("GLOBAL chose http-up", core.api("GET", "/proxies/GLOBAL").json().get("now"), "http-up")
            mark = core.mark()
            t.equal("POST /restart", core.api("POST", "/restart").status, 200)
            t.check("the program is back", core.wait_line("RESTful API listening at", 10, mark) is not None and
                    wait_for(lambda: relays(mixed, origins["other"].port), 10))
            t.equal("GLOBAL still chooses http-up", core.api("GET", "/proxies/GLOBAL").json().get("now"), "http-up")

        def udp():
            """SOCKS5 UDP ASSOCIATE on the mixed port and on a socks port: DIRECT and through danted."""
            got, detail = socks5_udp_roundtrip(mixed, echo_direct.port, b"ping-direct")
            t.equal("UDP DIRECT round trip", (got, detail), (b"echo:ping-direct", ""))
            # DIRECT through a SOCKS listener of its own.
            socks = reserve_port()
            t.equal("PATCH a socks-port", core.api("PATCH", "/configs", {"socks-port": socks}).status, 204)
            got, detail = socks5_udp_roundtrip(socks, echo_direct.port, b"ping-socks-port")
            t.equal("UDP through the socks port", (got, detail), (b"echo:ping-socks-port", ""))
            core.api("PATCH", "/configs", {"socks-port": 0})
            if not danted:
                return t.skip("UDP through danted", danted_why)
            mark = core.mark()
            got, detail = socks5_udp_roundtrip(mixed, echo_socks.port, b"ping-socks")
            t.equal("UDP round trip through danted", (got, detail), (b"echo:ping-socks", ""))
            t.check("danted granted the UDP association", wait_for(lambda: "udp/udpassociate" in danted.text(), 20),
                    danted.text()[-800:])
            t.check("UDP rule log line", core.wait_line(
                f"--> 127.0.0.1:{echo_socks.port} match DstPort({echo_socks.port}) using socks-up", 20, mark)
                is not None)
            t.equal("50 datagrams at once through danted in one association",
                    socks5_udp_burst(mixed, echo_socks.port, 50), sorted(b"echo:burst-%03d" % i for i in range(50)))

            def udp_session():
                for c in core.api("GET", "/connections").json().get("connections") or []:
                    md = c["metadata"]
                    if md["network"] == "udp" and md["destinationPort"] == str(echo_socks.port):
                        return c
                return None
            c = udp_session()
            t.equal("the UDP session is listed with its chain", c and (c["metadata"]["type"], c["chains"], c["rule"]),
                    ("Socks5", ["socks-up"], "DstPort"))
            if c:
                t.equal("DELETE the UDP session by id", core.api("DELETE", "/connections/" + c["id"]).status, 204)
                t.check("it leaves the list", wait_for(lambda: all(
                    x["id"] != c["id"] for x in core.api("GET", "/connections").json().get("connections") or []), 20))
                got, detail = socks5_udp_roundtrip(mixed, echo_socks.port, b"after-close")
                t.equal("a new session after the close", (got, detail), (b"echo:after-close", ""))

        def rules_switch():
            """A rule switched off through the control API stops deciding; switched on, it decides again."""
            port = origins["REJECT"].port
            rules = core.api("GET", "/rules").json()["rules"]
            rule = next((r for r in rules if r["payload"] == str(port)), None)
            t.check("GET /rules lists the REJECT rule with its hits",
                    rule is not None and rule["type"] == "DstPort" and rule["proxy"] == "REJECT"
                    and rule["extra"]["hitCount"] >= 2 and not rule["extra"]["disabled"], repr(rule))
            if rule is None:
                return
            idx = str(rule["index"])
            t.equal("PATCH /rules/disable off", core.api("PATCH", "/rules/disable", {idx: True}).status, 204)
            mark = core.mark()
            t.equal("the origin behind the switched-off rule is reached",
                    curl("-x", f"http://127.0.0.1:{mixed}", origins["REJECT"].url)[1], origins["REJECT"].body)
            t.check("by the next rule", core.wait_line(f"--> 127.0.0.1:{port} match Match using DIRECT", 20, mark)
                    is not None)
            t.equal("GET /rules shows it disabled",
                    core.api("GET", "/rules").json()["rules"][int(idx)]["extra"]["disabled"], True)
            t.equal("PATCH /rules/disable on", core.api("PATCH", "/rules/disable", {idx: False}).status, 204)
            code, body = curl("-f", "-x", f"http://127.0.0.1:{mixed}", origins["REJECT"].url)
            t.check("refused again", code != 0 and body == "", f"exit {code}")

        def delays():
            """Delay tests through each upstream to a local origin; a dead upstream fails the test."""
            url = origins["other"].url
            for name in ("socks-up", "http-up", "DIRECT"):
                if not peers_ok[name]:
                    t.skip(f"delay via {name}", why[name])
                    continue
                r = core.api("GET", f"/proxies/{name}/delay?timeout=3000&url={url}")
                t.check(f"delay via {name}", r.status == 200 and r.json().get("delay", 0) > 0, repr(r))
                hist = core.api("GET", f"/proxies/{name}").json().get("history") or []
                t.check(f"  recorded in the history of {name}", len(hist) >= 1 and hist[-1].get("delay", 0) > 0,
                        repr(hist))
            r = core.api("GET", f"/proxies/dead-up/delay?timeout=3000&url={url}")
            t.equal("delay via a dead upstream", (r.status, r.message()), (503, "An error occurred in the delay test"))
            # A reply outside the expected statuses marks the proxy dead for that test URL, with a
            # zero delay in that URL's history; the next satisfied test brings it back.
            core.api("GET", f"/proxies/DIRECT/delay?timeout=3000&url={url}&expected=204")
            state = core.api("GET", "/proxies/DIRECT").json().get("extra", {}).get(url, {})
            t.equal("an unexpected status marks the test URL dead",
                    (state.get("alive"), (state.get("history") or [{}])[-1].get("delay")), (False, 0))
            core.api("GET", f"/proxies/DIRECT/delay?timeout=3000&url={url}&expected=200-599")
            state = core.api("GET", "/proxies/DIRECT").json().get("extra", {}).get(url, {})
            t.equal("an expected status marks it alive", state.get("alive"), True)

        def groups():
            """A URL-test and a fallback group over a dead upstream and a live one settle on the live
            one after their tests, and carry connections through it."""
            for group, member in (("auto", "http-up"), ("fb", "socks-up")):
                if not peers_ok[member]:
                    t.skip(f"group {group}", why[member])
                    continue
                t.check(f"{group} ({core.api('GET', f'/proxies/{group}').json().get('type')}) chooses {member}",
                        wait_for(lambda: core.api("GET", f"/proxies/{group}").json().get("now") == member, 10))
                port = origins[group].port
                mark = core.mark()
                t.equal(f"{group} reaches its origin", curl("-x", f"http://127.0.0.1:{mixed}", origins[group].url)[1],
                        origins[group].body)
                t.check(f"{group}: rule log line", core.wait_line(
                    f"--> 127.0.0.1:{port} match DstPort({port}) using {group}[{member}]", 20, mark) is not None)
                s, c = held_chain(port)
                s.close()
                t.equal(f"{group}: chain", c and c["chains"], [member, group])
            if peers_ok["http-up"]:
                r = core.api("GET", f"/group/auto/delay?timeout=3000&url={origins['other'].url}")
                t.check("group delay lists the live member only", r.status == 200 and set(r.json()) == {"http-up"},
                        repr(r))

        section(routes)
        section(groups)
        section(rules_switch)
        section(delays)
        section(chains)
        section(global_mode)
        section(selection_survives_restart)
        section(udp)
        t.check("the mixed port's UDP relay is bound", udp_bound(mixed))
        # The stop comes while connections are busy: a slow download through each upstream and
        # idle tunnels held open.
        busy = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--limit-rate", "200k", how, proxy,
                                  origins[r].url + "big"])
                for r in ("socks-up", "http-up", "DIRECT") if peers_ok[r]
                for how, proxy in (("-x", f"http://127.0.0.1:{mixed}"), ("--socks5-hostname", f"127.0.0.1:{mixed}"))]
        idle = [connect_through(mixed, "127.0.0.1", origins["DIRECT"].port)[0] for _ in range(20)]
        listed = lambda: len(core.api("GET", "/connections").json().get("connections") or [])
        t.check("busy connections are listed before the stop",
                wait_for(lambda: listed() >= len(busy) + 20, 15), f"{listed()} of {len(busy) + 20}")
        elapsed, code = core.stop()
        t.check("SIGTERM ends the process promptly", elapsed < 15.0 and code == 0,
                f"{elapsed:.2f} s, status {code}")
        t.check("every port closed (TCP mixed and API, UDP mixed)",
                not port_open(mixed) and not port_open(api) and not udp_bound(mixed))
        t.equal("no connection of the mixed port left open by the core", server_sockets(mixed), 0)
        for p in busy:  # a rate-limited curl still reads what the kernel holds for it
            p.kill()
            p.wait()
        for c in idle:
            c.close()
    finally:
        if core:
            if t.failed or os.environ.get("SHOW"):
                print("---- torvane output ----\n" + core.output()[-8000:])
            core.close()
        for p in (danted, tiny):
            if p:
                p.close()
        for o in origins.values():
            o.close()
        echo_direct.close()
        echo_socks.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
