#!/usr/bin/env bash
# Trojan pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, through
#   - no proxy;
#   - ours-trojan: the core as client (its mixed port, one "trojan" proxy) to Debian's trojan
#     server;
#   - trojan-trojan: trojan's own client (its SOCKS port) to the same server.
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and the server processes. ROUNDS (default 1) repeats every
# case. Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${SIZE:-2147483648}
COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-1}
PAIRS=${PAIRS:-"ours-trojan trojan-trojan"}
PASSWORD=bench-password
export CLIENT_ADDR=${CLIENT_ADDR:-127.0.0.2}
report="$root/bench/peers_report.py"
command -v trojan >/dev/null || { echo "trojan: the trojan package is not installed" >&2; exit 1; }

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

BENCH_NAME=trojan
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

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

origin_port=$(free_port)
start origin "$origin_port" "$tools/origin" "$origin_port"

server_port=$(free_port)
cat >"$work/server.json" <<CONF
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $server_port,
 "remote_addr": "127.0.0.1", "remote_port": $origin_port, "password": ["$PASSWORD"], "log_level": 3,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "alpn": ["http/1.1"]}}
CONF

# Starts the client side; prints its SOCKS (or mixed) port and pid.
client_side() {  # KIND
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
  - {name: tj, type: trojan, server: 127.0.0.1, port: $server_port, password: "$PASSWORD", sni: localhost, skip-cert-verify: true}
rules:
  - MATCH,tj
CONF
      start tj-ours "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    trojan)
      cat >"$work/client.json" <<CONF
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $port,
 "remote_addr": "127.0.0.1", "remote_port": $server_port, "password": ["$PASSWORD"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "localhost"}}
CONF
      start tj-client "$port" trojan -c "$work/client.json" ;;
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
    echo "trojan: $1 $test: $out" >&2
  done
}

echo "trojan: load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for pair in $PAIRS; do
    start tj-server "$server_port" trojan -c "$work/server.json"
    spid=$last_pid
    read -r cport cpid < <(client_side "${pair%-*}")
    run_case "$pair" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid" "$spid"
  done
done
python3 - "$results" "$SIZE" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
size_gib = int(sys.argv[2]) / 2**30
base = {r["test"]: r for r in rows if r.get("case") == "none" and r.get("ok", True)}
def rate(r):  # MB/s for the download, requests per second for the short connections
    if not r.get("ok") or not r.get("seconds"):
        return 0
    if r["test"] == "download":
        return r.get("bytes", 0) / r["seconds"] / 1e6
    return r.get("requests", 0) / r["seconds"]
print(f"{'case':20} {'test':9} {'rate':>10} {'vs none':>8} {'client CPU s/GiB':>17} {'server CPU s/GiB':>17}")
for r in rows:
    b = base.get(r["test"])
    ratio = rate(r) / rate(b) if b and rate(b) else 0
    per = size_gib if r["test"] == "download" else 1
    print(f"{r['case']:20} {r['test']:9} {rate(r):10.1f} {ratio:8.2f} "
          f"{r.get('client_proxy_cpu', 0)/per:17.2f} {r.get('server_proxy_cpu', 0)/per:17.2f}")
PY
