#!/usr/bin/env python3
"""End-to-end run of the torvane program: it serves a configuration file, relays curl through
its mixed port (HTTP proxy and SOCKS5) to a local HTTP server, lists the connections on its
control API, and stops cleanly on SIGTERM with its ports closed."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Origin, curl, reserve_port, port_open, start_core, wait_for  # noqa: E402

TORVANE = sys.argv[1]


def main():
    t = Checks()
    origin = Origin("hello through torvane\n")
    target = origin.url
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\n"
                               "rules:\n  - MATCH,DIRECT\n", [mixed, api], relay=(mixed, origin.port))
    if not t.check("ports open", core is not None):
        origin.close()
        return t.summary()
    try:
        t.equal("http proxy", curl("-x", f"http://127.0.0.1:{mixed}", target), (0, "hello through torvane\n"))
        t.equal("socks5", curl("--socks5-hostname", f"127.0.0.1:{mixed}", target), (0, "hello through torvane\n"))
        hello = urllib.request.urlopen(f"http://127.0.0.1:{api}/", timeout=5).read().decode()
        t.check("api hello", hello.startswith("{\"hello\":"))
        # A connection held open shows up in the connection list with its metadata.
        hold = socket.create_connection(("127.0.0.1", mixed))
        hold.sendall(f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        hold.recv(1024)

        def listed():
            doc = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{api}/connections", timeout=5).read())
            return any(c["metadata"]["destinationPort"] == str(origin.port) and c["chains"] == ["DIRECT"]
                       for c in doc.get("connections") or [])
        t.check("connection listed", wait_for(listed, 5))
        hold.close()
        elapsed, code = core.stop()
        t.check("stops within a second", elapsed < 1.0 and code == 0)
        t.check("ports closed", not port_open(mixed) and not port_open(api))
        core.reader.join(timeout=2)
        t.check("rule log line", "match Match using DIRECT" in core.output())
    finally:
        if t.failed:
            print(core.output())
        core.close()
        origin.close()
    cli(t)
    return t.summary()


def cli(t):
    """--version, -t on a good and a bad file, and the port flags over the file's ports."""
    r = subprocess.run([TORVANE, "--version"], capture_output=True, text=True)
    t.check("--version", r.returncode == 0 and re.fullmatch(r"torvane \d+\.\d+\.\d+\n", r.stdout), repr(r.stdout))
    with tempfile.TemporaryDirectory() as home:
        good, bad = os.path.join(home, "good.yaml"), os.path.join(home, "bad.yaml")
        with open(good, "w") as f:
            f.write("mixed-port: 0\nrules:\n  - MATCH,DIRECT\n")
        with open(bad, "w") as f:
            f.write("rules:\n  - NOT-A-RULE,x,DIRECT\n")
        r = subprocess.run([TORVANE, "-d", home, "-t", "-f", good], capture_output=True, text=True)
        t.check("-t on a good file", r.returncode == 0 and f"configuration file {good} test is successful" in r.stdout,
                r.stdout + r.stderr)
        r = subprocess.run([TORVANE, "-d", home, "-t", "-f", bad], capture_output=True, text=True)
        t.check("-t on a bad file", r.returncode != 0 and "NOT-A-RULE" in r.stdout + r.stderr, r.stdout + r.stderr)
        # Ports out of range fail the test with their line and value instead of losing a listener
        # or dialling another port.
        for name, text, want in [
                ("mixed", "rules: []\nmixed-port: 70000\n", "line 2: invalid port 70000 for mixed-port"),
                ("socks", "socks-port: -1\n", "line 1: invalid port -1 for socks-port"),
                ("proxy", "proxies:\n  - {name: p, type: socks5, server: 127.0.0.1, port: 70000}\n",
                 "line 2: invalid port 70000"),
                ("controller", "external-controller: 127.0.0.1:65536\n", "line 1: invalid port in external-controller")]:
            path = os.path.join(home, f"port-{name}.yaml")
            with open(path, "w") as f:
                f.write(text)
            r = subprocess.run([TORVANE, "-d", home, "-t", "-f", path], capture_output=True, text=True)
            t.check(f"-t refuses a {name} port out of range", r.returncode != 0 and want in r.stdout + r.stderr,
                    r.stdout + r.stderr)
        for flags in (["--mixed-port", "70000"], ["--controller", "127.0.0.1:70000"], ["--controller", "nowhere"]):
            r = subprocess.run([TORVANE, "-d", home, "-t", "-f", good] + flags, capture_output=True, text=True)
            t.check(f"{' '.join(flags)} is refused", r.returncode == 2 and "invalid" in r.stderr, r.stdout + r.stderr)
        r = subprocess.run([TORVANE, "-d", home, "-f", os.path.join(home, "missing.yaml")],
                           capture_output=True, text=True, timeout=10)
        t.check("a missing file ends the program with an error", r.returncode != 0 and "missing.yaml" in r.stderr,
                r.stdout + r.stderr)
    file_mixed, file_api, mixed, api = reserve_port(), reserve_port(), reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {file_mixed}\nexternal-controller: 127.0.0.1:{file_api}\n", [mixed, api],
                      args=["--mixed-port", str(mixed), "--controller", f"127.0.0.1:{api}"])
    if t.check("--mixed-port and --controller override the file", core is not None):
        t.check("the file's ports stay closed", not port_open(file_mixed) and not port_open(file_api))
        start = time.time()
        core.proc.send_signal(signal.SIGINT)
        code = core.proc.wait(timeout=5)
        t.check("SIGINT stops it within a second", time.time() - start < 1.0 and code == 0)
        t.check("ports closed after SIGINT", not port_open(mixed) and not port_open(api))
        core.close()


if __name__ == "__main__":
    sys.exit(main())
