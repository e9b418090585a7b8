#!/usr/bin/env python3
"""The desktop shell's network checks with their real endpoints, in a network namespace the test
makes, driven through tarnwell-bridge:

- dnsmasq answers the probe names with the address of a local HTTPS origin (certificate from a
  test authority, which a private mount namespace puts in place of the machine's bundle, so the
  checks' certificate verification stays on); the TCP probe addresses sit on a local device;
  the origin answers /generate_204 with 204 and the IP-echo services with an address and a line
  break: every check succeeds; without the test authority the HTTPS checks fail;
- DNS blocked (the packets to port 53 dropped): CheckDNS false, CheckTCP true, CheckHTTP false,
  GetCurrentIP "GetCurrentIP failed";
- no route (the device gone): CheckTCP false at once, well before its 10 s.

Needs root (namespaces, mounts), ip, unshare, dnsmasq, iptables, dig and openssl; exits 77 without them.

  tarnwell_netcheck_test.py TARNWELL_BRIDGE"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge_driver import Bridge  # noqa: E402
from torvane_testlib import SKIPPED, Checks, wait_for  # noqa: E402

BRIDGE = sys.argv[1]
t = Checks()

# The endpoints the shell probes by default (src/app/bridge/netcheck.cpp).
PROBE_NAMES = ["cp.cloudflare.com", "www.gstatic.com", "api64.ipify.org", "ifconfig.me", "ipv4.icanhazip.com"]
TCP_PROBES = ["1.1.1.1", "8.8.8.8"]
ORIGIN = "10.77.0.1"
DNS = "10.77.0.53"
PUBLIC = "198.51.100.7"  # what the IP-echo services answer

ORIGIN_CODE = r"""
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/generate_204":
            self.send_response(204)
            self.end_headers()
            return
        body = (sys.argv[3] + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("0.0.0.0", 443), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
"""


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30)


def make_certificates(scratch):
    ca_key, ca = os.path.join(scratch, "ca.key"), os.path.join(scratch, "ca.pem")
    key, csr, cert = (os.path.join(scratch, n) for n in ("origin.key", "origin.csr", "origin.pem"))
    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=probe test authority",
       "-keyout", ca_key, "-out", ca)
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=probe origin", "-keyout", key, "-out", csr)
    ext = os.path.join(scratch, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in PROBE_NAMES) + "\n")
    sh("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
       "-extfile", ext, "-out", cert)
    return ca, cert, key


def main():
    if os.geteuid() != 0:
        t.skip("network checks", "needs root for namespaces and mounts")
        return SKIPPED
    for program in ("ip", "unshare", "dnsmasq", "iptables", "dig", "openssl"):
        if not shutil.which(program):
            t.skip("network checks", f"{program} is not installed")
            return SKIPPED
    scratch = tempfile.mkdtemp(prefix="tarnwell-netcheck-")
    ns = f"twchk{os.getpid()}"
    sh("ip", "netns", "add", ns)
    procs = []
    b = None
    try:
        ip = ("ip", "-n", ns)
        run_in = ("ip", "netns", "exec", ns)
        sh(*ip, "link", "set", "lo", "up")
        # A veth pair stands in for the uplink (containers often lack the dummy device).
        sh(*ip, "link", "add", "probe0", "type", "veth", "peer", "name", "probe1")
        for dev in ("probe0", "probe1"):
            sh(*ip, "link", "set", dev, "up")
        for a in [ORIGIN + "/24", DNS + "/32"] + [p + "/32" for p in TCP_PROBES]:
            sh(*ip, "addr", "add", a, "dev", "probe0")
        ca, cert, key = make_certificates(scratch)

        dnsmasq = subprocess.Popen([*run_in, "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                    f"--listen-address={DNS}", "--port=53",
                                    *[f"--address=/{n}/{ORIGIN}" for n in PROBE_NAMES]],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(dnsmasq)
        origin = subprocess.Popen([*run_in, sys.executable, "-c", ORIGIN_CODE, cert, key, PUBLIC],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(origin)
        if not t.check("the origin serves HTTPS in the namespace", origin.stdout.readline().strip() == "ready"):
            return t.summary()
        t.check("dnsmasq answers in the namespace",
                wait_for(lambda: sh(*run_in, "dig", "+short", "+time=1", "+tries=1", f"@{DNS}", PROBE_NAMES[0],
                                    check=False).stdout.strip() == ORIGIN or dnsmasq.poll() is not None, 15)
                and dnsmasq.poll() is None)

        resolv = os.path.join(scratch, "resolv.conf")
        with open(resolv, "w") as f:
            f.write(f"nameserver {DNS}\noptions timeout:1 attempts:1\n")
        # A private mount namespace inside the network one: our resolver file and our authority
        # in place of the machine's; the machine's own files are never written.
        prefix = (*run_in, "unshare", "-m", "--propagation", "private", "sh", "-c",
                  'mount --bind "$0" /etc/resolv.conf && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && '
                  'shift && exec "$@"', resolv, ca)
        env = dict(os.environ, GSETTINGS_BACKEND="memory", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        b = Bridge(BRIDGE, ("--base-path", scratch), prefix=prefix, env=env)

        t.equal("all up: CheckDNS", b.call("CheckDNS"), True)
        t.equal("all up: CheckTCP", b.call("CheckTCP"), True)
        t.equal("all up: CheckHTTP (204 over verified TLS)", b.call("CheckHTTP"), True)
        t.equal("all up: GetCurrentIP, the line break stripped", b.call("GetCurrentIP"),
                {"flag": True, "data": PUBLIC})

        # The machine's own authorities do not know the origin's: certificates are checked.
        untrusting = Bridge(BRIDGE, ("--base-path", scratch), env=env, prefix=(
            *run_in, "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv))
        t.equal("an origin the authorities do not vouch for: CheckHTTP", untrusting.call("CheckHTTP"), False)
        t.equal("  GetCurrentIP", untrusting.call("GetCurrentIP"), {"flag": False, "data": "GetCurrentIP failed"})
        untrusting.close()

        # DNS blocked: the queries are dropped on their way out.
        for proto in ("udp", "tcp"):
            sh(*run_in, "iptables", "-A", "OUTPUT", "-p", proto, "--dport", "53", "-j", "DROP")
        t.equal("DNS blocked: CheckDNS", b.call("CheckDNS"), False)
        t.equal("DNS blocked: CheckTCP (addresses need no names)", b.call("CheckTCP"), True)
        t.equal("DNS blocked: CheckHTTP", b.call("CheckHTTP"), False)
        t.equal("DNS blocked: GetCurrentIP", b.call("GetCurrentIP"), {"flag": False, "data": "GetCurrentIP failed"})

        # No route: the device and its addresses are gone.
        sh(*ip, "link", "del", "probe0")
        start = time.monotonic()
        t.equal("no route: CheckTCP", b.call("CheckTCP"), False)
        took = time.monotonic() - start
        t.check("no route: CheckTCP fails at once, well before 10 s", took < 3, f"{took:.1f} s")
        t.equal("no route: CheckHTTP", b.call("CheckHTTP"), False)
        b.close()
        b = None
        return t.summary()
    finally:
        if b:
            b.close()
        for p in procs:
            p.kill()
            p.wait()
        sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
