#!/usr/bin/env bash
# WireGuard end to end, in one run: iperf3 upload and download (-R) from a client network
# namespace to a wireguard-go server in a server namespace, over a veth, two ways:
#   ours      the core's "wireguard" adapter behind a `tunnels` entry (iperf3 -> 127.0.0.1:PORT
#             -> the adapter's user-space stack -> our WireGuard device -> UDP)
#   wg-go     wireguard-go's own pair: a wireguard-go client interface in the client namespace
#             (iperf3 -> the kernel's TCP -> TUN -> wireguard-go -> UDP)
# Prints MB/s and the CPU seconds per GiB of the client side (the core; the wireguard-go client
# process), then ours against wg-go. Needs root, iperf3, wireguard-go and wg; figures only,
# nothing fails. TORVANE names the program (default: the release build, built when missing);
# SECS the length of each run (10).
set -euo pipefail
umask 077  # the keys
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=wireguard
. "$root/bench/lib.sh"
[ "$(id -u)" = 0 ] || { echo "wireguard: needs root (network namespaces)"; exit 0; }
for p in iperf3 wireguard-go wg; do
  command -v "$p" >/dev/null || { echo "wireguard: $p is missing (scripts/setup)"; exit 0; }
done
bin="${TORVANE:-$root/build/release/torvane}"
if [ ! -x "$bin" ]; then
  TARGETS=torvane "$root/scripts/build" release
fi
secs=${SECS:-10}
srv=wbs$$ cli=wbc$$ sif=wgs$$ cif=wgc$$
cleanup_ns() {
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
trap 'cleanup; cleanup_ns' EXIT
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip link add wba$$ netns "$cli" type veth peer name wbb$$ netns "$srv"
ip -n "$cli" addr add 10.78.0.2/24 dev wba$$
ip -n "$srv" addr add 10.78.0.1/24 dev wbb$$
ip -n "$cli" link set wba$$ up
ip -n "$srv" link set wbb$$ up

key() { wg genkey >"$work/$1.key"; wg pubkey <"$work/$1.key" >"$work/$1.pub"; }
key server
key ours
key wggo

# A wireguard-go interface in a namespace; its process id in wgpid.
start_wg() {  # NETNS IFACE
  ip netns exec "$1" env WG_PROCESS_FOREGROUND=1 wireguard-go -f "$2" >"$work/$2.log" 2>&1 &
  wgpid=$!
  pids+=($wgpid)
  for _ in $(seq 100); do
    ip netns exec "$1" wg show "$2" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "wireguard: wireguard-go did not start; its log:" >&2
  cat "$work/$2.log" >&2
  exit 1
}
start_wg "$srv" "$sif"
ip netns exec "$srv" wg set "$sif" private-key "$work/server.key" listen-port 51820 \
  peer "$(cat "$work/ours.pub")" allowed-ips 10.77.0.2/32 \
  peer "$(cat "$work/wggo.pub")" allowed-ips 10.77.0.3/32
ip -n "$srv" addr add 10.77.0.1/24 dev "$sif"
ip -n "$srv" link set "$sif" mtu 1420 up
ip netns exec "$srv" iperf3 -s -B 10.77.0.1 >"$work/iperf3-server.log" 2>&1 &
pids+=($!)

cpu_of() {  # PID: user+system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
results="$work/results"
run() {  # LABEL PID HOST PORT [-R]
  local label=$1 pid=$2 host=$3 port=$4 reverse=${5:-} before after
  before=$(cpu_of "$pid")
  ip netns exec "$cli" iperf3 -c "$host" -p "$port" -t "$secs" $reverse -J >"$work/$label.json" || true
  after=$(cpu_of "$pid")
  python3 - "$label" "$work/$label.json" "$before" "$after" "$results" <<'PY'
import json, sys
label, path, before, after, results = sys.argv[1:]
try:
    j = json.load(open(path))
    t = j["end"]["sum_received"]
except (OSError, ValueError, KeyError):
    print(f"{label:<12} failed")
    sys.exit(0)
cpu = float(after) - float(before)
mbs = t["bits_per_second"] / 8e6
per_gib = cpu / (t["bytes"] / (1 << 30)) if t["bytes"] else 0
print(f"{label:<12} {mbs:8.1f} MB/s   client CPU {per_gib:6.2f} s/GiB")
with open(results, "a") as f:
    f.write(f"{label} {mbs} {per_gib}\n")
PY
}

echo "wireguard: iperf3 ${secs}s TCP to a wireguard-go server, through the core and through wireguard-go's own pair"

# Ours: the adapter behind a tunnels entry.
port=$(ip netns exec "$cli" python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/home"
cat >"$work/config.yaml" <<YAML
log-level: warning
proxies:
  - {name: wg, type: wireguard, server: 10.78.0.1, port: 51820, ip: 10.77.0.2,
     private-key: $(cat "$work/ours.key"), public-key: $(cat "$work/server.pub"), udp: true}
tunnels: ['tcp,127.0.0.1:$port,10.77.0.1:5201,wg']
rules:
  - MATCH,DIRECT
YAML
ip netns exec "$cli" "$bin" -d "$work/home" -f "$work/config.yaml" >"$work/core.log" 2>&1 &
core=$!
pids+=($core)
for _ in $(seq 100); do
  ip netns exec "$cli" bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
  sleep 0.1
done
run ours-up "$core" 127.0.0.1 "$port"
run ours-down "$core" 127.0.0.1 "$port" -R
kill -TERM "$core" 2>/dev/null || true
wait "$core" 2>/dev/null || true

# wireguard-go's own pair.
start_wg "$cli" "$cif"
ip netns exec "$cli" wg set "$cif" private-key "$work/wggo.key" \
  peer "$(cat "$work/server.pub")" endpoint 10.78.0.1:51820 allowed-ips 10.77.0.1/32
ip -n "$cli" addr add 10.77.0.3/24 dev "$cif"
ip -n "$cli" link set "$cif" mtu 1420 up
run wg-go-up "$wgpid" 10.77.0.1 5201
run wg-go-down "$wgpid" 10.77.0.1 5201 -R

python3 - "$results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    label, mbs, cpu = line.split()
    r[label] = (float(mbs), float(cpu))
for way in ("up", "down"):
    o, g = r.get(f"ours-{way}"), r.get(f"wg-go-{way}")
    if o and g and g[0] and g[1]:
        print(f"ours/wg-go {way:<4}  throughput {o[0] / g[0]:5.2f}x   CPU per GiB {o[1] / g[1]:5.2f}x")
PY
