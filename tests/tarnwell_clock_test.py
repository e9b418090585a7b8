#!/usr/bin/env python3
"""SyncClockOffset through tarnwell-bridge against chronyd serving time in a network namespace the
test makes (chronyd never touches the clock: -x): one query, whose answer is taken (chronyd counts
one NTP packet; a refused answer would be asked again); then with the queries dropped, the call
still returns within its 5 s.

Needs root (namespaces), ip, iptables, chronyd and chronyc; exits 77 without them.

  tarnwell_clock_test.py TARNWELL_BRIDGE"""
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


def sh(*args, check=True):
    return subprocess.run(list(args), check=check, capture_output=True, text=True, timeout=30)


def main():
    if os.geteuid() != 0:
        t.skip("clock offset", "needs root for a network namespace")
        return SKIPPED
    for program in ("ip", "iptables", "chronyd", "chronyc"):
        if not shutil.which(program):
            t.skip("clock offset", f"{program} is not installed")
            return SKIPPED
    scratch = tempfile.mkdtemp(prefix="tarnwell-clock-")
    os.chmod(scratch, 0o700)  # chronyd opens its command socket only in a private folder
    ns = f"twclk{os.getpid()}"
    sh("ip", "netns", "add", ns)
    run_in = ("ip", "netns", "exec", ns)
    pidfile = os.path.join(scratch, "chronyd.pid")
    sock = os.path.join(scratch, "chronyd.sock")
    b = chronyd = None
    try:
        sh("ip", "-n", ns, "link", "set", "lo", "up")
        conf = os.path.join(scratch, "chrony.conf")
        with open(conf, "w") as f:
            f.write(f"port 123\nallow all\nlocal stratum 8\ncmdport 0\nbindcmdaddress {sock}\npidfile {pidfile}\n")
        log = open(os.path.join(scratch, "chronyd.log"), "w")
        chronyd = subprocess.Popen([*run_in, "chronyd", "-d", "-x", "-u", "root", "-f", conf], stdout=log, stderr=subprocess.STDOUT)

        def received():
            out = sh(*run_in, "chronyc", "-h", sock, "serverstats", check=False).stdout
            line = next((x for x in out.splitlines() if x.startswith("NTP packets received")), None)
            return int(line.split(":")[1]) if line else None

        if not t.check("chronyd serves in the namespace", wait_for(lambda: received() is not None, 10),
                       open(os.path.join(scratch, "chronyd.log")).read()[-500:]):
            return t.summary()
        b = Bridge(BRIDGE, ("--base-path", scratch, "--time-server", "127.0.0.1:123"), prefix=run_in,
                   env=dict(os.environ, GSETTINGS_BACKEND="memory", DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent"))
        t.equal("SyncClockOffset against chronyd", b.call("SyncClockOffset"), None)
        t.equal("  one query: its answer was taken (a refused one is asked again)", received(), 1)

        sh(*run_in, "iptables", "-A", "OUTPUT", "-p", "udp", "--dport", "123", "-j", "DROP")
        start = time.monotonic()
        t.equal("SyncClockOffset with nothing answering", b.call("SyncClockOffset"), None)
        took = time.monotonic() - start
        t.check("  returns within its 5 s", 3 < took < 5.8, f"{took:.2f} s")
        return t.summary()
    finally:
        if b:
            b.close()
        try:
            with open(pidfile) as f:
                os.kill(int(f.read()), 15)
        except (OSError, ValueError):
            pass
        if chronyd:
            try:
                chronyd.wait(timeout=10)
            except subprocess.TimeoutExpired:
                chronyd.kill()
                chronyd.wait()
        sh("ip", "netns", "del", ns, check=False)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
