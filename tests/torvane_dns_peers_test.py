#!/usr/bin/env python3
"""The resolver's upstreams against real servers, end to end: the torvane program answers dig on
its DNS listen address in normal mode, and its nameservers are
  - dnsdist in front of a dnsmasq: DNS over TLS (an untrusted certificate fails, the CA in
    SSL_CERT_FILE or `skip-cert-verify` answers) and DNS over HTTP on a plain `http://` URL,
    which dnsdist serves over HTTP/1.1;
  - a dnsmasq with `#ecs=1.2.3.4`: tcpdump, decoding the upstream's traffic, shows the
    client-subnet option the core adds (1.2.3.4/32, source scope 0);
  - a dead upstream (`udp://127.0.0.1:9`): SERVFAIL with the question and the server's line; a
    TXT answer over 512 bytes asked without EDNS: the core retries over TCP and answers whole;
  - with DNS off, the system client in a network namespace whose resolv.conf (mounted by
    `ip netns exec` in a private mount namespace) names a dnsmasq on port 53 of the namespace:
    curl through the mixed port reaches a name only that dnsmasq knows.
A part whose tools are missing (dnsdist, tcpdump, root for capture and namespaces) is skipped,
and the test then exits 77."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torvane_testlib import Checks, Core, listens_on, reserve_port, wait_for  # noqa: E402

TORVANE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/test/torvane")
t = Checks()


def sh(*args, timeout=20, env=None):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=timeout, env=env)
    return r.returncode, r.stdout + r.stderr


def dig(port, *args):
    _, out = sh("dig", "+time=3", "+tries=1", "@127.0.0.1", "-p", str(port), *args)
    return out


def short(port, *args):
    _, out = sh("dig", "+time=3", "+tries=1", "+short", "@127.0.0.1", "-p", str(port), *args)
    return out.strip()


def start_dnsmasq(*extra, log=None):
    """A dnsmasq on a free loopback port (tried again when the port is taken); (process, port)."""
    for _ in range(3):
        port = reserve_port()
        # -k, not --no-daemon: the latter serves TCP inline, and dnsdist's kept connection to it
        # would stall every other query.
        args = ["dnsmasq", "-k", "--pid-file=", "--user=root", "--no-resolv", "--no-hosts", "--bind-interfaces",
                "--listen-address=127.0.0.1", f"--port={port}", "--address=/only.test/10.7.7.7",
                "--address=/nx.test/", *extra]
        if log:
            args += ["--log-queries", f"--log-facility={log}"]
        p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        if wait_for(lambda: listens_on(p.pid, port, udp=True) or p.poll() is not None, 10) and p.poll() is None:
            return p, port
        p.kill()
        p.wait()
    return None, 0


def core_over(nameservers, env=None, extra=""):
    """A core in normal mode answering on a free port over the given nameserver list."""
    port = reserve_port()
    cfg = (f"mixed-port: {reserve_port()}\nlog-level: debug\ndns:\n  enable: true\n  listen: 127.0.0.1:{port}\n  enhanced-mode: normal\n"
           f"  nameserver: [{', '.join(nameservers)}]\n" + extra)
    core = Core(TORVANE, cfg, env=env)
    # The TCP listener opens after the UDP one; a query over TCP sent in between is refused.
    up = core.wait_line("DNS server(UDP) listening at: 127.0.0.1:%d" % port, 10) is not None and \
        core.wait_line("DNS server(TCP) listening at: 127.0.0.1:%d" % port, 10) is not None
    return core, port, up


def dnsdist_part(work):
    if not shutil.which("dnsdist"):
        t.skip("dnsdist", "dnsdist is not installed")
        return
    dm, dport = start_dnsmasq()
    if not t.check("dnsdist: dnsmasq behind it started", dm is not None):
        return
    key, cert = os.path.join(work, "dd.key"), os.path.join(work, "dd.pem")
    code, out = sh("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=dnsdist.test",
                   "-addext", "subjectAltName=IP:127.0.0.1")
    tls, doh, plain = reserve_port(), reserve_port(), reserve_port()
    conf = os.path.join(work, "dnsdist.lua")
    with open(conf, "w") as f:
        f.write(f'setSecurityPollSuffix("")\nsetLocal("127.0.0.1:{plain}")\n'
                f'addTLSLocal("127.0.0.1:{tls}", "{cert}", "{key}")\n'
                # Without a certificate dnsdist serves the path over plain HTTP/1.1.
                f'addDOHLocal("127.0.0.1:{doh}", nil, nil, "/dns-query")\n'
                # Held up: a health check missed on a busy machine would take the server away.
                f'newServer({{address="127.0.0.1:{dport}"}}):setUp()\n')
    dd = subprocess.Popen(["dnsdist", "--supervised", "--disable-syslog", "-C", conf],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    cores = []
    try:
        ready = wait_for(lambda: dd.poll() is not None or (
            listens_on(dd.pid, tls) and listens_on(dd.pid, doh) and short(plain, "only.test") == "10.7.7.7"), 15)
        if not t.check("dnsdist up", ready and dd.poll() is None and code == 0, out):
            return
        cases = [
            # (label, nameserver, environment, want)
            ("DoT, untrusted certificate", f"tls://127.0.0.1:{tls}", None, "SERVFAIL"),
            ("DoT, CA in SSL_CERT_FILE", f"tls://127.0.0.1:{tls}", {"SSL_CERT_FILE": cert}, "10.7.7.7"),
            ("DoT, skip-cert-verify", f"'tls://127.0.0.1:{tls}#skip-cert-verify=true'", None, "10.7.7.7"),
            ("DoH over plain HTTP/1.1", f"'http://127.0.0.1:{doh}/dns-query'", None, "10.7.7.7"),
        ]
        for label, ns, env, want in cases:
            core, port, up = core_over([ns], env=env)
            cores.append(core)
            if not t.check(f"dnsdist {label}: core up", up, core.output()[-1500:]):
                continue
            if want == "SERVFAIL":
                got = dig(port, "only.test")
                t.check(f"dnsdist {label}: SERVFAIL", "status: SERVFAIL" in got, got)
            else:
                t.equal(f"dnsdist {label}: answer", short(port, "only.test"), want)
                t.equal(f"dnsdist {label}: over TCP too", short(port, "+tcp", "AAAA", "only.test"), "")
                got = dig(port, "nx.test")
                t.check(f"dnsdist {label}: NXDOMAIN passed on", "status: NXDOMAIN" in got, got + core.output()[-1500:])
            core.close()
    finally:
        for c in cores:
            c.close()
        dd.terminate()
        try:
            dd.wait(10)
        except subprocess.TimeoutExpired:
            dd.kill()
            dd.wait()
        dm.terminate()
        dm.wait()


def ecs_part(work):
    if not shutil.which("tcpdump"):
        t.skip("ecs on the wire", "tcpdump is not installed")
        return
    if os.geteuid() != 0:
        t.skip("ecs on the wire", "capturing needs root")
        return
    dm, dport = start_dnsmasq()
    if not t.check("ecs: dnsmasq started", dm is not None):
        return
    cap = os.path.join(work, "ecs.txt")
    # -T domain: decode the upstream's port as DNS.
    td = subprocess.Popen(["tcpdump", "-i", "lo", "-n", "-l", "-vvv", "-T", "domain", f"udp dst port {dport}"],
                          stdout=open(cap, "w"), stderr=subprocess.PIPE, text=True)
    core = None
    try:
        listening = td.stderr.readline()
        if not t.check("ecs: tcpdump listening", "listening on" in listening, listening):
            return
        core, port, up = core_over([f"'udp://127.0.0.1:{dport}#ecs=1.2.3.4'",
                                    ], extra=f"  default-nameserver: [127.0.0.1:{dport}]\n")
        if not t.check("ecs: core up", up, core.output()[-1500:]):
            return
        t.equal("ecs: answer", short(port, "only.test"), "10.7.7.7")
        # The ECS option must arrive at the upstream; dig's own query to the core has none.
        seen = wait_for(lambda: "ECS 1.2.3.4/32/0" in open(cap).read(), 10)
        t.check("ecs: client subnet 1.2.3.4/32 (family 1, source 32) on the wire", seen, open(cap).read()[-1500:])
        t.check("ecs: the query to the upstream asks for only.test", "A? only.test." in open(cap).read())
    finally:
        if core:
            core.close()
        td.terminate()
        td.wait()
        dm.terminate()
        dm.wait()


def plain_part(work):
    dead = "udp://127.0.0.1:9"  # the discard port: nothing listens, the system refuses at once
    core, port, up = core_over([dead])
    try:
        if t.check("dead upstream: core up", up, core.output()[-1500:]):
            got = dig(port, "only.test")
            t.check("dead upstream: SERVFAIL with the question",
                    "status: SERVFAIL" in got and ";only.test." in got, got)
            line = core.wait_line("failed: all DNS requests failed, first error: ", 5) or ""
            t.check("dead upstream: the server's line", "[DNS Server] Exchange only.test." in line,
                    core.output()[-1500:])
    finally:
        core.close()
    strings = " ".join('"%s"' % (chr(ord("a") + i) * 200) for i in range(4))
    dm, dport = start_dnsmasq(f"--txt-record=big.test,{','.join(chr(ord('a') + i) * 200 for i in range(4))}")
    if not t.check("truncation: dnsmasq started", dm is not None):
        return
    core, port, up = core_over([f"udp://127.0.0.1:{dport}"])
    try:
        if t.check("truncation: core up", up, core.output()[-1500:]):
            got = short(port, "+tcp", "+noedns", "big.test", "TXT")
            t.equal("truncation: the whole TXT answer over TCP", got, strings)
            t.check("truncation: retried over TCP upstream", core.wait_line(
                f"[DNS] Truncated reply from 127.0.0.1:{dport}", 5) is not None, core.output()[-1500:])
    finally:
        core.close()
        dm.terminate()
        dm.wait()


def system_part(work):
    if os.geteuid() != 0 or not shutil.which("ip") or not shutil.which("curl"):
        t.skip("system client in a namespace", "needs root, ip and curl")
        return
    name = "tvs" + str(os.getpid())
    code, out = sh("ip", "netns", "add", name)
    if code != 0:
        t.skip("system client in a namespace", "network namespaces are not available: " + out.strip())
        return
    etc = os.path.join("/etc/netns", name)
    procs = []
    core = None
    try:
        sh("ip", "-n", name, "link", "set", "lo", "up")
        # `ip netns exec` mounts this file over /etc/resolv.conf for the programs it starts.
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        log = os.path.join(work, "ns-dnsmasq.log")
        www = os.path.join(work, "www")
        os.makedirs(www)
        with open(os.path.join(www, "hi.txt"), "w") as f:
            f.write("through the system resolver\n")

        def start(*args):
            p = subprocess.Popen(["ip", "netns", "exec", name, *args], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            procs.append(p)
            return p

        start("dnsmasq", "-k", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--port=53",
              "--bind-interfaces", "--address=/sys.test/127.0.0.1", "--pid-file=", "--user=root",
              "--log-queries", f"--log-facility={log}")
        start(sys.executable, "-m", "http.server", "8000", "--bind", "127.0.0.1", "--directory", www)
        ready = wait_for(lambda: sh("ip", "netns", "exec", name, "curl", "-s", "-m", "1",
                                    "http://127.0.0.1:8000/hi.txt")[0] == 0 and os.path.exists(log), 10)
        if not t.check("namespace: origin and dnsmasq up", ready):
            return
        # The resolv.conf outside is not the namespace's: a private mount namespace each time.
        _, inside = sh("ip", "netns", "exec", name, "cat", "/etc/resolv.conf")
        t.equal("namespace: its own resolv.conf", inside.strip(), "nameserver 127.0.0.1")
        wrapper = os.path.join(work, "core-in-ns")
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec ip netns exec {name} {TORVANE} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        mixed = 7890
        core = Core(wrapper, f"mixed-port: {mixed}\nlog-level: debug\nrules:\n  - MATCH,DIRECT\n")
        up = wait_for(lambda: sh("ip", "netns", "exec", name, "sh", "-c",
                                 f"ss -ltn | grep -q ':{mixed} '")[0] == 0 or core.proc.poll() is not None, 15)
        if not t.check("namespace: core up with DNS off", up and core.proc.poll() is None, core.output()[-1500:]):
            return
        code, body = sh("ip", "netns", "exec", name, "curl", "-s", "-m", "10", "-x",
                        f"socks5h://127.0.0.1:{mixed}", "http://sys.test:8000/hi.txt")
        t.equal("namespace: curl by a name only the namespace's dnsmasq knows", body, "through the system resolver\n")
        t.check("namespace: dnsmasq was asked by the core", wait_for(
            lambda: "query[A] sys.test" in open(log).read(), 5), open(log).read()[-1000:])
    finally:
        if core:
            core.close()
        for p in procs:
            p.kill()
            p.wait()
        sh("ip", "netns", "del", name)
        shutil.rmtree(etc, ignore_errors=True)


def main():
    for prog in ("dnsmasq", "dig", "openssl"):
        if shutil.which(prog) is None:
            t.skip("dns peers", prog + " is not installed")
            return t.summary()
    work = tempfile.mkdtemp(prefix="torvane-dnspeers-")
    try:
        dnsdist_part(work)
        plain_part(work)
        ecs_part(work)
        system_part(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return t.summary()


if __name__ == "__main__":
    sys.exit(main())
