#!/usr/bin/env python3
"""End-to-end run of the torvane program: it serves a configuration file, relays curl through
its mixed port (HTTP proxy and SOCKS5) to a local HTTP server, lists the connections on its
control API, and stops cleanly on SIGTERM with its ports closed."""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TORVANE = sys.argv[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(cond, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


class Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"hello through torvane\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "5", *args], capture_output=True, text=True).stdout


def main():
    origin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hello)
    threading.Thread(target=origin.serve_forever, daemon=True).start()
    target = f"http://127.0.0.1:{origin.server_address[1]}/"
    mixed, api = free_port(), free_port()
    failures = []
    checks = []

    def check(name, ok):
        checks.append(name)
        print(("ok   " if ok else "FAIL ") + name)
        if not ok:
            failures.append(name)

    with tempfile.TemporaryDirectory() as home:
        cfg = os.path.join(home, "config.yaml")
        with open(cfg, "w") as f:
            f.write(f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\n"
                    "rules:\n  - MATCH,DIRECT\n")
        proc = subprocess.Popen([TORVANE, "-d", home, "-f", cfg], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        try:
            check("ports open", wait_for(lambda: port_open(mixed) and port_open(api)))
            check("http proxy", curl("-x", f"http://127.0.0.1:{mixed}", target) == "hello through torvane\n")
            check("socks5", curl("--socks5-hostname", f"127.0.0.1:{mixed}", target) == "hello through torvane\n")
            hello = urllib.request.urlopen(f"http://127.0.0.1:{api}/", timeout=5).read().decode()
            check("api hello", hello.startswith("{\"hello\":"))
            # A connection held open shows up in the connection list with its metadata.
            hold = socket.create_connection(("127.0.0.1", mixed))
            hold.sendall(f"CONNECT 127.0.0.1:{origin.server_address[1]} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            hold.recv(1024)
            def listed():
                doc = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{api}/connections", timeout=5).read())
                return any(c["metadata"]["destinationPort"] == str(origin.server_address[1]) and c["chains"] == ["DIRECT"]
                           for c in doc.get("connections") or [])
            check("connection listed", wait_for(listed, 5))
            hold.close()
            start = time.time()
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=5)
            check("stops within a second", time.time() - start < 1.0 and code == 0)
            check("ports closed", not port_open(mixed) and not port_open(api))
        finally:
            if proc.poll() is None:
                proc.kill()
            out = proc.communicate()[0]
        check("rule log line", "match Match using DIRECT" in out)
        if failures:
            print(out)
    origin.shutdown()
    print(f"{len(checks) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
