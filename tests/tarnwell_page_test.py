#!/usr/bin/env python3
"""The page's flows in headless Chromium against tarnwell-bridge's page host: danted and
tinyproxy as nodes beside a dead one, a local origin, a subscription from a local HTTP server.
The flows themselves (page_flows.mjs, puppeteer-core) paste profiles, subscribe, measure delays,
start the core, choose nodes and curl through them, watch the chart during a download, close
its connection, filter the logs, switch to direct mode, follow the tray and stop; this script
starts the peers and checks the host's own refusals (a foreign Origin, a wrong token, a foreign
Host). Skipped (77) without chromium, node, the page bundle or puppeteer-core.

  tarnwell_page_test.py TARNWELL_BRIDGE SOURCE_DIR [SHOT_DIR]"""
import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import SKIPPED, Checks, closed_port, reserve_port  # noqa: E402
from torvane_e2e_test import start_danted, start_tinyproxy  # noqa: E402

BRIDGE = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
HERE = os.path.dirname(os.path.abspath(__file__))
UI = os.path.join(SOURCE, "src", "ui")
t = Checks()


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIPPED)


def build_page(out):
    # The bundle and the dashboard into folders of this test: the page tests build side by side.
    ui_env = dict(os.environ, TARNWELL_UI_OUT=out, TARNWELL_DASHBOARD_OUT=out + "-dashboard")
    r = subprocess.run([os.path.join(SOURCE, "scripts", "build-ui")], env=ui_env,
                       capture_output=True, text=True, timeout=300)
    return r.returncode == 0 and os.path.isfile(os.path.join(out, "index.html")), r.stderr[-800:]


class Served(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


def serve(handler_body):
    """A loopback HTTP server answering every GET with handler_body(path) -> (headers, bytes)."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            headers, body = handler_body(self.path)
            self.send_response(200)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = Served(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv, f"http://127.0.0.1:{srv.server_address[1]}/"


class SlowOrigin:
    """The flows' origin: /slow streams 64 KiB every 50 ms for about ten seconds (a download that
    stays open long enough to be watched and closed); every other GET answers "origin-ok"."""

    CHUNK, COUNT = 64 << 10, 200

    def __init__(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                slow = self.path.endswith("/slow")
                body = b"origin-ok"
                self.send_response(200)
                self.send_header("Content-Length", str(outer.CHUNK * outer.COUNT if slow else len(body)))
                self.end_headers()
                if not slow:
                    self.wfile.write(body)
                    return
                chunk = b"z" * outer.CHUNK
                for _ in range(outer.COUNT):
                    try:
                        self.wfile.write(chunk)
                        self.wfile.flush()
                    except OSError:
                        return
                    time.sleep(0.05)

            def log_message(self, *args):
                pass

        self.server = Served(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def raw_status(port, path, headers):
    """The status line of a GET with exactly these headers."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    try:
        req = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        s.sendall(req.encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n", 1)[0].decode(errors="replace")
    finally:
        s.close()


def host_refusals(scratch, page_dir, env):
    """The page host alone: the socket needs the page's origin, the token and its own Host."""
    proc = subprocess.Popen([BRIDGE, "--base-path", scratch, "--websocket", page_dir], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        hello = json.loads(proc.stdout.readline())
        origin, token = hello["origin"], hello["token"]
        port = int(origin.rsplit(":", 1)[1])
        host = origin[len("http://"):]
        t.check("the page host listens on loopback with a 64-digit token",
                origin.startswith("http://127.0.0.1:") and len(token) == 64, repr(hello))
        t.check("  the token travels in the address's fragment", hello["websocket"] == f"{origin}/#token={token}")
        ws = {"Host": host, "Upgrade": "websocket", "Connection": "Upgrade",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version": "13"}
        cases = [
            ("the page's origin and token", dict(ws, Origin=origin), token, "101"),
            ("a foreign origin", dict(ws, Origin="http://evil.example"), token, "403"),
            ("the origin of another loopback port", dict(ws, Origin=f"http://127.0.0.1:{port + 1}"), token, "403"),
            ("no origin", ws, token, "403"),
            ("a wrong token", dict(ws, Origin=origin), "0" * 64, "403"),
            ("a token one digit short", dict(ws, Origin=origin), token[:-1], "403"),
            ("no token", dict(ws, Origin=origin), None, "403"),
            ("a rebound host name", dict(ws, Origin=origin, Host=f"evil.example:{port}"), token, "403"),
        ]
        for name, headers, tok, want in cases:
            path = "/bridge" + ("" if tok is None else f"?token={tok}")
            got = raw_status(port, path, headers)
            t.check(f"socket with {name}: {want}", f" {want} " in got + " ", got)
        t.check("the bundle is served", " 200 " in raw_status(port, "/", {"Host": host}))
        t.check("  but nothing outside it", " 404 " in raw_status(port, "/..%2f..%2fetc/passwd", {"Host": host}))
    finally:
        proc.stdin.close()
        proc.wait(timeout=60)  # a sanitizer build on a loaded machine exits slowly


TUN_SERVER = r"""
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(64 * 1024 * 300))
        self.end_headers()
        for _ in range(300):
            try:
                self.wfile.write(b"t" * 65536)
                self.wfile.flush()
            except OSError:
                return
            time.sleep(0.05)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer((sys.argv[1], 8080), H).serve_forever()
"""


def tun_flow(page_dir, env):
    """As root: the page switches TUN on in a network namespace whose only way out is a veth to a
    server namespace; a curl there without proxy settings is listed among the connections."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        t.skip("TUN flow", "needs root and ip for network namespaces")
        return
    tag = str(os.getpid())
    cli, srv = "tpc" + tag, "tps" + tag
    srv_ip, cli_ip = "10.79.0.1", "10.79.0.2"
    server = None

    def ip(*args):
        subprocess.run(["ip", *args], check=True, capture_output=True)

    scratch = tempfile.mkdtemp(prefix="tarnwell-page-tun-")
    try:
        for ns in (cli, srv):
            ip("netns", "add", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        ip("link", "add", "tpa" + tag, "netns", cli, "type", "veth", "peer", "name", "tpb" + tag, "netns", srv)
        ip("-n", cli, "addr", "add", cli_ip + "/24", "dev", "tpa" + tag)
        ip("-n", srv, "addr", "add", srv_ip + "/24", "dev", "tpb" + tag)
        ip("-n", cli, "link", "set", "tpa" + tag, "up")
        ip("-n", srv, "link", "set", "tpb" + tag, "up")
        ip("-n", cli, "route", "add", "default", "via", srv_ip)
        # The target lies beyond the server (a foreign network), so only the default route, which
        # the adapter takes over, leads there.
        ip("-n", srv, "addr", "add", "198.51.100.7/32", "dev", "lo")
        server = subprocess.Popen(["ip", "netns", "exec", srv, "/usr/bin/python3", "-c", TUN_SERVER, "198.51.100.7"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        profile = ("mode: rule\nlog-level: info\n"
                   f"dns: {{enable: true, nameserver: [{srv_ip}]}}\n"
                   "rules:\n  - MATCH,DIRECT\n")
        flows = {
            "bridge": BRIDGE, "chromium": shutil.which("chromium") or "/usr/bin/chromium", "ui": UI, "page": page_dir,
            "base": scratch, "carried": scratch, "timeServer": f"127.0.0.1:{closed_port()}", "profile": profile,
            "tun": {"url": "http://198.51.100.7:8080/slow", "host": "198.51.100.7:8080"},
            "mixed": 17890, "controller": 19090, "shots": "",
        }
        proc = subprocess.run(["ip", "netns", "exec", cli, "node", os.path.join(HERE, "page_flows.mjs")],
                              env=dict(env, FLOWS=json.dumps(flows), HOME=scratch,
                                       XDG_CONFIG_HOME=os.path.join(scratch, "config")),
                              capture_output=True, text=True, timeout=200)
        seen = 0
        for line in proc.stdout.splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                continue
            seen += 1
            t.check(r["check"], r["ok"], r.get("detail", ""))
        t.check("the TUN flow ran", seen >= 6 and proc.returncode == 0, proc.stderr[-1500:])
    finally:
        if server is not None:
            server.kill()
            server.wait()
        for ns in (cli, srv):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    if not os.access(chromium, os.X_OK):
        skip("chromium is not installed")
    if shutil.which("node") is None or shutil.which("curl") is None:
        skip("node or curl is not installed")
    scratch = tempfile.mkdtemp(prefix="tarnwell-page-")
    page_dir = os.path.join(scratch, "page")
    ok, why = build_page(page_dir)
    if not ok:
        skip("the page bundle cannot be built: " + why)
    if not os.path.isdir(os.path.join(UI, "node_modules", "puppeteer-core")):
        skip("puppeteer-core is not installed in src/ui")
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
               GSETTINGS_BACKEND="keyfile")
    # The system proxy lands in GSettings' keyfile in the scratch folder, where curl and the
    # other processes of the test read it back; without the schema that check is left out.
    have_schema = shutil.which("gsettings") is not None and subprocess.run(
        ["gsettings", "list-keys", "org.gnome.system.proxy"], env=env, capture_output=True).returncode == 0
    if not have_schema:
        env["GSETTINGS_BACKEND"] = "memory"
        t.skip("system proxy", "the org.gnome.system.proxy schema is not installed")
    for k in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
              "NO_PROXY"):
        env.pop(k, None)

    host_refusals(scratch, page_dir, env)

    danted, why = start_danted()
    if danted is None:
        skip(why)
    tiny, why = start_tinyproxy()
    if tiny is None:
        danted.close()
        skip(why)
    origin = SlowOrigin()
    delay_srv, delay_url = serve(lambda path: ({}, b"delay-ok"))
    dead = closed_port()
    profile = ("mode: rule\nlog-level: info\nproxies:\n"
               f"  - {{name: socks, type: socks5, server: 127.0.0.1, port: {danted.port}}}\n"
               f"  - {{name: http, type: http, server: 127.0.0.1, port: {tiny.port}}}\n"
               f"  - {{name: dead, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
               "proxy-groups:\n"
               "  - {name: g1, type: select, proxies: [socks, http]}\n"
               "  - {name: g2, type: select, proxies: [http, dead, DIRECT, auto]}\n"
               # A health check that fails (its address is closed): the page must show the
               # newest measurement, not the check's older failure.
               f"  - {{name: auto, type: url-test, proxies: [socks, http], url: 'http://127.0.0.1:{dead}/', interval: 3600, lazy: false}}\n"
               "rules:\n  - DOMAIN,dead.test,dead\n  - MATCH,g1\n")
    links = f"socks5://127.0.0.1:{danted.port}#ls\nhttp://127.0.0.1:{tiny.port}#lh"
    sub_body = base64.b64encode(links.encode())
    sub_headers = {"Subscription-Userinfo": "upload=1024; download=2048; total=10737418240; expire=1798761600",
                   "Content-Disposition": 'attachment; filename="Remote nodes"'}
    sub, sub_url = serve(lambda path: (sub_headers, sub_body))
    foreign, foreign_url = serve(lambda path: ({"Content-Type": "text/html"}, b"<p>another site</p>"))
    carried = os.path.join(scratch, "carried", ".config")
    os.makedirs(carried)
    flows = {
        "bridge": BRIDGE, "chromium": chromium, "ui": UI, "page": page_dir, "base": scratch,
        "carried": os.path.dirname(carried), "timeServer": f"127.0.0.1:{closed_port()}",
        "profile": profile, "links": links, "subscription": sub_url + "sub",
        "usage": {"used": 3072, "total": 10737418240, "expiry": "2027-01-01"},
        "foreign": foreign_url, "origin": origin.url, "delayUrl": delay_url + "generate", "originPort": origin.port, "originBody": "origin-ok",
        "mixed": reserve_port(), "controller": reserve_port(),
        "xdgConfig": env["XDG_CONFIG_HOME"], "tinyLog": tiny.out.name, "dantedLog": danted.log, "shots": SHOTS, "gsettings": have_schema,
    }
    try:
        proc = subprocess.run(["node", os.path.join(HERE, "page_flows.mjs")], env=dict(env, FLOWS=json.dumps(flows)),
                              capture_output=True, text=True, timeout=400)
        seen = 0
        for line in proc.stdout.splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                print("flows: " + line, flush=True)
                continue
            seen += 1
            t.check(r["check"], r["ok"], r.get("detail", ""))
        t.check("the flows ran", seen > 20 and proc.returncode == 0, proc.stderr[-1500:])
        tun_flow(page_dir, env)
    finally:
        for s in (sub, foreign, delay_srv):
            s.shutdown()
            s.server_close()
        origin.close()
        tiny.close()
        danted.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
