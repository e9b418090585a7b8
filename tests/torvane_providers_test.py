#!/usr/bin/env python3
"""Proxy providers of the torvane program against a local subscription server (python's
http.server): the download with its ETag and usage header, the copy under proxies/ by the MD5 of
the URL, refreshes through the control API (unchanged, changed, and every kind of server fault
keeping the last good list), curl through a selector over the provider to danted and tinyproxy,
share links to danted (also one that checks a user and password), tinyproxy, tinyproxy behind
stunnel4 (refused, then taken with insecure=1 and with the test CA as a custom root), ss-server,
v2ray (VMess, VLESS) and trojan, a link of a kind without an adapter skipped with a warning, a
file provider edited in place and replaced by rename, downloads through a group over their own
still empty provider, and a restart with the server gone."""
import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (Checks, Core, Origin, closed_port, connect_through, curl, reserve_port,  # noqa: E402
                             serve_http, wait_for)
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

        self.server = serve_http(Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/sub?token=x"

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


def make_test_ca():
    """A folder with a CA of the test (ca.pem) and a certificate for 127.0.0.1 that it signed
    (server.pem, server.key), or None without openssl."""
    if not shutil.which("openssl"):
        return None
    d = tempfile.mkdtemp(prefix="torvane-provider-ca-")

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
    return d


def start_stunnel(target_port, d):
    """stunnel4 with the certificate of the test CA in folder d, in front of target_port;
    (peer, CA file) or (None, reason)."""
    if not shutil.which("stunnel4") or d is None:
        return None, "stunnel4 or openssl is not installed"

    def conf(p):
        return (f"foreground = yes\npid =\noutput = {p.log}\n[front]\naccept = 127.0.0.1:{p.port}\n"
                f"connect = 127.0.0.1:{target_port}\ncert = {d}/server.pem\nkey = {d}/server.key\n")
    peer = peers.Peer("stunnel", lambda p, c: ["stunnel4", c], conf)
    if not peer.up:
        why = "stunnel4 did not start: " + peer.text()[-500:]
        peer.close()
        return None, why
    return peer, os.path.join(d, "ca.pem")  # the CA file in place of a reason


def start_kind_peers(ca_dir):
    """Servers of the built kinds whose share links a subscription carries: ss-server
    (shadowsocks-libev), v2ray with VMess and with VLESS, trojan with the test CA's certificate.
    A list of (member name, link, peer or None, reason when None)."""
    out = []

    def ready(p):
        """(p, None) when up, else (None, why) with p stopped."""
        if p.up:
            return p, None
        why = f"{p.name} did not start: " + p.text()[-300:]
        p.close()
        return None, why
    if shutil.which("ss-server"):
        p = peers.Peer("ss-server", lambda p, c: ["ss-server", "-c", c], lambda p: json.dumps(
            {"server": "127.0.0.1", "server_port": p.port, "password": "sspass", "method": "aes-128-gcm"}))
        key = base64.urlsafe_b64encode(b"aes-128-gcm:sspass").decode().rstrip("=")
        out.append(("k-ss", f"ss://{key}@127.0.0.1:{p.port}#k-ss", *ready(p)))
    else:
        out.append(("k-ss", "", None, "ss-server is not installed"))
    uid = str(uuid.uuid4())
    for kind in ("vmess", "vless"):
        if not shutil.which("v2ray"):
            out.append((f"k-{kind}", "", None, "v2ray is not installed"))
            continue

        def conf(p, kind=kind):
            client = {"id": uid, "alterId": 0} if kind == "vmess" else {"id": uid}
            settings = {"clients": [client]}
            if kind == "vless":
                settings["decryption"] = "none"
            return json.dumps({"log": {"loglevel": "warning"},
                               "inbounds": [{"listen": "127.0.0.1", "port": p.port, "protocol": kind,
                                             "settings": settings}],
                               "outbounds": [{"protocol": "freedom"}]})
        p = peers.Peer(f"v2ray-{kind}", lambda p, c: ["v2ray", "-config", c], conf)
        if kind == "vmess":
            doc = {"v": "2", "ps": "k-vmess", "add": "127.0.0.1", "port": p.port, "id": uid, "aid": 0,
                   "net": "tcp", "type": "none", "tls": "", "scy": "auto"}
            link = "vmess://" + base64.b64encode(json.dumps(doc).encode()).decode()
        else:
            link = f"vless://{uid}@127.0.0.1:{p.port}?encryption=none&type=tcp#k-vless"
        out.append((f"k-{kind}", link, *ready(p)))
    if shutil.which("trojan") and ca_dir:
        p = peers.Peer("trojan", lambda p, c: ["trojan", "-c", c], lambda p: json.dumps(
            {"run_type": "server", "local_addr": "127.0.0.1", "local_port": p.port,
             "remote_addr": "127.0.0.1", "remote_port": closed_port(), "password": ["tjpass"],
             "log_level": 1, "ssl": {"cert": f"{ca_dir}/server.pem", "key": f"{ca_dir}/server.key"}}))
        out.append(("k-trojan", f"trojan://tjpass@127.0.0.1:{p.port}?allowInsecure=1#k-trojan", *ready(p)))
    else:
        out.append(("k-trojan", "", None, "trojan or openssl is not installed"))
    return out


def start_danted_with_users():
    """danted asking for a user name and password (user "tvuser", password "tvpass"), checked
    against a password file of the test: the server runs in a mount namespace of its own whose
    /etc/passwd and /etc/shadow are copies with that user added, so the machine's files stay as
    they are. (peer, None) or (None, reason)."""
    if shutil.which("danted") is None:
        return None, "danted is not installed"
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("openssl") is None:
        return None, "a danted with users needs root, unshare and openssl"
    hashed = subprocess.run(["openssl", "passwd", "-6", "tvpass"], capture_output=True, text=True).stdout.strip()

    def conf(p):
        for name, extra in (("passwd", "tvuser:x:64123:65534::/nonexistent:/usr/sbin/nologin\n"),
                            ("shadow", f"tvuser:{hashed}:19000:0:99999:7:::\n")):
            with open(f"/etc/{name}") as src, open(os.path.join(p.dir, name), "w") as dst:
                dst.write(src.read() + extra)
        return (f"logoutput: {p.log}\ninternal: 127.0.0.1 port = {p.port}\nexternal: 127.0.0.1\n"
                "socksmethod: username\nclientmethod: none\n"
                "user.privileged: root\nuser.unprivileged: nobody\n"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n command: connect\n log: connect\n}\n")

    def argv(p, c):
        script = (f"mount --bind {p.dir}/passwd /etc/passwd && mount --bind {p.dir}/shadow /etc/shadow && "
                  f"exec danted -f {c} -p {p.dir}/pid -N 1")
        return ["unshare", "-m", "--propagation", "private", "--", "sh", "-c", script]
    p = peers.Peer("danted-users", argv, conf)
    if not p.up:
        why = "danted with users did not start: " + p.text()[-500:]
        p.close()
        return None, why
    return p, None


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
    # The office link names a user and password when a danted that checks them can run here.
    users, users_why = start_danted_with_users()
    office_link = (f"socks5://tvuser:tvpass@127.0.0.1:{users.port}#office" if users
                   else f"socks5://127.0.0.1:{socks_port}#office")
    sub = Subscription()
    sub.body = proxies_yaml([f"{{name: office, type: socks5, server: 127.0.0.1, port: {socks_port}}}",
                             f"{{name: web, type: http, server: 127.0.0.1, port: {http_port}}}"])
    # A subscription of share links, base64 with CRLF line ends, downloaded through danted.
    links = Subscription()
    links.userinfo = ""
    # A Hysteria2 link too: a node of its own (nothing listens on its port; only its name is
    # checked). Links of kinds without an adapter are left out with a warning, which the
    # provider's unit tests show: every share-link scheme has an adapter now.
    link_text = (f"{office_link}\r\nhttp://127.0.0.1:{http_port}#web\r\n"
                 + "hysteria2://pass@127.0.0.1:9#legacy\r\n"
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
    ca_dir = make_test_ca()
    stunnel, stunnel_why = start_stunnel(http_port, ca_dir) if tiny else (None, tiny_why)
    stunnel_ca = stunnel_why if stunnel else None
    tls_port = stunnel.port if stunnel else closed_port()
    tls_links = Subscription()
    tls_links.userinfo = ""
    tls_links.body = (f"https://127.0.0.1:{tls_port}#checked\n"
                      f"https://127.0.0.1:{tls_port}?insecure=1#unchecked\n").encode()
    origin4 = Origin("hello through a TLS proxy\n")
    # Subscriptions whose downloads go through a group over their own, still empty provider:
    # one by the rules, one by `proxy:`. The empty group's member is its empty-fallback proxy.
    # Share links of the built kinds to their real servers, each carrying traffic.
    kinds = start_kind_peers(ca_dir)
    kind_links = Subscription()
    kind_links.userinfo = ""
    kind_links.body = "".join(link + "\n" for _, link, _, _ in kinds if link).encode()
    origin5 = Origin("hello through a built kind\n")
    own = Subscription()
    own.userinfo = ""
    own.body = proxies_yaml([f"{{name: o1, type: socks5, server: 127.0.0.1, port: {socks_port}}}"])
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
              f"  sealed: {{type: http, url: '{armored.url}&key=none'}}\n"
              f"  own: {{type: http, url: '{own.url}'}}\n"
              f"  kinds: {{type: http, url: '{kind_links.url}'}}\n"
              f"  ownp: {{type: http, url: '{own.url}&via=group', proxy: psel}}\n"
              "proxy-groups:\n"
              "  - {name: sel, type: select, use: [sub]}\n"
              "  - {name: loc, type: select, use: [local]}\n"
              "  - {name: lsel, type: select, use: [links]}\n"
              "  - {name: tsel, type: select, use: [tls]}\n"
              "  - {name: osel, type: select, use: [own]}\n"
              "  - {name: ksel, type: select, use: [kinds]}\n"
              "  - {name: psel, type: url-test, use: [ownp]}\n"
              "rules:\n"
              # These subscriptions are fetched directly: their later refreshes would otherwise
              # go through the member the test selects, which may be a peer that is missing.
              + "".join(f"  - DST-PORT,{x.server.server_address[1]},DIRECT\n" for x in (sub, tls_links, armored))
              + f"  - DST-PORT,{own.server.server_address[1]},osel\n"
              + f"  - DST-PORT,{kind_links.server.server_address[1]},DIRECT\n"
              + f"  - DST-PORT,{origin5.port},ksel\n"
              + f"  - DST-PORT,{origin2.port},lsel\n  - DST-PORT,{origin4.port},tsel\n  - DST-PORT,{origin3.port},up\n  - MATCH,sel\n")
    core = start(config, home, mixed, api)
    try:
        if not t.check("core starts", core.proc.poll() is None, core.output()[-2000:]):
            return t.summary()
        # The control API may answer before every provider has its first list, and the mixed
        # port carries nothing until every provider has finished loading: wait for all of them
        # (the sealed one ends with its error), then for the road through the selector.
        # (The links subscription is downloaded through danted.)
        loading = ["sub", "local", "tls", "own", "ownp"] + (["links"] if danted else []) + (["armored"] if keys else []) \
            + (["kinds"] if kind_links.body else [])
        wait_for(lambda: all(names(core, n) for n in loading), 20)
        if keys:
            core.wait_line("initial proxy provider sealed error")
        if danted:
            core.api("PUT", "/proxies/sel", {"name": "office"})
            wait_for(lambda: curl("-x", f"http://127.0.0.1:{mixed}", origin.url)[1] == origin.body, 20)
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

        # A download through a group over its own empty provider goes by the group's
        # empty-fallback member, so the provider starts with its list.
        t.check("a download the rules send through the group over its own provider loads",
                wait_for(lambda: names(core, "own") == ["o1"], 20), names(core, "own"))
        t.check("a download whose proxy: is a group over its own provider loads",
                wait_for(lambda: names(core, "ownp") == ["o1"], 20), names(core, "ownp"))
        t.check("... by the empty group's fallback member",
                core.wait_line("using osel[COMPATIBLE]") is not None
                and core.wait_line("using psel[COMPATIBLE]") is not None,
                [line for line in core.output().splitlines() if "sel[" in line][:6])

        # Share links: names made unique, each one carries traffic, the download went via danted.
        if danted:
            t.equal("link names", names(core, "links"), ["office", "web", "legacy", "A", "A-01", "A-02"])
        else:
            t.skip("link names", danted_why)
        for member, peer, why in (("office", users or danted, None if users else danted_why), ("web", tiny, tiny_why),
                                  ("A", danted, danted_why), ("A-01", danted, danted_why),
                                  ("A-02", danted, danted_why)):
            if peer is None:
                t.skip(f"curl via link {member}", why)
                continue
            core.api("PUT", "/proxies/lsel", {"name": member})
            _, out = curl("-x", f"http://127.0.0.1:{mixed}", origin2.url)
            t.equal(f"curl through a share link via {member}", out, origin2.body)
        if users:
            t.check("the office link's user and password reached danted",
                    wait_for(lambda: "username%tvuser@" in users.text(), 20), users.text()[-800:])
        else:
            t.skip("socks5 link with a user and password", users_why)
        if danted:
            port = str(links.server.server_address[1])
            t.check("the download passed through danted", wait_for(lambda: port in danted.text(), 20),
                    danted.text()[-800:])
        else:
            t.skip("the download passed through danted", danted_why)

        # The converted maps of the built kinds carry traffic to their real servers.
        if any(link for _, link, _, _ in kinds):
            wait_for(lambda: names(core, "kinds"), 10)
            t.equal("built kinds' link names", names(core, "kinds"), [n for n, link, _, _ in kinds if link])
        for member, _, peer, why in kinds:
            if peer is None:
                t.skip(f"curl via the {member} link", why)
                continue
            core.api("PUT", "/proxies/ksel", {"name": member})
            _, out = curl("-x", f"http://127.0.0.1:{mixed}", origin5.url)
            t.equal(f"curl via the {member} link to its server", out, origin5.body)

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
            t.check("no key is a decrypt error too",
                    core.wait_line("initial proxy provider sealed error: decrypt config error: ") is not None,
                    [line for line in core.output().splitlines() if "sealed" in line][:3])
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
        # The version is not in the JSON; a new version is a new list of new proxies with new ids.
        t.equal("304 keeps the version (the same proxies)", [p["id"] for p in after["proxies"]],
                [p["id"] for p in before["proxies"]])

        # Faults: every one fails the refresh and keeps the last good list and time.
        for fault, body in ((404, None), (500, None), ("big", None), ("short", None),
                            (None, b"%%% neither yaml nor links"), (None, b"garbage: [unclosed"),
                            (None, b"foo://a:1#x\r\nbar://b:2#y\r\n"),
                            (None, b"proxies:\n  - {name: z, type: nope}\n")):
            sub.fault = fault
            if body is not None:
                sub.body, good = body, sub.body
            r = core.api("PUT", "/providers/proxies/sub")
            now = core.api("GET", "/providers/proxies/sub").json()
            t.check(f"fault {fault or body[:12]!r} is an error", r.status == 503, (r.status, r.message()))
            if body is not None and body[:3] in (b"gar", b"foo"):
                t.check(f"fault {body[:12]!r}: the YAML and the converter errors joined",
                        "yaml: " in (r.message() or "") and ", convert v2ray subscribe error: " in r.message(),
                        r.message())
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
        t.check("changed body is a new version (new proxies)",
                not {p["id"] for p in now["proxies"]} & {p["id"] for p in after["proxies"]},
                [p["id"] for p in now["proxies"]])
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

        # The test CA as a custom root: the checked https link now carries.
        if stunnel:
            with open(core.config) as f:
                payload = f.read() + f"tls:\n  custom-certifactes: ['{stunnel_ca}']\n"
            r = core.api("PUT", "/configs?force=true", {"payload": payload})
            t.equal("re-apply with the test CA as a custom root", r.status, 204)
            wait_for(lambda: names(core, "tls"), 10)
            core.api("PUT", "/proxies/tsel", {"name": "checked"})
            _, out = curl("-x", f"http://127.0.0.1:{mixed}", origin4.url)
            t.equal("https link checked against the custom root carries", out, origin4.body)
        else:
            t.skip("https link with a custom root", stunnel_why)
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
        own.close()
        kind_links.close()
        origin5.close()
        for _, _, p, _ in kinds:
            if p:
                p.close()
        if ca_dir:
            shutil.rmtree(ca_dir, ignore_errors=True)
        if stunnel:
            stunnel.close()
        links.close()
        armored.close()
        for p in (danted, tiny, users):
            if p:
                p.close()
        shutil.rmtree(home, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
