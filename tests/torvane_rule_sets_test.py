#!/usr/bin/env python3
"""Rule-set providers of the torvane program against real local servers: `python3 -m
http.server` serving a text set with a comment, "+.blocked.test" and "a/b" (the warning for the
bad entry, the copy under rules/ named by the MD5 of the URL, RULE-SET refusing curl, the
provider JSON of the control API), and nginx answering 304 to a refresh with ETag support, 404
for a vanished set (the error shows no query) and a body over `size-limit`, the last content kept
each time. Over HTTPS, nginx with a certificate from a test CA serves a set that loads once the
CA is in `tls.custom-certifactes`, while a set behind a certificate from another CA fails."""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (SKIPPED, Checks, Core, Origin, curl, listens_on, port_open, reserve_port,  # noqa: E402
                             wait_for)

TORVANE = sys.argv[1]


def start(argv, port, cwd=None):
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
    if wait_for(lambda: port_open(port) or proc.poll() is not None, 15) and proc.poll() is None:
        return proc
    proc.kill()
    proc.wait()
    return None


def stop(proc):
    if proc and proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def nginx_conf(d, port, tls_ports):
    servers = "".join(f"  server {{ listen 127.0.0.1:{p} ssl; ssl_certificate {d}/{name}.pem;"
                      f" ssl_certificate_key {d}/{name}.key; root {d}/www; }}\n"
                      for name, p in tls_ports.items())
    return (f"daemon off;\nmaster_process off;\npid {d}/nginx.pid;\nerror_log {d}/error.log;\n"
            "events {}\nhttp {\n"
            f"  access_log {d}/access.log;\n  client_body_temp_path {d}/tmp;\n  proxy_temp_path {d}/tmp;\n"
            f"  fastcgi_temp_path {d}/tmp;\n  uwsgi_temp_path {d}/tmp;\n  scgi_temp_path {d}/tmp;\n"
            f"  server {{ listen 127.0.0.1:{port}; root {d}/www; }}\n{servers}}}\n")


def make_certs(d):
    """Two test CAs, each signing a certificate for 127.0.0.1: trusted.* by ca1, stranger.* by
    ca2. True when openssl made them."""
    script = (
        "set -e\nprintf 'subjectAltName=IP:127.0.0.1\\n' > ext\n"
        "for ca in ca1 ca2; do openssl req -x509 -newkey rsa:2048 -nodes -keyout $ca.key -out $ca.pem -days 2"
        " -subj /CN=$ca 2>/dev/null; done\n"
        "for pair in trusted:ca1 stranger:ca2; do n=${pair%%:*}; ca=${pair##*:};"
        " openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=127.0.0.1 2>/dev/null;"
        " openssl x509 -req -in $n.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -out $n.pem -days 1"
        " -extfile ext 2>/dev/null; done\n")
    return shutil.which("openssl") and subprocess.run(["sh", "-c", script], cwd=d).returncode == 0


def main():
    t = Checks()
    if not shutil.which("nginx"):
        print("SKIP: nginx missing")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="torvane-sets-")
    origin = Origin("rule-set origin\n")
    py = ng = core = None
    try:
        served = os.path.join(work, "py")
        os.mkdir(served)
        text = "# a comment line\n+.blocked.test\na/b\n"
        with open(os.path.join(served, "set.txt"), "w") as f:
            f.write(text)
        py_port = reserve_port()
        py = start([sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory", served, str(py_port)],
                   py_port)
        ngd = os.path.join(work, "nginx")
        for sub in ("www", "tmp"):
            os.makedirs(os.path.join(ngd, sub))
        for name, body in (("tagged.txt", "+.tagged.test\n"), ("big.txt", "+.big.test\n"),
                           ("gone.txt", "+.gone.test\n"), ("secure.txt", "+.secure.test\n"),
                           ("stranger.txt", "+.stranger.test\n")):
            with open(os.path.join(ngd, "www", name), "w") as f:
                f.write(body)
        ng_port = reserve_port()
        tls = bool(make_certs(ngd))
        tls_ports = {"trusted": reserve_port(), "stranger": reserve_port()} if tls else {}
        with open(os.path.join(ngd, "nginx.conf"), "w") as f:
            f.write(nginx_conf(ngd, ng_port, tls_ports))
        ng = start(["nginx", "-p", ngd, "-c", os.path.join(ngd, "nginx.conf")], ng_port)
        if not t.check("python3 http.server and nginx start", py is not None and ng is not None):
            return t.summary()

        mixed, api = reserve_port(), reserve_port()
        set_url = f"http://127.0.0.1:{py_port}/set.txt"
        gone_url = f"http://127.0.0.1:{ng_port}/gone.txt?token=secret"
        names = ("x.blocked.test", "y.tagged.test", "y.big.test", "y.gone.test", "y.secure.test",
                 "y.stranger.test", "free.test")
        https = ""
        if tls:
            with open(os.path.join(ngd, "ca1.pem")) as f:
                ca1 = f.read()
            https = (f"  secure: {{type: http, behavior: domain, format: text,"
                     f" url: 'https://127.0.0.1:{tls_ports['trusted']}/secure.txt', interval: 3600}}\n"
                     f"  stranger: {{type: http, behavior: domain, format: text,"
                     f" url: 'https://127.0.0.1:{tls_ports['stranger']}/stranger.txt', interval: 3600}}\n")
        config = (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: info\nmode: rule\n"
                  "etag-support: true\n"
                  + (f"tls:\n  custom-certifactes: [{json.dumps(ca1)}]\n" if tls else "") +
                  "hosts:\n" + "".join(f"  '{n}': 127.0.0.1\n" for n in names) +
                  "rule-providers:\n"
                  f"  blocked: {{type: http, behavior: domain, format: text, url: '{set_url}', interval: 3600}}\n"
                  f"  tagged: {{type: http, behavior: domain, format: text, url: 'http://127.0.0.1:{ng_port}/tagged.txt',"
                  " interval: 3600}\n"
                  f"  big: {{type: http, behavior: domain, format: text, url: 'http://127.0.0.1:{ng_port}/big.txt',"
                  " interval: 3600, size-limit: 1000}\n"
                  f"  gone: {{type: http, behavior: domain, format: text, url: '{gone_url}', interval: 3600}}\n"
                  + https +
                  "rules:\n  - RULE-SET,blocked,REJECT\n  - RULE-SET,tagged,REJECT\n  - RULE-SET,big,REJECT\n"
                  "  - RULE-SET,gone,REJECT\n"
                  + ("  - RULE-SET,secure,REJECT\n  - RULE-SET,stranger,REJECT\n" if tls else "") +
                  "  - MATCH,DIRECT\n")
        core = Core(TORVANE, config)
        core.api_port = api
        up = wait_for(lambda: all(listens_on(core.proc.pid, p) for p in (mixed, api)) or core.proc.poll() is not None,
                      30)
        if not t.check("core starts with the rule sets", up and core.proc.poll() is None, core.output()[-3000:]):
            return t.summary()

        def refused(host):
            # The proxy answers a refused request with an error status (-f: a failure for curl).
            # A loaded machine (the sanitizer build beside other suites) can take seconds per request.
            code, body = curl("-f", "-x", f"http://127.0.0.1:{mixed}", f"http://{host}:{origin.port}/", timeout=20)
            return code != 0 or body != "rule-set origin\n"

        wait_for(lambda: refused("x.blocked.test"), 10)
        for host in ("x.blocked.test", "y.tagged.test", "y.big.test", "y.gone.test"):
            t.check(f"RULE-SET refuses curl to {host}", refused(host))
        t.check("other names pass", wait_for(lambda: not refused("free.test"), 30), core.output()[-2000:])
        t.check("the bad entry is warned about", any("a/b" in line and "level=warn" in line
                                                      for line in core.output().splitlines()),
                core.output()[-2000:])
        copy = os.path.join(core.home, "rules", hashlib.md5(set_url.encode()).hexdigest())
        t.check("the copy is kept under rules/ by the MD5 of the URL", os.path.isfile(copy), repr(
            os.listdir(os.path.join(core.home, "rules")) if os.path.isdir(os.path.join(core.home, "rules")) else None))
        if os.path.isfile(copy):
            with open(copy) as f:
                t.equal("the copy holds what was served", f.read(), text)
        r = core.api("GET", "/providers/rules")
        blocked = (r.json().get("providers") or {}).get("blocked", {}) if r.status == 200 else {}
        t.equal("provider JSON: behavior", blocked.get("behavior"), "Domain")
        t.equal("provider JSON: format", blocked.get("format"), "TextRule")
        t.equal("provider JSON: vehicle", blocked.get("vehicleType"), "HTTP")
        t.equal("provider JSON: one rule (the comment and a/b are not counted)", blocked.get("ruleCount"), 1)

        if tls:
            t.check("a set over HTTPS loads with the test CA as a custom root", refused("y.secure.test"))
            t.check("a set behind another CA does not load", not refused("y.stranger.test"))
            t.check("its failure is logged", core.wait_line("initial rule provider stranger error", 5) is not None,
                    core.output()[-2000:])
        else:
            t.skip("HTTPS rule sets", "openssl missing")

        # An unchanged set: nginx answers the tagged refresh with 304.
        r = core.api("PUT", "/providers/rules/tagged")
        t.equal("refreshing an unchanged set answers 204", r.status, 204)
        # nginx logs a request after it has answered it: the refresh's line can come a little after.
        def tagged_statuses():
            with open(os.path.join(ngd, "access.log")) as f:
                return [line.split('"')[2].split()[0] for line in f if "/tagged.txt" in line]
        wait_for(lambda: "304" in tagged_statuses(), 10)
        statuses = tagged_statuses()
        t.check("nginx answered the refresh with 304", "304" in statuses, repr(statuses))

        # Over the size limit: refused, the last content kept.
        with open(os.path.join(ngd, "www", "big.txt"), "w") as f:
            f.write("+.big.test\n" + "".join(f"+.n{i}.test\n" for i in range(200)))
        r = core.api("PUT", "/providers/rules/big")
        t.check("a body over size-limit fails the refresh", r.status >= 400, repr(r))
        t.check("the oversized set keeps its last content", refused("y.big.test"))

        # A vanished set: 404, and neither the answer nor the log shows the URL's query.
        mark = core.mark()
        os.remove(os.path.join(ngd, "www", "gone.txt"))
        r = core.api("PUT", "/providers/rules/gone")
        t.check("a 404 fails the refresh", r.status >= 400 and "404" in r.body, repr(r))
        t.check("the error shows no query", "token" not in r.body and "secret" not in r.body, r.body)
        t.check("the log shows no query", "secret" not in core.output_since(mark), core.output_since(mark))
        t.check("the vanished set keeps its last content", refused("y.gone.test"))
        t.check("the core is still running", core.proc.poll() is None)
        secs, status = core.stop()
        t.equal("the core stops cleanly", status, 0)
    finally:
        if core:
            core.close()
        stop(py)
        stop(ng)
        origin.close()
        shutil.rmtree(work, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
