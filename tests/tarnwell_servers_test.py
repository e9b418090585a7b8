#!/usr/bin/env python3
"""The page's local HTTP servers through tarnwell-bridge, with curl as the client, the test as the
page: a forwarded request reaches the page as an event and the page's answer event becomes the
HTTP answer; two files and a field in one multipart body; "X-Filename: a/b/../c.txt"; a body
over the upload limit (announced and chunked) refused with the old file kept; ".." on the
static route; the same over TLS.

  tarnwell_servers_test.py TARNWELL_BRIDGE"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from bridge_driver import Bridge  # noqa: E402
from torvane_testlib import SKIPPED, Checks, reserve_port  # noqa: E402

BRIDGE = sys.argv[1]
t = Checks()


def curl(*args):
    """(status, body) of one curl call."""
    r = subprocess.run(["curl", "-s", "-m", "30", "-w", "\n%{http_code}", *args], capture_output=True, timeout=60)
    body, _, status = r.stdout.rpartition(b"\n")
    return int(status or 0), body


def main():
    if not shutil.which("curl") or not shutil.which("openssl"):
        t.skip("local servers", "curl or openssl is not installed")
        return SKIPPED
    base = tempfile.mkdtemp(prefix="tarnwell-servers-")
    b = Bridge(BRIDGE, ("--base-path", base))
    try:
        os.makedirs(os.path.join(base, "site"))
        with open(os.path.join(base, "site", "a.txt"), "w") as f:
            f.write("alpha")
        with open(os.path.join(base, "secret.txt"), "w") as f:
            f.write("secret")
        port = reserve_port()
        url = f"http://127.0.0.1:{port}"
        opts = {"StaticPath": "site", "StaticRoute": "/static/", "UploadPath": "up", "UploadRoute": "/upload",
                "MaxUploadSize": 1 << 20}
        t.equal("StartServer", b.call("StartServer", f"127.0.0.1:{port}", "web", opts),
                {"flag": True, "data": "Success"})

        # A forwarded request: the page sees it and answers.
        answer = {}

        def page():
            req = b.wait_event("web")
            if req:
                answer["req"] = req
                b.emit(req[0], 201, '{"x-from-page": "yes"}', base64.b64encode(b"page \x00 bytes").decode(),
                       '{"Mode": "Binary"}')

        threading.Thread(target=page, daemon=True).start()
        r = subprocess.run(["curl", "-s", "-i", "-m", "30", "-X", "POST", "--data-raw", "ping", f"{url}/api/x?q=1"],
                           capture_output=True, timeout=60)
        req = answer.get("req") or [None] * 5
        t.equal("the page gets the request: id, method, target", req[:3], ["web1", "POST", "/api/x?q=1"])
        t.equal("  and the body as Base64", req[4], base64.b64encode(b"ping").decode())
        t.check("the page's answer is the HTTP answer", r.stdout.startswith(b"HTTP/1.1 201") and
                b"X-From-Page: yes" in r.stdout and r.stdout.endswith(b"page \x00 bytes"), r.stdout[-300:])

        # Uploads.
        one, two = os.path.join(base, "one.txt"), os.path.join(base, "two.bin")
        with open(one, "w") as f:
            f.write("first file")
        with open(two, "wb") as f:
            f.write(b"\x00second\xff")
        t.equal("two files and a field in one multipart body",
                curl("-F", "field=plain", "-F", f"a=@{one}", "-F", f"b=@{two};filename=dir/two.bin", f"{url}/upload"),
                (200, b"File uploaded successfully"))
        up = os.path.join(base, "up")
        t.equal("  both land under their last names", sorted(os.listdir(up)), ["one.txt", "two.bin"])
        with open(os.path.join(up, "two.bin"), "rb") as f:
            t.equal("  byte for byte", f.read(), b"\x00second\xff")
        t.equal("X-Filename a/b/../c.txt", curl("-X", "PUT", "-H", "X-Filename: a/b/../c.txt", "--data-binary", "raw",
                                                f"{url}/upload"), (200, b"File uploaded successfully"))
        t.check("  lands as c.txt in the upload folder", os.path.isfile(os.path.join(up, "c.txt")), os.listdir(up))
        big = os.path.join(base, "big.bin")
        with open(big, "wb") as f:
            f.write(b"o" * ((1 << 20) + 1))
        for name, extra in (("announced", []), ("chunked", ["-H", "Transfer-Encoding: chunked"])):
            t.equal(f"a body over the limit ({name}) is refused",
                    curl("-X", "PUT", "-H", "X-Filename: c.txt", *extra, "--data-binary", f"@{big}", f"{url}/upload"),
                    (500, b"http: request body too large"))
        with open(os.path.join(up, "c.txt")) as f:
            t.equal("  the old file stays", f.read(), "raw")
        t.equal("  and nothing else is left", sorted(os.listdir(up)), ["c.txt", "one.txt", "two.bin"])

        # The static route.
        t.equal("a static file", curl(f"{url}/static/a.txt"), (200, b"alpha"))
        for path in ("/static/../secret.txt", "/static/%2e%2e/secret.txt"):
            t.equal(f"'..' on the static route: {path}", curl("--path-as-is", url + path)[0], 404)

        # TLS.
        cert, key = os.path.join(base, "cert.pem"), os.path.join(base, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days",
                        "1", "-keyout", key, "-out", cert], capture_output=True, check=True, timeout=60)
        tls_port = reserve_port()
        t.equal("StartServer with TLS", b.call("StartServer", f"127.0.0.1:{tls_port}", "tls",
                                               {"Cert": "cert.pem", "Key": "key.pem", **opts}),
                {"flag": True, "data": "Success"})
        t.equal("a static file over TLS", curl("--cacert", cert, f"https://localhost:{tls_port}/static/a.txt"),
                (200, b"alpha"))
        t.equal("StopServer", b.call("StopServer", "tls"), {"flag": True, "data": "Success"})
        t.equal("ListServer", b.call("ListServer"), {"flag": True, "data": "web"})
        return t.summary()
    finally:
        b.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
