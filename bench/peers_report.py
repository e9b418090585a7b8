#!/usr/bin/env python3
"""Helpers of bench/peers.sh.

  peers_report.py cpu PID       CPU seconds (user+sys) of PID and all its descendants, with the
                                children they have already reaped
  peers_report.py table FILE    the figures of a run (JSON lines written by peers.sh)
"""
import json
import os
import statistics
import sys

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


NAMES = {
    "none": "no proxy",
    "core-socks5": "core mixed port, SOCKS5",
    "core-connect": "core mixed port, HTTP CONNECT",
    "danted": "danted, SOCKS5",
    "v2ray": "v2ray socks -> freedom",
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
    print("\nproxy CPU: user+sys of the proxy's process tree from /proc/PID/stat around the case;"
          "\nto core: that CPU over the core's (SOCKS5); all CPU: proxy, client and origin together"
          "\n(on loopback the kernel bills a transfer partly to the sender, partly to the receiver).")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "cpu":
        print(f"{tree_cpu(int(sys.argv[2])):.3f}")
    elif len(sys.argv) == 3 and sys.argv[1] == "table":
        table(sys.argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
