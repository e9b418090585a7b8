#!/usr/bin/env python3
"""Geo rules of the torvane program end to end, with a local database server (python's
http.server) as the only source: an error page is never taken for a database, missing databases
are downloaded at start, curl through the mixed port takes the road that GEOSITE (with "!" and
"@attr", on the hashing matcher), IP-ASN, GEOIP and SRC-GEOIP choose, and POST /configs/geo
updates, refuses a second run while one is under way, keeps the file on an empty or truncated
download, and never stops the core, all while lookups go on (the test build runs under ASan); a
truncated database in the home folder is fetched again.
The MMDB files are written by Debian's MaxMind::DB::Writer (perl)."""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import (SKIPPED, Checks, Core, Origin, curl, listens_on, reserve_port,  # noqa: E402
                             send_body, serve_http, wait_for)

TORVANE = sys.argv[1]


# The list files' protocol-buffer wire form: varints and length-delimited fields.
def varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def field(number, payload):
    if isinstance(payload, int):
        return varint(number << 3) + varint(payload)
    payload = payload.encode() if isinstance(payload, str) else payload
    return varint((number << 3) | 2) + varint(len(payload)) + payload


def domain(kind, value, attrs=()):
    return field(1, kind) + field(2, value) + b"".join(field(3, field(1, a) + field(2, 1)) for a in attrs)


def site_list(entries):
    return b"".join(field(1, field(1, code) + b"".join(field(2, d) for d in doms)) for code, doms in entries)


PLAIN, REGEX, DOMAIN, FULL = 0, 1, 2, 3
GEOSITE = site_list([
    ("cn", [domain(FULL, "cn.test")]),
    ("geo", [domain(DOMAIN, "site.test"), domain(DOMAIN, "ads.site.test", ["ads"]),
             domain(FULL, "exact.test"), domain(PLAIN, "KW")]),
])


def write_mmdb(path, db_type, inserts):
    script = path + ".pl"
    with open(script, "w") as f:
        f.write("use MaxMind::DB::Writer::Tree;\n"
                "my %t = (country => 'map', iso_code => 'utf8_string', autonomous_system_number => 'uint32',"
                " autonomous_system_organization => 'utf8_string');\n"
                f"my $t = MaxMind::DB::Writer::Tree->new(ip_version => 6, record_size => 24, database_type => "
                f"'{db_type}', languages => ['en'], description => {{en => 'test'}}, map_key_type_callback => "
                "sub { $t{$_[0]} }, remove_reserved_networks => 0);\n"
                + inserts +
                f"open my $fh, '>:raw', '{path}' or die; $t->write_tree($fh);\n")
    return subprocess.run(["perl", script], capture_output=True).returncode == 0


class GeoServer:
    """Serves files by path; `faults[path]` answers 404 with an HTML page, "empty", "cut" (the
    first 100 bytes) or ("slow", seconds) instead."""

    def __init__(self, files):
        self.files = files
        self.faults = {}
        self.requests = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                owner.requests.append(self.path)
                body = owner.files.get(self.path, b"")
                fault = owner.faults.get(self.path)
                status = 200
                if fault == 404 or self.path not in owner.files:
                    status, body = 404, b"<html><body>not found</body></html>"
                elif fault == "empty":
                    body = b""
                elif fault == "cut":
                    body = body[:100]
                elif isinstance(fault, tuple):
                    time.sleep(fault[1])
                send_body(self, body, status)

            def log_message(self, *args):
                pass

        self.server = serve_http(Handler)
        self.port = self.server.server_address[1]

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def config(mixed, api, geo, origin_port):
    hosts = "".join(f"  '{h}': 127.0.0.1\n" for h in
                    ("site.test", "www.site.test", "ads.site.test", "exact.test", "x.exact.test", "has-kw.test",
                     "other.test"))
    return (f"mixed-port: {mixed}\nexternal-controller: 127.0.0.1:{api}\nlog-level: info\nmode: rule\n"
            "geosite-matcher: mph\n"
            f"geox-url: {{geosite: '{geo.url('GeoSite.dat')}', mmdb: '{geo.url('Country.mmdb')}',"
            f" asn: '{geo.url('ASN.mmdb')}', geoip: '{geo.url('GeoIP.dat')}'}}\n"
            f"hosts:\n{hosts}"
            "rules:\n"
            "  - GEOSITE,geo@ads,REJECT\n"
            "  - GEOSITE,geo,DIRECT\n"
            "  - GEOSITE,!geo,DIRECT\n"
            "  - IP-ASN,64496,REJECT\n"
            "  - GEOIP,cn,REJECT\n"
            "  - SRC-GEOIP,zz,DIRECT\n"
            "  - MATCH,DIRECT\n")  # the core's own downloads pass through the rules too


def main():
    t = Checks()
    if subprocess.run(["perl", "-MMaxMind::DB::Writer::Tree", "-e", "1"], capture_output=True).returncode != 0:
        print("SKIP: MaxMind::DB::Writer missing")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="torvane-geo-")
    origin = Origin("geo origin\n")
    core = None
    try:
        country, asn = os.path.join(work, "Country.mmdb"), os.path.join(work, "ASN.mmdb")
        ok = write_mmdb(country, "GeoLite2-Country",
                        "$t->insert_network('127.0.0.1/32', {country => {iso_code => 'ZZ'}});\n"
                        "$t->insert_network('127.0.0.3/32', {country => {iso_code => 'CN'}});\n")
        ok = ok and write_mmdb(asn, "GeoLite2-ASN",
                               "$t->insert_network('127.0.0.2/32', {autonomous_system_number => 64496,"
                               " autonomous_system_organization => 'Doc Net'});\n")
        if not t.check("MMDB fixtures written", ok):
            return t.summary()
        files = {"/GeoSite.dat": GEOSITE}
        for name, path in (("/Country.mmdb", country), ("/ASN.mmdb", asn)):
            with open(path, "rb") as f:
                files[name] = f.read()
        geo = GeoServer(files)
        empty_carried = os.path.join(work, "no-carried")
        os.mkdir(empty_carried)
        mixed, api = reserve_port(), reserve_port()
        text = config(mixed, api, geo, origin.port)

        # An error page is never written as the database, and the configuration fails.
        home = os.path.join(work, "check")
        geo.faults["/Country.mmdb"] = 404
        path = os.path.join(work, "check.yaml")
        with open(path, "w") as f:
            f.write(text)
        r = subprocess.run([TORVANE, "-d", home, "--carried", empty_carried, "-t", "-f", path],
                           capture_output=True, text=True, timeout=60)
        t.check("a 404 for the missing MMDB fails the check", r.returncode != 0, r.stdout[-1500:])
        t.check("the failure names the download", "can't download MMDB" in r.stdout + r.stderr, r.stdout[-1500:])
        t.check("the error page is not kept as a database",
                not any(n.lower() in ("country.mmdb", "geoip.db", "geoip.selvanedb") for n in os.listdir(home)),
                repr(os.listdir(home)))
        del geo.faults["/Country.mmdb"]

        # Missing databases are downloaded at start.
        core = Core(TORVANE, text, args=["--carried", empty_carried])
        core.api_port = api
        up = wait_for(lambda: all(listens_on(core.proc.pid, p) for p in (mixed, api)) or core.proc.poll() is not None,
                      30)
        if not t.check("core starts with downloaded databases", up and core.proc.poll() is None, core.output()[-3000:]):
            return t.summary()
        # A missing country database is saved under the compact database's name.
        for name in ("GeoSite.dat", "geoip.selvanedb", "ASN.mmdb"):
            t.check(f"{name} downloaded into the home folder", os.path.isfile(os.path.join(core.home, name)))
        t.check("the download is logged", core.wait_line("Can't find GeoSite.dat, start download", 1) is not None)

        def road(url, host_port):
            """curl's exit status and the core's log line for the connection."""
            mark = core.mark()
            code, _ = curl("-o", "/dev/null", "-x", f"http://127.0.0.1:{mixed}", url)
            found = []

            def seen():
                for line in core.output_since(mark).splitlines():
                    if f"--> {host_port} ".lower() in line.lower() and " match " in line:
                        found.append(line)
                        return True
                return False
            wait_for(seen, 10)
            return code, (found[0] if found else "")

        p = origin.port
        cases = [
            ("http://ads.site.test:%d/", "ads.site.test", "GeoSite(geo@ads)", "REJECT"),
            ("http://www.site.test:%d/", "www.site.test", "GeoSite(geo)", "DIRECT"),
            ("http://exact.test:%d/", "exact.test", "GeoSite(geo)", "DIRECT"),
            # The list's keyword is "KW": only the hashing matcher folds its letters.
            ("http://has-kw.test:%d/", "has-kw.test", "GeoSite(geo)", "DIRECT"),
            ("http://x.exact.test:%d/", "x.exact.test", "GeoSite(!geo)", "DIRECT"),
            ("http://127.0.0.2:%d/", "127.0.0.2", "IPASN(64496)", "REJECT"),
            ("http://127.0.0.3:%d/", "127.0.0.3", "GeoIP(cn)", "REJECT"),
            ("http://127.0.0.1:%d/", "127.0.0.1", "SrcGeoIP(zz)", "DIRECT"),
        ]
        for url, host, rule, target in cases:
            code, line = road(url % p, f"{host}:{p}")
            t.check(f"{host} matches {rule} using {target}", f"match {rule} using {target}" in line,
                    line.strip() or core.output()[-1500:])
            if target == "DIRECT":
                t.check(f"{host} reaches the origin", code == 0, f"curl exit {code}")

        # Lookups that go on during every update below; the core must stay up under ASan.
        stop = threading.Event()
        answers = []

        def steady():
            while not stop.is_set():
                code, _ = curl("-o", "/dev/null", "-x", f"http://127.0.0.1:{mixed}", f"http://www.site.test:{p}/",
                               timeout=3)
                answers.append(code)
                curl("-o", "/dev/null", "-x", f"http://127.0.0.1:{mixed}", f"http://127.0.0.1:{p}/", timeout=3)

        walker = threading.Thread(target=steady, daemon=True)
        walker.start()
        try:
            before = len(geo.requests)
            r = core.api("POST", "/configs/geo", timeout=60)
            t.equal("POST /configs/geo answers 204", r.status, 204)
            fetched = sorted(set(geo.requests[before:]))
            t.equal("the databases in use are fetched again", fetched, ["/ASN.mmdb", "/Country.mmdb", "/GeoSite.dat"])

            # A slow download holds the run; a second request meanwhile is refused.
            geo.faults["/GeoSite.dat"] = ("slow", 2.0)
            first = {}
            before = len(geo.requests)
            runner = threading.Thread(target=lambda: first.setdefault("r", core.api("POST", "/configs/geo", timeout=60)))
            runner.start()
            wait_for(lambda: "/GeoSite.dat" in geo.requests[before:], 10)
            second = core.api("POST", "/configs/geo", timeout=30)
            runner.join(30)
            t.check("a run under way refuses another", second.status >= 400 and
                    "GEO database is updating, skip" in second.body, repr(second))
            t.equal("the slow run itself succeeds", first.get("r").status if first.get("r") else None, 204)
            del geo.faults["/GeoSite.dat"]

            # Empty and truncated downloads keep the files in place.
            site_path = os.path.join(core.home, "GeoSite.dat")
            mmdb_path = os.path.join(core.home, "geoip.selvanedb")
            with open(site_path, "rb") as f:
                site_before = f.read()
            with open(mmdb_path, "rb") as f:
                mmdb_before = f.read()
            geo.faults["/GeoSite.dat"] = "empty"
            r = core.api("POST", "/configs/geo", timeout=60)
            t.check("an empty list is refused", r.status >= 400 and "GeoSite database file: no data" in r.body, repr(r))
            with open(site_path, "rb") as f:
                t.check("the list in place is kept", f.read() == site_before)
            del geo.faults["/GeoSite.dat"]
            geo.faults["/Country.mmdb"] = "cut"
            r = core.api("POST", "/configs/geo", timeout=60)
            t.check("a truncated MMDB is refused", r.status >= 400, repr(r))
            with open(mmdb_path, "rb") as f:
                t.check("the MMDB in place is kept", f.read() == mmdb_before)
            del geo.faults["/Country.mmdb"]
        finally:
            stop.set()
            walker.join(10)
        t.check("the core kept running through the updates", core.proc.poll() is None, core.output()[-3000:])
        t.check("lookups went on during the updates", answers.count(0) > 0, repr(answers[-10:]))
        code, line = road(f"http://127.0.0.3:{p}/", f"127.0.0.3:{p}")
        t.check("GEOIP still answers after the refused update", "match GeoIP(cn) using REJECT" in line, line)
        secs, status = core.stop()
        t.equal("the core stops cleanly", status, 0)

        # A truncated country database in the home folder is replaced by a download that opens.
        home = os.path.join(work, "broken")
        os.mkdir(home)
        with open(os.path.join(home, "geoip.selvanedb"), "wb") as f:
            f.write(files["/Country.mmdb"][:200])
        r = subprocess.run([TORVANE, "-d", home, "--carried", empty_carried, "-t", "-f", path],
                           capture_output=True, text=True, timeout=60)
        t.check("a truncated MMDB in place does not fail the check", r.returncode == 0, r.stdout[-1500:])
        t.check("it is reported and fetched again", "MMDB invalid, remove and download" in r.stdout, r.stdout[-1500:])
        with open(os.path.join(home, "geoip.selvanedb"), "rb") as f:
            t.check("the fetched database replaced it", f.read() == files["/Country.mmdb"])
    finally:
        if core:
            core.close()
        origin.close()
        shutil.rmtree(work, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
