#!/usr/bin/env python3
"""Window benchmark (no peer does this work): bridge round trips per second with p50 and p99
(one at a time and 16 in flight), shell events per second into the page (10,000 program output
lines) with the longest animation frame meanwhile, the page's first paint, the time from start
to the figures, and the resident memory of the process tree (tarnwell and WebKit's processes).
Figures only; nothing is asserted.

  bench/window.py TARNWELL     (the release build: build/release/tarnwell)"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from tarnwell_window_test import start_bus, start_display  # noqa: E402


def tree_rss_kib(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo += children.get(p, [])
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def main():
    app = os.path.abspath(sys.argv[1])
    tmp = tempfile.mkdtemp(prefix="tarnwell-bench-")
    procs = []
    try:
        xvfb, display = start_display(tmp)
        bus, address = start_bus()
        procs += [xvfb, bus]
        report = os.path.join(tmp, "bench.json")
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, HOME=home,
                   XDG_RUNTIME_DIR=tmp, GSETTINGS_BACKEND="memory", TARNWELL_BENCH_REPORT=report,
                   NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0")
        if os.geteuid() == 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        start = time.monotonic()
        proc = subprocess.Popen([app, "--page", os.path.join(HERE, "window_page"), "--instance-key",
                                 f"bench-{os.getpid()}"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        procs.append(proc)
        while not os.path.exists(report) and time.monotonic() - start < 180 and proc.poll() is None:
            time.sleep(0.05)
        elapsed = time.monotonic() - start
        rss = tree_rss_kib(proc.pid)
        if not os.path.exists(report):
            print("no figures (the window did not report)")
            return 1
        with open(report) as f:
            figures = json.load(f)
        figures["startToFiguresSeconds"] = round(elapsed, 2)
        figures["treeRssMiB"] = round(rss / 1024, 1)
        print(json.dumps(figures, indent=2))
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
