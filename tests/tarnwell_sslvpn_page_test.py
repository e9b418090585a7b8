#!/usr/bin/env python3
"""The page's SSL VPN view in headless Chromium against tarnwell-bridge's page host and Debian's
ocserv, in network namespaces of their own as the lantrel tests set them up. The browser, the
driver and the client run in the client's namespace (with a private /run); the flows
(sslvpn_page_flows.mjs) refuse an empty gateway, show the gateway's answer to a wrong password,
connect, list the client's log lines, watch the rates while a ping crosses the tunnel, run the
speed test against an HTTP server reached only through it, reload the page, and disconnect;
then, with ocserv in certificate mode, a certificate from another CA is refused and the test
CA's connects; last, a stand-in gateway whose refusal carries markup and script has it shown as
plain text and interpreted nowhere. Afterwards the client's namespace is as before and no output holds the password.

Needs root, ocserv, ocpasswd, iptables, openssl, ping, chromium, node, the page bundle and
puppeteer-core; exits 77 without them.

  tarnwell_sslvpn_page_test.py TARNWELL_BRIDGE SOURCE_DIR [SHOT_DIR]"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from lantrel_testlib import GW_IP, PASSWORD, TARGET, Net, Ocserv  # noqa: E402
from torvane_testlib import SKIPPED, Checks  # noqa: E402

BRIDGE = os.path.abspath(sys.argv[1])
SOURCE = os.path.abspath(sys.argv[2])
SHOTS = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else ""
UI = os.path.join(SOURCE, "src", "ui")


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIPPED)


def run_flows(t, net, env, name, least):
    """Runs the flows in the client's namespace (private /run) and checks their lines; returns
    everything they printed."""
    cmd = ["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "sh", "-c",
           'mount -t tmpfs tarnwell-run /run && exec "$@"', "sh",
           "node", os.path.join(HERE, "sslvpn_page_flows.mjs")]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=200)
    seen = 0
    for line in proc.stdout.splitlines():
        try:
            res = json.loads(line)
        except ValueError:
            print("flows: " + line, flush=True)
            continue
        seen += 1
        t.check(res["check"], res["ok"], res.get("detail", ""))
    t.check(f"the {name} flows ran", seen >= least and proc.returncode == 0, proc.stderr[-1500:])
    return proc.stdout + proc.stderr


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if os.geteuid() != 0:
        skip("needs root for network namespaces")
    chromium = shutil.which("chromium") or "/usr/bin/chromium"
    if not os.access(chromium, os.X_OK):
        skip("chromium is not installed")
    for tool in ("ocserv", "ocpasswd", "iptables", "openssl", "ping", "unshare", "node"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    if not os.path.isdir(os.path.join(UI, "node_modules", "puppeteer-core")):
        skip("puppeteer-core is not installed in src/ui")
    scratch = tempfile.mkdtemp(prefix="tarnwell-vpn-page-")
    os.chmod(scratch, 0o755)
    page_dir = os.path.join(scratch, "page")
    # The bundle and the dashboard into folders of this test: the page tests build side by side.
    ui_env = dict(os.environ, TARNWELL_UI_OUT=page_dir, TARNWELL_DASHBOARD_OUT=page_dir + "-dashboard")
    r = subprocess.run([os.path.join(SOURCE, "scripts", "build-ui")], env=ui_env,
                       capture_output=True, text=True, timeout=300)
    if r.returncode != 0 or not os.path.isfile(os.path.join(page_dir, "index.html")):
        skip("the page bundle cannot be built: " + r.stderr[-800:])
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)

    t = Checks()
    net = Net()
    ocserv = None
    web = None
    try:
        ocserv = Ocserv(net)
        # An HTTP server on the address only the tunnel reaches, for the speed test.
        web_root = os.path.join(scratch, "www")
        os.makedirs(web_root)
        with open(os.path.join(web_root, "probe"), "w") as f:
            f.write("probe\n")
        web = subprocess.Popen(["ip", "netns", "exec", net.gw, sys.executable, "-m", "http.server", "--bind", TARGET,
                                "--directory", web_root, "8080"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        before = net.client_state()
        base = os.path.join(scratch, "base")
        os.makedirs(base)
        flows = {"bridge": BRIDGE, "chromium": chromium, "ui": UI, "page": page_dir, "base": base,
                 "gateway": GW_IP, "password": PASSWORD, "target": TARGET,
                 "speedUrl": f"http://{TARGET}:8080/probe", "shots": SHOTS}
        env = dict(os.environ, FLOWS=json.dumps(flows), HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                   GSETTINGS_BACKEND="memory", SSL_CERT_FILE=net.ca,
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tarnwell-test-bus")
        for k in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                  "NO_PROXY"):
            env.pop(k, None)
        # The password login trusts the gateway's private authority through the page's CA
        # field alone, not through the environment.
        pw_env = dict(env, FLOWS=json.dumps(dict(flows, ca=net.ca)))
        pw_env.pop("SSL_CERT_FILE")
        output = run_flows(t, net, pw_env, "password login", 13)
        t.equal("the client's namespace as before", net.client_state(), before)
        ocserv.stop()
        ocserv = Ocserv(net, "cert-user-oid = 2.5.4.3\n", auth='"certificate"')
        d = net.dir
        flows["cert"] = {"cert": f"{d}/client.pem", "key": f"{d}/client.key", "ca": net.ca,
                         "stranger": f"{d}/stranger.pem", "strangerKey": f"{d}/stranger.key"}
        env["FLOWS"] = json.dumps(flows)
        output += run_flows(t, net, env, "certificate login", 6)
        t.equal("  the client's namespace as before", net.client_state(), before)
        t.check("no flow output holds the password", PASSWORD not in output)
        # A gateway whose texts carry markup and script, with a form of its own.
        ocserv.stop()
        ocserv = None
        hostile = subprocess.Popen(["ip", "netns", "exec", net.gw, sys.executable,
                                    os.path.join(HERE, "hostile_gateway.py"), GW_IP, "443", f"{d}/srv.pem",
                                    f"{d}/srv.key"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            t.check("the hostile gateway listens", hostile.stdout.readline().strip() == "ready")
            flows.pop("cert")
            flows["hostile"] = True
            flows["base"] = os.path.join(scratch, "base-hostile")
            os.makedirs(flows["base"])
            env["FLOWS"] = json.dumps(flows)
            run_flows(t, net, env, "hostile gateway", 4)
        finally:
            hostile.kill()
            hostile.wait()
    finally:
        if web is not None:
            web.kill()
            web.wait()
        if ocserv:
            ocserv.stop()
        net.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
