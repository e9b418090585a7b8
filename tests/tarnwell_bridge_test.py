#!/usr/bin/env python3
"""The desktop shell's HTTP methods through a running torvane, driven by tarnwell-bridge as the
page drives them: requests through the core's mixed port as an HTTP proxy and as a SOCKS5 proxy
that resolves names (socks5h), and requests to the core's control API with and without its
secret.

  tarnwell_bridge_test.py TORVANE TARNWELL_BRIDGE"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Origin, reserve_port, start_core  # noqa: E402

TORVANE, BRIDGE = sys.argv[1], sys.argv[2]
SECRET = "bridge-s3cret"


def bridge(calls):
    """The results of the calls, by their position, from one run of the driver."""
    with tempfile.TemporaryDirectory(prefix="tarnwell-bridge-") as base:
        lines = "".join(json.dumps({"id": i, "method": m, "args": a}) + "\n" for i, (m, a) in enumerate(calls))
        out = subprocess.run([BRIDGE, "--base-path", base], input=lines, capture_output=True, text=True, timeout=60)
    results = {}
    for line in out.stdout.splitlines():
        msg = json.loads(line)
        if "id" in msg:
            results[msg["id"]] = msg.get("result", msg.get("error"))
    return [results.get(i) for i in range(len(calls))]


def main():
    t = Checks()
    origin = Origin("hello through the core\n")
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nsecret: {SECRET}\n"
                               "mode: rule\nrules:\n  - MATCH,DIRECT\n", [mixed, api], relay=(mixed, origin.port))
    if core is None:
        t.check("the core starts", False)
        return t.summary()
    core.api_port, core.secret = api, SECRET
    try:
        by_name = f"http://localhost:{origin.port}/"
        auth = {"authorization": f"Bearer {SECRET}"}
        r = bridge([
            ("Requests", ["GET", origin.url, {}, "", {"Proxy": f"http://127.0.0.1:{mixed}"}]),
            ("Requests", ["GET", by_name, {}, "", {"Proxy": f"socks5h://127.0.0.1:{mixed}"}]),
            ("Requests", ["GET", f"http://127.0.0.1:{api}/version", auth, "", {}]),
            ("Requests", ["GET", f"http://127.0.0.1:{api}/version", {}, "", {}]),
            ("Download", ["GET", f"http://127.0.0.1:{api}/proxies", "proxies.json", auth, "", {}]),
        ])
        t.equal("through the mixed port as an HTTP proxy", (r[0] or {}).get("body"), origin.body)
        t.equal("through the mixed port with socks5h", (r[1] or {}).get("body"), origin.body)
        t.check("the control API answers with the secret",
                (r[2] or {}).get("status") == 200 and "version" in json.loads(r[2]["body"]), repr(r[2]))
        t.equal("the control API refuses without it", (r[3] or {}).get("status"), 401)
        t.check("a download from the control API lands", (r[4] or {}).get("body") == "Success", repr(r[4]))
        # The connections the calls made went through the core and were counted there.
        conns = core.api("GET", "/connections")
        t.check("the core counted the traffic", conns.status == 200 and conns.json().get("downloadTotal", 0) > 0,
                repr(conns))
    finally:
        core.close()
        origin.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
