#!/usr/bin/env bash
# VMess pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, for each security of CIPHERS (default
# aes-128-gcm, chacha20-poly1305 and none) with the AEAD header, through
#   - no proxy;
#   - ours-v2ray: the core as client (its mixed port, one "vmess" proxy) to v2ray's VMess inbound;
#   - v2ray-v2ray: v2ray's SOCKS inbound and VMess outbound to the same kind of inbound.
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and the server process trees. ROUNDS (default 1) repeats every
# case. Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${SIZE:-2147483648}
COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-1}
CIPHERS=${CIPHERS:-"aes-128-gcm chacha20-poly1305 none"}
PAIRS=${PAIRS:-"ours-v2ray v2ray-v2ray"}
USER_ID=2b4e9f6a-7c1d-4e3f-8a5b-6c7d8e9f0a1b
export CLIENT_ADDR=${CLIENT_ADDR:-127.0.0.2}
report="$root/bench/peers_report.py"
command -v v2ray >/dev/null || { echo "vmess: v2ray is not installed" >&2; exit 1; }

core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
tools="$root/build/load"
mkdir -p "$tools"
for t in origin client; do
  if [ ! -x "$tools/$t" ] || [ "$root/bench/load/$t.cpp" -nt "$tools/$t" ]; then
    g++ -std=c++20 -O2 -pthread -o "$tools/$t" "$root/bench/load/$t.cpp"
  fi
done

BENCH_NAME=vmess
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
start() {  # NAME PORT command...; sets last_pid
  local name=$1 port=$2
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  wait_port "$port" "$last_pid" "$name"
}
stop() { kill -TERM "$@" 2>/dev/null || true; for p in "$@"; do wait "$p" 2>/dev/null || true; done; }
cpu() { [ -n "$1" ] && python3 "$report" cpu "$1" || echo 0; }

origin_port=$(free_port)
start origin "$origin_port" "$tools/origin" "$origin_port"

server_side() {  # prints the port and pid of v2ray's VMess inbound
  local port
  port=$(free_port)
  cat >"$work/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "vmess",
               "settings": {"clients": [{"id": "$USER_ID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
  start v2ray-server "$port" v2ray -config "$work/v2ray-server.json"
  echo "$port $last_pid"
}

client_side() {  # KIND CIPHER SERVER_PORT; prints the SOCKS port and pid
  local port
  port=$(free_port)
  case $1 in
    ours)
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: vmess-out, type: vmess, server: 127.0.0.1, port: $3, uuid: $USER_ID, alterId: 0, cipher: "$2"}
rules:
  - MATCH,vmess-out
CONF
      start vmess-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    v2ray)
      cat >"$work/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $3,
               "users": [{"id": "$USER_ID", "alterId": 0, "security": "$2"}]}]}}]}
CONF
      start v2ray-client "$port" v2ray -config "$work/v2ray-client.json" ;;
  esac
  echo "$port $last_pid"
}

results="$work/results.jsonl"
: >"$results"
run_case() {  # NAME VIA CLIENT_PID SERVER_PID
  local test arg out c0 c1 s0 s1
  for test in download requests; do
    arg=$SIZE
    [ "$test" = requests ] && arg=$COUNT
    c0=$(cpu "$3"); s0=$(cpu "$4")
    out=$("$tools/client" "$2" "$origin_port" "$test" "$arg" || true)
    c1=$(cpu "$3"); s1=$(cpu "$4")
    [ -n "$out" ] || out='{"ok": false}'
    echo "$out" | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
r.update(case=sys.argv[1], test=sys.argv[2], client_proxy_cpu=float(sys.argv[4]) - float(sys.argv[3]),
         server_proxy_cpu=float(sys.argv[6]) - float(sys.argv[5]))
print(json.dumps(r))' "$1" "$test" "$c0" "$c1" "$s0" "$s1" >>"$results"
    echo "vmess: $1 $test: $out" >&2
  done
}

echo "vmess: load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for c in $CIPHERS; do
    for pair in $PAIRS; do
      read -r sport spid < <(server_side)
      read -r cport cpid < <(client_side "${pair%-*}" "$c" "$sport")
      run_case "$pair/$c" "socks5:$cport" "$cpid" "$spid"
      stop "$cpid" "$spid"
    done
  done
done
python3 - "$results" "$SIZE" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
size_gib = int(sys.argv[2]) / 2**30
base = {r["test"]: r for r in rows if r.get("case") == "none" and r.get("ok", True)}
def rate(r):
    if not r.get("ok") or not r.get("seconds"):
        return 0
    if r["test"] == "download":
        return r.get("bytes", 0) / r["seconds"] / 1e6
    return r.get("requests", 0) / r["seconds"]
print(f"{'case':35} {'test':9} {'rate':>10} {'vs none':>8} {'client CPU s/GiB':>17} {'server CPU s/GiB':>17}")
for r in rows:
    b = base.get(r["test"])
    ratio = rate(r) / rate(b) if b and rate(b) else 0
    per = size_gib if r["test"] == "download" else 1
    print(f"{r['case']:35} {r['test']:9} {rate(r):10.1f} {ratio:8.2f} "
          f"{r.get('client_proxy_cpu', 0)/per:17.2f} {r.get('server_proxy_cpu', 0)/per:17.2f}")
PY
