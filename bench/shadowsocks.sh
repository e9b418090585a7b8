#!/usr/bin/env bash
# Shadowsocks pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, for each method of METHODS (default
# aes-128-gcm, chacha20-ietf-poly1305 and 2022-blake3-aes-128-gcm), through
#   - no proxy;
#   - ours-ours: the core as client (its mixed port, one "ss" proxy) to the core as server (a
#     "shadowsocks" listener);
#   - ours-ssserver, sslocal-ours, sslocal-ssserver: the same with shadowsocks-libev on either side;
#   - v2ray-v2ray: v2ray's SOCKS inbound and shadowsocks outbound to v2ray's shadowsocks inbound;
#   - oursplug-ssplug, sslocalplug-ssplug (in PAIRS only when asked): the core, or ss-local with
#     ss-v2ray-plugin, through ss-v2ray-plugin (server mode, WebSocket) in front of ss-server.
# A pair whose peer lacks the method (2022 in shadowsocks-libev 3.3.5 and v2ray 4.34) is
# skipped. Prints MB/s and requests per second with the ratios to the case without a proxy, and
# the CPU seconds per GiB of the client and the server process trees. ROUNDS (default 1)
# repeats every case. Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${SIZE:-2147483648}
COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-1}
METHODS=${METHODS:-"aes-128-gcm chacha20-ietf-poly1305 2022-blake3-aes-128-gcm"}
PAIRS=${PAIRS:-"ours-ours ours-ssserver sslocal-ours sslocal-ssserver v2ray-v2ray"}
PASSWORD=bench-password
KEY16=AAECAwQFBgcICQoLDA0ODw==
export CLIENT_ADDR=${CLIENT_ADDR:-127.0.0.2}
report="$root/bench/peers_report.py"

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

BENCH_NAME=shadowsocks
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
password_for() { case $1 in 2022-*) echo "$KEY16" ;; *) echo "$PASSWORD" ;; esac; }
v2ray_method() { case $1 in chacha20-ietf-poly1305) echo chacha20-poly1305 ;; *) echo "$1" ;; esac; }

origin_port=$(free_port)
start origin "$origin_port" "$tools/origin" "$origin_port"
origin_pid=$last_pid

# Starts the server side of a pair; prints its port and pid.
server_side() {  # KIND METHOD
  local port
  port=$(free_port)
  local pw
  pw=$(password_for "$2")
  case $1 in
    ours)
      mkdir -p "$work/server-home"
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $port, cipher: "$2", password: "$pw", udp: false}
rules:
  - MATCH,DIRECT
CONF
      start ss-ours "$port" "$core" -d "$work/server-home" -f "$work/server.yaml" ;;
    ssserver)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-server >/dev/null || return 1
      start ss-server "$port" ss-server -s 127.0.0.1 -p "$port" -k "$pw" -m "$2" ;;
    ssplug)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-server >/dev/null && command -v ss-v2ray-plugin >/dev/null || return 1
      start ss-server-plugin "$port" ss-server -s 127.0.0.1 -p "$port" -k "$pw" -m "$2" \
        --plugin ss-v2ray-plugin --plugin-opts "server;path=/b" ;;
    v2ray)
      case $2 in 2022-*) return 1 ;; esac
      command -v v2ray >/dev/null || return 1
      cat >"$work/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "shadowsocks",
               "settings": {"method": "$(v2ray_method "$2")", "password": "$pw", "network": "tcp"}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
      start v2ray-server "$port" v2ray -config "$work/v2ray-server.json" ;;
  esac
  echo "$port $last_pid"
}

# Starts the client side toward PORT; prints its SOCKS port and pid.
client_side() {  # KIND METHOD SERVER_PORT
  local port
  port=$(free_port)
  local pw
  pw=$(password_for "$2")
  case $1 in
    ours)
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw"}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    oursplug)
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw",
     plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /b}}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    sslocalplug)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-local >/dev/null && command -v ss-v2ray-plugin >/dev/null || return 1
      start ss-local-plugin "$port" ss-local -s 127.0.0.1 -p "$3" -l "$port" -b 127.0.0.1 \
        -k "$pw" -m "$2" --plugin ss-v2ray-plugin --plugin-opts "path=/b" ;;
    sslocal)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-local >/dev/null || return 1
      start ss-local "$port" ss-local -s 127.0.0.1 -p "$3" -l "$port" -b 127.0.0.1 -k "$pw" -m "$2" ;;
    v2ray)
      cat >"$work/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1", "port": $3,
               "method": "$(v2ray_method "$2")", "password": "$pw"}]}}]}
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
    echo "shadowsocks: $1 $test: $out" >&2
  done
}

echo "shadowsocks: load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for m in $METHODS; do
    for pair in $PAIRS; do
      cl=${pair%-*} sv=${pair#*-}
      read -r sport spid < <(server_side "$sv" "$m" || echo "- -")
      [ "$sport" != - ] || { echo "shadowsocks: $pair $m skipped" >&2; continue; }
      read -r cport cpid < <(client_side "$cl" "$m" "$sport" || echo "- -")
      if [ "$cport" = - ]; then
        echo "shadowsocks: $pair $m skipped" >&2
        stop "$spid"
        continue
      fi
      run_case "$pair/$m" "socks5:$cport" "$cpid" "$spid"
      stop "$cpid" "$spid"
    done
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
print(f"{'case':45} {'test':9} {'rate':>10} {'vs none':>8} {'client CPU s/GiB':>17} {'server CPU s/GiB':>17}")
for r in rows:
    b = base.get(r["test"])
    ratio = rate(r) / rate(b) if b and rate(b) else 0
    per = size_gib if r["test"] == "download" else 1  # CPU s per GiB, or CPU s for all connections
    print(f"{r['case']:45} {r['test']:9} {rate(r):10.1f} {ratio:8.2f} "
          f"{r.get('client_proxy_cpu', 0)/per:17.2f} {r.get('server_proxy_cpu', 0)/per:17.2f}")
PY
