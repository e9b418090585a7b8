#!/usr/bin/env python3
"""The desktop window under a virtual X server with a private session bus: the test page (in
window_page/) calls App through the binding and gets results and errors, receives an event from
the shell, finds path escapes on the app scheme refused, and cannot load an outside page (frame,
new window, navigation; the outside server records every request). A second launch hands its
arguments to the running window and ends; a close before ExitApp is refused; RestartApp leaves
exactly one process, the new one holding the lock. SIGTERM to a window whose page started the core
and set the system proxy shuts the core down once: proxy off, ports closed. Under a window
manager (openbox) the window maximises and comes back (the toggle, three times), and the file
chooser opens over it and answers the page ("" when xdotool cancels it, the path it types). A
node chosen through the binding stays the core's choice through mode switches, a re-apply and
(in a network namespace of the window's own) the TUN switch. The built page shows with --page
and without it.

  tarnwell_window_test.py TARNWELL"""
import http.server
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import SKIPPED, Checks, closed_port, port_open, reserve_port, wait_for  # noqa: E402

APP = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
t = Checks()


class Outside:
    """An outside web server that records every path asked of it."""

    def __init__(self):
        self.paths = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.paths.append(self.path)
                body = b"<p>outside</p>"
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class TrayWatcher:
    """fake_tray_watcher.py on the private bus: commands in, one answer line each."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_tray_watcher.py")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(line.strip()) for line in self.proc.stdout],
                         daemon=True).start()

    def expect(self, prefix, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            if line.startswith(prefix):
                return line[len(prefix):].strip()
        return None

    def ask(self, command, prefix, timeout=30):
        """Each command is answered by exactly one line: the answer without its prefix."""
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                return None
            if not line.startswith("item "):  # an item may register again at any time
                break
        return line[len(prefix):].strip() if line.startswith(prefix) else line

    def menu(self):
        text = self.ask("menu", "")
        try:
            return json.loads(text[len("menu "):]) if text and text.startswith("menu ") else text
        except ValueError:
            return text


def captions(entries):
    if not isinstance(entries, list):
        return entries
    return ["-" if e.get("separator") else e["label"] for e in entries]


def start_display(tmp):
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            break
        number += chunk
    os.close(r)
    return xvfb, ":" + number.decode().strip()


def start_bus():
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return bus, bus.stdout.readline().strip()


def read_json(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def app_processes(key):
    """Pids of running tarnwell processes started with this instance key."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if argv and os.path.basename(argv[0].decode(errors="replace")) == "tarnwell" and key.encode() in argv:
            pids.append(int(entry))
    return pids


def main():
    for program in ("Xvfb", "dbus-daemon"):
        if not shutil.which(program):
            t.skip("window", f"{program} is not installed")
            return SKIPPED
    tmp = tempfile.mkdtemp(prefix="tarnwell-window-")
    procs = []
    try:
        xvfb, display = start_display(tmp)
        procs.append(xvfb)
        bus, address = start_bus()
        procs.append(bus)
        page = os.path.join(tmp, "page")
        shutil.copytree(os.path.join(HERE, "window_page"), page)
        with open(os.path.join(tmp, "secret.txt"), "w") as f:
            f.write("TOPSECRET")
        os.symlink(os.path.join(tmp, "secret.txt"), os.path.join(page, "link.txt"))
        outside = Outside()
        report = os.path.join(tmp, "report.json")
        key = f"window-test-{os.getpid()}"
        home = os.path.join(tmp, "home")
        runtime = os.path.join(tmp, "runtime")
        for d in (home, runtime):
            os.makedirs(d, mode=0o700)
        env = dict(os.environ, DISPLAY=display, DBUS_SESSION_BUS_ADDRESS=address, HOME=home,
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime,
                   GSETTINGS_BACKEND="memory", TARNWELL_TEST_REPORT=report, TARNWELL_TEST_OUTSIDE=outside.url,
                   NO_AT_BRIDGE="1", ASAN_OPTIONS="detect_leaks=0:handle_segv=1:allow_user_segv_handler=1",
                   UBSAN_OPTIONS="print_stacktrace=1",
                   WEBKIT_DISABLE_COMPOSITING_MODE="1")
        env.pop("WAYLAND_DISPLAY", None)
        if os.geteuid() == 0:
            # The web process's bubblewrap sandbox cannot start as root inside a container.
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        watcher = None
        have_gi = subprocess.run(["/usr/bin/python3", "-c", "import dbus, gi"], capture_output=True).returncode == 0
        if have_gi:
            watcher = TrayWatcher(env)
            procs.append(watcher.proc)
            if watcher.expect("ready") is None:
                watcher = None
        args = ["--page", page, "--instance-key", key]
        log = open(os.path.join(tmp, "app.log"), "w")
        first = subprocess.Popen([APP, *args], env=env, stdout=log, stderr=subprocess.STDOUT)
        procs.append(first)

        if not wait_for(lambda: read_json(report) or read_json(report + ".failed") or first.poll() is not None,
                        timeout=60):
            t.check("page reports", False, "no report within 60 s")
            return t.summary()
        got = read_json(report)
        if not t.check("page reports", got is not None,
                       f"failed: {read_json(report + '.failed')}, exit {first.poll()}, log: {tail(tmp)}"):
            return t.summary()
        t.equal("a call returns its result", got["appName"], "tarnwell")
        t.equal("an unknown method rejects the promise", got["unknown"], "unknown method: NoSuchMethod")
        t.check("wrong arguments reject the promise", "takes 1 argument" in got["badArgs"], got["badArgs"])
        t.equal("an event reaches the page", got["event"], "event-ok")
        t.equal("the page's own files are served", got["own"], "own-file")
        for uri, verdict in got["escapes"].items():
            t.check(f"escape refused: {uri}", verdict in ("refused", "status 404", "status 0"), verdict)
        t.equal("the window is titled", got["title"], "Tarnwell")
        screen_checks(t, env, tmp)
        t.check("the page runs on the app origin", got["location"].startswith("tarnwell://app/"), got["location"])
        t.check("window.open is refused", got["popupRefused"])
        wait_for(lambda: read_json(report + ".after") is not None, timeout=30)
        t.check("an outside navigation is refused and the page stays",
                str(read_json(report + ".after")).startswith("tarnwell://app/"), read_json(report + ".after"))
        t.equal("nothing outside was loaded", outside.paths, [])

        if watcher is None:
            t.skip("tray", "python3-dbus or python3-gi is missing")
        else:
            tray_checks(t, watcher, APP, args, env, report)

        # A second launch hands over its arguments and ends; no second window process stays.
        if os.path.exists(report + ".launch"):
            os.remove(report + ".launch")
        second = subprocess.run([APP, *args, "hello", "tasksch"], env=env, capture_output=True, timeout=30)
        t.equal("a second launch ends at once", second.returncode, 0)
        wait_for(lambda: read_json(report + ".launch") is not None, timeout=30)
        t.equal("the running page gets onLaunchApp with the arguments", read_json(report + ".launch"),
                ["hello", "tasksch"])
        t.equal("one process holds the instance", app_processes(key), [first.pid])

        # RestartApp: the new process takes the lock; the old one ends.
        os.remove(report)
        subprocess.run([APP, *args, "restart"], env=env, capture_output=True, timeout=30)
        t.check("the restarting process ends", wait_for(lambda: first.poll() is not None, timeout=30))
        t.check("the new process shows the page", wait_for(lambda: read_json(report) is not None, timeout=60),
                tail(tmp))
        pids = app_processes(key)
        t.equal("exactly one process after the restart", len(pids), 1)

        # Closing before ExitApp is refused; ExitApp then ends the process.
        for suffix in (".launch", ".exitapp"):
            if os.path.exists(report + suffix):
                os.remove(report + suffix)
        closer = subprocess.run([APP, *args, "close"], env=env, capture_output=True, timeout=30)
        t.equal("the new process holds the lock", closer.returncode, 0)
        # What the page saw tells a launch that never reached it from a close let through (the
        # process then ends without the page's word) and from a process that died.
        t.check("a close before ExitApp is refused",
                wait_for(lambda: read_json(report + ".closed") == "still-open", timeout=30),
                f"the page's launch: {read_json(report + '.launch')!r}, onExitApp came: "
                f"{os.path.exists(report + '.exitapp')}, processes: {app_processes(key)}, "
                f"the closer said: {closer.stderr.decode(errors='replace')[-500:]!r}, log: {tail(tmp)}")
        t.check("ExitApp ends the process", wait_for(lambda: not app_processes(key), timeout=30))
        capability_checks(t, env, page)
        sigterm_checks(t, env, tmp, page, procs)
        choices_checks(t, env, tmp, page, procs)
        real_page_checks(t, env, tmp, procs)
        maximise_checks(t, env, tmp, page, procs)
        return t.summary()
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
        for pid in app_processes(f"window-test-{os.getpid()}"):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        shutil.rmtree(tmp, ignore_errors=True)


def capability_checks(t, env, page):
    """A copy of the program with the file capabilities TUN needs, started by an unprivileged
    user: GTK and WebKit still start, the page runs and sees itself privileged."""
    if os.geteuid() != 0 or not shutil.which("setcap") or not shutil.which("setpriv"):
        t.skip("file capabilities", "needs root, setcap and setpriv")
        return
    nobody = 65534
    tmp = tempfile.mkdtemp(prefix="tarnwell-caps-")
    proc = None
    try:
        os.chmod(tmp, 0o755)
        app = os.path.join(tmp, "tarnwell")
        shutil.copy(APP, app)
        own_page = os.path.join(tmp, "page")
        shutil.copytree(page, own_page, ignore=shutil.ignore_patterns("link.txt"))
        for d in ("home", "runtime", "report"):
            os.makedirs(os.path.join(tmp, d))
            os.chown(os.path.join(tmp, d), nobody, nobody)
        set_caps = subprocess.run(["setcap", "cap_net_admin,cap_net_bind_service+ep", app], capture_output=True, text=True)
        if set_caps.returncode != 0:
            t.skip("file capabilities", "setcap failed: " + set_caps.stderr.strip())
            return
        report = os.path.join(tmp, "report", "report.json")
        home = os.path.join(tmp, "home")
        user_env = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_RUNTIME_DIR=os.path.join(tmp, "runtime"), TARNWELL_TEST_REPORT=report)
        user_env.pop("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", None)
        with open(os.path.join(tmp, "app.log"), "w") as log:
            proc = subprocess.Popen(["setpriv", f"--reuid={nobody}", f"--regid={nobody}", "--clear-groups",
                                     app, "--page", own_page, "--instance-key", f"caps-test-{os.getpid()}"],
                                    env=user_env, stdout=log, stderr=subprocess.STDOUT)
            wait_for(lambda: read_json(report) or proc.poll() is not None, timeout=60)
        got = read_json(report)
        if t.check("an unprivileged user with file capabilities starts the window and the page", got is not None,
                   f"exit {proc.poll()}, log: {tail(tmp)}"):
            t.equal("the page sees the capability", got.get("privileged"), True)
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def sigterm_checks(t, env, tmp, page, procs):
    """SIGTERM to the running window: the shutdown watcher shuts the core down once (the system
    proxy the page set is off, the mixed port and the control API closed) and the process ends
    by the signal. GSettings' keyfile backend lets this test read what the process left."""
    home = os.path.join(tmp, "home-sigterm")
    config = os.path.join(home, ".config")
    os.makedirs(config, mode=0o700)
    run_env = dict(env, HOME=home, XDG_CONFIG_HOME=config, GSETTINGS_BACKEND="keyfile",
                   TARNWELL_TEST_REPORT=os.path.join(tmp, "sigterm"), DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")

    def proxy_mode():
        r = subprocess.run(["gsettings", "get", "org.gnome.system.proxy", "mode"], env=run_env, capture_output=True,
                           text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    if not shutil.which("gsettings") or proxy_mode() is None:
        t.skip("SIGTERM", "gsettings or the org.gnome.system.proxy schema is missing")
        return
    mixed, controller = reserve_port(), reserve_port()
    run_env["TARNWELL_TEST_CORE"] = f"{mixed},{controller}"
    log_path = os.path.join(tmp, "sigterm.log")
    with open(log_path, "w") as log:
        app = subprocess.Popen([APP, "--page", page, "--instance-key", f"window-sigterm-{os.getpid()}"], env=run_env,
                               stdout=log, stderr=subprocess.STDOUT)
    procs.append(app)

    def log_text():
        with open(log_path, errors="replace") as f:
            return f.read()

    core = None
    if wait_for(lambda: read_json(os.path.join(tmp, "sigterm.core")) or app.poll() is not None, timeout=60):
        core = read_json(os.path.join(tmp, "sigterm.core"))
    if not t.check("SIGTERM: the page starts the core", core is not None, log_text()[-2000:]):
        return
    t.equal("SIGTERM:   the core runs", core.get("run"), {"flag": True, "data": "success"})
    t.equal("SIGTERM:   its control API", core.get("controller"), {"flag": True, "data": f"127.0.0.1:{controller}"})
    t.equal("SIGTERM:   the system proxy is set", core.get("proxy"), {"flag": True, "data": "success"})
    t.equal("SIGTERM:   another process sees it", proxy_mode(), "'manual'")
    t.check("SIGTERM:   the mixed port listens", port_open(mixed))
    t.check("SIGTERM:   the control API listens", port_open(controller))
    # A second signal on the heels of the first must not run the shutdown again.
    app.send_signal(signal.SIGTERM)
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(timeout=30)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
    t.equal("SIGTERM: the process ends by the signal", app.returncode, -signal.SIGTERM)
    lines = [x for x in log_text().splitlines() if x.startswith("shutdown watcher: ")]
    t.equal("SIGTERM:   the core was shut down once", lines, ["shutdown watcher: shutdown"])
    t.equal("SIGTERM:   the system proxy is off", proxy_mode(), "'none'")
    t.check("SIGTERM:   the mixed port is closed", not port_open(mixed))
    t.check("SIGTERM:   the control API is closed", not port_open(controller))


def choices_checks(t, env, tmp, page, procs):
    """A node chosen through the window's binding (SelectNode) is the running core's choice in
    every group that lists it, and stays so through mode switches, a re-apply of the same text
    and, with the window in a network namespace of its own (root), the TUN switch both ways."""
    mixed, api, dead = reserve_port(), reserve_port(), closed_port()
    text = (f"mixed-port: {mixed}\nmode: rule\nproxies:\n"
            f"  - {{name: a, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
            f"  - {{name: b, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
            "proxy-groups:\n"
            "  - {name: Proxy, type: select, proxies: [Auto, a, b]}\n"
            f"  - {{name: Auto, type: url-test, proxies: [a, b], url: 'http://127.0.0.1:{dead}/', lazy: true}}\n"
            "rules:\n  - MATCH,Proxy\n")
    home = os.path.join(tmp, "home-choices")
    os.makedirs(os.path.join(home, ".config"), mode=0o700)
    report = os.path.join(tmp, "choices")
    run_env = dict(env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), TARNWELL_TEST_REPORT=report,
                   TARNWELL_TEST_CHOICES=text, TARNWELL_TEST_API=f"127.0.0.1:{api}")
    # X and the session bus are reached through their socket files from the namespace.
    netns = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')
    own = os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip") and \
        subprocess.run([*netns, "true"], capture_output=True).returncode == 0
    prefix = list(netns) if own else []
    if own:
        run_env["TARNWELL_TEST_TUN"] = "1"
    else:
        t.skip("choices: the TUN switch through the window", "needs root, unshare and ip for a network namespace")
    log = open(os.path.join(tmp, "app.log"), "a")
    app = subprocess.Popen([*prefix, APP, "--page", page, "--instance-key", f"window-choices-{os.getpid()}"],
                           env=run_env, stdout=log, stderr=subprocess.STDOUT)
    procs.append(app)
    try:
        got = None
        if wait_for(lambda: read_json(report + ".choices") or app.poll() is not None, timeout=90):
            got = read_json(report + ".choices")
        if not t.check("choices: the page ran the core and reported", got is not None, tail(tmp)[-1500:]):
            return
        t.equal("choices: the core starts", got.get("run"), {"flag": True, "data": "success"})
        t.equal("  Proxy starts on Auto", got.get("before"), ["Auto", ""])
        t.equal("  SelectNode through the binding", got.get("select"), {"flag": True, "data": "success"})
        t.equal("  sets every group that lists the node", got.get("selected"), ["b", "b"])
        for step in ("global", "rule"):
            t.equal(f"  a switch to mode {step} keeps it", got.get(step), ["b", "b"])
        t.equal("  a re-apply of the same text", got.get("reapply"), {"flag": True, "data": "success"})
        t.equal("  keeps it", got.get("reapplied"), ["b", "b"])
        if own:
            for step, result, shown in (("on", "tunOn", "underTun"), ("off", "tunOff", "afterTun")):
                t.equal(f"  TUN {step}", (got.get(result) or {}).get("data"), "success")
                t.equal("  keeps it", got.get(shown), ["b", "b"])
    finally:
        app.terminate()
        app.wait(timeout=15)


def screen_checks(t, env, tmp):
    """The window as the screen shows it, once the page is ready: the page's blue header at the
    top of the centred, frameless window and its light body below, the screen around untouched."""
    if subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gdk', '3.0')"],
                      capture_output=True, env=env).returncode != 0:
        t.skip("screenshot", "python3-gi with Gdk 3 is missing")
        return
    # 1024x720 centred on 1280x800: the window spans x 128..1151, y 40..759.
    probe = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "screen_probe.py"), "--save",
                            os.path.join(tmp, "window.png"), "640,45", "640,400", "20,20"],
                           capture_output=True, text=True, env=env, timeout=30)
    words = probe.stdout.split()
    if not t.check("the screen can be read", len(words) == 4, probe.stderr[-500:]):
        return
    t.equal("the header's colour at the top of the window", words[1], "#1d4e89")
    t.equal("the page's body below it", words[2], "#f4f6fa")
    t.check("the screen outside the window is not the page", words[3] not in ("#1d4e89", "#f4f6fa"), words[3])


def real_page_checks(t, env, tmp, procs):
    """The built page (scripts/build-ui) in the window once: it renders its title bar, navigation
    and views; the screenshot is kept beside the page's other views when TARNWELL_PAGE_SHOTS
    names a folder."""
    source = os.path.dirname(HERE)
    page = os.path.join(tmp, "real-page")
    # The bundle and the dashboard into folders of this test: the page tests build side by side.
    ui_env = dict(os.environ, TARNWELL_UI_OUT=page, TARNWELL_DASHBOARD_OUT=page + "-dashboard")
    built = subprocess.run([os.path.join(source, "scripts", "build-ui")], env=ui_env,
                           capture_output=True, text=True, timeout=300)
    if built.returncode != 0 or not os.path.isfile(os.path.join(page, "index.html")):
        t.skip("the real page", "the page bundle cannot be built: " + built.stderr[-300:])
        return
    if subprocess.run(["/usr/bin/python3", "-c", "import gi; gi.require_version('Gdk', '3.0')"],
                      capture_output=True, env=env).returncode != 0:
        t.skip("the real page", "python3-gi with Gdk 3 is missing")
        return
    # The page given by --page, then the executable as built, without --page: the page it finds
    # or carries (what build/release/tarnwell shows when it is started by hand).
    for n, (what, args) in enumerate([("the real page", ["--page", page]), ("without --page, the page it carries", [])]):
        real_page_launch(t, env, tmp, procs, what, args, f"window-real-{os.getpid()}-{n}", shots=n == 0)


def real_page_launch(t, env, tmp, procs, what, args, key, shots):
    log = open(os.path.join(tmp, "app.log"), "a")
    app = subprocess.Popen([APP, *args, "--instance-key", key], env=env, stdout=log, stderr=subprocess.STDOUT)
    procs.append(app)
    shot = os.path.join(tmp, "real.png")
    # The window spans x 128..1151, y 40..759: the title bar at its top, the navigation on the
    # left, the view's light background beside it.
    points = ["640,55", "200,500", "900,700", "count:128,40,1152,760"]

    def probe():
        r = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "screen_probe.py"), "--save", shot, *points],
                           capture_output=True, text=True, env=env, timeout=30)
        words = r.stdout.split()
        return words if len(words) == 5 and words[1] == "#1b2b4b" and int(words[4]) > 40 else None

    seen = []
    wait_for(lambda: seen.append(probe()) or seen[-1], timeout=40, step=0.5)
    words = seen[-1] if seen else None
    t.check(what + ": it paints its title bar and views", words, tail(tmp)[-1500:])
    if words:
        t.equal("  the navigation's colour", words[2], "#16223d")
        t.equal("  the view's background", words[3], "#f3f5fa")
        folder = os.environ.get("TARNWELL_PAGE_SHOTS")
        if folder and shots:
            os.makedirs(folder, exist_ok=True)
            crop = ("import sys, gi\ngi.require_version('GdkPixbuf', '2.0')\n"
                    "from gi.repository import GdkPixbuf\n"
                    "GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]).new_subpixbuf(128, 40, 1024, 720)"
                    ".savev(sys.argv[2], 'png', [], [])\n")
            subprocess.run(["/usr/bin/python3", "-c", crop, shot, os.path.join(folder, "page-window.png")],
                           capture_output=True, env=env, timeout=30)
    app.terminate()
    app.wait(timeout=15)
    # The next launch starts only once this one has let go of the screen.
    wait_for(lambda: probe() is None, timeout=20, step=0.5)


def maximise_checks(t, env, tmp, page, procs):
    """Under a window manager (openbox) the fixed-size window can be maximised, to the screen
    (below the 1920x1080 bound), and comes back to its own size, by the title bar's toggle three
    times over."""
    if not shutil.which("openbox"):
        if os.environ.get("CI") in ("true", "1"):
            t.check("maximise: openbox is installed", False, "scripts/setup installs it")
        else:
            t.skip("maximise", "openbox is not installed")
        return
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(wm)
    report = os.path.join(tmp, "max-report.json")
    key = f"window-test-{os.getpid()}-max"
    own = dict(env, TARNWELL_TEST_REPORT=report)
    args = ["--page", page, "--instance-key", key]
    app = subprocess.Popen([APP, *args], env=own, stdout=open(os.path.join(tmp, "app.log"), "a"),
                           stderr=subprocess.STDOUT)
    procs.append(app)
    try:
        if not t.check("maximise: the page reports", wait_for(lambda: read_json(report) is not None, timeout=60),
                       tail(tmp)[-800:]):
            return
        subprocess.run([APP, *args, "maximise"], env=own, capture_output=True, timeout=30)
        t.check("maximise: the page's answer", wait_for(lambda: read_json(report + ".restore") is not None, timeout=120))
        got, back = read_json(report + ".maximise") or {}, read_json(report + ".restore") or {}
        t.equal("maximise: the window maximises to the screen", (got.get("maximised"), got.get("size")),
                (True, {"w": 1280, "h": 800}))
        t.equal("maximise: and comes back to its size", (back.get("restored"), back.get("size")),
                (True, {"w": 1024, "h": 720}))
        picker_checks(t, own, tmp, args, report)
    finally:
        app.terminate()
        app.wait(timeout=15)
        wm.terminate()
        wm.wait(timeout=15)


def picker_checks(t, env, tmp, args, report):
    """The page's file picker: the window's file chooser opens over the window and its answer
    reaches the page ("" when the user cancels, the path the user typed; xdotool plays the
    user)."""
    if not shutil.which("xdotool"):
        if os.environ.get("CI") in ("true", "1"):
            t.check("file picker: xdotool is installed", False, "scripts/setup installs it")
        else:
            t.skip("file picker", "xdotool is not installed")
        return
    subprocess.run([APP, *args, "pick"], env=env, capture_output=True, timeout=30)
    found = []

    def dialog():
        found[:] = subprocess.run(["xdotool", "search", "--name", "^Pick a test file$"], env=env,
                                  capture_output=True, text=True).stdout.split()
        return found

    if not t.check("file picker: the chooser opens over the window", wait_for(dialog, timeout=40, step=0.2)):
        return
    subprocess.run(["xdotool", "windowactivate", "--sync", found[0]], env=env, capture_output=True, timeout=30)
    subprocess.run(["xdotool", "key", "Escape"], env=env, capture_output=True, timeout=30)
    wait_for(lambda: read_json(report + ".pick") is not None, timeout=30, step=0.2)
    t.equal("file picker: a cancelled choice answers nothing", read_json(report + ".pick"), {"path": ""})
    t.check("  and the chooser is gone", wait_for(lambda: not dialog(), timeout=30, step=0.2))

    # A path typed into the chooser's location field, then Enter: the page gets that path. The
    # keys go to the chooser once it has the focus; a try whose keys came too early (the
    # chooser still setting up) is typed again over the field's text.
    chosen = os.path.join(tmp, "chosen file.txt")
    with open(chosen, "w") as f:
        f.write("chosen")
    os.remove(report + ".pick")
    subprocess.run([APP, *args, "pick"], env=env, capture_output=True, timeout=30)
    if not t.check("file picker: the chooser opens again", wait_for(dialog, timeout=40, step=0.2)):
        return
    xdo = lambda *a: subprocess.run(["xdotool", *a], env=env, capture_output=True, timeout=30)  # noqa: E731
    for _ in range(5):
        if not dialog():
            break
        xdo("windowactivate", "--sync", found[0])
        xdo("key", "--clearmodifiers", "ctrl+l")
        xdo("key", "--clearmodifiers", "ctrl+a")
        xdo("type", "--delay", "20", chosen)
        xdo("key", "Return")
        if wait_for(lambda: read_json(report + ".pick") is not None, timeout=10, step=0.2):
            break
    # The chooser may have taken the path and gone while its answer is still on the way to the
    # page (slow on a loaded machine): wait for the answer before reading it.
    wait_for(lambda: read_json(report + ".pick") is not None, timeout=30, step=0.2)
    t.equal("file picker: a typed path reaches the page", read_json(report + ".pick"), {"path": chosen})


def tray_checks(t, watcher, app, args, env, report):
    """The tray over dbusmenu as a desktop's tray host sees it: the fixed menu, Exit asking the page,
    the page's own tree with its click events, the tooltip."""
    t.check("the tray registers with the watcher", watcher.expect("item", timeout=30) is not None)
    wait_for(lambda: captions(watcher.menu()) == ["Show", "-", "Exit"], timeout=30)
    t.equal("the fixed menu", captions(watcher.menu()), ["Show", "-", "Exit"])
    t.equal("Show can be clicked", watcher.ask("click Show", ""), "clicked")
    t.equal("Exit can be clicked", watcher.ask("click Exit", ""), "clicked")
    t.check("Exit asks the page to exit (onExitApp)", wait_for(lambda: read_json(report + ".exitapp"), timeout=30))
    subprocess.run([app, *args, "tray"], env=env, capture_output=True, timeout=30)
    t.equal("UpdateTray sets the window title",
            wait_for(lambda: read_json(report + ".tray") is not None, timeout=30) and read_json(report + ".tray"),
            "Tarnwell - tray")
    wait_for(lambda: captions(watcher.menu()) == ["Proxy", "-", "Quit"], timeout=30)
    menu = watcher.menu()
    t.equal("the page's menu replaces the fixed one", captions(menu), ["Proxy", "-", "Quit"])
    if captions(menu) == ["Proxy", "-", "Quit"]:
        t.equal("hidden entries are left out", captions(menu[0]["children"]), ["Node A"])
        t.equal("a checked entry shows its mark", menu[0]["children"][0]["toggle"], 1)
    t.equal("the tooltip is the indicator's title", watcher.ask("title", "title"), "tip-7890")
    t.equal("a page entry can be clicked", watcher.ask("click Proxy/Node A", ""), "clicked")
    t.check("the click reaches the page (onMenuItemClick)",
            wait_for(lambda: read_json(report + ".menuclick") == "node:a", timeout=30), read_json(report + ".menuclick"))


def tail(tmp):
    try:
        with open(os.path.join(tmp, "app.log")) as f:
            return f.read()[-8000:]
    except OSError:
        return ""


if __name__ == "__main__":
    sys.exit(main())
