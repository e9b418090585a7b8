#!/usr/bin/env python3
"""SetSystemDNS against a real systemd-resolved, which the test runs in a network namespace of its
own, on a private system bus, with a private mount namespace (its /run/systemd a scratch tmpfs, a
private copy of /etc/passwd and /etc/group holding its user): nothing of the machine's is used or
changed, its /etc/resolv.conf included. dnsmasq in the namespace answers one name.

- SetSystemDNS(true, dnsmasq's address): every link but loopback gets the server (resolvectl),
  and a name resolved through resolved comes from dnsmasq;
- killed while on, the next start of the driver gives the links their servers back;
- SetSystemDNS(false) after a fresh on: the links are as before; RepairTunComponents flushes the
  caches (resolved's cache is empty after it).

resolved is taken from /var/cache/tarnwell-test/systemd-resolved, where scripts/setup unpacks it
(or TARNWELL_RESOLVED_ROOT), a folder holding the unpacked systemd-resolved
package (lib/systemd/systemd-resolved and usr/bin/resolvectl). Unpacking does not install it, so
its maintainer scripts (which point /etc/resolv.conf at resolved) never run:

  apt-get download systemd-resolved && dpkg-deb -x systemd-resolved_*.deb DIR

Needs root, ip, unshare, dbus-daemon and dnsmasq; exits 77 without them or without the folder.

  tarnwell_resolved_test.py TARNWELL_BRIDGE"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge_driver import Bridge  # noqa: E402
from torvane_testlib import SKIPPED, Checks, wait_for  # noqa: E402

BRIDGE = sys.argv[1]
t = Checks()
DNS = "10.78.0.53"
NAME, ANSWER = "probe.tarnwell.test", "10.78.0.9"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

# Inside the private mount namespace: resolved's run folder and its user, then the bus (started
# in there, so that it knows resolved's user), then resolved.
START = """set -e
mkdir -p /run/systemd
mount -t tmpfs tmpfs /run/systemd
mount --bind "$1/passwd" /etc/passwd
mount --bind "$1/group" /etc/group
dbus-daemon --config-file="$1/bus.conf" --nofork --nopidfile 2>"$1/bus.log" &
echo $! > "$1/bus.pid"
while [ ! -S "$1/bus.sock" ]; do sleep 0.05; done
echo $$ > "$1/resolved.pid"
exec "$2"
"""


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30)


def main():
    # scripts/setup unpacks the package there (never installing it: that would take over the
    # machine's resolv.conf); TARNWELL_RESOLVED_ROOT names another copy.
    root = os.environ.get("TARNWELL_RESOLVED_ROOT", "/var/cache/tarnwell-test/systemd-resolved")
    resolved = os.path.join(root, "lib", "systemd", "systemd-resolved")
    resolvectl = os.path.join(root, "usr", "bin", "resolvectl")
    if not root or not os.access(resolved, os.X_OK) or not os.access(resolvectl, os.X_OK):
        t.skip("systemd-resolved", "TARNWELL_RESOLVED_ROOT does not name an unpacked systemd-resolved package")
        return SKIPPED
    if os.geteuid() != 0:
        t.skip("systemd-resolved", "needs root for namespaces and mounts")
        return SKIPPED
    for program in ("ip", "unshare", "dbus-daemon", "dnsmasq"):
        if not shutil.which(program):
            t.skip("systemd-resolved", f"{program} is not installed")
            return SKIPPED
    with open("/etc/resolv.conf") as f:
        system_before = f.read()
    scratch = tempfile.mkdtemp(prefix="tarnwell-resolved-")
    os.chmod(scratch, 0o755)  # resolved drops to its own user and connects to the bus in here
    ns = f"twres{os.getpid()}"
    sh("ip", "netns", "add", ns)
    procs, bridges = [], []
    try:
        ip = ("ip", "-n", ns)
        run_in = ("ip", "netns", "exec", ns)
        sh(*ip, "link", "set", "lo", "up")
        sh(*ip, "link", "add", "up0", "type", "veth", "peer", "name", "up1")
        for dev in ("up0", "up1"):
            sh(*ip, "link", "set", dev, "up")
        sh(*ip, "addr", "add", DNS + "/24", "dev", "up0")
        links = {dev: int(sh(*ip, "-o", "link", "show", dev).stdout.split(":")[0]) for dev in ("up0", "up1")}

        for name in ("passwd", "group"):
            shutil.copy(f"/etc/{name}", os.path.join(scratch, name))
        with open(os.path.join(scratch, "passwd"), "a") as f:
            f.write("systemd-resolve:x:64991:64991:resolve:/:/usr/sbin/nologin\n")
        with open(os.path.join(scratch, "group"), "a") as f:
            f.write("systemd-resolve:x:64991:\n")
        socket_path = os.path.join(scratch, "bus.sock")
        with open(os.path.join(scratch, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(socket=socket_path))
        address = "unix:path=" + socket_path
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address, GSETTINGS_BACKEND="memory")
        resolved_log = open(os.path.join(scratch, "resolved.log"), "w")
        daemon = subprocess.Popen([*run_in, "unshare", "-m", "--propagation", "private",
                                   "sh", "-c", START, "start", scratch, resolved],
                                  env=dict(env, SYSTEMD_LOG_TARGET="console"), stdout=resolved_log,
                                  stderr=subprocess.STDOUT)
        procs.append(daemon)
        dnsmasq = subprocess.Popen([*run_in, "dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                                    "--bind-interfaces", f"--listen-address={DNS}", f"--address=/{NAME}/{ANSWER}"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(dnsmasq)

        def ctl(*args):
            return subprocess.run([*run_in, resolvectl, *args], env=env, capture_output=True, text=True, timeout=30)

        def link_dns(dev):
            out = ctl("dns", dev).stdout
            return out.split(":", 1)[1].split() if ":" in out else None

        if not t.check("resolved runs on the private bus", wait_for(lambda: ctl("status").returncode == 0, 20),
                       open(os.path.join(scratch, "resolved.log")).read()[-1500:]):
            return t.summary()
        # A server resolved knows for one link already, which must come back.
        t.equal("a link's own server is set", ctl("dns", "up1", "192.0.2.1").returncode, 0)
        before = {dev: link_dns(dev) for dev in links}
        t.equal("  before: up0 none, up1 its own", before, {"up0": [], "up1": ["192.0.2.1"]})

        args = ("--base-path", scratch, "--dns-state", os.path.join(scratch, "state"))

        def start():
            b = Bridge(BRIDGE, args, prefix=run_in, env=env)
            bridges.append(b)
            return b

        b = start()
        t.equal("SetSystemDNS on", b.call("SetSystemDNS", True, DNS), {"flag": True, "data": "success"})
        t.equal("  every link but loopback has the server", {dev: link_dns(dev) for dev in links},
                {"up0": [DNS], "up1": [DNS]})
        q = ctl("query", "--cache=no", NAME)
        t.check("  a name through resolved comes from the server", ANSWER in q.stdout, q.stdout + q.stderr)

        b.kill()
        b = start()
        t.check("killed while on: the next start gives the links back",
                wait_for(lambda: {dev: link_dns(dev) for dev in links} == before, 15),
                {dev: link_dns(dev) for dev in links})
        t.equal("SetSystemDNS on again", b.call("SetSystemDNS", True, DNS), {"flag": True, "data": "success"})
        t.equal("SetSystemDNS off", b.call("SetSystemDNS", False, ""), {"flag": True, "data": "success"})
        t.equal("  the links are as before", {dev: link_dns(dev) for dev in links}, before)
        ctl("query", NAME)  # something for the cache (the link's own server does not answer: no matter)
        t.equal("RepairTunComponents", b.call("RepairTunComponents"), None)
        stats = ctl("statistics").stdout
        t.check("  resolved's cache is empty after it", "Current Cache Size: 0" in stats, stats)
        b.close()
        with open("/etc/resolv.conf") as f:
            t.equal("the machine's /etc/resolv.conf was never touched", f.read(), system_before)
        return t.summary()
    finally:
        for b in bridges:
            b.close()
        # resolved and the bus outlive the namespace's first process: ended by their own ids.
        for name in ("resolved.pid", "bus.pid"):
            try:
                with open(os.path.join(scratch, name)) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
            except (OSError, ValueError):
                pass
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
