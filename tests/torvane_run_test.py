#!/usr/bin/env python3
"""End-to-end run of the torvane program: it serves a configuration file, relays curl through
its mixed port (HTTP proxy and SOCKS5) to a local HTTP server, lists the connections on its
control API, and stops cleanly on SIGTERM with its ports closed. Then the program as a hostile or
unlucky user meets it: SIGHUP, a home folder that does not exist yet (or cannot be made), a
proxy client asking for the core's own control API, a huge rejected rule, and thousands of
concurrent tunnels to one local service."""
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (Checks, Origin, connect_through, curl, reserve_port, port_open, start_core,  # noqa: E402
                             wait_for)

TORVANE = sys.argv[1]


def main():
    t = Checks()
    origin = Origin("hello through torvane\n")
    target = origin.url
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\n"
                               "rules:\n  - MATCH,DIRECT\n", [mixed, api], relay=(mixed, origin.port))
    if not t.check("ports open", core is not None):
        origin.close()
        return t.summary()
    try:
        t.equal("http proxy", curl("-x", f"http://127.0.0.1:{mixed}", target), (0, "hello through torvane\n"))
        t.equal("socks5", curl("--socks5-hostname", f"127.0.0.1:{mixed}", target), (0, "hello through torvane\n"))
        hello = urllib.request.urlopen(f"http://127.0.0.1:{api}/", timeout=5).read().decode()
        t.check("api hello", hello.startswith("{\"hello\":"))
        # A connection held open shows up in the connection list with its metadata.
        hold = socket.create_connection(("127.0.0.1", mixed))
        hold.sendall(f"CONNECT 127.0.0.1:{origin.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        hold.recv(1024)

        def listed():
            doc = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{api}/connections", timeout=5).read())
            return any(c["metadata"]["destinationPort"] == str(origin.port) and c["chains"] == ["DIRECT"]
                       for c in doc.get("connections") or [])
        t.check("connection listed", wait_for(listed, 20))
        hold.close()
        elapsed, code = core.stop()
        t.check("stops promptly", elapsed < 15.0 and code == 0, f"{elapsed:.2f} s, status {code}")
        t.check("ports closed", not port_open(mixed) and not port_open(api))
        core.reader.join(timeout=2)
        t.check("rule log line", "match Match using DIRECT" in core.output())
    finally:
        if t.failed:
            print(core.output())
        core.close()
        origin.close()
    cli(t)
    for check in (sighup, fresh_home, carried_data, unusable_home, own_controller, long_rule_error,
                  concurrent_tunnels):
        check(t)
    return t.summary()


def cli(t):
    """--version, -t on a good and a bad file, and the port flags over the file's ports."""
    r = subprocess.run([TORVANE, "--version"], capture_output=True, text=True)
    t.check("--version", r.returncode == 0 and re.fullmatch(r"torvane \d+\.\d+\.\d+\n", r.stdout), repr(r.stdout))
    with tempfile.TemporaryDirectory() as home:
        good, bad = os.path.join(home, "good.yaml"), os.path.join(home, "bad.yaml")
        with open(good, "w") as f:
            f.write("mixed-port: 0\nrules:\n  - MATCH,DIRECT\n")
        with open(bad, "w") as f:
            f.write("rules:\n  - NOT-A-RULE,x,DIRECT\n")
        r = subprocess.run([TORVANE, "-d", home, "-t", "-f", good], capture_output=True, text=True)
        t.check("-t on a good file", r.returncode == 0 and f"configuration file {good} test is successful" in r.stdout,
                r.stdout + r.stderr)
        r = subprocess.run([TORVANE, "-d", home, "-t", "-f", bad], capture_output=True, text=True)
        t.check("-t on a bad file", r.returncode != 0 and "NOT-A-RULE" in r.stdout + r.stderr, r.stdout + r.stderr)
        # Ports out of range fail the test with their line and value instead of losing a listener
        # or dialling another port.
        for name, text, want in [
                ("mixed", "rules: []\nmixed-port: 70000\n", "line 2: invalid port 70000 for mixed-port"),
                ("socks", "socks-port: -1\n", "line 1: invalid port -1 for socks-port"),
                ("proxy", "proxies:\n  - {name: p, type: socks5, server: 127.0.0.1, port: 70000}\n",
                 "line 2: invalid port 70000"),
                ("controller", "external-controller: 127.0.0.1:65536\n", "line 1: invalid port in external-controller")]:
            path = os.path.join(home, f"port-{name}.yaml")
            with open(path, "w") as f:
                f.write(text)
            r = subprocess.run([TORVANE, "-d", home, "-t", "-f", path], capture_output=True, text=True)
            t.check(f"-t refuses a {name} port out of range", r.returncode != 0 and want in r.stdout + r.stderr,
                    r.stdout + r.stderr)
        for flags in (["--mixed-port", "70000"], ["--controller", "127.0.0.1:70000"], ["--controller", "nowhere"]):
            r = subprocess.run([TORVANE, "-d", home, "-t", "-f", good] + flags, capture_output=True, text=True)
            t.check(f"{' '.join(flags)} is refused", r.returncode == 2 and "invalid" in r.stderr, r.stdout + r.stderr)
        r = subprocess.run([TORVANE, "-d", home, "-f", os.path.join(home, "missing.yaml")],
                           capture_output=True, text=True, timeout=10)
        t.check("a missing file ends the program with an error", r.returncode != 0 and "missing.yaml" in r.stderr,
                r.stdout + r.stderr)
    file_mixed, file_api, mixed, api = reserve_port(), reserve_port(), reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {file_mixed}\nexternal-controller: 127.0.0.1:{file_api}\n", [mixed, api],
                      args=["--mixed-port", str(mixed), "--controller", f"127.0.0.1:{api}"])
    if t.check("--mixed-port and --controller override the file", core is not None):
        t.check("the file's ports stay closed", not port_open(file_mixed) and not port_open(file_api))
        start = time.time()
        core.proc.send_signal(signal.SIGINT)
        code = core.proc.wait(timeout=30)
        # The bound leaves room for a sanitizer build's exit (its leak scan) on two loaded cores.
        took = time.time() - start
        t.check("SIGINT stops it promptly", took < 15.0 and code == 0, f"exit {code} after {took:.1f} s")
        t.check("ports closed after SIGINT", not port_open(mixed) and not port_open(api))
        core.close()


def sighup(t):
    """A closed terminal ends the core as SIGTERM does: one line naming the signal, ports closed.
    (The core runs with allow-lan and no secret, which it warns about at start.)"""
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nallow-lan: true\n"
                               "bind-address: 127.0.0.1\n", [mixed, api])
    if not t.check("core for SIGHUP starts", core is not None):
        return
    try:
        line = core.wait_line("has no secret", timeout=20) or ""
        t.check("allow-lan without a secret is warned about", "level=warning" in line, core.output()[-2000:])
        core.proc.send_signal(signal.SIGHUP)
        code = core.proc.wait(timeout=30)
        core.reader.join(timeout=2)
        t.check("SIGHUP ends the core with status 0", code == 0, f"status {code}")
        t.check("SIGHUP is logged", "received SIGHUP, shutting down" in core.output(), core.output()[-2000:])
        t.check("ports closed after SIGHUP", not port_open(mixed) and not port_open(api))
    finally:
        core.close()


SELECTOR_CONFIG = """mixed-port: {mixed}
external-controller: 127.0.0.1:{api}
proxies:
  - {{name: a, type: socks5, server: 127.0.0.1, port: 1}}
  - {{name: b, type: socks5, server: 127.0.0.1, port: 2}}
proxy-groups:
  - {{name: pick, type: select, proxies: [a, b]}}
rules:
  - MATCH,DIRECT
"""


def fresh_home(t):
    """A home folder that does not exist yet is made (private to the user), and a group choice
    and a storage document made through the API are still there after a restart."""
    parent = tempfile.mkdtemp(prefix="torvane-fresh-")
    home = os.path.join(parent, "new", "home")
    try:
        for round_ in (1, 2):
            mixed, api = reserve_port(), reserve_port()
            core = start_core(TORVANE, SELECTOR_CONFIG.format(mixed=mixed, api=api), [mixed, api], args=["-d", home])
            if not t.check(f"core on a fresh home starts (round {round_})", core is not None):
                return
            core.api_port = api
            try:
                if round_ == 1:
                    t.check("the home folder is made", os.path.isdir(home))
                    t.equal("the home folder is private", oct(os.stat(home).st_mode & 0o777), oct(0o700))
                    t.equal("choose b", core.api("PUT", "/proxies/pick", {"name": "b"}).status, 204)
                    t.equal("store a document", core.api("PUT", "/storage/layout", "[1,2]").status, 204)
                else:
                    # The saved choices are put back at the end of the start, after the ports
                    # open (the providers load first): the first answer may come before that.
                    pick = lambda: json.loads(core.api("GET", "/proxies/pick").body).get("now")
                    wait_for(lambda: pick() == "b", 10)
                    t.equal("the choice survives the restart", pick(), "b")
                    t.equal("the document survives the restart", core.api("GET", "/storage/layout").body, "[1,2]")
                core.stop()
            finally:
                core.close()
    finally:
        subprocess.run(["rm", "-rf", parent])


def carried_data(t):
    """-d fills a new home folder from the carried tree beside the program, so geo rules work
    with no download; files the user changed are kept, deleted ones come back."""
    carried = os.path.join(os.path.dirname(os.path.abspath(TORVANE)), "carried", ".config")
    if not os.path.isdir(carried):
        print("SKIP carried data: no carried tree beside the program")
        return
    parent = tempfile.mkdtemp(prefix="torvane-carried-")
    home = os.path.join(parent, "home")
    config = os.path.join(parent, "geo.yaml")
    with open(config, "w") as f:
        # Downloads would fail: the databases must come from the carried tree.
        f.write("geox-url: {geosite: 'http://127.0.0.1:1/GeoSite.dat', mmdb: 'http://127.0.0.1:1/c.mmdb',"
                " asn: 'http://127.0.0.1:1/ASN.mmdb'}\n"
                "rules:\n  - GEOSITE,zz,DIRECT\n  - GEOIP,private,DIRECT\n  - IP-ASN,64496,DIRECT\n"
                "  - MATCH,DIRECT\n")
    try:
        r = subprocess.run([TORVANE, "-d", home, "-t", "-f", config], capture_output=True, text=True, timeout=30)
        t.check("geo rules test successful from the carried data", r.returncode == 0, r.stdout + r.stderr)
        for name in ("ASN.mmdb", "GeoSite.dat", "geoip.dat", "geoip.selvanedb", "ruleset/gfw.yaml",
                     "ruleset/lancidr.yaml"):
            t.check(f"{name} is carried into the home folder", os.path.isfile(os.path.join(home, name)))
        with open(os.path.join(home, "ruleset", "gfw.yaml"), "w") as f:
            f.write("payload: [mine]\n")
        os.remove(os.path.join(home, "ruleset", "private.yaml"))
        subprocess.run([TORVANE, "-d", home, "-t", "-f", config], capture_output=True, text=True, timeout=30)
        with open(os.path.join(home, "ruleset", "gfw.yaml")) as f:
            t.equal("a changed file is kept", f.read(), "payload: [mine]\n")
        t.check("a deleted file comes back", os.path.isfile(os.path.join(home, "ruleset", "private.yaml")))
        # A home folder relative to the working folder reads its databases where they are: none is
        # judged invalid through a path joined twice and replaced by a download.
        r = subprocess.run([os.path.abspath(TORVANE), "-d", "homes/rel", "-t", "-f", config], capture_output=True, text=True,
                           timeout=30, cwd=parent)
        t.check("geo rules test successful in a relative home folder", r.returncode == 0, r.stdout + r.stderr)
        with open(os.path.join(carried, "GeoSite.dat"), "rb") as a, \
                open(os.path.join(parent, "homes", "rel", "GeoSite.dat"), "rb") as b:
            t.check("the relative home's GeoSite.dat stays intact", a.read() == b.read())
    finally:
        subprocess.run(["rm", "-rf", parent])


def unusable_home(t):
    """A home folder that cannot be made is an error in the log, and the routes that would keep
    something answer with an error instead of claiming it was kept."""
    parent = tempfile.mkdtemp(prefix="torvane-blocked-")
    blocker = os.path.join(parent, "file")
    open(blocker, "w").close()
    home = os.path.join(blocker, "home")  # under a plain file: never a folder
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, SELECTOR_CONFIG.format(mixed=mixed, api=api), [mixed, api], args=["-d", home])
    try:
        if not t.check("core on an unusable home starts", core is not None):
            return
        core.api_port = api
        line = core.wait_line("can't create home folder", timeout=20) or ""
        t.check("the home folder failure is logged at error level", "level=error" in line and home in line,
                core.output()[-2000:])
        r = core.api("PUT", "/proxies/pick", {"name": "b"})
        t.check("a choice that cannot be kept is an error", r.status == 500 and "not saved" in r.message(), repr(r))
        r = core.api("PUT", "/storage/layout", "[1]")
        t.check("a document that cannot be kept is an error", r.status == 500 and "not saved" in r.message(), repr(r))
    finally:
        if core:
            core.close()
        subprocess.run(["rm", "-rf", parent])


def own_controller(t):
    """The API trusts loopback clients, and everything the proxy opens comes from loopback: a
    proxy client must not reach the API through the proxy (absolute URI, CONNECT, SOCKS5)."""
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nrules:\n  - MATCH,DIRECT\n",
                      [mixed, api])
    if not t.check("core for the own-controller checks starts", core is not None):
        return
    try:
        api_url = f"http://127.0.0.1:{api}/version"
        for name, args in [("absolute URI", ["-x", f"http://127.0.0.1:{mixed}"]),
                           ("CONNECT", ["-p", "-x", f"http://127.0.0.1:{mixed}"]),
                           ("SOCKS5", ["--socks5-hostname", f"127.0.0.1:{mixed}"]),
                           ("SOCKS5 by name", ["--socks5-hostname", f"127.0.0.1:{mixed}"])]:
            url = api_url if name != "SOCKS5 by name" else f"http://localhost:{api}/version"
            code, body = curl(*args, url)
            t.check(f"the controller through the proxy ({name}) is refused", "selvane" not in body, body)
        # Linux connects the unspecified address to this machine, whatever its spelling.
        for host in ["0.0.0.0", "0", "[::ffff:0.0.0.0]", "[::]"]:
            for name, args in [("absolute URI", ["-x", f"http://127.0.0.1:{mixed}"]),
                               ("CONNECT", ["-p", "-x", f"http://127.0.0.1:{mixed}"]),
                               ("SOCKS5", ["--socks5-hostname", f"127.0.0.1:{mixed}"])]:
                code, body = curl(*args, f"http://{host}:{api}/version")
                t.check(f"the controller at {host} through the proxy ({name}) is refused",
                        "selvane" not in body, body)
        code, body = curl("-x", f"http://127.0.0.1:{mixed}", "-X", "PATCH", "-d", '{"mode":"direct"}',
                          "-w", "%{http_code}", f"http://0.0.0.0:{api}/configs")
        t.check("a configuration patch through the proxy at 0.0.0.0 is refused", not body.endswith("204"), body)
        line = core.wait_line("it is the core's control API", timeout=20) or ""
        t.check("the refusal is a warning naming the API", "level=warning" in line and f":{api}" in line,
                core.output()[-2000:])
        t.check("the API itself still answers", "selvane" in curl(api_url)[1])
    finally:
        core.close()


def long_rule_error(t):
    """A rejected rule of a quarter megabyte is quoted cut short."""
    with tempfile.TemporaryDirectory() as home:
        path = os.path.join(home, "deep.yaml")
        depth = 20000
        rule = "AND," + "((AND," * depth + "(DOMAIN,x)" + "))" * depth + ",DIRECT"
        with open(path, "w") as f:
            f.write(f"rules:\n  - '{rule}'\n")
        r = subprocess.run([TORVANE, "-d", home, "-t", "-f", path], capture_output=True, text=True, timeout=30)
        out = r.stdout + r.stderr
        t.check("the deep rule is refused", r.returncode != 0, out[:500])
        t.check("its error is cut short", len(out) < 2048 and "\u2026" in out, f"{len(out)} bytes: {out[:300]}")


def concurrent_tunnels(t, count=3000):
    """Thousands of concurrent tunnels to one local echo service: the loop detector must not
    take a client for one of the core's own connections because their source ports agree."""
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 3 * count + 512)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    count = min(count, (want - 512) // 3)
    mixed, api = reserve_port(), reserve_port()
    core = start_core(TORVANE, f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: warning\n"
                               "rules:\n  - MATCH,DIRECT\n", [mixed, api])
    if not t.check("core for the concurrent tunnels starts", core is not None):
        return

    async def run():
        async def echo(reader, writer):
            try:
                while data := await reader.read(4096):
                    writer.write(data)
                    await writer.drain()
            except (OSError, asyncio.CancelledError):  # the run's end cancels those still open
                pass
            finally:
                writer.close()

        server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=4096)
        port = server.sockets[0].getsockname()[1]
        # Every tunnel has settled (opened, or failed to) before any sends its data, so that one
        # that fails is counted as itself and does not hold the others past their time.
        all_settled = asyncio.Event()
        settled = 0
        # The core refuses a client that sends nothing within its handshake time (10 s), and
        # this one event loop, on a loaded machine, cannot send three thousand requests at once
        # that fast: the handshakes run a few hundred at a time; the tunnels stay open together.
        handshakes = asyncio.Semaphore(200)

        async def open_tunnel():
            async with handshakes:
                try:
                    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", mixed), 30)
                except (OSError, asyncio.TimeoutError):
                    return None, None, "connect"
                try:
                    writer.write(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 30)
                except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                    writer.close()
                    return None, None, "refused"
                if b" 200 " not in head:
                    writer.close()
                    return None, None, "status"
                return reader, writer, None

        async def tunnel(i):
            nonlocal settled
            reader, writer, failed = await open_tunnel()
            settled += 1
            if settled == count:
                all_settled.set()
            if failed:
                return failed
            try:
                await asyncio.wait_for(all_settled.wait(), 60)  # every tunnel open at once
                msg = f"ping {i}\n".encode()
                writer.write(msg)
                got = await asyncio.wait_for(reader.readexactly(len(msg)), 30)
                return "ok" if got == msg else "data"
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
                return "lost"
            finally:
                writer.close()

        results = await asyncio.gather(*(tunnel(i) for i in range(count)))
        server.close()
        return results

    try:
        start = time.time()
        results = asyncio.run(run())
        ok = results.count("ok")
        refused = core.output().count("reject loopback connection")
        t.check(f"{count} concurrent tunnels all carry their data", ok == count,
                f"{ok} ok, {count - ok} failed ({ {r: results.count(r) for r in set(results)} }), "
                f"{refused} loop refusals, {time.time() - start:.1f} s")
        t.equal("no loop refusal", refused, 0)
    finally:
        core.close()


if __name__ == "__main__":
    sys.exit(main())
