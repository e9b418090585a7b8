#!/usr/bin/env bash
# The TUN adapter end to end: iperf3 from a client network namespace to a server namespace over
# a veth, TCP for SECS seconds and UDP at a fixed offered rate (received rate and loss): without
# the core (the veth path); through the adapter with each stack (system, lwip, mixed), DIRECT;
# through slirp4netns (libslirp's user-space stack on a tap in a third namespace) beside them.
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
stop_core() {  # PID
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 50); do ip -n "$cli" link show Selvane >/dev/null 2>&1 || break; sleep 0.1; done
}
for stack in system lwip mixed; do
  mkdir -p "$work/home-$stack"
  cat >"$work/config-$stack.yaml" <<YAML
log-level: warning
tun: {enable: true, stack: $stack, auto-route: true, dns-hijack: [any:53]}
rules:
  - MATCH,DIRECT
YAML
  ip netns exec "$cli" "$bin" -d "$work/home-$stack" -f "$work/config-$stack.yaml" >"$work/core-$stack.log" 2>&1 &
  core=$!
  pids+=($core)
  for _ in $(seq 100); do ip -n "$cli" link show Selvane >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 0.5
  run "$stack" "$core"
  stop_core "$core"
done

# libslirp's user-space stack: a tap in a third namespace, its sockets in the client namespace.
if command -v slirp4netns >/dev/null; then
  slp=tbp$$
  ip netns add "$slp"
  trap 'cleanup; cleanup_ns; ip netns del "$slp" 2>/dev/null || true' EXIT
  ip netns exec "$cli" slirp4netns --configure --mtu=65520 --netns-type=path "/var/run/netns/$slp" tap0 \
    >"$work/slirp.log" 2>&1 &
  slirp=$!
  pids+=($slirp)
  for _ in $(seq 100); do ip -n "$slp" addr show tap0 2>/dev/null | grep -q 10.0.2 && break; sleep 0.1; done
  cli_saved=$cli
  cli=$slp
  run slirp4netns "$slirp"
  cli=$cli_saved
else
  echo "tun: slirp4netns is missing (scripts/setup): no slirp4netns row"
fi
