#!/usr/bin/env bash
# OpenVPN end to end, in one run: iperf3 upload and download (-R) from a client network
# namespace to Debian's openvpn 2.6 as the server in a server namespace, over a veth, over UDP
# and TCP with AES-256-GCM and CHACHA20-POLY1305 (tls-crypt, certificate login), two ways:
#   ours      the core's "openvpn" adapter behind a `tunnels` entry (iperf3 -> 127.0.0.1:PORT
#             -> the adapter's user-space stack -> our OpenVPN data channel -> UDP or TCP)
#   ovpn      openvpn's own client in the client namespace (iperf3 -> the kernel's TCP -> TUN
#             -> openvpn -> UDP or TCP), no data channel offload (disable-dco) on either side
# Prints MB/s, the CPU seconds per GiB of the client (the core; the openvpn client process) and
# of the openvpn server, then ours against ovpn. A server near one core (about 1.0 s per s of
# the run) bounds both clients. Needs root, iperf3 and openvpn; figures only, nothing fails.
# TORVANE names the program (default: the release build, built when missing); SECS the length
# of each run (10); PROFILE=LABEL (ours-udp-aes-up ...) prints where the client spent its CPU;
# ROADS the roads to run (default "udp-aes udp-chacha tcp-aes tcp-chacha"); LOSS=0.2 drops that
# share of the UDP server's datagrams each way (iptables' statistic match in the server
# namespace), which shows the user-space stack's TCP beside the kernel's through the same loss.
# BASE_BIN names an earlier core program run on the same roads after ours (rows "base"), for
# before and after a change in one run.
set -euo pipefail
umask 077  # the keys
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=openvpn
. "$root/bench/lib.sh"
[ "$(id -u)" = 0 ] || { echo "openvpn: needs root (network namespaces)"; exit 0; }
for p in iperf3 openvpn openssl; do
  command -v "$p" >/dev/null || { echo "openvpn: $p is missing (scripts/setup)"; exit 0; }
done
bin="${TORVANE:-$root/build/release/torvane}"
if [ ! -x "$bin" ]; then
  TARGETS=torvane "$root/scripts/build" release
fi
secs=${SECS:-10}
srv=obs$$ cli=obc$$
cleanup_ns() {
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
trap 'cleanup; cleanup_ns' EXIT
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip link add oba$$ netns "$cli" type veth peer name obb$$ netns "$srv"
ip -n "$cli" addr add 10.78.0.2/24 dev oba$$
ip -n "$srv" addr add 10.78.0.1/24 dev obb$$
ip -n "$cli" link set oba$$ up
ip -n "$srv" link set obb$$ up

pki="$work/pki"
sh "$root/tests/openvpn_pki.sh" "$pki" >/dev/null

# Two servers: UDP on 1194 (10.8.0.0/24), TCP on 1195 (10.9.0.0/24). duplicate-cn lets ours and
# openvpn's client, both of the one client certificate, hold sessions at once.
start_server() {  # NAME PROTO PORT NET
  cat >"$work/$1.conf" <<CONF
dev tun
proto $2
local 10.78.0.1
port $3
topology subnet
server 10.$4.0.0 255.255.255.0
ca $pki/ca.pem
cert $pki/server.pem
key $pki/server.key
dh none
tls-crypt $pki/tc.key
data-ciphers AES-256-GCM:CHACHA20-POLY1305
duplicate-cn
disable-dco
keepalive 10 60
verb 3
CONF
  ip netns exec "$srv" openvpn --config "$work/$1.conf" >"$work/$1.log" 2>&1 &
  pids+=($!)
  eval "${1}_pid=$!"
  for _ in $(seq 100); do
    grep -q "Initialization Sequence Completed" "$work/$1.log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "openvpn: the $2 server did not start; its log:" >&2
  cat "$work/$1.log" >&2
  exit 1
}
start_server server_udp udp 1194 8
start_server server_tcp tcp-server 1195 9
ip netns exec "$srv" iperf3 -s >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
roads=${ROADS:-udp-aes udp-chacha tcp-aes tcp-chacha}
if [ -n "${LOSS:-}" ]; then
  ip netns exec "$srv" iptables -A INPUT -p udp --dport 1194 -m statistic --mode random \
    --probability "$LOSS" -j DROP
  ip netns exec "$srv" iptables -A OUTPUT -p udp --sport 1194 -m statistic --mode random \
    --probability "$LOSS" -j DROP
fi

cpu_of() {  # PID: user+system seconds so far (every thread)
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat" 2>/dev/null || echo 0
}
results="$work/results"
run() {  # LABEL PID SERVER_PID HOST PORT [-R]
  local label=$1 pid=$2 spid=$3 host=$4 port=$5 reverse=${6:-} before after sbefore safter
  local perf=
  if [ "${PROFILE:-}" = "$label" ] && command -v perf >/dev/null; then
    perf record -F 499 -p "$pid" -o "$work/$label.perf" -- sleep "$secs" >/dev/null 2>&1 &
    perf=$!
  fi
  before=$(cpu_of "$pid")
  sbefore=$(cpu_of "$spid")
  ip netns exec "$cli" iperf3 -c "$host" -p "$port" -t "$secs" $reverse -J >"$work/$label.json" || true
  after=$(cpu_of "$pid")
  safter=$(cpu_of "$spid")
  if [ -n "$perf" ]; then
    wait "$perf" || true
    perf report -i "$work/$label.perf" --no-children --stdio --sort dso,symbol 2>/dev/null |
      grep -E '^# Samples|^ +[0-9]' | head -26 | cut -c1-110 || true  # head ends the pipe early
  fi
  python3 - "$label" "$work/$label.json" "$before" "$after" "$sbefore" "$safter" "$results" <<'PY'
import json, sys
label, path, before, after, sbefore, safter, results = sys.argv[1:]
try:
    j = json.load(open(path))
    t = j["end"]["sum_received"]
except (OSError, ValueError, KeyError):
    try:
        why = json.load(open(path)).get("error", "")
    except (OSError, ValueError):
        why = ""
    print(f"{label:<20} failed {why}")
    sys.exit(0)
cpu = float(after) - float(before)
scpu = float(safter) - float(sbefore)
gib = t["bytes"] / (1 << 30) if t["bytes"] else 0
mbs = t["bits_per_second"] / 8e6
per_gib = cpu / gib if gib else 0
s_per_gib = scpu / gib if gib else 0
s_cores = scpu / t["seconds"] if t["seconds"] else 0
print(f"{label:<20} {mbs:8.1f} MB/s   client CPU {per_gib:6.2f} s/GiB   "
      f"server CPU {s_per_gib:6.2f} s/GiB ({s_cores:4.2f} cores)")
with open(results, "a") as f:
    f.write(f"{label} {mbs} {per_gib} {s_cores}\n")
PY
}

echo "openvpn: iperf3 ${secs}s TCP to an openvpn 2.6 server, through the core and through openvpn's own client${LOSS:+ (UDP: $LOSS of the datagrams dropped each way)}"

# Ours: four adapters (proto x cipher) behind four tunnels entries, in one core.
free_in_cli() {
  ip netns exec "$cli" python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
declare -A fwd
for c in udp-aes udp-chacha tcp-aes tcp-chacha; do fwd[$c]=$(free_in_cli); done
mkdir -p "$work/home"
python3 - "$work/config.yaml" "$pki" "${fwd[udp-aes]}" "${fwd[udp-chacha]}" "${fwd[tcp-aes]}" \
  "${fwd[tcp-chacha]}" <<'PY'
import json, sys
out, pki, ua, uc, ta, tc = sys.argv[1:]
read = lambda n: open(f"{pki}/{n}").read()
def proxy(name, proto, port, cipher):
    return {"name": name, "type": "openvpn", "server": "10.78.0.1", "port": port,
            "proto": proto, "cipher": cipher, "ca": read("ca.pem"), "cert": read("client.pem"),
            "key": read("client.key"), "tls-crypt": read("tc.key"), "udp": True}
net = {"udp": 8, "tcp": 9}
conf = {
    "log-level": "warning",
    "proxies": [proxy("udp-aes", "udp", 1194, "AES-256-GCM"),
                proxy("udp-chacha", "udp", 1194, "CHACHA20-POLY1305"),
                proxy("tcp-aes", "tcp", 1195, "AES-256-GCM"),
                proxy("tcp-chacha", "tcp", 1195, "CHACHA20-POLY1305")],
    "tunnels": [f"tcp,127.0.0.1:{p},10.{net[n.split('-')[0]]}.0.1:5201,{n}"
                for n, p in (("udp-aes", ua), ("udp-chacha", uc), ("tcp-aes", ta), ("tcp-chacha", tc))],
    "rules": ["MATCH,DIRECT"],
}
json.dump(conf, open(out, "w"), indent=1)  # JSON is YAML
PY
wait_forward() {  # PORT
  for _ in $(seq 100); do
    ip netns exec "$cli" bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null && return 0
    sleep 0.1
  done
}
ours() {  # LABEL PROGRAM: the core's rows, LABEL-ROAD-WAY
  local label=$1 program=$2 core c spid way reverse
  ip netns exec "$cli" "$program" -d "$work/home" -f "$work/config.yaml" >"$work/core-$label.log" 2>&1 &
  core=$!
  pids+=($core)
  wait_forward "${fwd[tcp-chacha]}"
  if [ -n "${LOSS:-}" ]; then
    # A handshake under loss may outlast a dial's timeout: the next dial starts a new one. Each
    # road's session is made before its runs.
    for c in $roads; do
      for _ in $(seq 8); do
        ip netns exec "$cli" iperf3 -c 127.0.0.1 -p "${fwd[$c]}" -t 1 >/dev/null 2>&1 && break
      done
    done
  fi
  for c in $roads; do
    spid=$server_udp_pid
    [ "${c%%-*}" = tcp ] && spid=$server_tcp_pid
    for way in up down; do
      if ! kill -0 "$core" 2>/dev/null; then
        echo "$label-$c-$way: the core has ended; the end of its log:"
        tail -20 "$work/core-$label.log"
        continue
      fi
      reverse=
      [ $way = down ] && reverse=-R
      run "$label-$c-$way" "$core" "$spid" 127.0.0.1 "${fwd[$c]}" $reverse
      grep -q "^$label-$c-$way " "$results" || tail -5 "$work/core-$label.log"
    done
  done
  kill -TERM "$core" 2>/dev/null || true
  wait "$core" 2>/dev/null || true
}
ours ours "$bin"
if [ -x "${BASE_BIN:-}" ]; then ours base "$BASE_BIN"; fi

# openvpn's own client, one session at a time.
for c in $roads; do
  proto=udp port=1194 net=8 spid=$server_udp_pid cipher=AES-256-GCM
  [ "${c%%-*}" = tcp ] && proto=tcp-client port=1195 net=9 spid=$server_tcp_pid
  [ "${c#*-}" = chacha ] && cipher=CHACHA20-POLY1305
  ip netns exec "$cli" openvpn --client --dev tun --dev-type tun --proto "$proto" \
    --remote 10.78.0.1 "$port" --nobind --ca "$pki/ca.pem" --cert "$pki/client.pem" \
    --key "$pki/client.key" --tls-crypt "$pki/tc.key" --data-ciphers "$cipher" \
    --disable-dco --verb 3 >"$work/client-$c.log" 2>&1 &
  cpid=$!
  pids+=($cpid)
  for _ in $(seq 600); do  # a lossy handshake waits on the server's retransmissions
    grep -q "Initialization Sequence Completed" "$work/client-$c.log" 2>/dev/null && break
    sleep 0.1
  done
  run "ovpn-$c-up" "$cpid" "$spid" "10.$net.0.1" 5201
  run "ovpn-$c-down" "$cpid" "$spid" "10.$net.0.1" 5201 -R
  kill -TERM "$cpid" 2>/dev/null || true
  wait "$cpid" 2>/dev/null || true
done

python3 - "$results" <<'PY'
import sys
r = {}
for line in open(sys.argv[1]):
    label, mbs, cpu, score = line.split()
    r[label] = (float(mbs), float(cpu), float(score))
for c in ("udp-aes", "udp-chacha", "tcp-aes", "tcp-chacha"):
    for way in ("up", "down"):
        for a, b in (("ours", "ovpn"), ("base", "ovpn"), ("ours", "base")):
            o, g = r.get(f"{a}-{c}-{way}"), r.get(f"{b}-{c}-{way}")
            if o and g and g[0] and g[1]:
                print(f"{a}/{b} {c:<10} {way:<4}  throughput {o[0] / g[0]:5.2f}x   "
                      f"CPU per GiB {o[1] / g[1]:5.2f}x")
PY
