#!/usr/bin/env python3
"""End-to-end run of the torvane program: it serves a configuration file, relays curl through
its mixed port (HTTP proxy and SOCKS5) to a local HTTP server, lists the connections on its
control API, and stops cleanly on SIGTERM with its ports closed."""
import json
import os
import socket
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Origin, curl, free_port, port_open, start_core, wait_for  # noqa: E402

TORVANE = sys.argv[1]


def main():
    t = Checks()
    origin = Origin("hello through torvane\n")
    target = origin.url
    mixed, api = free_port(), free_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\n"
                               "rules:\n  - MATCH,DIRECT\n", [mixed, api])
    if not t.check("ports open", core is not None):
        origin.close()
        return t.summary()
    try:
        t.check("http proxy", curl("-x", f"http://127.0.0.1:{mixed}", target)[1] == "hello through torvane\n")
        t.check("socks5", curl("--socks5-hostname", f"127.0.0.1:{mixed}", target)[1] == "hello through torvane\n")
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
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
