#!/usr/bin/env python3
"""The control API of the torvane program, from outside: a core started with its own
configuration and secret answers the greeting and version, authenticates by bearer header and
(on WebSocket requests only) by ?token=, refuses foreign Host headers when it has no secret,
changes and reloads its configuration, keeps storage documents, answers the proxy routes' errors,
lists, streams and closes live connections, and speaks the WebSocket handshake and frames."""
import base64
import json
import os
import socket
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (BIG, WS_SAMPLE_ACCEPT, WS_SAMPLE_KEY, Checks, Origin, closed_port,  # noqa: E402
                             connect_through, curl, reserve_port, port_open, raw_request, relays, server_sockets,
                             socket_owner, start_core, wait_for, ws_accept, ws_request)

TORVANE = sys.argv[1]
SECRET = "s3cret-Token"
USER_PASSWORD = "pa55-word-alice"
UNAUTHORIZED = '{"message":"Unauthorized"}\n'
BAD_BODY = "Body invalid"

t = Checks()
# Groups of checks whose product side is still being built.
PENDING = set()


def section(fn, *args):
    """Runs one group of checks; an exception inside it is one failure, not the end of the run."""
    if fn.__name__ in PENDING:
        return t.skip(fn.__name__, "the product side has not landed yet")
    try:
        fn(*args)
    except Exception:  # noqa: BLE001
        t.check(fn.__name__ + " ran to the end", False, traceback.format_exc())


def greeting(core):
    r = core.api("GET", "/")
    t.equal("GET / body", (r.status, r.body), (200, '{"hello":"vostrel"}\n'))
    t.equal("GET / content type", r.headers.get("content-type"), "application/json")
    r = core.api("GET", "/version")
    t.equal("GET /version body", (r.status, r.body), (200, '{"selvane":true,"version":"1.10.0"}\n'))


def authentication(core):
    cases = [
        ("no Authorization header", {}),
        ("scheme in lower case", {"Authorization": "bearer " + SECRET}),
        ("wrong secret", {"Authorization": "Bearer wrong"}),
        ("no blank after Bearer", {"Authorization": "Bearer" + SECRET}),
        ("two blanks after Bearer", {"Authorization": "Bearer  " + SECRET}),
        ("secret with an extra letter", {"Authorization": "Bearer " + SECRET + "x"}),
    ]
    for name, hdrs in cases:
        r = core.api("GET", "/version", headers=hdrs, auth=False)
        t.equal(f"401 for {name}", (r.status, r.body), (401, UNAUTHORIZED))
    r = core.api("GET", "/version", headers={"Authorization": "Bearer " + SECRET}, auth=False)
    t.equal("200 for the right secret", r.status, 200)
    # ?token= counts only on a WebSocket request.
    r = core.api("GET", "/version?token=" + SECRET, auth=False)
    t.equal("?token= refused on a plain request", (r.status, r.body), (401, UNAUTHORIZED))
    ws = ws_request(core.api_port, "/traffic?token=" + SECRET)
    t.equal("?token= accepted on a WebSocket request", ws.status, 101)
    ws.close()
    ws = ws_request(core.api_port, "/traffic?token=wrong", extra=[("Authorization", "Bearer " + SECRET)])
    t.equal("wrong ?token= refused although the header is right", (ws.status, ws.body()), (401, UNAUTHORIZED))
    ws.close()
    ws = ws_request(core.api_port, "/traffic", extra=[("Authorization", "Bearer " + SECRET)])
    t.equal("WebSocket without ?token= authenticated by its header", ws.status, 101)
    ws.close()
    ws = ws_request(core.api_port, "/traffic")
    t.equal("WebSocket without token or header refused", ws.status, 401)
    ws.close()


def host_guard(binary):
    """Without a secret only IP-literal and "localhost" Host headers pass."""
    api = reserve_port()
    core = start_core(binary, f"mixed-port: 0\nexternal-controller: 127.0.0.1:{api}\n", [api])
    if not t.check("core without a secret starts", core is not None):
        return
    core.api_port = api
    failed = len(t.failed)
    try:
        for host, want in [("evil.example", 403), ("evil.example:%d" % api, 403), ("localhost.evil.example", 403),
                           ("127.0.0.1.nip.example", 403), ("localhost:%d" % api, 200), ("LOCALHOST", 200),
                           ("127.0.0.1:%d" % api, 200), ("[::1]:%d" % api, 200)]:
            r = core.api("GET", "/version", headers={"Host": host})
            t.equal(f"Host {host!r} without a secret", r.status, want)
        r = core.api("GET", "/version")
        t.equal("no secret: no Authorization header needed", r.status, 200)
        ws = raw_request(api, "/traffic", [("Host", "evil.example"), ("Upgrade", "websocket"),
                                          ("Connection", "Upgrade"), ("Sec-WebSocket-Key", WS_SAMPLE_KEY),
                                          ("Sec-WebSocket-Version", "13")])
        t.equal("a WebSocket request with a foreign Host", ws.status, 403)
        ws.close()
        # Without a secret a page from another origin must not steer the core: a cross-origin
        # PUT /configs could open the proxy to the LAN. Loopback pages and the application's own
        # page stay allowed.
        forbidden = (403, '{"message":"Forbidden"}\n')
        for origin in ["http://evil.example", "null", "http://127.0.0.1.evil.example"]:
            r = core.api("OPTIONS", "/configs", headers={"Origin": origin, "Access-Control-Request-Method": "PUT"})
            t.equal(f"preflight from {origin} without a secret", (r.status, r.body), forbidden)
            t.check(f"no CORS grant for {origin}", "access-control-allow-origin" not in r.headers, repr(r.headers))
        r = core.api("PUT", "/configs", {"payload": "allow-lan: true\nbind-address: '*'\n"},
                     headers={"Origin": "http://evil.example", "Content-Type": "application/json"})
        t.equal("a cross-origin PUT /configs without a secret", (r.status, r.body), forbidden)
        r = core.api("PATCH", "/configs", {"allow-lan": True},
                     headers={"Origin": "http://evil.example", "Content-Type": "application/json"})
        t.equal("a cross-origin PATCH /configs without a secret", (r.status, r.body), forbidden)
        t.equal("allow-lan is still off", json.loads(core.api("GET", "/configs").body).get("allow-lan"), False)
        for origin in [f"http://127.0.0.1:{api}", "http://localhost:3000", "tarnwell://app"]:
            r = core.api("OPTIONS", "/configs", headers={"Origin": origin, "Access-Control-Request-Method": "PATCH"})
            t.equal(f"preflight from {origin} without a secret", (r.status, r.headers.get("access-control-allow-origin")),
                    (204, "*"))
            t.equal(f"GET from {origin} without a secret", core.api("GET", "/version", headers={"Origin": origin}).status,
                    200)
    except Exception:
        failed = -1
        raise
    finally:
        if failed < 0 or len(t.failed) > failed:
            print("---- torvane output (no secret) ----\n" + core.output(), flush=True)
        core.close()


def patch_configs(core):
    r = core.api("PATCH", "/configs", {"mode": "global"})
    t.equal("PATCH mode global", r.status, 204)
    t.equal("mode global visible in GET /configs", core.api("GET", "/configs").json().get("mode"), "global")
    before = core.api("GET", "/configs").json()
    for body in ['{"log-level": "debug", "mode": "fast"}', '{"allow-lan": true, "mode": 3}',
                 '{"mixed-port": "x"}', '{"lan-allowed-ips": ["not-a-prefix"]}', "not json"]:
        r = core.api("PATCH", "/configs", body)
        t.equal(f"PATCH {body} refused", (r.status, r.message()), (400, BAD_BODY))
    t.equal("refused PATCH bodies changed nothing", core.api("GET", "/configs").json(), before)
    r = core.api("PATCH", "/configs", {"mode": "Rule"})
    t.equal("PATCH mode Rule (letter case ignored)", r.status, 204)
    t.equal("mode rule visible in GET /configs", core.api("GET", "/configs").json().get("mode"), "rule")


def patch_log_level(core):
    """PATCH "log-level" changes what reaches standard output at once."""
    t.equal("PATCH log-level debug", core.api("PATCH", "/configs", {"log-level": "debug"}).status, 204)
    mark = core.mark()
    core.mixed_get()
    t.check("debug lines on standard output", core.wait_line("level=debug", 20, mark) is not None)
    # The request's own rule line can trail its debug lines; wait for it so that it is not counted
    # against the silent request below.
    t.check("debug: the rule line", core.wait_line("-->", 20, mark) is not None)
    t.equal("PATCH log-level silent", core.api("PATCH", "/configs", {"log-level": "silent"}).status, 204)
    mark = core.mark()
    core.mixed_get()
    t.equal("PATCH log-level info", core.api("PATCH", "/configs", {"log-level": "info"}).status, 204)
    t.equal("GET /configs log-level", core.api("GET", "/configs").json().get("log-level"), "info")
    core.mixed_get()
    t.check("info: the rule line is back", core.wait_line("-->", 20, mark) is not None)
    t.equal("silent: the request before had no rule line", core.output_since(mark).count("-->"), 1)


def patch_listeners(core, mixed, origin):
    """PATCH /configs re-creates the listeners on the ports it is given: new ones open and relay,
    a moved mixed port leaves its old port, port 0 closes a listener."""
    socks, http_port, moved = reserve_port(), reserve_port(), reserve_port()
    r = core.api("PATCH", "/configs", {"socks-port": socks, "port": http_port, "mixed-port": moved})
    t.equal("PATCH new listener ports", r.status, 204)
    t.check("SOCKS listener relays",
            wait_for(lambda: curl("--socks5", f"127.0.0.1:{socks}", origin.url)[1] == origin.body, 20))
    t.check("HTTP listener relays", curl("-x", f"http://127.0.0.1:{http_port}", origin.url)[1] == origin.body)
    t.check("the moved mixed port relays", curl("-x", f"http://127.0.0.1:{moved}", origin.url)[1] == origin.body)
    t.check("the old mixed port is closed", not port_open(mixed))
    doc = core.api("GET", "/configs").json()
    t.equal("GET /configs shows the ports", (doc.get("socks-port"), doc.get("port"), doc.get("mixed-port")),
            (socks, http_port, moved))
    r = core.api("PATCH", "/configs", {"socks-port": 0, "port": 0, "mixed-port": mixed})
    t.equal("PATCH the ports back", r.status, 204)
    t.check("port 0 closes the SOCKS and HTTP listeners",
            wait_for(lambda: not port_open(socks) and not port_open(http_port), 20))
    t.check("the mixed port is back", wait_for(lambda: port_open(mixed), 20) and core.mixed_get())


def reload_keeps_connections(core, mixed, origin):
    """A reload of the configuration leaves the connections that are relaying alone."""
    hold, status = connect_through(mixed, "127.0.0.1", origin.port)
    t.check("a held connection", " 200 " in status + " ", status)
    t.equal("PUT {} reloads", core.api("PUT", "/configs", {}).status, 204)
    hold.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    reply = b""
    hold.settimeout(5)
    try:
        while origin.body.encode() not in reply:
            chunk = hold.recv(4096)
            if not chunk:
                break
            reply += chunk
    except OSError:
        pass
    hold.close()
    t.check("the held connection still relays after the reload", origin.body.encode() in reply, repr(reply))


def reload_new_tables(core, mixed, origin):
    """A forced reload with other proxies and ports: the proxy list follows, the mixed port moves,
    and a connection held through the old port keeps relaying."""
    hold, _ = connect_through(mixed, "127.0.0.1", origin.port)
    moved = reserve_port()
    payload = (core.config_text.replace(f"mixed-port: {mixed}", f"mixed-port: {moved}")
               .replace("name: socks-up", "name: socks-renamed"))
    t.equal("PUT ?force=true with other proxies and another mixed port",
            core.api("PUT", "/configs?force=true", {"payload": payload}).status, 204)
    names = set(core.api("GET", "/proxies").json().get("proxies", {}))
    t.check("the proxy list follows the payload", "socks-renamed" in names and "socks-up" not in names, repr(names))
    t.check("the mixed port moved", wait_for(lambda: relays(moved, origin.port), 20) and not port_open(mixed))
    hold.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    hold.settimeout(5)
    reply = b""
    try:
        while origin.body.encode() not in reply:
            chunk = hold.recv(4096)
            if not chunk:
                break
            reply += chunk
    except OSError:
        pass
    hold.close()
    t.check("the connection held through the old port still relays", origin.body.encode() in reply, repr(reply))
    t.equal("PUT ?force=true back to the file", core.api("PUT", "/configs?force=true", {}).status, 204)
    t.check("the mixed port is back", wait_for(lambda: relays(mixed, origin.port), 20))


def put_configs(core):
    r = core.api("PUT", "/configs", {"path": "relative/config.yaml"})
    t.equal("PUT relative path", (r.status, r.message()), (400, "path is not a absolute path"))
    r = core.api("PUT", "/configs", {"path": "/etc/passwd"})
    want = f"path is not subpath of home directory or SAFE_PATHS: /etc/passwd \n allowed paths: [{core.home}]"
    t.equal("PUT path outside the safe roots", (r.status, r.message()), (400, want))
    r = core.api("PUT", "/configs")
    t.equal("PUT without a body", (r.status, r.message()), (400, BAD_BODY))
    r = core.api("PUT", "/configs", "[1, 2]")
    t.equal("PUT with a body that is not an object", (r.status, r.message()), (400, BAD_BODY))
    r = core.api("PUT", "/configs", {"path": os.path.join(core.home, "missing.yaml")})
    t.check("PUT a missing file inside the home folder", r.status == 400 and "missing.yaml" in (r.message() or ""),
            repr(r))
    r = core.api("PUT", "/configs", {"payload": "proxies:\n  - {name: p, type: no-such-type}\n"})
    t.check("PUT a payload that does not parse", r.status == 400 and "no-such-type" in (r.message() or ""), repr(r))

    def mode():
        return core.api("GET", "/configs").json().get("mode")
    # Reloads keep the ports; only the mode differs, so each reload shows in GET /configs.
    other = os.path.join(core.home, "other.yaml")
    with open(other, "w") as f:
        f.write(core.config_text.replace("mode: rule", "mode: direct"))
    t.equal("PUT a file inside the home folder", core.api("PUT", "/configs", {"path": other}).status, 204)
    t.equal("its mode is applied", mode(), "direct")
    t.equal("PUT {} reloads the configuration file", core.api("PUT", "/configs", {}).status, 204)
    t.equal("the file's mode is back", mode(), "rule")
    payload = core.config_text.replace("mode: rule", "mode: global")
    r = core.api("PUT", "/configs?force=TRUE", {"path": "relative.yaml", "payload": payload})
    t.equal("PUT a payload (the path beside it is ignored)", r.status, 204)
    t.equal("the payload's mode is applied", mode(), "global")
    core.api("PUT", "/configs", {})
    t.equal("the mixed port still serves after the reloads", core.mixed_get(), True)


def configs_hide_secrets(core):
    """GET /configs shows the user names of the local users, never their passwords."""
    doc = core.api("GET", "/configs")
    t.equal("user names listed", doc.json().get("authentication"), ["alice"])
    t.check("no password in GET /configs", USER_PASSWORD not in doc.body and SECRET not in doc.body, doc.body)


def storage(core):
    r = core.api("GET", "/storage/never-set")
    t.equal("GET unset key is null", (r.status, r.body), (200, "null"))
    t.equal("PUT 42", core.api("PUT", "/storage/k", "42").status, 204)
    r = core.api("GET", "/storage/k")
    t.equal("GET returns 42", (r.status, r.body, r.headers.get("content-type")), (200, "42", "application/json"))
    doc = '{"theme": "dark", "list": [1, 2, 3]}'
    t.equal("PUT a document under an escaped key", core.api("PUT", "/storage/a%2Fb", doc).status, 204)
    t.equal("GET the document back byte for byte", core.api("GET", "/storage/a%2Fb").body, doc)
    r = core.api("PUT", "/storage/k", "abc")
    t.equal("PUT invalid JSON", (r.status, r.message()), (400, BAD_BODY))
    t.equal("invalid PUT kept the old value", core.api("GET", "/storage/k").body, "42")
    limit = 1048576
    exact = '"' + "x" * (limit - 2) + '"'
    t.equal("PUT exactly 1 MiB of JSON", core.api("PUT", "/storage/big", exact).status, 204)
    t.equal("GET the 1 MiB document", len(core.api("GET", "/storage/big").body), limit)
    r = core.api("PUT", "/storage/k", '"' + "x" * (2 * limit) + '"')
    t.equal("PUT 2 MiB of JSON", (r.status, r.message()), (413, "payload exceeds 1MB limit"))
    # The limit is kept while reading: a body announced as 50 MB is refused after its first MiB,
    # without waiting for the rest.
    sock = socket.create_connection(("127.0.0.1", core.api_port), timeout=5)
    sock.sendall((f"PUT /storage/huge HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {SECRET}\r\n"
                  f"Content-Length: {50 << 20}\r\n\r\n").encode() + b"1" * (limit + 1))
    try:
        head = sock.recv(4096).split(b"\r\n", 1)[0]
    except OSError as e:
        head = repr(e).encode()
    sock.close()
    t.check("a 50 MB body is refused after its first MiB", head.startswith(b"HTTP/1.1 413 "), repr(head))
    t.equal("DELETE", core.api("DELETE", "/storage/k").status, 204)
    t.equal("GET after DELETE is null", core.api("GET", "/storage/k").body, "null")
    t.equal("DELETE of an absent key", core.api("DELETE", "/storage/k").status, 204)


def proxies(core):
    r = core.api("GET", "/proxies")
    names = set(r.json().get("proxies", {})) if r.status == 200 else set()
    t.check("GET /proxies lists the built-ins and the configured proxy",
            r.status == 200 and {"DIRECT", "REJECT", "socks-up"} <= names, repr(r))
    r = core.api("GET", "/proxies/socks-up")
    t.check("GET /proxies/socks-up", r.status == 200 and r.json().get("name") == "socks-up", repr(r))
    for path in ["/proxies/nope", "/proxies/nope/delay?timeout=100", "/group/nope", "/group/DIRECT"]:
        r = core.api("GET", path)
        t.equal(f"GET {path}", (r.status, r.message()), (404, "Resource not found"))
    for query in ["", "?timeout=", "?timeout=abc", "?timeout=40000", "?timeout=100&expected=x"]:
        r = core.api("GET", "/proxies/DIRECT/delay" + query)
        t.equal(f"delay parameters {query or '(none)'!r}", (r.status, r.message()), (400, BAD_BODY))
    r = core.api("GET", "/proxies/DIRECT/delay?timeout=0&url=http://127.0.0.1:1/")
    t.equal("delay with timeout 0", (r.status, r.message()), (504, "Timeout"))
    r = core.api("PUT", "/proxies/socks-up", {"name": "DIRECT"})
    t.equal("PUT on a plain proxy", (r.status, r.message()), (400, "Must be a Selector"))
    r = core.api("PUT", "/proxies/socks-up", "{not json")
    t.equal("PUT with a bad body", (r.status, r.message()), (400, BAD_BODY))
    r = core.api("DELETE", "/proxies/DIRECT")
    t.equal("DELETE on a plain proxy", (r.status, r.message()), (400, BAD_BODY))
    r = core.api("DELETE", "/proxies/GLOBAL")
    t.equal("DELETE on a selector", (r.status, r.message()), (400, BAD_BODY))
    r = core.api("GET", "/group")
    groups = [g.get("name") for g in r.json().get("proxies", [])] if r.status == 200 else []
    t.equal("GET /group lists the groups only", groups, ["GLOBAL"])
    r = core.api("GET", "/group/GLOBAL")
    t.check("GET /group/GLOBAL", r.status == 200 and r.json().get("type") == "Selector", repr(r))
    r = core.api("GET", "/proxies/up%2F2")
    t.check("a name with '/' reached as %2F", r.status == 200 and r.json().get("name") == "up/2", repr(r))
    r = core.api("GET", "/proxies/up/2")
    t.equal("the same name unescaped is another path", r.status, 404)


def find_conn(core, port):
    doc = core.api("GET", "/connections").json()
    for c in doc.get("connections") or []:
        if c["metadata"].get("destinationPort") == str(port):
            return c
    return None


def connections(core, mixed, origin):
    r = core.api("GET", "/connections")
    doc = r.json()
    t.check("GET /connections snapshot keys",
            r.status == 200 and {"downloadTotal", "uploadTotal", "connections", "memory"} <= set(doc), repr(r))
    hold, status = connect_through(mixed, "127.0.0.1", origin.port)
    t.check("CONNECT through the mixed port", " 200 " in status + " ", status)
    hold.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    reply = b""
    while origin.body.encode() not in reply:
        chunk = hold.recv(4096)
        if not chunk:
            break
        reply += chunk
    t.check("a reply through the held connection", origin.body.encode() in reply, repr(reply))
    found = []
    t.check("the held connection is listed",
            wait_for(lambda: found.append(find_conn(core, origin.port)) or found[-1], 20))
    c = found[-1] or {}
    md = c.get("metadata", {})
    t.equal("its metadata", {k: md.get(k) for k in ("network", "type", "destinationIP", "destinationPort",
                                                     "sourceIP")},
            {"network": "tcp", "type": "HTTPS", "destinationIP": "127.0.0.1",
             "destinationPort": str(origin.port), "sourceIP": "127.0.0.1"})
    t.equal("its chain and rule", (c.get("chains"), c.get("rule")), (["DIRECT"], "Match"))
    # The relay counts bytes once their write has returned, a moment after the client may have
    # read them: the listing catches up.
    counted = lambda c: c and c.get("upload", 0) > 0 and c.get("download", 0) > 0 and len(c.get("id", "")) == 36
    if not counted(c):
        wait_for(lambda: counted(found.append(find_conn(core, origin.port)) or found[-1]), 20)
        c = found[-1] or {}
    t.check("its counters and id", counted(c), repr(c))

    # The stream: interval checks, then the first snapshot at once.
    for bad in ["abc", "0", "-5"]:
        ws = ws_request(core.api_port, f"/connections?interval={bad}", extra=[("Authorization", "Bearer " + SECRET)])
        t.equal(f"stream interval={bad}", (ws.status, json.loads(ws.body() or "{}").get("message")), (400, BAD_BODY))
        ws.close()
    ws = ws_request(core.api_port, "/connections?interval=200", extra=[("Authorization", "Bearer " + SECRET)])
    t.equal("connection stream upgrades", ws.status, 101)
    start = time.time()
    frames = []
    for _ in range(3):
        b0, masked, payload = ws.read_frame()
        frames.append((b0, masked, json.loads(payload)))
    elapsed = time.time() - start
    ws.close()
    t.check("stream frames are unmasked text frames", all(f[0] == 0x81 and not f[1] for f in frames))
    t.check("the stream lists the held connection",
            any(x["id"] == c.get("id") for x in frames[0][2].get("connections") or []))
    t.check("three snapshots at interval=200 in about 0.4 s", 0.25 < elapsed < 1.5, f"{elapsed:.2f} s")
    r = raw_request(core.api_port, "/connections", [("Host", "127.0.0.1"), ("Upgrade", "WebSocket"),
                                                    ("Connection", "Upgrade"), ("Sec-WebSocket-Key", WS_SAMPLE_KEY),
                                                    ("Sec-WebSocket-Version", "13"),
                                                    ("Authorization", "Bearer " + SECRET)])
    t.check("Upgrade: WebSocket (other case) answers one snapshot", r.status == 200 and "connections" in r.body())
    r.close()

    t.equal("DELETE an unknown id", core.api("DELETE", "/connections/no-such-id").status, 204)
    t.check("the held connection is still listed", find_conn(core, origin.port) is not None)
    t.equal("DELETE the held connection by id", core.api("DELETE", "/connections/" + c.get("id", "x")).status, 204)
    hold.settimeout(3)
    try:
        ended = hold.recv(4096) == b""
    except OSError:
        ended = True
    t.check("the closed connection ends at the client", ended)
    t.check("the closed connection leaves the list", wait_for(lambda: find_conn(core, origin.port) is None, 20))
    hold.close()

    # DELETE /connections closes every connection.
    holds = [connect_through(mixed, "127.0.0.1", origin.port)[0] for _ in range(3)]
    t.check("three held connections listed",
            wait_for(lambda: len(core.api("GET", "/connections").json().get("connections") or []) >= 3, 20))
    t.equal("DELETE /connections", core.api("DELETE", "/connections").status, 204)
    t.check("none left", wait_for(lambda: core.api("GET", "/connections").json().get("connections") is None, 20))
    for h in holds:
        h.close()


def websocket(core):
    auth = [("Authorization", "Bearer " + SECRET)]
    ws = ws_request(core.api_port, "/traffic", extra=auth)
    t.equal("101 for the sample key", (ws.status, ws.reason), (101, "Switching Protocols"))
    t.equal("accept value for the sample key", ws.header("Sec-WebSocket-Accept"), WS_SAMPLE_ACCEPT)
    t.equal("Upgrade and Connection reply headers", (ws.header("Upgrade"), ws.header("Connection")),
            ("websocket", "Upgrade"))
    start = time.time()
    b0, masked, payload = ws.read_frame()
    waited = time.time() - start
    ws.close()
    t.check("first traffic frame: final, text, unmasked", b0 == 0x81 and not masked, f"{b0:#x} masked={masked}")
    try:
        rec = json.loads(payload)
    except ValueError:
        rec = {}
    t.check("first traffic frame is the JSON record",
            set(rec) == {"up", "down", "upTotal", "downTotal"} and all(isinstance(v, int) for v in rec.values())
            and payload.endswith(b"\n"), repr(payload))
    t.check("first traffic frame after about a second", 0.5 < waited < 2.5, f"{waited:.2f} s")

    key = base64.b64encode(os.urandom(16)).decode()
    ws = ws_request(core.api_port, "/memory", key=key, extra=auth)
    t.equal("accept value for a random key", (ws.status, ws.header("Sec-WebSocket-Accept")), (101, ws_accept(key)))
    ws.close()
    ws = ws_request(core.api_port, "/traffic", version="8", extra=auth)
    t.equal("version 8", (ws.status, ws.header("Sec-WebSocket-Version"), ws.body()),
            (426, "13", "handshake error: bad Sec-WebSocket-Version header"))
    ws.close()
    ws = ws_request(core.api_port, "/traffic", version=None, extra=auth)
    t.equal("no version header", (ws.status, ws.body()), (400, "handshake error: bad Sec-WebSocket-Version header"))
    ws.close()
    for key in ["short", WS_SAMPLE_KEY + "x", None]:
        ws = ws_request(core.api_port, "/traffic", key=key, extra=auth)
        t.equal(f"bad key {key!r}", (ws.status, ws.body()), (400, "handshake error: bad Sec-WebSocket-Key header"))
        ws.close()
    ws = raw_request(core.api_port, "/memory", [("Host", "127.0.0.1"), ("Upgrade", "websocket"),
                                                ("Connection", "keep-alive"), ("Sec-WebSocket-Key", WS_SAMPLE_KEY),
                                                ("Sec-WebSocket-Version", "13")] + auth)
    t.equal("bad Connection header", (ws.status, ws.body()), (400, "handshake error: bad Connection header"))
    ws.close()
    ws = ws_request(core.api_port, "/memory", extra=auth)
    _, _, payload = ws.read_frame() if ws.status == 101 else (0, 0, b"{}")
    ws.close()
    t.equal("first memory frame", json.loads(payload), {"inuse": 0, "oslimit": 0})

    # Plain streams: JSON lines on an ordinary reply.
    r = raw_request(core.api_port, "/traffic", [("Host", "127.0.0.1")] + auth)
    first = r.read_chunk() if r.status == 200 else b""
    r.close()
    t.check("plain /traffic stream: one JSON line a chunk",
            r.header("Content-Type") == "application/json" and first.startswith(b'{"up":') and first.endswith(b"}\n"),
            repr(first))
    r = core.api("GET", "/logs?level=verbose")
    t.equal("logs with an unknown level", (r.status, r.message()), (400, BAD_BODY))
    # A connection's rule line (info) arrives on a plain and on a structured log stream.
    plain = ws_request(core.api_port, "/logs?level=info", extra=auth)
    structured = ws_request(core.api_port, "/logs?format=structured", extra=auth)
    quiet = ws_request(core.api_port, "/logs?level=error", extra=auth)
    t.equal("log streams upgrade", (plain.status, structured.status, quiet.status), (101, 101, 101))
    mark = core.mark()
    t.check("a request through the mixed port", core.mixed_get())

    def rule_line(ws, key):
        ws.sock.settimeout(5)
        for _ in range(20):
            rec = json.loads(ws.read_frame()[2])
            if "-->" in rec.get(key, ""):
                return rec
        return None
    got = rule_line(plain, "payload")
    t.check("the rule line on the log stream", got is not None and set(got) == {"type", "payload"}
            and got["type"] == "info", repr(got))
    got = rule_line(structured, "message")
    t.check("the rule line on the structured stream",
            got is not None and set(got) == {"time", "level", "message", "fields"} and got["level"] == "info"
            and got["fields"] == [] and len(got["time"]) == 8 and got["time"][2] == got["time"][5] == ":", repr(got))
    quiet.sock.settimeout(1)
    try:
        quiet_frame = quiet.read_frame()[2]
    except (OSError, EOFError):
        quiet_frame = None
    t.equal("nothing on the error-level stream", quiet_frame, None)
    for ws in (plain, structured, quiet):
        ws.close()
    t.check("and on standard output", core.wait_line("-->", 20, mark) is not None)


def statistics(core, mixed, origin):
    """The totals, the traffic stream and a connection's own counters follow real traffic."""
    before = core.api("GET", "/connections").json()
    ws = ws_request(core.api_port, "/traffic", extra=[("Authorization", "Bearer " + SECRET)])
    code, data = curl("-x", f"http://127.0.0.1:{mixed}", origin.url + "big", binary=True, timeout=20)
    t.check("4 MiB through the mixed port", code == 0 and data == BIG)
    after = core.api("GET", "/connections").json()
    t.check("downloadTotal grew by the 4 MiB", after["downloadTotal"] - before["downloadTotal"] >= len(BIG),
            f"{before['downloadTotal']} -> {after['downloadTotal']}")
    t.check("uploadTotal grew by the request", after["uploadTotal"] > before["uploadTotal"])
    down = 0
    ws.sock.settimeout(5)
    for _ in range(3):
        rec = json.loads(ws.read_frame()[2])
        down += rec["down"]
        if down >= len(BIG):
            break
    ws.close()
    t.check("the traffic stream's per-second counts add up to the download", down >= len(BIG), f"{down} bytes")
    hold, _ = connect_through(mixed, "127.0.0.1", origin.port)
    hold.sendall(b"GET /big HTTP/1.1\r\nHost: x\r\n\r\n")
    got = 0
    while got < len(BIG):
        chunk = hold.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    seen = []
    t.check("a connection's download counter", wait_for(
        lambda: seen.append(find_conn(core, origin.port)) or (seen[-1] or {}).get("download", 0) >= len(BIG), 20)
        and seen[-1]["upload"] > 0, repr(seen[-1:] and seen[-1] and (seen[-1]["upload"], seen[-1]["download"])))
    hold.close()


def cors(core):
    """With a secret, preflights are answered before authentication and replies name every
    origin (the secret guards the API; without one, foreign origins are refused, see host_guard)."""
    r = core.api("OPTIONS", "/configs", auth=False,
                 headers={"Origin": "http://dash.example", "Access-Control-Request-Method": "PATCH",
                          "Access-Control-Request-Headers": "Content-Type, Authorization"})
    t.equal("preflight without a secret", (r.status, r.headers.get("access-control-allow-origin"),
                                           r.headers.get("access-control-max-age")), (204, "*", "300"))
    t.check("preflight allows the asked method and headers",
            "PATCH" in (r.headers.get("access-control-allow-methods") or "") and
            "authorization" in (r.headers.get("access-control-allow-headers") or "").lower(), repr(r.headers))
    r = core.api("GET", "/version", headers={"Origin": "http://dash.example"})
    t.equal("a cross-origin reply", (r.status, r.headers.get("access-control-allow-origin")), (200, "*"))


def streams_end_with_client(core):
    """A client that goes away ends its stream and the core's socket with it, also for streams
    that have nothing to send for a while."""
    auth = [("Authorization", "Bearer " + SECRET)]
    ws_paths = ["/traffic", "/memory", "/logs?level=error", "/connections?interval=60000"] * 3
    plain_paths = ["/traffic", "/memory", "/logs?level=error"] * 2
    clients = [ws_request(core.api_port, path, extra=auth) for path in ws_paths]
    clients += [raw_request(core.api_port, path, [("Host", "127.0.0.1")] + auth) for path in plain_paths]
    t.check("18 streams open", all(c.status in (101, 200) for c in clients), repr([c.status for c in clients]))
    t.check("each holds a socket in the core", server_sockets(core.api_port) >= 18,
            f"{server_sockets(core.api_port)} sockets")
    paths = {c.sock.getsockname()[1]: p for c, p in zip(clients, ws_paths + plain_paths)}
    for c in clients:
        c.close()
    left = []
    t.check("clients gone: the core has closed every stream socket",
            wait_for(lambda: server_sockets(core.api_port) == 0, 20) or left.append(server_sockets(core.api_port, True)),
            "left open: " + repr([(paths.get(p, p), state, socket_owner(p, core.api_port))
                                  for p, state in (left or [[]])[0]]))


def restart(core):
    """POST /restart answers first, then the program starts again in the same process from its
    file: the ports serve again and changes made through the API are gone."""
    t.equal("PATCH mode direct before the restart", core.api("PATCH", "/configs", {"mode": "direct"}).status, 204)
    doc = '{"kept": "across restarts"}'
    t.equal("PUT a storage document before the restart", core.api("PUT", "/storage/dash", doc).status, 204)
    mark = core.mark()
    pid = core.proc.pid
    r = core.api("POST", "/restart")
    t.equal("POST /restart answers", (r.status, r.body), (200, '{"status":"ok"}\n'))
    line = core.wait_line("restarting: ", 20, mark)
    t.check("the restart is logged with the program and its arguments",
            line is not None and "torvane" in line and core.config in line, repr(line))
    t.check("the program starts again", core.wait_line("RESTful API listening at", 10, mark) is not None,
            core.output()[-2000:])
    t.check("the API answers again", wait_for(lambda: _answers(core), 10))
    t.equal("in the same process", (core.proc.poll(), core.proc.pid), (None, pid))
    t.equal("the file's mode is back", core.api("GET", "/configs").json().get("mode"), "rule")
    t.equal("the storage document is still there", core.api("GET", "/storage/dash").body, doc)
    t.check("the mixed port serves again", wait_for(core.mixed_get, 20))


def _answers(core):
    try:
        return core.api("GET", "/version", timeout=2).status == 200
    except OSError:
        return False


def main():
    origin = Origin("hello through torvane\n")
    mixed, api = reserve_port(), reserve_port()
    danted_port = closed_port()  # nothing listens there: the proxy is only looked at, never dialled
    config = (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nsecret: {SECRET}\n"
              "log-level: info\nmode: rule\n"
              f"authentication: ['alice:{USER_PASSWORD}']\nskip-auth-prefixes: [127.0.0.1/8]\n"
              f"proxies:\n  - {{name: socks-up, type: socks5, server: 127.0.0.1, port: {danted_port}}}\n"
              f"  - {{name: 'up/2', type: http, server: 127.0.0.1, port: {danted_port}}}\n"
              "rules:\n  - MATCH,DIRECT\n")
    core = start_core(TORVANE, config, [mixed, api], relay=(mixed, origin.port))
    if not t.check("core starts with its ports open", core is not None):
        return t.summary()
    core.api_port, core.secret, core.config_text = api, SECRET, config

    core.mixed_get = lambda: curl("-x", f"http://127.0.0.1:{mixed}", origin.url)[1] == origin.body
    try:
        section(greeting, core)
        section(authentication, core)
        section(host_guard, TORVANE)
        section(patch_configs, core)
        section(put_configs, core)
        section(patch_log_level, core)
        section(patch_listeners, core, mixed, origin)
        section(reload_keeps_connections, core, mixed, origin)
        section(reload_new_tables, core, mixed, origin)
        section(configs_hide_secrets, core)
        section(storage, core)
        section(proxies, core)
        section(connections, core, mixed, origin)
        section(websocket, core)
        section(statistics, core, mixed, origin)
        section(cors, core)
        section(streams_end_with_client, core)
        section(restart, core)
        elapsed, code = core.stop()
        t.check("SIGTERM ends the core promptly", elapsed < 15.0 and code == 0, f"{elapsed:.2f} s, status {code}")
        core.reader.join(timeout=2)
        out = core.output()
        t.check("neither the secret nor a user's password is ever logged",
                SECRET not in out and USER_PASSWORD not in out)
    finally:
        if t.failed:
            print("---- torvane output ----\n" + core.output()[-6000:])
        core.close()
        origin.close()
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
