#!/usr/bin/env python3
"""Launch time of the desktop application (figures only; nothing is asserted): for each run,
`tarnwell` under a fresh Xvfb and session bus with the real page, and the time from the launch
to the page's steps as its console tells them (with TARNWELL_INSPECTOR=1): the page's first
request ("page began"), the page usable (Start offered, after the frame that shows it) and the
end of the core's preparation with `InitializeCore`'s own duration. The first run of each kind
starts in an empty home folder (the carried files are copied), the others in the one it left.
Then `InitializeCore` alone through `tarnwell-bridge`, timed from the call to its answer.

  bench/launch.py TARNWELL [BRIDGE] [--runs N] [--page DIR]
    TARNWELL  build/release/tarnwell (or build/test/tarnwell)
    BRIDGE    tarnwell-bridge of the same build (default: beside TARNWELL)
    --page    the page folder (default: the page the executable finds, see src/app/README.md)"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from tarnwell_window_test import start_bus, start_display  # noqa: E402

MARK = "tarnwell-launch "


def window_run(app, page, home, display, bus, tmp, n):
    runtime = os.path.join(tmp, f"runtime-{n}")
    os.makedirs(runtime, mode=0o700)
    env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=bus, HOME=home,
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
               XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
               GSETTINGS_BACKEND="memory", TARNWELL_INSPECTOR="1", NO_AT_BRIDGE="1",
               ASAN_OPTIONS="detect_leaks=0:handle_segv=0:allow_user_segv_handler=1")
    env.pop("WAYLAND_DISPLAY", None)
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    args = [app, "--instance-key", f"launch-bench-{os.getpid()}-{n}"]
    if page:
        args += ["--page", page]
    marks, lines = {}, []
    launched = time.time()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def read():
        for line in proc.stdout:
            lines.append(line.rstrip())
            at = line.find(MARK)
            if at >= 0:
                try:
                    m = json.loads(line[at + len(MARK):])
                    marks[m["step"]] = m
                except (ValueError, KeyError):
                    pass

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    deadline = time.monotonic() + 120
    while "prepared" not in marks and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    proc.terminate()
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    reader.join(timeout=5)
    if "usable" not in marks:
        return {"error": "the page did not report", "output": lines[-15:]}
    ms = lambda at: round(at - launched * 1000)  # noqa: E731
    out = {
        "pageBeganMs": ms(marks["usable"]["pageOrigin"]),
        "usableMs": ms(marks["usable"]["at"]),
    }
    if "prepared" in marks:
        out["preparedMs"] = ms(marks["prepared"]["at"])
        out["initializeCoreMs"] = marks["prepared"].get("initializeCoreMs")
    return out


def bridge_run(bridge, base, carried):
    env = dict(os.environ, HOME=os.path.join(base, "home"), XDG_CONFIG_HOME=os.path.join(base, "home", ".config"),
               GSETTINGS_BACKEND="memory", ASAN_OPTIONS="detect_leaks=0")
    os.makedirs(env["HOME"], exist_ok=True)
    args = [bridge, "--base-path", base, "--time-server", "127.0.0.1:9"]
    if carried:
        args += ["--carried", carried]
    proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    times = []
    for i in range(2):
        began = time.monotonic()
        proc.stdin.write(json.dumps({"id": i + 1, "method": "InitializeCore", "args": []}) + "\n")
        proc.stdin.flush()
        while True:
            line = proc.stdout.readline()
            if not line:
                break
            msg = json.loads(line)
            if msg.get("id") == i + 1:
                times.append(round((time.monotonic() - began) * 1000))
                break
    proc.stdin.close()
    proc.wait(timeout=30)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("app")
    ap.add_argument("bridge", nargs="?")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--page", default="")
    a = ap.parse_args()
    app = os.path.abspath(a.app)
    bridge = os.path.abspath(a.bridge) if a.bridge else os.path.join(os.path.dirname(app), "tarnwell-bridge")
    page = os.path.abspath(a.page) if a.page else ""
    tmp = tempfile.mkdtemp(prefix="tarnwell-launch-")
    procs = []
    try:
        xvfb, display = start_display(tmp)
        bus_proc, bus = start_bus()
        procs += [xvfb, bus_proc]
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        for n in range(a.runs):
            kind = "empty home" if n == 0 else "second launch"
            print(json.dumps({"window": kind, **window_run(app, page, home, display, bus, tmp, n)}), flush=True)
        if os.path.exists(bridge):
            carried = os.path.join(os.path.dirname(bridge), "carried")
            for n in range(a.runs):
                base = os.path.join(tmp, f"bridge-{n}")
                os.makedirs(base)
                first, again = bridge_run(bridge, base, carried if os.path.isdir(carried) else "")
                print(json.dumps({"bridge": "InitializeCore", "emptyHomeMs": first, "againMs": again}), flush=True)
        return 0
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
