#!/usr/bin/env python3
"""KesTun's DNS through a real systemd-resolved. The lantrel namespaces of the other tests
(ocserv with a split-DNS domain and a default domain, dnsmasq as the tunnel's DNS server, reached
only through the tunnel), and in the client's network namespace systemd-resolved on a system
bus of its own, in a mount namespace of its own (a tmpfs /run; its "systemd-resolve" user,
mapped to nobody, in a private copy of /etc/passwd), so nothing of the host changes. While the
tunnel is up resolved holds the tunnel's server and domains on KesTun's link and a name of the
split domain resolves through it across the tunnel; resolv.conf stays as it was; after the
disconnect the link's settings are gone and the namespace is as before.

resolved comes from /lib/systemd/systemd-resolved or, where the package is not installed (its
installation takes over /etc/resolv.conf), from the unpacked copy scripts/setup keeps under
/var/cache/tarnwell-test/systemd-resolved ($LANTREL_RESOLVED_ROOT elsewhere).

Needs root, ocserv, ocpasswd, dnsmasq, dbus-daemon and resolved; exits 77 (skipped) without them."""
import os
import shutil
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, wait_for  # noqa: E402
from lantrel_testlib import Lantrel, Net, Ocserv, sh, start_private_bus, use_binary  # noqa: E402

use_binary(sys.argv[1])
DNS_IP = "10.77.0.53"  # ocserv's "dns"; an address of the gateway's namespace
NAME, ADDRESS = "intra.corp.test", "172.31.77.7"


def resolved_root():
    """The folder holding lib/systemd/systemd-resolved and usr/bin/resolvectl, or None."""
    for root in (os.environ.get("LANTREL_RESOLVED_ROOT", ""), "/", "/var/cache/tarnwell-test/systemd-resolved"):
        if root and os.path.exists(os.path.join(root, "lib/systemd/systemd-resolved")) and \
                os.path.exists(os.path.join(root, "usr/bin/resolvectl")):
            return root
    return None


class Resolved:
    """systemd-resolved in the client's network namespace with a private /run and passwd."""

    def __init__(self, net, root, bus):
        self.net, self.root, self.bus = net, root, bus
        d = net.dir
        with open("/etc/passwd") as f:
            passwd = [line for line in f if not line.startswith("systemd-resolve:")]
        with open("/etc/group") as f:
            group = [line for line in f if not line.startswith("systemd-resolve:")]
        with open(f"{d}/passwd.resolved", "w") as f:
            f.write("".join(passwd) + "systemd-resolve:x:65534:65534::/nonexistent:/usr/sbin/nologin\n")
        with open(f"{d}/group.resolved", "w") as f:
            f.write("".join(group) + "systemd-resolve:x:65534:\n")
        script = ("mount -t tmpfs resolved-run /run && mkdir -p /run/systemd && "
                  f"mount --bind {d}/passwd.resolved /etc/passwd && mount --bind {d}/group.resolved /etc/group && "
                  'exec "$@"')
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus, SYSTEMD_LOG_TARGET="console", SYSTEMD_LOG_LEVEL="info")
        self.proc = subprocess.Popen(["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "sh",
                                      "-c", script, "sh", os.path.join(root, "lib/systemd/systemd-resolved")],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.lines = []
        threading.Thread(target=lambda: [self.lines.append(x.rstrip("\n")) for x in self.proc.stdout],
                         daemon=True).start()

    def ctl(self, *args, timeout=15):
        """resolvectl in the client's namespace against this resolved: (status, output)."""
        r = subprocess.run(["ip", "netns", "exec", self.net.cl, os.path.join(self.root, "usr/bin/resolvectl"),
                            "--no-pager", *args], env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus),
                           capture_output=True, text=True, timeout=timeout)
        return r.returncode, r.stdout + r.stderr

    def ready(self):
        return wait_for(lambda: self.proc.poll() is not None or self.ctl("status")[0] == 0, 15) and \
            self.proc.poll() is None

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    t = Checks()
    if os.geteuid() != 0:
        t.skip("all", "needs root for network namespaces")
        return t.summary()
    for tool in ("ocserv", "ocpasswd", "iptables", "openssl", "dnsmasq", "dbus-daemon", "unshare"):
        if not shutil.which(tool):
            t.skip("all", f"{tool} is not installed")
            return t.summary()
    root = resolved_root()
    if not root:
        t.skip("all", "systemd-resolved is neither installed nor unpacked by scripts/setup")
        return t.summary()
    net = Net()
    ocserv = dns = resolved = bus = None
    try:
        ocserv = Ocserv(net, "split-dns = corp.test\ndefault-domain = home.test\n")
        sh("ip", "-n", net.gw, "addr", "add", DNS_IP + "/32", "dev", "lo")
        # Straight over the veth the DNS server is out of reach: only the tunnel gets there.
        sh("ip", "netns", "exec", net.gw, "iptables", "-I", "INPUT", "!", "-i", "vpns+", "-d", DNS_IP, "!", "-s",
           DNS_IP, "-j", "DROP")
        dns_log = open(f"{net.dir}/dnsmasq.log", "w")
        dns = subprocess.Popen(["ip", "netns", "exec", net.gw, "dnsmasq", "-k", "--no-resolv", "--no-hosts",
                                "--listen-address=" + DNS_IP, "--bind-interfaces", f"--address=/{NAME}/{ADDRESS}",
                                "--log-queries", "--log-facility=-", "--pid-file=", "--user=root"],
                               stdout=dns_log, stderr=subprocess.STDOUT)
        bus, address = start_private_bus(net.dir)
        if not bus:
            t.skip("all", address)
            return t.summary()
        resolved = Resolved(net, root, address)
        if not t.check("systemd-resolved runs in the client's namespaces", resolved.ready(), "\n".join(resolved.lines)):
            return t.summary()
        before = net.client_state()
        c = Lantrel(net, env_extra={"DBUS_SYSTEM_BUS_ADDRESS": address})
        if t.check("connected", c.saw("info connected", 20), c.text()):
            code, out = resolved.ctl("dns", "KesTun")
            t.check("resolved holds the tunnel's DNS server on KesTun", code == 0 and DNS_IP in out, out)
            code, out = resolved.ctl("domain", "KesTun")
            t.check("resolved routes the split domain and searches the default domain on KesTun",
                    code == 0 and "~corp.test" in out and "home.test" in out, out)
            code, out = resolved.ctl("query", "--cache=no", NAME)
            t.check("a name of the split domain resolves through resolved across the tunnel",
                    code == 0 and ADDRESS in out, out + "\n" + "\n".join(resolved.lines[-20:]))
            with open(f"{net.dir}/dnsmasq.log") as f:
                served = f.read()
            t.check("the tunnel's DNS server answered a client of the tunnel's pool",
                    f"query[A] {NAME} from 10.77.0." in served, served[-1000:])
            t.equal("resolv.conf is left alone", net.client_state()[3], before[3])
            t.check("lantrel went through resolved, with no fall-back to resolv.conf",
                    "DNS through systemd-resolved on KesTun" in c.text() and "resolv.conf" not in c.text(), c.text())
        code = c.stop()
        t.equal("SIGTERM disconnects cleanly", code, 0)
        t.equal("disconnect leaves routes, rules, links and resolv.conf as before", net.client_state(), before)
        code, out = resolved.ctl("dns")
        t.check("resolved holds the tunnel's server on no link afterwards", code == 0 and DNS_IP not in out, out)
        t.check("resolved is still running", resolved.proc.poll() is None, "\n".join(resolved.lines[-20:]))
        t.check("no log line holds the password", "s3cret" not in c.text() and "webvpn=" not in c.text())
    finally:
        for p in (resolved, ocserv):
            if p:
                p.close() if p is resolved else p.stop()
        for p in (dns, bus):
            if p:
                p.kill()
                p.wait()
        net.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
