#!/usr/bin/env bash
# The TUN adapter end to end: iperf3 from a client network namespace to a server namespace over
# a veth, TCP for SECS seconds and UDP at a fixed offered rate (received rate and loss), once
# without the core (the veth path) and once through the adapter with the system stack, DIRECT.
# Prints MB/s and the core's CPU seconds per GiB moved. Needs root and iperf3; figures only,
# nothing fails. TORVANE names the program (default: the release build, built when missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=tun
. "$root/bench/lib.sh"
[ "$(id -u)" = 0 ] || { echo "tun: needs root (network namespaces, the adapter)"; exit 0; }
command -v iperf3 >/dev/null || { echo "tun: iperf3 is missing (scripts/setup)"; exit 0; }
bin="${TORVANE:-$root/build/release/torvane}"
if [ ! -x "$bin" ]; then
  TARGETS=torvane "$root/scripts/build" release
fi
secs=${SECS:-10}
udp_rate=${UDP_RATE:-500M}
srv=tbs$$ cli=tbc$$
cleanup_ns() {
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
trap 'cleanup; cleanup_ns' EXIT
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip link add tba$$ netns "$cli" type veth peer name tbb$$ netns "$srv"
ip -n "$cli" addr add 10.78.0.2/24 dev tba$$
ip -n "$srv" addr add 10.78.0.1/24 dev tbb$$
ip -n "$cli" link set tba$$ up
ip -n "$srv" link set tbb$$ up
ip -n "$cli" route add default via 10.78.0.1
ip netns exec "$srv" iperf3 -s -B 10.78.0.1 >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
sleep 0.5

run() {  # LABEL CORE_PID(or 0)
  local label=$1 pid=$2 before after
  before=$(cpu_of "$pid")
  ip netns exec "$cli" iperf3 -c 10.78.0.1 -t "$secs" -J >"$work/$label-tcp.json"
  after=$(cpu_of "$pid")
  ip netns exec "$cli" iperf3 -c 10.78.0.1 -u -b "$udp_rate" -l 1400 -t "$secs" -J >"$work/$label-udp.json"
  python3 - "$label" "$work/$label-tcp.json" "$work/$label-udp.json" "$before" "$after" <<'PY'
import json, sys
label, tcp, udp, before, after = sys.argv[1:]
t = json.load(open(tcp))["end"]["sum_received"]
u = json.load(open(udp))["end"]["sum"]
cpu = float(after) - float(before)
per_gib = cpu / (t["bytes"] / (1 << 30)) if t["bytes"] else 0
print(f"{label:<12} TCP {t['bits_per_second']/8e6:8.1f} MB/s  core CPU {per_gib:5.2f} s/GiB   "
      f"UDP {u['bits_per_second']/8e6 * (1 - u['lost_percent']/100):7.1f} MB/s received, loss {u['lost_percent']:.2f}%")
PY
}
cpu_of() {  # PID: user+system seconds so far (0 for none)
  [ "$1" = 0 ] && { echo 0; return; }
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}

echo "tun: iperf3 ${secs}s TCP, UDP at $udp_rate offered"
run veth 0
mkdir -p "$work/home"
cat >"$work/config.yaml" <<YAML
log-level: warning
tun: {enable: true, stack: system, auto-route: true, dns-hijack: [any:53]}
rules:
  - MATCH,DIRECT
YAML
ip netns exec "$cli" "$bin" -d "$work/home" -f "$work/config.yaml" >"$work/core.log" 2>&1 &
core=$!
pids+=($core)
for _ in $(seq 100); do ip -n "$cli" link show Selvane >/dev/null 2>&1 && break; sleep 0.1; done
sleep 0.5
run system "$core"
