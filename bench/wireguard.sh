#!/usr/bin/env bash
# WireGuard end to end, in one run: iperf3 upload and download (-R) from a client network
# namespace to a wireguard-go server in a server namespace, over a veth, two ways:
#   ours      the core's "wireguard" adapter behind a `tunnels` entry (iperf3 -> 127.0.0.1:PORT
#             -> the adapter's user-space stack -> our WireGuard device -> UDP)
#   wg-go     wireguard-go's own pair: a wireguard-go client interface in the client namespace
#             (iperf3 -> the kernel's TCP -> TUN -> wireguard-go -> UDP)
#   ts        the core's "tailscale" adapter behind another `tunnels` entry, a node of a tailnet
#             run by bench_tailnet_control (the tests' coordination service) whose one peer is
#             the same wireguard-go server (the node's own stack, MTU 1280)
#   ours-ours, awg   the adapter against our own device as the server (bench_wg_responder on a
#             TUN adapter in the server namespace), plain and AmneziaWG-shaped (no other
#             AmneziaWG server is on this machine)
# Prints MB/s and the CPU seconds per GiB of the client side (the core; the wireguard-go client
# process), then ours against wg-go. Needs root, iperf3, wireguard-go and wg; figures only,
# nothing fails. ROUNDS (3) rounds of ours, ts and wg-go, one after the other in each round, with
# the median of each row at the end. TORVANE names the program (default: the release build, built when missing);
# SECS the length of each run (10); CONTROL=none leaves out the ts rows; RESPONDER=none leaves out the rows against our own device;
# BEFORE (or BASE_BIN) names an earlier build run on our road too (rows "before"); PROFILE=LABEL (ours-up,
# awg-down ...) prints where the client spent its CPU in that run (perf).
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
BEFORE=${BEFORE:-${BASE_BIN:-}}
if [ ! -x "$bin" ]; then
  TARGETS=torvane "$root/scripts/build" release
fi
responder="${RESPONDER:-$root/build/bench/bench_wg_responder}"
if [ "$responder" != none ] && [ ! -x "$responder" ]; then
  TARGETS=bench_wg_responder "$root/scripts/build" bench
fi
control="${CONTROL:-$root/build/bench/bench_tailnet_control}"
if [ "$control" != none ] && [ ! -x "$control" ]; then
  TARGETS=bench_tailnet_control "$root/scripts/build" bench
fi
secs=${SECS:-10}
rounds=${ROUNDS:-3}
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
key rsp
key ourr
key ts
hex() { python3 -c 'import base64, sys; print(base64.b64decode(open(sys.argv[1]).read()).hex())' "$1"; }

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
  peer "$(cat "$work/wggo.pub")" allowed-ips 10.77.0.3/32 \
  peer "$(cat "$work/ts.pub")" allowed-ips 100.64.0.2/32
ip -n "$srv" addr add 10.77.0.1/24 dev "$sif"
ip -n "$srv" link set "$sif" mtu 1420 up
ip -n "$srv" route add 100.64.0.0/24 dev "$sif"
ip netns exec "$srv" iperf3 -s -B 10.77.0.1 >"$work/iperf3-server.log" 2>&1 &
pids+=($!)

# Our device as the server: plain on 51821 (10.79.0.0/24), AmneziaWG on 51822 (10.80.0.0/24).
amnezia_keys="jc=4
jmin=40
jmax=70
s1=15
s2=18
s3=20
s4=8
h1=1100000-1200000
h2=2100000-2200000
h3=3100000-3200000
h4=4100000-4200000"
start_responder() {  # IFACE PORT NET MODE
  local conf="$work/$1.conf"
  {
    echo "private_key=$(hex "$work/rsp.key")"
    [ "$4" = amnezia ] && echo "$amnezia_keys"
    echo "public_key=$(hex "$work/ourr.pub")"
    echo "allowed_ip=10.$3.0.2/32"
  } >"$conf"
  ip netns exec "$srv" "$responder" "$1" "$2" "$conf" "$4" >"$work/$1.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q listening "$work/$1.log" 2>/dev/null && break; sleep 0.1; done
  ip -n "$srv" addr add "10.$3.0.1/24" dev "$1"
  ip netns exec "$srv" iperf3 -s -B "10.$3.0.1" >"$work/iperf3-$1.log" 2>&1 &
  pids+=($!)
}
if [ "$responder" != none ]; then
  start_responder wgr$$ 51821 79 plain
  start_responder wga$$ 51822 80 amnezia
fi

cpu_of() {  # PID: user+system seconds so far
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
# The UDP datagrams a namespace's sockets dropped for a full receive buffer, so far.
rcvbuf_drops() {  # NETNS
  ip netns exec "$1" awk '/^Udp:/ { if (!c) { for (i = 1; i <= NF; i++) if ($i == "RcvbufErrors") c = i }
    else print $c }' /proc/net/snmp
}
results="$work/results"
run() {  # LABEL PID HOST PORT [-R]
  local label=$1 pid=$2 host=$3 port=$4 reverse=${5:-} before after
  local perf=
  if [ "${PROFILE:-}" = "$label" ] && command -v perf >/dev/null; then
    perf record -F 499 -p "$pid" -o "$work/$label.perf" -- sleep "$secs" >/dev/null 2>&1 &
    perf=$!
  fi
  before=$(cpu_of "$pid")
  dbefore=$(rcvbuf_drops "$srv")
  ip netns exec "$cli" iperf3 -c "$host" -p "$port" -t "$secs" $reverse -J >"$work/$label.json" || true
  after=$(cpu_of "$pid")
  echo "$label: $(($(rcvbuf_drops "$srv") - dbefore)) datagrams dropped at the server namespace's full UDP receive buffers" >>"$work/drops"
  if [ -n "$perf" ]; then
    wait "$perf" || true
    # The sample count against 499 a second says how much of one core the client kept busy.
    perf report -i "$work/$label.perf" --no-children --stdio --sort dso,symbol 2>/dev/null |
      grep -E '^# Samples|^ +[0-9]' | head -26 | cut -c1-110
  fi
  python3 - "$label" "$work/$label.json" "$before" "$after" "$results" <<'PY'
import json, sys
label, path, before, after, results = sys.argv[1:]
try:
    j = json.load(open(path))
    t = j["end"]["sum_received"]
except (OSError, ValueError, KeyError):
    try:
        why = json.load(open(path)).get("error", "")
    except (OSError, ValueError):
        why = ""
    print(f"{label:<12} failed {why}")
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

# A free TCP port on the client namespace's loopback.
free_port() {
  ip netns exec "$cli" python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Ours: the adapter behind a tunnels entry.
port=$(free_port)
mkdir -p "$work/home"
# The tailnet's coordination service on the client namespace's loopback, beside the core; its
# one peer is the wireguard-go server. The node's key is laid in its state folder first, so that
# the server already knows the node's public key.
ts_port= ts_proxy= ts_tunnel=
if [ "$control" != none ]; then
  ts_port=$(free_port)
  ip netns exec "$cli" "$control" tskey-bench "server,$(cat "$work/server.pub"),10.78.0.1:51820,10.77.0.1/32" \
    >"$work/control.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q '^listening' "$work/control.log" 2>/dev/null && break; sleep 0.1; done
  control_url=$(awk '/^listening/ { print $2 }' "$work/control.log")
  if [ -z "$control_url" ]; then
    echo "wireguard: the coordination service did not start; its log:" >&2
    cat "$work/control.log" >&2
    exit 1
  fi
  mkdir -p "$work/home/tailscale"
  cp "$work/ts.key" "$work/home/tailscale/node.key"
  ts_proxy="  - {name: ts, type: tailscale, hostname: bench, auth-key: tskey-bench, control-url: '$control_url', udp: true}"
  ts_tunnel=", 'tcp,127.0.0.1:$ts_port,10.77.0.1:5201,ts'"
fi
cat >"$work/config.yaml" <<YAML
log-level: warning
proxies:
  - {name: wg, type: wireguard, server: 10.78.0.1, port: 51820, ip: 10.77.0.2,
     private-key: $(cat "$work/ours.key"), public-key: $(cat "$work/server.pub"), udp: true}
$ts_proxy
tunnels: ['tcp,127.0.0.1:$port,10.77.0.1:5201,wg'$ts_tunnel]
rules:
  - MATCH,DIRECT
YAML
wait_forward() {  # PORT
  for _ in $(seq 100); do
    ip netns exec "$cli" bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
}
# One core: the WireGuard rows, then (for the build under test) the Tailscale rows; the first
# connection to the ts entry starts the node.
ours() {  # LABEL PROGRAM
  ip netns exec "$cli" "$2" -d "$work/home" -f "$work/config.yaml" >>"$work/core-$1.log" 2>&1 &
  core=$!
  pids+=($core)
  wait_forward "$port"
  run "$1-up" "$core" 127.0.0.1 "$port"
  run "$1-down" "$core" 127.0.0.1 "$port" -R
  if [ -n "$ts_port" ] && [ "$1" = ours ]; then
    wait_forward "$ts_port"
    run ts-up "$core" 127.0.0.1 "$ts_port"
    run ts-down "$core" 127.0.0.1 "$ts_port" -R
  fi
  kill -TERM "$core" 2>/dev/null || true
  wait "$core" 2>/dev/null || true
}
if [ "$responder" != none ]; then
# Ours against our own device, plain and AmneziaWG (one core, two entries, run one at a time).
plain_port=$(free_port)
awg_port=$(free_port)
mkdir -p "$work/home-ours"
cat >"$work/config-ours.yaml" <<YAML
log-level: warning
proxies:
  - {name: plain, type: wireguard, server: 10.78.0.1, port: 51821, ip: 10.79.0.2,
     private-key: $(cat "$work/ourr.key"), public-key: $(cat "$work/rsp.pub"), udp: true}
  - {name: awg, type: wireguard, server: 10.78.0.1, port: 51822, ip: 10.80.0.2,
     private-key: $(cat "$work/ourr.key"), public-key: $(cat "$work/rsp.pub"), udp: true,
     amnezia-wg-option: {jc: 4, jmin: 40, jmax: 70, s1: 15, s2: 18, s3: 20, s4: 8,
                         h1: 1100000-1200000, h2: 2100000-2200000, h3: 3100000-3200000,
                         h4: 4100000-4200000}}
tunnels: ['tcp,127.0.0.1:$plain_port,10.79.0.1:5201,plain', 'tcp,127.0.0.1:$awg_port,10.80.0.1:5201,awg']
rules:
  - MATCH,DIRECT
YAML
ip netns exec "$cli" "$bin" -d "$work/home-ours" -f "$work/config-ours.yaml" >"$work/core-ours.log" 2>&1 &
core=$!
pids+=($core)
wait_forward "$awg_port"
run ours-ours-up "$core" 127.0.0.1 "$plain_port"
run ours-ours-down "$core" 127.0.0.1 "$plain_port" -R
run awg-up "$core" 127.0.0.1 "$awg_port"
run awg-down "$core" 127.0.0.1 "$awg_port" -R
kill -TERM "$core" 2>/dev/null || true
wait "$core" 2>/dev/null || true
fi

# wireguard-go's own pair.
start_wg "$cli" "$cif"
ip netns exec "$cli" wg set "$cif" private-key "$work/wggo.key" \
  peer "$(cat "$work/server.pub")" endpoint 10.78.0.1:51820 allowed-ips 10.77.0.1/32
ip -n "$cli" addr add 10.77.0.3/24 dev "$cif"
ip -n "$cli" link set "$cif" mtu 1420 up

# The rounds: ours, ts and wg-go one after the other, so the load drifts over every row alike.
for round in $(seq "$rounds"); do
  echo "round $round"
  ours ours "$bin"
  # BEFORE=PROGRAM: an earlier build of the core on the same road, for a before/after in one run.
  if [ -n "${BEFORE:-}" ]; then ours before "$BEFORE"; fi
  run wg-go-up "$wgpid" 10.77.0.1 5201
  run wg-go-down "$wgpid" 10.77.0.1 5201 -R
done

python3 - "$results" <<'PY'
import statistics, sys
r = {}
for line in open(sys.argv[1]):
    label, mbs, cpu = line.split()
    r.setdefault(label, []).append((float(mbs), float(cpu)))
med = {l: (statistics.median(m for m, _ in v), statistics.median(c for _, c in v)) for l, v in r.items()}
print("medians over the rounds (MB/s of each round in brackets):")
for label, v in r.items():
    rounds = ", ".join(f"{m:.1f}" for m, _ in v)
    print(f"{label:<14} {med[label][0]:8.1f} MB/s   client CPU {med[label][1]:6.2f} s/GiB   [{rounds}]")
for a, b in (("ours", "wg-go"), ("ts", "wg-go"), ("ts", "ours"), ("before", "wg-go"),
             ("ours", "before"), ("awg", "ours-ours")):
    for way in ("up", "down"):
        o, g = med.get(f"{a}-{way}"), med.get(f"{b}-{way}")
        if o and g and g[0] and g[1]:
            print(f"{a}/{b} {way:<4}  throughput {o[0] / g[0]:5.2f}x   CPU per GiB {o[1] / g[1]:5.2f}x")
PY
cat "$work/drops"
