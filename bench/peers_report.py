#!/usr/bin/env python3
"""Helpers of bench/peers.sh and of the pair benchmarks (bench/pairs.sh).

  peers_report.py cpu PID       CPU seconds (user+sys) of PID and all its descendants, with the
                                children they have already reaped
  peers_report.py idle PID VIA ORIGIN N
                                opens N tunnels through the proxy VIA ("socks5:PORT" or
                                "connect:PORT"), proves each with one request to the origin,
                                and prints what they cost the proxy's process tree (JSON)
  peers_report.py table FILE    the figures of a run (JSON lines written by peers.sh)
  peers_report.py pairs FILE SIZE
                                the figures of a pair benchmark (JSON lines written by run_case
                                of pairs.sh; SIZE the download's bytes)
"""
import json
import os
import statistics
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def proc_stats():
    """pid -> (ppid, utime+stime+cutime+cstime in ticks) for every process readable now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                text = f.read()
        except OSError:
            continue
        # The command name sits in parentheses and may hold spaces; fields follow the last ')'.
        fields = text[text.rindex(")") + 2:].split()
        ppid = int(fields[1])
        ticks = sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
        out[int(name)] = (ppid, ticks)
    return out


def tree_cpu(root):
    stats = proc_stats()
    children = {}
    for pid, (ppid, _) in stats.items():
        children.setdefault(ppid, []).append(pid)
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        if pid in stats:
            total += stats[pid][1]
        todo.extend(children.get(pid, []))
    return total / TICK


def tree_pids(root):
    stats = proc_stats()
    children = {}
    for pid, (ppid, _) in stats.items():
        children.setdefault(ppid, []).append(pid)
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid in stats:
            out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def tree_cost(root):
    """PSS (KiB), descriptors and threads of a process tree; PSS shares pages fairly among the
    processes of a forking server, where summed RSS would count them once per process."""
    pss = fds = threads = 0
    for pid in tree_pids(root):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                pss += next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
            fds += len(os.listdir(f"/proc/{pid}/fd"))
            with open(f"/proc/{pid}/status") as f:
                threads += next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
        except (OSError, StopIteration):
            continue
    return {"pss_kib": pss, "fds": fds, "threads": threads}


def idle(pid, via, origin, n):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import soak_driver  # noqa: E402  (its tunnel and request helpers)
    kind, _, port = via.partition(":")
    kind = "socks5" if kind == "socks5" else "connect"
    time.sleep(0.5)
    before = tree_cost(pid)
    tunnels, errors = [], 0
    source = os.environ.get("CLIENT_ADDR", "127.0.0.1")
    for _ in range(n):
        try:
            s = soak_driver.open_tunnel(int(port), origin, kind, 10, source)
            soak_driver.request(s, origin, 2, close=False)
            tunnels.append(s)
        except Exception:
            errors += 1
    time.sleep(1)  # let the proxy settle after the burst
    held = tree_cost(pid)
    for s in tunnels:
        s.close()
    count = max(1, len(tunnels))
    print(json.dumps({
        "ok": len(tunnels) > 0, "tunnels": len(tunnels), "errors": errors,
        "kib_per_tunnel": (held["pss_kib"] - before["pss_kib"]) / count,
        "fds_per_tunnel": (held["fds"] - before["fds"]) / count,
        "threads_per_tunnel": (held["threads"] - before["threads"]) / count,
    }))


NAMES = {
    "none": "no proxy",
    "core-socks5": "core mixed port, SOCKS5",
    "core-connect": "core mixed port, HTTP CONNECT",
    "base-socks5": "baseline core (BASE_BIN), SOCKS5",
    "danted": "danted, SOCKS5",
    "v2ray": "v2ray socks -> freedom",
    "microsocks": "microsocks, SOCKS5",
}


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, form, width):
    return f"{v:{width}{form}}" if v is not None else f"{'-':>{width}}"


def table(path):
    rows = [json.loads(line) for line in open(path) if line.strip()]
    rounds = max((r["round"] for r in rows), default=0)
    cases = [c for c in NAMES if any(r["case"] == c for r in rows)]

    def pick(case, test):
        return [r for r in rows if r["case"] == case and r["test"] == test]

    def summary(case, test, fn):
        return med([fn(r) for r in pick(case, test) if r.get("ok")])

    def spread(case, test, fn, form):
        vals = [fn(r) for r in pick(case, test) if r.get("ok")]
        if len(vals) < 2:
            return ""
        return f"  ({format(min(vals), form)}..{format(max(vals), form)})"

    note = f"median of {rounds} rounds, range in brackets" if rounds > 1 else "one round"
    size = next((r["bytes"] for r in rows if r["test"] == "download" and r.get("ok")), 0)
    gib = size / 2**30 if size else 1
    print(f"\n== one download of {size / 2**30:.2f} GiB ({note})")
    print(f"{'case':<32}{'MB/s':>9}{'to none':>9}{'proxy CPU s':>13}{'CPU s/GiB':>11}{'to core':>9}{'all CPU s':>11}")
    dl = lambda r: r["bytes"] / r["seconds"] / 1e6
    base = summary("none", "download", dl)
    core_cpu = summary("core-socks5", "download", lambda r: r["proxy_cpu"])
    for c in cases:
        v = summary(c, "download", dl)
        cpu = summary(c, "download", lambda r: r["proxy_cpu"]) if c != "none" else None
        every = summary(c, "download", lambda r: r["client_cpu"] + r["origin_cpu"] + r["proxy_cpu"])
        failed = [r for r in pick(c, "download") if not r.get("ok")]
        print(f"{NAMES[c]:<32}{fmt(v, '.0f', 9)}{fmt(v / base if v and base else None, '.2f', 9)}"
              f"{fmt(cpu, '.2f', 13)}{fmt(cpu / gib if cpu is not None else None, '.2f', 11)}"
              f"{fmt(cpu / core_cpu if cpu is not None and core_cpu else None, '.2f', 9)}{fmt(every, '.2f', 11)}"
              + spread(c, "download", dl, ".0f") + (f"  FAILED {len(failed)}x" if failed else ""))

    count = next((r["requests"] + r["errors"] for r in rows if r["test"] == "requests"), 0)
    print(f"\n== {count} sequential requests, a new connection each ({note})")
    print(f"{'case':<32}{'req/s':>9}{'to none':>9}{'proxy CPU s':>13}{'CPU us/req':>11}{'to core':>9}"
          f"{'all us/req':>11}{'p50 us':>9}{'p99 us':>9}  errors")
    rate = lambda r: r["requests"] / r["seconds"]
    base = summary("none", "requests", rate)
    core_cpu = summary("core-socks5", "requests", lambda r: r["proxy_cpu"])
    for c in cases:
        v = summary(c, "requests", rate)
        cpu = summary(c, "requests", lambda r: r["proxy_cpu"]) if c != "none" else None
        per = cpu / count * 1e6 if cpu is not None and count else None
        errors = sum(r.get("errors", 0) for r in pick(c, "requests"))
        every = summary(c, "requests", lambda r: (r["client_cpu"] + r["origin_cpu"] + r["proxy_cpu"]) / count * 1e6)
        print(f"{NAMES[c]:<32}{fmt(v, '.0f', 9)}{fmt(v / base if v and base else None, '.2f', 9)}"
              f"{fmt(cpu, '.2f', 13)}{fmt(per, '.1f', 11)}"
              f"{fmt(cpu / core_cpu if cpu is not None and core_cpu else None, '.2f', 9)}{fmt(every, '.1f', 11)}"
              f"{fmt(summary(c, 'requests', lambda r: r['p50_us']), '.0f', 9)}"
              f"{fmt(summary(c, 'requests', lambda r: r['p99_us']), '.0f', 9)}  {errors}"
              + spread(c, "requests", rate, ".0f"))
    idle_rows = [r for r in rows if r["test"] == "idle" and r.get("ok")]
    if idle_rows:
        n = idle_rows[0]["tunnels"]
        print(f"\n== {n} idle tunnels held at once (one round)")
        print(f"{'case':<32}{'KiB/tunnel':>11}{'fds/tunnel':>11}{'threads/tunnel':>15}  errors")
        for c in cases:
            for r in (x for x in idle_rows if x["case"] == c):
                print(f"{NAMES[c]:<32}{r['kib_per_tunnel']:11.1f}{r['fds_per_tunnel']:11.2f}"
                      f"{r['threads_per_tunnel']:15.2f}  {r['errors']}")
    print("\nproxy CPU: user+sys of the proxy's process tree from /proc/PID/stat around the case;"
          "\nto core: that CPU over the core's (SOCKS5); all CPU: proxy, client and origin together"
          "\n(on loopback the kernel bills a transfer partly to the sender, partly to the receiver).")


def pairs(path, size):
    """The table of a pair benchmark (shadowsocks.sh, trojan.sh, vmess.sh): rate, ratio to the
    case without a proxy, and CPU seconds of the client and server sides per GiB downloaded (or
    for all the short connections)."""
    rows = [json.loads(line) for line in open(path) if line.strip()]
    base = {r["test"]: r for r in rows if r.get("case") == "none" and r.get("ok", True)}

    def rate(r):  # MB/s for the download, requests per second for the short connections
        if not r.get("ok") or not r.get("seconds"):
            return 0
        if r["test"] == "download":
            return r.get("bytes", 0) / r["seconds"] / 1e6
        return r.get("requests", 0) / r["seconds"]

    width = max([20] + [len(r["case"]) + 2 for r in rows])
    print(f"{'case':{width}} {'test':9} {'rate':>10} {'vs none':>8} {'client CPU s/GiB':>17} "
          f"{'server CPU s/GiB':>17}")
    for r in rows:
        b = base.get(r["test"])
        ratio = rate(r) / rate(b) if b and rate(b) else 0
        # per GiB of what this download moved (a case may move less than the others)
        per = (r.get("bytes") or size) / 2**30 if r["test"] == "download" else 1
        print(f"{r['case']:{width}} {r['test']:9} {rate(r):10.1f} {ratio:8.2f} "
              f"{r.get('client_proxy_cpu', 0)/per:17.2f} {r.get('server_proxy_cpu', 0)/per:17.2f}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "cpu":
        print(f"{tree_cpu(int(sys.argv[2])):.3f}")
    elif len(sys.argv) == 6 and sys.argv[1] == "idle":
        idle(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "pairs":
        pairs(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
