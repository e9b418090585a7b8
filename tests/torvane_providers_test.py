#!/usr/bin/env python3
"""Proxy providers of the torvane program against a local subscription server (python's
http.server): the download with its ETag and usage header, the copy under proxies/ by the MD5 of
the URL, refreshes through the control API (unchanged, changed, and every kind of server fault
keeping the last good list), curl through a selector over the provider to danted and tinyproxy,
a file provider edited in place and replaced by rename, and a restart with the server gone."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (Checks, Core, Origin, closed_port, connect_through, curl, reserve_port,  # noqa: E402
                             wait_for)
import torvane_e2e_test as peers  # noqa: E402

TORVANE = sys.argv[1]
t = Checks()
USERINFO = "upload=100; download=2048; total=8192; expire=1700000000"


class Subscription:
    """Serves one body with an ETag (304 for a matching If-None-Match) and the usage header;
    `fault` makes it answer 404, 500, a cut body or a body over the size limit instead."""

    def __init__(self):
        self.body = b""
        self.fault = None
        self.userinfo = USERINFO
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                owner.requests.append(dict(self.headers))
                body, fault = owner.body, owner.fault
                etag = '"%s"' % hashlib.sha1(body).hexdigest()
                if fault in (404, 500):
                    self.send_response(fault)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if fault is None and self.headers.get("If-None-Match") == etag:
                    self.send_response(304)
                    self.send_header("ETag", etag)
                    self.end_headers()
                    return
                if fault == "big":
                    body = b"#" * 20000
                self.send_response(200)
                if owner.userinfo:
                    self.send_header("subscription-userinfo", owner.userinfo)
                if fault is None:
                    self.send_header("ETag", etag)
                if fault == "short":
                    self.send_header("Content-Length", str(len(body) + 100))
                    self.end_headers()
                    self.wfile.write(body)
                    self.wfile.flush()
                    self.close_connection = True
                    return
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/sub?token=x"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class HomeCore(Core):
    """A Core on a given home folder, so that a restart finds the copies and cache.db."""

    def __init__(self, binary, config, home):
        old = tempfile.mkdtemp
        tempfile.mkdtemp = lambda prefix="": home
        try:
            super().__init__(binary, config)
        finally:
            tempfile.mkdtemp = old

    def close(self):
        # Keeps the home folder: the restart reads it.
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(timeout=2)


def age_pair():
    """(secret key, public key) from Debian's age-keygen, or None."""
    if not shutil.which("age-keygen") or not shutil.which("age"):
        return None
    out = subprocess.run(["age-keygen"], capture_output=True, text=True).stdout
    secret = next(line for line in out.splitlines() if line.startswith("AGE-SECRET-KEY-"))
    public = subprocess.run(["age-keygen", "-y"], input=secret, capture_output=True, text=True).stdout.strip()
    return secret, public


def age_armor(public, data):
    return subprocess.run(["age", "-a", "-r", public], input=data, capture_output=True).stdout


def start_stunnel(target_port):
    """stunnel4 with a certificate for 127.0.0.1 from a CA of the test, in front of target_port;
    (peer, CA file) or (None, reason)."""
    if not shutil.which("stunnel4") or not shutil.which("openssl"):
        return None, "stunnel4 or openssl is not installed"
    d = tempfile.mkdtemp(prefix="torvane-stunnel-ca-")

    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=provider test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")

    def conf(p):
        return (f"foreground = yes\npid =\noutput = {p.log}\n[front]\naccept = 127.0.0.1:{p.port}\n"
                f"connect = 127.0.0.1:{target_port}\ncert = {d}/server.pem\nkey = {d}/server.key\n")
    peer = peers.Peer("stunnel", lambda p, c: ["stunnel4", c], conf)
    if not peer.up:
        why = "stunnel4 did not start: " + peer.text()[-500:]
        peer.close()
        return None, why
    return peer, os.path.join(d, "ca.pem")


def proxies_yaml(entries):
    return ("proxies:\n" + "".join(f"  - {e}\n" for e in entries)).encode()


def names(core, provider):
    r = core.api("GET", f"/providers/proxies/{provider}")
    if r.status != 200:
        return None
    return [p["name"] for p in r.json()["proxies"]]


def start(config, home, mixed, api):
    core = HomeCore(TORVANE, config, home)
    core.api_port = api

    def up():
        if core.proc.poll() is not None:
            return True
        try:
            return core.api("GET", "/version").status == 200
        except OSError:
            return False
    if not wait_for(up, 15):
        print(core.output())
    return core


def main():
    origin = Origin("hello through the provider\n")
    danted, danted_why = peers.start_danted()
    tiny, tiny_why = peers.start_tinyproxy()
    socks_port = danted.port if danted else closed_port()
    http_port = tiny.port if tiny else closed_port()
    sub = Subscription()
    sub.body = proxies_yaml([f"{{name: office, type: socks5, server: 127.0.0.1, port: {socks_port}}}",
                             f"{{name: web, type: http, server: 127.0.0.1, port: {http_port}}}"])
    # A subscription of share links, base64 with CRLF line ends, downloaded through danted.
    links = Subscription()
    links.userinfo = ""
    link_text = (f"socks5://127.0.0.1:{socks_port}#office\r\nhttp://127.0.0.1:{http_port}#web\r\n"
                 + "".join(f"socks5://127.0.0.1:{socks_port}#A\r\n" for _ in range(3)))
    links.body = base64.b64encode(link_text.encode())
    # An age-armoured subscription, and a second key that is not the provider's.
    keys, other_keys = age_pair(), age_pair()
    armored = Subscription()
    if keys:
        armored.body = age_armor(keys[1], proxies_yaml(["{name: sealed, type: socks5, server: 127.0.0.1, port: 9}"]))
    origin2 = Origin("hello through a share link\n")
    origin3 = Origin("hello through a plain proxy\n")
    # https links to tinyproxy behind stunnel4: refused by default, taken with insecure=1.
    stunnel, stunnel_why = start_stunnel(http_port) if tiny else (None, tiny_why)
    tls_port = stunnel.port if stunnel else closed_port()
    tls_links = Subscription()
    tls_links.userinfo = ""
    tls_links.body = (f"https://127.0.0.1:{tls_port}#checked\n"
                      f"https://127.0.0.1:{tls_port}?insecure=1#unchecked\n").encode()
    origin4 = Origin("hello through a TLS proxy\n")
    home = tempfile.mkdtemp(prefix="torvane-providers-")
    with open(os.path.join(home, "local.yaml"), "wb") as f:
        f.write(proxies_yaml(["{name: l1, type: socks5, server: 127.0.0.1, port: 1}"]))
    mixed, api = reserve_port(), reserve_port()
    config = (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: info\nmode: rule\n"
              f"proxies:\n  - {{name: up, type: socks5, server: 127.0.0.1, port: {socks_port}}}\n"
              "proxy-providers:\n"
              f"  sub: {{type: http, url: '{sub.url}', interval: 3600, size-limit: 4096}}\n"
              "  local: {type: file, path: local.yaml}\n"
              f"  links: {{type: http, url: '{links.url}', interval: 3600, proxy: up}}\n"
              f"  tls: {{type: http, url: '{tls_links.url}'}}\n"
              f"  armored: {{type: http, url: '{armored.url}', age-secret-key: '{keys[0] if keys else ''}'}}\n"
              "proxy-groups:\n"
              "  - {name: sel, type: select, use: [sub]}\n"
              "  - {name: loc, type: select, use: [local]}\n"
              "  - {name: lsel, type: select, use: [links]}\n"
              "  - {name: tsel, type: select, use: [tls]}\n"
              "rules:\n"
              # The subscriptions themselves are fetched directly (a group over a provider that
              # is still loading has no member to carry its own download).
              + "".join(f"  - DST-PORT,{x.server.server_address[1]},DIRECT\n" for x in (sub, tls_links, armored))
              + f"  - DST-PORT,{origin2.port},lsel\n  - DST-PORT,{origin4.port},tsel\n  - DST-PORT,{origin3.port},up\n  - MATCH,sel\n")
    core = start(config, home, mixed, api)
    try:
        if not t.check("core starts", core.proc.poll() is None, core.output()[-2000:]):
            return t.summary()
        # The control API may answer before every provider has its first list.
        wait_for(lambda: all(names(core, n) for n in ("sub", "links", "local")), 10)
        r = core.api("GET", "/providers/proxies/sub")
        t.equal("provider answers", r.status, 200)
        j = r.json()
        t.equal("vehicle type", j["vehicleType"], "HTTP")
        t.equal("names from the subscription", [p["name"] for p in j["proxies"]], ["office", "web"])
        t.equal("usage figures in key order", list(j.get("subscriptionInfo", {}).items()),
                [("Upload", 100), ("Download", 2048), ("Total", 8192), ("Expire", 1700000000)])
        t.check("updatedAt set", j["updatedAt"] != "0001-01-01T00:00:00Z", j["updatedAt"])
        copy = os.path.join(home, "proxies", hashlib.md5(sub.url.encode()).hexdigest())
        t.check("copy under proxies/ by the URL's MD5", os.path.exists(copy), os.listdir(home))
        all_providers = core.api("GET", "/providers/proxies").json()["providers"]
        t.check("listed with the file provider", {"sub", "local"} <= set(all_providers), list(all_providers))
        t.equal("file provider", all_providers["local"]["vehicleType"], "File")
        t.check("file provider has no usage figures", "subscriptionInfo" not in all_providers["local"])

        for member, peer, why in (("office", danted, danted_why), ("web", tiny, tiny_why)):
            if peer is None:
                t.skip(f"curl via {member}", why)
                continue
            core.api("PUT", "/proxies/sel", {"name": member})
            _, out = curl("-x", f"http://127.0.0.1:{mixed}", origin.url)
            t.equal(f"curl through the selector via {member}", out, origin.body)

        # Share links: names made unique, each one carries traffic, the download went via danted.
        t.equal("link names", names(core, "links"), ["office", "web", "A", "A-01", "A-02"])
        for member, peer, why in (("office", danted, danted_why), ("web", tiny, tiny_why),
                                  ("A-02", danted, danted_why)):
            if peer is None:
                t.skip(f"curl via link {member}", why)
                continue
            core.api("PUT", "/proxies/lsel", {"name": member})
            _, out = curl("-x", f"http://127.0.0.1:{mixed}", origin2.url)
            t.equal(f"curl through a share link via {member}", out, origin2.body)
        if danted:
            port = str(links.server.server_address[1])
            t.check("the download passed through danted", wait_for(lambda: port in danted.text(), 20),
                    danted.text()[-800:])
        else:
            t.skip("the download passed through danted", danted_why)

        # An https link checks the proxy's certificate unless it asks not to.
        if stunnel:
            for member, works in (("checked", False), ("unchecked", True)):
                core.api("PUT", "/proxies/tsel", {"name": member})
                _, out = curl("-x", f"http://127.0.0.1:{mixed}", origin4.url)
                t.check(f"https link {member} {'carries' if works else 'is refused'}",
                        (out == origin4.body) == works, out)
        else:
            t.skip("https links", stunnel_why)

        # age: the right key opens it; a body for another key fails and keeps the list.
        if keys and other_keys:
            t.equal("armoured subscription opens", names(core, "armored"), ["sealed"])
            armored.body = age_armor(other_keys[1], proxies_yaml(["{name: other, type: socks5, server: h, port: 1}"]))
            r = core.api("PUT", "/providers/proxies/armored")
            t.check("wrong key is a decrypt error", r.status == 503 and "decrypt config error" in r.message(),
                    (r.status, r.message()))
            t.equal("wrong key keeps the list", names(core, "armored"), ["sealed"])
        else:
            t.skip("age subscriptions", "age or age-keygen is not installed")

        # A re-apply closes the connections through the old provider "sub", and no others.
        if danted:
            core.api("PUT", "/proxies/sel", {"name": "office"})
            via_sub, line1 = connect_through(mixed, "127.0.0.1", origin.port)
            via_plain, line2 = connect_through(mixed, "127.0.0.1", origin3.port)
            t.check("two held connections", " 200" in line1 and " 200" in line2, (line1, line2))

            def chains():
                conns = core.api("GET", "/connections").json().get("connections") or []
                return sorted(tuple(c.get("providerChains") or ()) for c in conns)
            t.check("both tracked", wait_for(lambda: len(chains()) >= 2, 20), chains())
            with open(core.config) as f:
                r = core.api("PUT", "/configs?force=true", {"payload": f.read()})
            t.equal("re-apply", r.status, 204)
            t.check("the connection through sub is closed, the one through a plain proxy stays",
                    wait_for(lambda: all("sub" not in c for c in chains()) and len(chains()) == 1, 20),
                    chains())
            via_sub.close()
            via_plain.close()
        else:
            t.skip("re-apply closes", danted_why)

        # Unchanged: the server answers 304, the list and its time stay.
        before = core.api("GET", "/providers/proxies/sub").json()
        r = core.api("PUT", "/providers/proxies/sub")
        t.equal("refresh answers 204", r.status, 204)
        t.check("conditional request sent", sub.requests and "If-None-Match" in sub.requests[-1], sub.requests[-1:])
        after = core.api("GET", "/providers/proxies/sub").json()
        t.equal("304 keeps the list", [p["name"] for p in after["proxies"]], ["office", "web"])

        # Faults: every one fails the refresh and keeps the last good list and time.
        for fault, body in ((404, None), (500, None), ("big", None), ("short", None),
                            (None, b"%%% neither yaml nor links"), (None, b"proxies:\n  - {name: z, type: nope}\n")):
            sub.fault = fault
            if body is not None:
                sub.body, good = body, sub.body
            r = core.api("PUT", "/providers/proxies/sub")
            now = core.api("GET", "/providers/proxies/sub").json()
            t.check(f"fault {fault or body[:12]!r} is an error", r.status == 503, (r.status, r.message()))
            t.equal(f"fault {fault or body[:12]!r} keeps the list", [p["name"] for p in now["proxies"]],
                    ["office", "web"])
            t.equal(f"fault {fault or body[:12]!r} keeps updatedAt", now["updatedAt"], after["updatedAt"])
            sub.fault = None
            if body is not None:
                sub.body = good
        t.check("pull error logged", core.wait_line("[Provider] sub pull error") is not None)
        t.check("the subscription token never reaches the log", "token=x" not in core.output(),
                [line for line in core.output().splitlines() if "token=x" in line][:3])

        # A bad usage value: only that part is lost.
        sub.userinfo = "upload=7; download=oops; total=9"
        sub.body += b"  - {name: extra, type: socks5, server: 127.0.0.1, port: 1}\n"
        r = core.api("PUT", "/providers/proxies/sub")
        now = core.api("GET", "/providers/proxies/sub").json()
        t.equal("changed body lands", [p["name"] for p in now["proxies"]], ["office", "web", "extra"])
        t.equal("bad usage value keeps the others", now.get("subscriptionInfo"),
                {"Upload": 7, "Download": 0, "Total": 9, "Expire": 0})
        t.check("bad usage value warned", core.wait_line("get subscription-userinfo") is not None)

        # The file provider: edited in place, then replaced by rename.
        with open(os.path.join(home, "local.yaml"), "wb") as f:
            f.write(proxies_yaml(["{name: l1, type: socks5, server: 127.0.0.1, port: 1}",
                                  "{name: l2, type: socks5, server: 127.0.0.1, port: 2}"]))
        t.check("file edited in place reloads", wait_for(lambda: names(core, "local") == ["l1", "l2"], 20),
                names(core, "local"))
        tmp = os.path.join(home, "local.tmp")
        with open(tmp, "wb") as f:
            f.write(proxies_yaml(["{name: l3, type: socks5, server: 127.0.0.1, port: 3}"]))
        os.rename(tmp, os.path.join(home, "local.yaml"))
        t.check("file replaced by rename reloads", wait_for(lambda: names(core, "local") == ["l3"], 20),
                names(core, "local"))
    except Exception:  # noqa: BLE001
        t.check("first run ran to the end", False, traceback.format_exc())
    finally:
        core.close()

    # Restart with the server gone: the copy and cache.db still give list and figures.
    sub.close()
    core = start(config, home, mixed, api)
    try:
        if t.check("core restarts", core.proc.poll() is None, core.output()[-2000:]):
            wait_for(lambda: names(core, "sub"), 10)
            j = core.api("GET", "/providers/proxies/sub").json()
            t.equal("restart keeps the list", [p["name"] for p in j["proxies"]], ["office", "web", "extra"])
            t.equal("restart keeps the figures", j.get("subscriptionInfo"),
                    {"Upload": 7, "Download": 0, "Total": 9, "Expire": 0})
    finally:
        core.close()
        origin.close()
        origin2.close()
        origin3.close()
        origin4.close()
        tls_links.close()
        if stunnel:
            stunnel.close()
        links.close()
        armored.close()
        for p in (danted, tiny):
            if p:
                p.close()
        shutil.rmtree(home, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
