#!/usr/bin/env python3
"""The lantrel command against a small TLS gateway of our own (frame_gateway.py) in two network
namespaces, for the answers and frames a real gateway seldom gives on demand: a 401 to the
first post, the groups text, a 503 to the CONNECT, the 8-byte answer to a DPD request, the
68-byte frame of a 60-byte packet, an oversized frame and disconnect and keep-alive frames that
must change nothing, an MTU above what a packet buffer holds, and a tunnel reply without
X-CSTP-DPD that must not end the tunnel after 5 s of silence.

Needs root (namespaces) and openssl, ping, iptables; exits 77 (skipped) without them."""
import json
import os
import shutil
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, wait_for  # noqa: E402
from lantrel_testlib import GW_IP, PASSWORD, Lantrel, Net, sh, use_binary  # noqa: E402

use_binary(sys.argv[1])
BASE = 4431
PORTS = {m: BASE + i for i, m in enumerate(["refuse401", "groups", "connect503", "frames", "nodpd"])}
TOKEN = "FRAMETOKEN0123456789"
PEER = "10.77.0.1"  # inside the tunnel's network: the gateway answers its echo requests


class Gateway:
    def __init__(self, net):
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", net.gw, sys.executable, os.path.join(here, "frame_gateway.py"), GW_IP, str(BASE),
             f"{net.dir}/srv.pem", f"{net.dir}/srv.key", PASSWORD], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        self.events, self.other = [], []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            try:
                self.events.append(json.loads(line))
            except ValueError:
                self.other.append(line)

    def ready(self):
        return wait_for(lambda: "ready" in self.other or self.proc.poll() is not None, 10) and "ready" in self.other

    def seen(self, mode, event):
        return [e for e in self.events if e.get("mode") == mode and e.get("event") == event]

    def wait(self, mode, event, timeout=10):
        wait_for(lambda: self.seen(mode, event), timeout)
        return self.seen(mode, event)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def client(net, mode, **kw):
    return Lantrel(net, host=f"{GW_IP}:{PORTS[mode]}", **kw)


def refused(t, net, before, logs, name, mode, want, **kw):
    c = client(net, mode, **kw)
    code = c.wait_exit(20)
    c.stop()
    t.equal(f"{name}: the connect fails", code, 1)
    t.check(f"{name}: the error says why", f"connect failed: {want}" in c.text(), c.text())
    t.equal(f"{name}: nothing left behind", net.client_state(), before)
    logs.append(c.text())


def up(t, name, c):
    return t.check(f"{name}: connected", c.saw("info connected", 20), c.text())


def ping(net, size=32):
    r = sh("ip", "netns", "exec", net.cl, "ping", "-c", "1", "-W", "3", "-s", str(size), PEER, check=False, timeout=15)
    return r.returncode == 0, r.stdout + r.stderr


def frames(t, net, gw, before, logs):
    c = client(net, "frames")
    if up(t, "frames", c):
        link = sh("ip", "-n", net.cl, "-o", "link", "show", "KesTun").stdout
        t.check("an MTU of 3000 is clamped to what a packet buffer holds", " mtu 2040 " in link, link)
        answers = gw.wait("frames", "dpd-answer")
        t.equal("a DPD request is answered with the 8-byte response frame",
                [a["bytes"] for a in answers[:1]], ["5354460100000400"])
        ok, out = ping(net)
        t.check("ping across the tunnel past an oversized, a disconnect and a keep-alive frame", ok, out)
        echo = gw.seen("frames", "echo")
        t.check("the gateway saw the echo request", bool(echo), str(gw.events))
        if echo:
            t.equal("a 60-byte packet goes out as a 68-byte frame, length 0x003C, type 0",
                    (echo[0]["packet_len"], echo[0]["frame_len"], echo[0]["head"]), (60, 68, "53544601003c0000"))
        t.check("the oversized frame is dropped and logged", "longer than a packet buffer dropped" in c.text(), c.text())
        ok, out = ping(net, size=1200)
        t.check("a large packet after the dropped frame still crosses", ok, out)
        t.check("the tunnel is still up", c.proc.poll() is None and "tls channel exit" not in c.text(), c.text())
        t.check("the CONNECT carried the login's cookie", all(e["cookie"] for e in gw.seen("frames", "connect")))
    code = c.stop()
    t.equal("frames: SIGTERM disconnects cleanly", code, 0)
    t.equal("frames: nothing left behind", net.client_state(), before)
    logs.append(c.text())


def no_dpd(t, net, gw, before, logs):
    c = client(net, "nodpd")
    if up(t, "no X-CSTP-DPD", c):
        t.check("no X-CSTP-DPD: the timers take 30 s", c.saw("TLSDpdTime: 0", 20), c.text())
        # A silent gateway for longer than 5 s and the 4 s step of the read deadline: still up.
        t.equal("no X-CSTP-DPD: 9 s of silence do not end the tunnel", c.wait_exit(9), None)
        ok, out = ping(net)
        t.check("no X-CSTP-DPD: ping after the silence", ok, out)
        t.equal("no X-CSTP-DPD: no DPD request during the silence (the interval is 25 s)", gw.seen("nodpd", "dpd-request"), [])
    code = c.stop()
    t.equal("no X-CSTP-DPD: SIGTERM disconnects cleanly", code, 0)
    t.equal("no X-CSTP-DPD: nothing left behind", net.client_state(), before)
    logs.append(c.text())


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t = Checks()
    if os.geteuid() != 0:
        t.skip("all", "needs root for network namespaces")
        return t.summary()
    for tool in ("iptables", "openssl", "ping"):
        if not shutil.which(tool):
            t.skip("all", f"{tool} is not installed")
            return t.summary()
    net = Net(users=False)
    gw = None
    logs = []
    try:
        gw = Gateway(net)
        if not t.check("the frame gateway starts", gw.ready(), "\n".join(gw.other)):
            return t.summary()
        before = net.client_state()
        refused(t, net, before, logs, "401 to the first post", "refuse401", "auth error 401 Unauthorized")
        refused(t, net, before, logs, "groups offered, none asked", "groups", "available user groups are: eng ops")
        refused(t, net, before, logs, "a group not offered", "groups", "available user groups are: eng ops",
                args=("-g", "dev"))
        c = client(net, "groups", args=("-g", "ops"))
        up(t, "a group offered", c)
        c.stop()
        logs.append(c.text())
        refused(t, net, before, logs, "503 to the CONNECT", "connect503",
                "tunnel negotiation failed 503 Service Unavailable")
        refused(t, net, before, logs, "wrong password", "frames", "Login failed.", password="wrong")
        frames(t, net, gw, before, logs)
        no_dpd(t, net, gw, before, logs)
        all_logs = "\n".join(logs)
        t.check("no log line holds the password or the token",
                PASSWORD not in all_logs and "s3cret" not in all_logs and TOKEN not in all_logs)
        secrets = [e["secret"] for e in gw.events if e.get("event") == "connect"]
        t.check("the gateway was sent master secrets", len(secrets) >= 3 and all(len(x) == 96 for x in secrets),
                str(secrets))
        t.check("no log line holds a master secret", not any(x.lower() in all_logs.lower() for x in secrets))
    finally:
        if gw:
            gw.close()
        net.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
