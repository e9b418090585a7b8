#!/usr/bin/env python3
"""The desktop shell's SSL VPN methods through tarnwell-bridge, against Debian's ocserv in network
namespaces of their own (as the lantrel tests set them up), and passphrase-protected client keys
for the bridge and for the lantrel command:

- password login: two connects at once (one connects, the other gets "lantrel already
  connected"), the first "lantrel:traffic" 0,0, log lines as events, ping across the tunnel,
  disconnect twice ("success", then "already disconnected", and no rate after the first), the
  client's namespace as before; a wrong password leaves it disconnected;
- certificate login (ocserv in certificate mode) with the fifth argument: an encrypted key with
  its "KeyPassword" connects; without it, or with a wrong one, the connect fails clearly;
- lantrel with the encrypted key: --key-password-file, and the passphrase on standard input;
- no event or log line holds the password or a passphrase.

Needs root, ocserv, ocpasswd, iptables, openssl and ping; exits 77 without them.

  tarnwell_lantrel_test.py TARNWELL_BRIDGE LANTREL"""
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lantrel_testlib  # noqa: E402
from bridge_driver import Bridge  # noqa: E402
from lantrel_testlib import GW_IP, PASSWORD, Lantrel, Net, Ocserv, sh  # noqa: E402
from torvane_testlib import Checks, wait_for  # noqa: E402

BRIDGE = sys.argv[1]
lantrel_testlib.use_binary(sys.argv[2])
KEY_PASS = "key-pass-Phr4se"


def start_bridge(net):
    """The driver in the client's namespace with a private /run, as the lantrel tests run it."""
    env = dict(os.environ, GSETTINGS_BACKEND="memory", SSL_CERT_FILE=net.ca,
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tarnwell-test-bus")
    prefix = ("ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "sh", "-c",
              'mount -t tmpfs tarnwell-run /run && exec "$@"', "sh")
    return Bridge(BRIDGE, ("--base-path", net.dir, "--dns-state", os.path.join(net.dir, "dns")),
                  prefix=prefix, env=env)


def password_login(t, net, before, texts):
    b = start_bridge(net)
    try:
        one = b.start("LantrelConnectAnyConnect", GW_IP, "alice", PASSWORD, "")
        two = b.start("LantrelConnectAnyConnect", GW_IP, "alice", PASSWORD, "", None)
        answers = sorted([b.wait(one)["data"], b.wait(two)["data"]])
        t.equal("two connects at once: one connects, the other is told", answers,
                ["lantrel already connected", "success"])
        t.check("the first lantrel:traffic is 0, 0", wait_for(lambda: b.named("lantrel:traffic"), 20) and
                b.named("lantrel:traffic")[0] == [0, 0], repr(b.named("lantrel:traffic")[:3]))
        t.equal("LantrelGetAnyConnectEnabled while connected", b.call("LantrelGetAnyConnectEnabled"), True)
        # The log events come from the client's own thread and can trail the connect's answer.
        t.check("log lines reach the page with their level",
                wait_for(lambda: any("tls channel negotiation succeeded" in m and lvl == "info"
                                     for m, lvl in b.named("lantrel:log")), 20), repr(b.named("lantrel:log")[:5]))
        ok, out = net.ping()
        t.check("ping across the tunnel", ok, out)
        first = b.start("LantrelDisconnectAnyConnect")
        t.equal("disconnect", b.wait(first), {"flag": True, "data": "success"})
        t.equal("disconnect again", b.call("LantrelDisconnectAnyConnect"), {"flag": True, "data": "already disconnected"})
        time.sleep(1.5)  # a reporter that still ran would have sent a rate by now
        t.equal("no lantrel:traffic after the first disconnect", b.named("lantrel:traffic", b.answered_at(first)), [])
        t.equal("not connected after it", b.call("LantrelGetAnyConnectEnabled"), False)
        # The bridge lives on: its TUN device goes once the client's reader lets go of it, a
        # moment after the disconnect has answered.
        wait_for(lambda: net.client_state() == before, 20)
        t.equal("the client's namespace as before", net.client_state(), before)

        bad = b.call("LantrelConnectAnyConnect", GW_IP, "alice", "not the password", "")
        t.check("a wrong password fails with the gateway's text", bad.get("flag") is False and bad.get("data"),
                repr(bad))
        t.equal("  and leaves it disconnected", b.call("LantrelGetAnyConnectEnabled"), False)
        wait_for(lambda: net.client_state() == before, 20)
        t.equal("  and nothing behind", net.client_state(), before)
    finally:
        b.close()
        texts.append(b.all_text())


def certificate_login(t, net, before, texts):
    d = net.dir
    enc = f"{d}/client-enc.key"
    sh("openssl", "pkey", "-in", f"{d}/client.key", "-aes128", "-passout", f"pass:{KEY_PASS}", "-out", enc)
    record = {"CertFile": f"{d}/client.pem", "KeyFile": enc, "CAFile": net.ca}
    b = start_bridge(net)
    try:
        r = b.call("LantrelConnectAnyConnect", GW_IP, "", "", "", dict(record, KeyPassword=KEY_PASS))
        t.equal("certificate login with an encrypted key and its passphrase", r, {"flag": True, "data": "success"})
        ok, out = net.ping()
        t.check("  ping across the tunnel", ok, out)
        t.equal("  disconnect", b.call("LantrelDisconnectAnyConnect"), {"flag": True, "data": "success"})
        wait_for(lambda: net.client_state() == before, 20)
        t.equal("  nothing left behind", net.client_state(), before)
        for name, extra, want in (
                ("without the passphrase", {}, "is encrypted and no passphrase was given"),
                ("with a wrong passphrase", {"keypassword": "wrong"}, "the passphrase does not open it")):
            r = b.call("LantrelConnectAnyConnect", GW_IP, "", "", "", dict(record, **extra))
            t.check(f"an encrypted key {name} fails clearly", r.get("flag") is False and want in r.get("data", ""),
                    repr(r))
        t.equal("  still disconnected", b.call("LantrelGetAnyConnectEnabled"), False)
    finally:
        b.close()
        texts.append(b.all_text())

    pass_file = f"{d}/keypass"
    with open(pass_file, "w") as f:
        f.write(KEY_PASS + "\n")
    base = ("--cert", f"{d}/client.pem", "--key", enc, "--ca", net.ca)
    for name, kw in (("--key-password-file", dict(args=base + ("--key-password-file", pass_file))),
                     ("the passphrase on standard input", dict(args=base, stdin_text=KEY_PASS + "\n"))):
        c = Lantrel(net, user="", ca=False, **kw)
        t.check(f"lantrel with an encrypted key, {name}: connected", c.saw("info connected", 20), c.text())
        code = c.stop()
        t.check(f"  disconnects cleanly", code == 0, f"exit {code}\n" + c.text())
        texts.append(c.text())
    c = Lantrel(net, user="", ca=False, args=base, stdin_text="")
    t.check("lantrel with an encrypted key and no passphrase fails clearly",
            c.saw("is encrypted and no passphrase was given", 20), c.text())
    c.stop()
    t.equal("  nothing left behind", net.client_state(), before)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t = Checks()
    if os.geteuid() != 0:
        t.skip("all", "needs root for network namespaces")
        return t.summary()
    for tool in ("ocserv", "ocpasswd", "iptables", "openssl", "ping", "unshare"):
        if not shutil.which(tool):
            t.skip("all", f"{tool} is not installed")
            return t.summary()
    net = Net()
    ocserv = None
    texts = []
    try:
        ocserv = Ocserv(net)
        before = net.client_state()
        password_login(t, net, before, texts)
        ocserv.stop()
        ocserv = Ocserv(net, "cert-user-oid = 2.5.4.3\n", auth='"certificate"')
        certificate_login(t, net, before, texts)
        every = "\n".join(texts)
        t.check("no event or log line holds the password", PASSWORD not in every and "s3cret" not in every)
        t.check("no event or log line holds the key's passphrase", KEY_PASS not in every)
    finally:
        if ocserv:
            ocserv.stop()
        net.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
