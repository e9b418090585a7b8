"""Driver of bench/sslvpn.sh: iperf3 through lantrel and openconnect against one ocserv."""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from torvane_testlib import wait_for  # noqa: E402
from lantrel_testlib import GW_IP, PASSWORD, TARGET, Lantrel, Net, Ocserv, block_udp, sh, use_binary  # noqa: E402

BINARY = sys.argv[1]
SECONDS = int(sys.argv[2]) if len(sys.argv) > 2 else 8
BASE = os.environ.get("BASE_BIN", "")  # an earlier lantrel, run as "base" in the same rounds
ROUNDS = int(os.environ.get("ROUNDS", "1"))
MODES = os.environ.get("MODES", "dtls,udp blocked").split(",")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / TICK


def descendants(pid):
    out = [pid]
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            if ppid == pid:
                out += descendants(int(p))
    return out


def iperf(net, reverse):
    args = ["ip", "netns", "exec", net.cl, "iperf3", "-c", TARGET, "-t", str(SECONDS), "-J"]
    if reverse:
        args.append("-R")
    try:
        r = subprocess.run(args, capture_output=True, text=True, timeout=SECONDS + 30)
        data = json.loads(r.stdout)
    except (subprocess.TimeoutExpired, json.JSONDecodeError) as e:
        print(f"iperf3 {'download' if reverse else 'upload'} failed: {e}", flush=True)
        return 0, 0
    if "error" in data:
        print(f"iperf3 {'download' if reverse else 'upload'} failed: {data['error']}", flush=True)
        return 0, 0
    end = data["end"]
    summary = end.get("sum_received") or end.get("sum")
    return summary["bytes"], summary["bits_per_second"]


def rcvbuf_errors(ns):
    """The namespace's count of UDP datagrams dropped for a full receive buffer."""
    r = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp"], capture_output=True, text=True)
    lines = [line.split() for line in r.stdout.splitlines() if line.startswith("Udp:")]
    if len(lines) < 2 or "RcvbufErrors" not in lines[0]:
        return 0
    return int(lines[1][lines[0].index("RcvbufErrors")])


def measure(net, ocserv, client_pid):
    rows = {}
    for name, reverse in (("upload", False), ("download", True)):
        pids = descendants(client_pid)
        workers = ocserv.workers()
        c0, w0, t0 = cpu_seconds(pids), cpu_seconds(workers), time.monotonic()
        d0 = rcvbuf_errors(net.gw if not reverse else net.cl)
        nbytes, bps = iperf(net, reverse)
        c1, w1, t1 = cpu_seconds(pids), cpu_seconds(workers), time.monotonic()
        d1 = rcvbuf_errors(net.gw if not reverse else net.cl)
        if not nbytes:
            continue
        rows[name] = dict(mbps=bps / 1e6, cpu_per_gb=(c1 - c0) / (nbytes / 1e9) if nbytes else 0,
                          worker_share=(w1 - w0) / (t1 - t0), drops=d1 - d0)
    return rows


def with_lantrel(net, ocserv, binary):
    use_binary(binary)
    c = Lantrel(net)
    try:
        if not c.saw("info connected", 15):
            print("lantrel did not connect:\n" + c.text())
            return None
        c.saw("dtls channel negotiation succeeded", 3)
        wait_for(lambda: net.ping(count=1)[0], 10)
        return measure(net, ocserv, c.proc.pid)
    finally:
        c.stop()


def with_openconnect(net, ocserv, dtls):
    pw = os.path.join(net.dir, "oc-pw")
    with open(pw, "w") as f:
        f.write(PASSWORD + "\n")
    args = ["ip", "netns", "exec", net.cl, "unshare", "-m", "--propagation", "private", "openconnect", "--cafile",
            net.ca, "-u", "alice", "--passwd-on-stdin", "--interface", "octun0"]
    if not dtls:
        args.append("--no-dtls")
    p = subprocess.Popen(args + [GW_IP], stdin=open(pw), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_for(lambda: net.ping(count=1)[0], 20):
            print("openconnect did not connect")
            return None
        time.sleep(2)  # its DTLS comes up after the first packets
        return measure(net, ocserv, p.pid)
    finally:
        p.send_signal(signal.SIGINT)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        with open(net.resolv, "w") as f:
            f.write("nameserver 192.0.2.53\n")


def main():
    # A SIGTERM (ctest's time-out, timeout(1)) still takes the namespaces and peers down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if os.geteuid() != 0:
        print("bench/sslvpn.sh needs root (network namespaces)")
        return 0
    net = Net()
    ocserv = Ocserv(net)
    server = subprocess.Popen(["ip", "netns", "exec", net.gw, "iperf3", "-s", "-B", TARGET],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        results = {}
        clients = [("lantrel", BINARY)] + ([("base", BASE)] if BASE else []) + [("openconnect", None)]
        for rnd in range(ROUNDS):
            for mode in MODES:
                if mode == "udp blocked":
                    block_udp(net, True)
                for client, binary in clients:
                    if binary:
                        r = with_lantrel(net, ocserv, binary)
                    else:
                        r = with_openconnect(net, ocserv, mode == "dtls")
                    results.setdefault((client, mode), []).append(r or {})
                if mode == "udp blocked":
                    block_udp(net, False)
        print(f"iperf3 {SECONDS} s per run through ocserv 1.1.6 in network namespaces, {ROUNDS} round(s)")
        print(f"{'client':<12} {'channel':<12} {'dir':<9} {'Mbit/s':>9} {'client CPU s/GB':>16} {'ocserv worker CPU':>18}"
              f" {'peer drops':>11}")
        for (client, mode), runs in results.items():
            for rnd, rows in enumerate(runs):
                for d, r in rows.items():
                    print(f"{client:<12} {mode:<12} {d:<9} {r['mbps']:9.0f} {r['cpu_per_gb']:16.2f}"
                          f" {r['worker_share']*100:17.0f}% {r['drops']:11d}")

        def median(client, mode, d, key):
            vals = sorted(rows[d][key] for rows in results.get((client, mode), []) if d in rows)
            return vals[len(vals) // 2] if vals else None

        for mode in MODES:
            for d in ("upload", "download"):
                ref = median("openconnect", mode, d, "mbps")
                ref_cpu = median("openconnect", mode, d, "cpu_per_gb")
                for client, _ in clients[:-1]:
                    ours, cpu = median(client, mode, d, "mbps"), median(client, mode, d, "cpu_per_gb")
                    if ours and ref:
                        print(f"median ratio {client}/openconnect {mode:<12} {d:<9} throughput {ours / ref:5.2f}"
                              f"  CPU per GB {cpu / max(ref_cpu, 1e-9):5.2f}")
    finally:
        server.terminate()
        server.wait()
        ocserv.stop()
        net.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
