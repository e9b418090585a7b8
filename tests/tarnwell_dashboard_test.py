#!/usr/bin/env python3
"""The dashboard the shell carries, in headless Chromium: tarnwell-bridge runs the core (danted
and tinyproxy as nodes beside a dead one) and the dashboard server; the flows
(dashboard_flows.mjs) refuse a wrong secret, connect, list the groups, choose a member, show
the delays, watch the chart and close a live download, list rules and log lines and switch the
mode. Skipped (77) without chromium, node, puppeteer-core, danted or tinyproxy, or when the
bridge was built with the plain fallback dashboard (no bundle from scripts/build-ui).

  tarnwell_dashboard_test.py TARNWELL_BRIDGE SOURCE_DIR [SHOT_DIR]"""
import http.server
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge_driver import Bridge  # noqa: E402
from torvane_e2e_test import start_danted, start_tinyproxy  # noqa: E402
from torvane_testlib import SKIPPED, Checks, closed_port, curl, reserve_port  # noqa: E402

BRIDGE = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
UI = os.path.join(SOURCE, "src", "ui")
CHUNK, COUNT = 64 << 10, 200


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIPPED)


class Served(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass


class Handler(http.server.BaseHTTPRequestHandler):
    """/slow streams 64 KiB every 50 ms for about ten seconds; every other GET is a short answer."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        slow = self.path.endswith("/slow")
        self.send_response(200)
        self.send_header("Content-Length", str(CHUNK * COUNT if slow else 2))
        self.end_headers()
        if not slow:
            self.wfile.write(b"ok")
            return
        for _ in range(COUNT):
            try:
                self.wfile.write(b"z" * CHUNK)
                self.wfile.flush()
            except OSError:
                return
            time.sleep(0.05)

    def log_message(self, *args):
        pass


def main():
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    if not os.access(chromium, os.X_OK):
        skip("chromium is not installed")
    if shutil.which("node") is None or shutil.which("curl") is None:
        skip("node or curl is not installed")
    if not os.path.isdir(os.path.join(UI, "node_modules", "puppeteer-core")):
        skip("puppeteer-core is not installed in src/ui")
    danted, why = start_danted()
    if danted is None:
        skip(why)
    tiny, why = start_tinyproxy()
    if tiny is None:
        danted.close()
        skip(why)
    t = Checks()
    scratch = tempfile.mkdtemp(prefix="tarnwell-dashboard-")
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"), GSETTINGS_BACKEND="memory")
    for k in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
              "NO_PROXY"):
        env.pop(k, None)
    origin = Served(("127.0.0.1", 0), Handler)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    oport = origin.server_address[1]
    b = Bridge(BRIDGE, ["--base-path", scratch, "--time-server", f"127.0.0.1:{closed_port()}"], env=env)
    try:
        dash = f"127.0.0.1:{reserve_port()}"
        t.equal("the dashboard server starts", b.call("StartDashboard", dash), None)
        _, index = curl(f"http://{dash}/")
        if "assets/" not in index:
            t.skip("the dashboard flows", "the bridge carries the plain fallback (run scripts/build-ui, reconfigure)")
            return t.summary()
        b.call("InitializeCore")
        mixed, api, secret = reserve_port(), reserve_port(), secrets.token_hex(16)
        text = (f"mixed-port: {mixed}\nmode: rule\nlog-level: info\nsecret: {secret}\nproxies:\n"
                f"  - {{name: socks, type: socks5, server: 127.0.0.1, port: {danted.port}}}\n"
                f"  - {{name: http, type: http, server: 127.0.0.1, port: {tiny.port}}}\n"
                f"  - {{name: dead, type: socks5, server: 127.0.0.1, port: {closed_port()}}}\n"
                "proxy-groups:\n"
                "  - {name: g1, type: select, proxies: [socks, http]}\n"
                "  - {name: g2, type: select, proxies: [http, dead]}\n"
                "rules:\n  - MATCH,g1\n")
        t.equal("the core starts", b.call("TorvaneRunWithConfigData", text, 0, False, f"127.0.0.1:{api}"),
                {"flag": True, "data": "success"})
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
        flows = {"chromium": chromium, "ui": UI, "dashboard": f"http://{dash}/", "controller": f"127.0.0.1:{api}",
                 "secret": secret, "mixed": mixed, "origin": f"http://127.0.0.1:{oport}/", "originPort": oport,
                 "originSize": CHUNK * COUNT, "delayUrl": f"http://127.0.0.1:{oport}/delay", "shots": SHOTS}
        proc = subprocess.run(["node", os.path.join(HERE, "dashboard_flows.mjs")],
                              env=dict(env, FLOWS=json.dumps(flows)), capture_output=True, text=True, timeout=200)
        seen = 0
        for line in proc.stdout.splitlines():
            try:
                r = json.loads(line)
            except ValueError:
                print("flows: " + line, flush=True)
                continue
            seen += 1
            t.check(r["check"], r["ok"], r.get("detail", ""))
        t.check("the flows ran", seen >= 12 and proc.returncode == 0, proc.stderr[-1500:])
    finally:
        b.close()
        origin.shutdown()
        origin.server_close()
        tiny.close()
        danted.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
