#!/usr/bin/env python3
"""The desktop shell's core control through tarnwell-bridge, as the page drives it: the core home
folder with its carried files, a start with danted (SOCKS5) and tinyproxy (HTTP) as nodes and a
dead node, delays of single nodes and of a batch with pseudo nodes, a node chosen in two groups
and curl through the mixed port carried by it, the direct mode, the forwarding of traffic
switched by a TUN switch with text, the system proxy through GSettings' keyfile backend seen by
other processes, the shutdown. Then the shutdown watcher against a fake logind on a private bus:
PrepareForShutdown(true) shuts the core down once under a delay inhibitor, SIGTERM ends the
program without running the handlers again.

  tarnwell_core_test.py TARNWELL_BRIDGE"""
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Origin, closed_port, curl, port_open, reserve_port, wait_for  # noqa: E402
from torvane_e2e_test import start_danted, start_tinyproxy  # noqa: E402

BRIDGE = sys.argv[1]
t = Checks()
HERE = os.path.dirname(os.path.abspath(__file__))


class Bridge:
    """One tarnwell-bridge process: calls by id, events in order of arrival."""

    def __init__(self, env, args=(), prefix=()):
        self.proc = subprocess.Popen([*prefix, BRIDGE, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.results, self.events, self.stderr = {}, [], []
        self.cv = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                print("bridge printed: " + line.rstrip(), flush=True)
                continue
            with self.cv:
                if "id" in msg:
                    self.results[msg["id"]] = msg
                elif "event" in msg:
                    self.events.append((time.monotonic(), msg["event"], msg["data"]))
                self.cv.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            with self.cv:
                self.stderr.append(line.rstrip("\n"))
                self.cv.notify_all()

    def start(self, method, *args):
        with self.cv:
            self.next_id += 1
            i = self.next_id
        self.proc.stdin.write(json.dumps({"id": i, "method": method, "args": list(args)}) + "\n")
        self.proc.stdin.flush()
        return i

    def wait(self, i, timeout=30):
        with self.cv:
            self.cv.wait_for(lambda: i in self.results, timeout)
            msg = self.results.get(i, {"error": "no answer"})
        return msg.get("result", {"error": msg.get("error")}) if "result" in msg else {"error": msg.get("error")}

    def call(self, method, *args, timeout=30):
        return self.wait(self.start(method, *args), timeout)

    def named(self, name, since=0.0):
        with self.cv:
            return [d for (at, n, d) in self.events if n == name and at >= since]

    def err_lines(self, needle):
        with self.cv:
            return [line for line in self.stderr if needle in line]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def gsettings(env, schema, key):
    out = subprocess.run(["gsettings", "get", schema, key], env=env, capture_output=True, text=True)
    return out.stdout.strip()


def have_proxy_schema(env):
    return shutil.which("gsettings") is not None and subprocess.run(
        ["gsettings", "list-keys", "org.gnome.system.proxy"], env=env, capture_output=True).returncode == 0


def gio_proxy_for(env, url):
    """What GIO's GNOME proxy resolver (glib-networking) in another process says for url, or None
    when python3-gi or that module is missing. It serves only a GNOME session, so the child says
    it runs in one."""
    code = ("import sys, gi\n"
            "gi.require_version('Gio', '2.0')\n"
            "from gi.repository import Gio\n"
            "r = Gio.ProxyResolver.get_default()\n"
            "print(type(r).__name__)\n"
            "print(' '.join(r.lookup(sys.argv[1], None)))\n")
    out = subprocess.run(["/usr/bin/python3", "-c", code, url], env=dict(env, XDG_CURRENT_DESKTOP="GNOME"),
                         capture_output=True, text=True)
    lines = out.stdout.splitlines()
    if out.returncode != 0 or len(lines) < 2 or lines[0] != "GProxyResolverGnome":
        return None
    return lines[1]


def config_text(mixed, socks_port, http_port, dead_port):
    return (f"mixed-port: {mixed}\nmode: rule\nlog-level: info\nproxies:\n"
            f"  - {{name: socks, type: socks5, server: 127.0.0.1, port: {socks_port}}}\n"
            f"  - {{name: http, type: http, server: 127.0.0.1, port: {http_port}}}\n"
            f"  - {{name: dead, type: socks5, server: 127.0.0.1, port: {dead_port}}}\n"
            "proxy-groups:\n"
            "  - {name: g1, type: select, proxies: [socks, http]}\n"
            "  - {name: g2, type: select, proxies: [http, dead]}\n"
            "rules:\n  - MATCH,g1\n")


def core_session(env, scratch, danted, tiny, origin, other):
    carried = os.path.join(scratch, "carried", ".config", "ruleset")
    os.makedirs(carried)
    with open(os.path.join(carried, "gfw.yaml"), "w") as f:
        f.write("payload: []\n")
    silent_port = closed_port()
    b = Bridge(env, ["--base-path", scratch, "--carried", os.path.join(scratch, "carried"),
                     "--time-server", f"127.0.0.1:{silent_port}"])
    try:
        start = time.monotonic()
        t.equal("InitializeCore succeeds", b.call("InitializeCore"), None)
        t.check("  and gives the silent clock server up after its 5 s", time.monotonic() - start < 15)
        home = os.path.join(env["XDG_CONFIG_HOME"], "vpn.for.tarnwell")
        t.check("  the carried rule set is in the home folder", os.path.isfile(os.path.join(home, "ruleset", "gfw.yaml")))

        mixed, api = reserve_port(), reserve_port()
        dead = closed_port()
        text = config_text(mixed, danted.port, tiny.port, dead)
        r = b.call("TorvaneRunWithConfigData", text, 0, False, f"127.0.0.1:{api}")
        t.equal("the core starts from text", r, {"flag": True, "data": "success"})
        t.equal("the controller address", b.call("TorvaneGetControllerAddress"),
                {"flag": True, "data": f"127.0.0.1:{api}"})
        t.check("  where the control API listens", port_open(api))

        url = origin.url
        for node in ("socks", "http"):
            r = b.call("TorvaneMeasureDelayWithConfig", text, node, url, 3000, 1)
            t.check(f"a delay through {node} from the text", r.get("flag") is True and isinstance(r.get("data"), int), repr(r))
        r = b.call("TorvaneMeasureDelayWithConfig", text, "dead", url, 1000, 1)
        t.check("the dead node's delay fails with a text", r.get("flag") is False and r.get("data"), repr(r))
        r = b.call("TorvaneMeasureRuntimeDelay", "http", url, 3000, 2)
        t.check("a delay through the running core's node", r.get("flag") is True, repr(r))

        batch_text = text.replace("proxies:\n", "proxies:\n"
                                  f"  - {{name: '剩余流量：100 GB', type: socks5, server: 127.0.0.1, port: {dead}}}\n"
                                  f"  - {{name: '到期时间：2027-01-01', type: socks5, server: 127.0.0.1, port: {dead}}}\n", 1)
        since = time.monotonic()
        r = b.call("TorvaneMeasureDelayBatchWithConfig", batch_text, url, 3000, 1)
        t.equal("the batch counts five nodes", r, {"flag": True, "data": {"total": 5}})
        wait_for(lambda: len(b.named("torvane:proxy-delay-batch", since)) >= 3, 10)
        time.sleep(0.3)
        got = {d[0]: d for d in b.named("torvane:proxy-delay-batch", since)}
        t.equal("  three events, the pseudo nodes skipped", sorted(got), ["dead", "http", "socks"])
        t.check("  the live nodes answered", all(got.get(n, [0, 0, "x"])[2] == "" for n in ("socks", "http")), repr(got))
        t.check("  the dead node: 0 and its error", got.get("dead", [0, 1, ""])[1] == 0 and got["dead"][2], repr(got))

        # A newer batch replaces a running one; a cancel silences the running one. The held
        # nodes accept and never answer, so their jobs run for the whole time limit.
        hold = Holder()
        try:
            slow = (f"proxies:\n  - {{name: held1, type: socks5, server: 127.0.0.1, port: {hold.port}}}\n"
                    f"  - {{name: held2, type: socks5, server: 127.0.0.1, port: {hold.port}}}\n")
            since = time.monotonic()
            b.call("TorvaneMeasureDelayBatchWithConfig", slow, url, 2000, 1)
            wait_for(lambda: hold.accepted >= 2, 20)
            r = b.call("TorvaneMeasureDelayBatchWithConfig", text, url, 3000, 1)
            t.equal("a second batch replaces the first", r, {"flag": True, "data": {"total": 3}})
            # The second batch's three events, then past the first batch's 2 s limit, by when its
            # held jobs would have reported had they not been stopped.
            wait_for(lambda: len(b.named("torvane:proxy-delay-batch", since)) >= 3, 20)
            time.sleep(max(0.0, since + 2.6 - time.monotonic()))
            names = sorted(d[0] for d in b.named("torvane:proxy-delay-batch", since))
            t.equal("  only the second batch's events arrive", names, ["dead", "http", "socks"])
            since = time.monotonic()
            b.call("TorvaneMeasureDelayBatchWithConfig", slow, url, 2000, 1)
            wait_for(lambda: hold.accepted >= 4, 20)
            t.equal("TorvaneCancelMeasureDelayBatch", b.call("TorvaneCancelMeasureDelayBatch"), None)
            time.sleep(2.6)
            t.equal("  a cancelled batch sends nothing", b.named("torvane:proxy-delay-batch", since), [])
        finally:
            hold.close()

        # The stored text: an empty one starts the core with the last text again.
        r = b.call("TorvaneRunWithConfigData", "", 0, False, f"127.0.0.1:{api}")
        t.equal("an empty text restarts with the stored one", r, {"flag": True, "data": "success"})
        t.check("  on the same mixed port", wait_for(lambda: port_open(mixed), 20))
        t.equal("an empty re-apply uses it too", b.call("TorvaneUpdateConfigData", ""), {"flag": True, "data": "success"})

        t.equal("SelectNode in both groups", b.call("SelectNode", "http"), {"flag": True, "data": "success"})
        t.equal("SelectNode of an unknown name", b.call("SelectNode", "nope"), {"flag": False, "data": "node not found"})
        _, proxies = curl(f"http://127.0.0.1:{api}/proxies")
        sel = json.loads(proxies or "{}").get("proxies", {})
        t.check("  g1 and g2 now use http", sel.get("g1", {}).get("now") == "http" and sel.get("g2", {}).get("now") == "http",
                repr({k: v.get("now") for k, v in sel.items()}))
        _, body = curl("-x", f"http://127.0.0.1:{mixed}", origin.url)
        t.equal("curl through the mixed port reaches the origin", body, origin.body)
        t.check("  carried by tinyproxy", wait_for(lambda: f"127.0.0.1:{origin.port}" in tiny.text(), 20), tiny.text()[-500:])

        t.equal("TorvaneSwitchMode(2)", b.call("TorvaneSwitchMode", 2), None)
        _, body = curl("-x", f"http://127.0.0.1:{mixed}", other.url)
        t.equal("  curl in direct mode reaches the other origin", body, other.body)
        time.sleep(0.3)
        t.check("  without tinyproxy", f"127.0.0.1:{other.port}" not in tiny.text(), tiny.text()[-500:])
        b.call("TorvaneSwitchMode", 1)

        t.equal("no traffic event while forwarding is paused", b.named("torvane:traffic"), [])
        proxy_env = have_proxy_schema(env)
        if proxy_env:
            t.equal("SetSystemProxy on", b.call("SetSystemProxy", True, f"127.0.0.1:{mixed}"),
                    {"flag": True, "data": "success"})
            t.equal("  another process reads manual", gsettings(env, "org.gnome.system.proxy", "mode"), "'manual'")
            t.equal("  its socks port", gsettings(env, "org.gnome.system.proxy.socks", "port"), str(mixed))
            t.equal("  GetSystemProxy", b.call("GetSystemProxy"), {"flag": True, "data": f"127.0.0.1:{mixed}"})
            seen = gio_proxy_for(env, "http://example.test/")
            if seen is None:
                t.skip("  GIO's proxy resolver", "python3-gi or glib-networking's GNOME proxy module missing")
            else:
                t.check("  GIO's proxy resolver sends http through it", f"127.0.0.1:{mixed}" in seen, seen)
        else:
            t.skip("the system proxy", "gsettings or the org.gnome.system.proxy schema missing")

        # A TUN switch with a text that does not parse: the host refuses it before any TUN is
        # made, but the switch on has resumed the forwarding by then.
        since = time.monotonic()
        r = b.call("TorvaneSetTunEnabledWithConfigData", "mode: [", True, "")
        t.check("a TUN switch with a bad text fails", r.get("flag") is False, repr(r))
        t.check("  traffic events flow after a switch on", wait_for(lambda: b.named("torvane:traffic", since), 20))
        if proxy_env:
            t.equal("  the system proxy is off after it", gsettings(env, "org.gnome.system.proxy", "mode"), "'none'")
        b.call("TorvaneSetTunEnabledWithConfigData", "mode: [", False, "")
        time.sleep(1.2)
        quiet = time.monotonic()
        time.sleep(1.5)
        t.equal("  and stop after a switch off", b.named("torvane:traffic", quiet), [])

        if proxy_env:
            b.call("SetSystemProxy", True, f"127.0.0.1:{mixed}")
        t.equal("ShutdownCore", b.call("ShutdownCore"), None)
        t.check("  the mixed port closes", wait_for(lambda: not port_open(mixed), 20))
        t.check("  the control API stops", wait_for(lambda: not port_open(api), 20))
        if proxy_env:
            t.equal("  the system proxy is off", gsettings(env, "org.gnome.system.proxy", "mode"), "'none'")
    finally:
        if b.proc.poll() is not None:
            at = next((i for i, x in enumerate(b.stderr) if "ERROR: " in x or "runtime error" in x), -60)
            print("the bridge ended early:\n" + "\n".join(b.stderr[at:at + 150]), flush=True)
        b.close()


class Holder:
    """A loopback TCP server that accepts and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted, self.conns = 0, []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            self.accepted += 1

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


def unprivileged_permission(scratch):
    """EnsureCorePermission in a process without root and without CAP_NET_ADMIN."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        return t.skip("EnsureCorePermission without rights", "needs root and setpriv to drop them")
    base = os.path.join(scratch, "nobody")
    os.makedirs(base)
    os.chmod(base, 0o777)
    line = json.dumps({"id": 1, "method": "EnsureCorePermission", "args": []}) + "\n"
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all",
                          BRIDGE, "--base-path", base], input=line, capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, HOME=base))
    answer = next((json.loads(x) for x in out.stdout.splitlines() if x.startswith("{")), {})
    err = answer.get("error") or ""
    t.check("EnsureCorePermission without rights names them",
            err.startswith("builtin acceleration requires administrator privileges, please restart Tarnwell "
                           "as administrator") and "setcap cap_net_admin" in err, repr(answer) + out.stderr[-300:])


def start_private_bus(scratch):
    if shutil.which("dbus-daemon") is None:
        return None, "dbus-daemon is not installed"
    conf = os.path.join(scratch, "bus.conf")
    with open(conf, "w") as f:
        f.write("<!DOCTYPE busconfig PUBLIC '-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN'\n"
                " 'http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd'>\n"
                f"<busconfig><type>system</type><listen>unix:path={scratch}/bus</listen>"
                "<auth>EXTERNAL</auth><policy context='default'><allow user='*'/><allow own='*'/>"
                "<allow send_destination='*' eavesdrop='true'/><allow receive_sender='*'/></policy></busconfig>\n")
    bus = subprocess.Popen(["dbus-daemon", "--config-file", conf, "--nofork", "--print-address"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    address = bus.stdout.readline().strip()
    if not address:
        bus.kill()
        return None, "dbus-daemon did not start"
    return (bus, address), None


class FakeLogind:
    """tests/fake_logind.py on the private bus; lines it prints are read one at a time."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_logind.py")], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(x.strip()) for x in self.proc.stdout], daemon=True).start()

    def line(self, timeout=5):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.kill()
        self.proc.wait()


def watched_run(env, scratch, event, command, sig):
    """One bridge with the watcher: the core started, then `command` to the fake logind must run
    the handler with `event`; then `sig` ends the program without running it again."""
    fake = FakeLogind(env)
    b = None
    try:
        if fake.line() != "ready":
            return t.skip(f"the shutdown watcher ({event})", "the fake logind did not start (python3-dbus?)")
        b = Bridge(env, ["--base-path", scratch, "--time-server", f"127.0.0.1:{closed_port()}",
                         "--shutdown-watcher"])
        t.check(f"[{event}] the watcher takes logind's delay lock",
                wait_for(lambda: b.err_lines("watching logind"), 20) and fake.line() == "inhibit delay",
                "\n".join(b.stderr))
        mixed = reserve_port()
        b.call("InitializeCore")
        r = b.call("TorvaneRunWithConfigData", f"mixed-port: {mixed}\nrules:\n  - MATCH,DIRECT\n", 0, False, "")
        t.equal(f"[{event}] the watched core starts", r, {"flag": True, "data": "success"})
        fake.send(command)
        t.check(f"[{event}] the handler runs", wait_for(lambda: b.err_lines(f"shutdown watcher: {event}"), 20),
                "\n".join(b.stderr))
        t.check(f"[{event}]   the core's mixed port closes", wait_for(lambda: not port_open(mixed), 20))
        t.equal(f"[{event}]   the delay lock is released after it", fake.line(), "released")
        b.proc.send_signal(sig)
        try:
            b.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            b.proc.kill()
        t.equal(f"[{event}] {signal.Signals(sig).name} ends the program by the signal", b.proc.returncode, -sig)
        time.sleep(0.2)
        t.equal(f"[{event}]   the handlers ran once", len(b.err_lines("shutdown watcher: ")) - 1, 1)
    finally:
        if b:
            b.close()
        fake.close()


# A network namespace of its own with loopback up: the TUN adapter and its routes, when root
# brings them up, touch nothing of the machine.
OWN_NETNS = ("unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$0" "$@"')


def can_own_netns():
    return shutil.which("unshare") is not None and shutil.which("ip") is not None and subprocess.run(
        [*OWN_NETNS, "true"], capture_output=True).returncode == 0


def choices_text(mixed, api, dead):
    return (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nmode: rule\nproxies:\n"
            f"  - {{name: a, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
            f"  - {{name: b, type: socks5, server: 127.0.0.1, port: {dead}}}\n"
            "proxy-groups:\n"
            "  - {name: Proxy, type: select, proxies: [Auto, a, b]}\n"
            f"  - {{name: Auto, type: url-test, proxies: [a, b], url: 'http://127.0.0.1:{dead}/', lazy: true}}\n"
            "rules:\n  - MATCH,Proxy\n")


def choices_session(env, scratch):
    """A node chosen as the page chooses it (PUT /proxies/GROUP) stays the running core's choice
    through the TUN switch both ways, a mode switch, a re-apply of the same text, a suspend and
    resume; and a relaunch agrees with it. The control API is asked from inside the bridge's
    namespace, through its own Requests method."""
    if not can_own_netns():
        return t.skip("choices across re-applies", "needs unshare and ip for a network namespace")
    cfg = dict(env, XDG_CONFIG_HOME=os.path.join(scratch, "choices-cfg"))
    base = os.path.join(scratch, "choices")
    os.makedirs(base)
    mixed, api, dead = reserve_port(), reserve_port(), closed_port()
    text = choices_text(mixed, api, dead)
    args = ["--base-path", base, "--time-server", f"127.0.0.1:{closed_port()}"]

    def ask(b, method, path, body=""):
        r = b.call("Requests", method, f"http://127.0.0.1:{api}{path}", {"Content-Type": "application/json"},
                   body, {"Timeout": 10})
        return r if isinstance(r, dict) else {}

    def now(b):
        r = ask(b, "GET", "/proxies")
        try:
            p = json.loads(r.get("body") or "{}").get("proxies", {})
        except ValueError:
            return None
        return (p.get("Proxy", {}).get("now"), p.get("Auto", {}).get("fixed"))

    b = Bridge(cfg, args, prefix=OWN_NETNS)
    try:
        start = time.monotonic()
        t.equal("[choices] InitializeCore with a silent time server", b.call("InitializeCore"), None)
        took = time.monotonic() - start
        print(f"InitializeCore took {took * 1000:.0f} ms", flush=True)
        t.check("  returns without waiting for the clock query", took < 4.0, f"{took:.2f} s")
        start = time.monotonic()
        b.call("SyncClockOffset")
        print(f"the clock query alone (what InitializeCore used to wait for) took "
              f"{(time.monotonic() - start) * 1000:.0f} ms", flush=True)
        r = b.call("TorvaneRunWithConfigData", text, 0, False, f"127.0.0.1:{api}")
        t.equal("[choices] the core starts", r, {"flag": True, "data": "success"})
        t.equal("  Proxy starts on Auto", now(b), ("Auto", ""))
        ask(b, "PUT", "/proxies/Proxy", json.dumps({"name": "b"}))
        ask(b, "PUT", "/proxies/Auto", json.dumps({"name": "b"}))
        t.equal("  the page's choice is in force", now(b), ("b", "b"))
        steps = [
            ("TUN on", lambda: b.call("TorvaneSetTunEnabledWithConfigData", "", True, f"127.0.0.1:{api}")),
            ("TUN off", lambda: b.call("TorvaneSetTunEnabledWithConfigData", "", False, f"127.0.0.1:{api}")),
            ("mode switch", lambda: (b.call("TorvaneSwitchMode", 0), b.call("TorvaneSwitchMode", 1))[1]),
            ("re-apply", lambda: b.call("TorvaneUpdateConfigData", "")),
            # The control API stays stopped after a resume; the TUN switch off brings it back.
            ("resume", lambda: (b.call("TorvaneSuspendCore"), b.call("TorvaneResumeCoreWithConfigData", ""),
                                b.call("TorvaneSetTunEnabledWithConfigData", "", False, f"127.0.0.1:{api}"))[2]),
            ("restart", lambda: b.call("TorvaneRunWithConfigData", "", 0, False, f"127.0.0.1:{api}")),
        ]
        tun_failed = "TUN failed: operation not permitted (requires elevated privileges)"
        for what, run in steps:
            r = run()
            t.check(f"[choices] {what}", r is None or r.get("data") in ("success", tun_failed), repr(r))
            t.check(f"  keeps Proxy and Auto on b", wait_for(lambda: now(b) == ("b", "b"), 10), repr(now(b)))
        # A choice made while TUN runs reaches the cache file.
        b.call("TorvaneSetTunEnabledWithConfigData", "", True, f"127.0.0.1:{api}")
        ask(b, "PUT", "/proxies/Proxy", json.dumps({"name": "a"}))
        b.call("TorvaneSetTunEnabledWithConfigData", "", False, f"127.0.0.1:{api}")
        t.equal("[choices] a choice made under TUN stays after it", now(b), ("a", "b"))
        # SelectNode (the shell's own choice, a tray's say) sets every group that lists the
        # node, and the cache file keeps it as it keeps the control API's.
        t.equal("[choices] SelectNode", b.call("SelectNode", "b"), {"flag": True, "data": "success"})
        t.equal("  sets both groups", now(b), ("b", "b"))
        b.call("TorvaneSetTunEnabledWithConfigData", "", True, f"127.0.0.1:{api}")
        b.call("TorvaneSetTunEnabledWithConfigData", "", False, f"127.0.0.1:{api}")
        t.equal("  and a TUN switch keeps it", now(b), ("b", "b"))
        b.call("ShutdownCore")
    finally:
        b.close()
    b = Bridge(cfg, args, prefix=OWN_NETNS)
    try:
        b.call("InitializeCore")
        r = b.call("TorvaneRunWithConfigData", text, 0, False, f"127.0.0.1:{api}")
        t.equal("[choices] after a relaunch the core starts", r, {"flag": True, "data": "success"})
        t.equal("  with the choices the running core had", now(b), ("b", "b"))
        b.call("ShutdownCore")
    finally:
        b.close()


def watcher_session(env, scratch):
    started, why = start_private_bus(scratch)
    if started is None:
        return t.skip("the shutdown watcher", why)
    bus, address = started
    try:
        env = dict(env, DBUS_SYSTEM_BUS_ADDRESS=address)
        watched_run(env, scratch, "shutdown", "shutdown", signal.SIGTERM)
        session = "/org/freedesktop/login1/session/_37"
        watched_run(dict(env, FAKE_LOGIND_SESSION=session), scratch, "logoff", f"logoff {session}", signal.SIGINT)
    finally:
        bus.kill()
        bus.wait()


def main():
    scratch = tempfile.mkdtemp(prefix="tarnwell-core-")
    env = dict(os.environ, HOME=scratch, XDG_CONFIG_HOME=os.path.join(scratch, "cfg"), GSETTINGS_BACKEND="keyfile")
    danted, why_d = start_danted()
    tiny, why_t = start_tinyproxy()
    origin, other = Origin("through the chosen node\n"), Origin("straight from the origin\n")
    try:
        if danted and tiny:
            core_session(env, scratch, danted, tiny, origin, other)
        else:
            t.skip("the core session", why_d or why_t)
        choices_session(env, scratch)
        watcher_session(env, scratch)
        unprivileged_permission(scratch)
    finally:
        for p in (danted, tiny):
            if p:
                p.close()
        origin.close()
        other.close()
        shutil.rmtree(scratch, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
