#!/usr/bin/env bash
# The released core next to its peers on loopback, in one run: one large download (SIZE, default
# 2 GiB), COUNT (default 10,000) sequential small requests, a new connection each, and IDLE
# (default 500) idle tunnels held open at once, from a local origin through
#   - no proxy;
#   - the core's mixed port (the release `torvane`, rule MATCH,DIRECT), as SOCKS5 and as HTTP CONNECT;
#   - danted (SOCKS5, no authentication);
#   - v2ray (SOCKS inbound, freedom outbound);
#   - microsocks (the lean thread-per-connection SOCKS5 server);
#   - with BASE_BIN set, a second core binary (an earlier build) as SOCKS5 (case base-socks5),
#     so that a change is measured before and after in the same run.
# Prints throughput and the CPU time (user+sys) of each proxy's process tree, with the ratios to
# the case without a proxy and to the core, and what one idle tunnel costs each proxy in memory
# (PSS of its process tree), descriptors and threads. ROUNDS (default 3) repeats every case in turn and
# prints medians. Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${SIZE:-2147483648}
COUNT=${COUNT:-10000}
IDLE=${IDLE:-500}
ROUNDS=${ROUNDS:-3}
CASES=${CASES:-"none core-socks5 core-connect danted v2ray microsocks${BASE_BIN:+ base-socks5}"}
# The client connects from 127.0.0.2 in every case, so that its ephemeral ports cannot meet the
# local ports of the core's own connections to the origin (from 127.0.0.1), which the core's
# loop detector would refuse as its own connections coming back. CLIENT_ADDR=127.0.0.1 shows it.
export CLIENT_ADDR=${CLIENT_ADDR:-127.0.0.2}
report="$root/bench/peers_report.py"

# ---- build ----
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

# ---- processes ----
BENCH_NAME=peers
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
start() {  # NAME PORT command...
  local name=$1 port=$2
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" "$pid" "$name"
  eval "pid_${name//-/_}=$pid"
}

origin_port=$(free_port)
start origin "$origin_port" "$tools/origin" "$origin_port"

declare -A via
if [[ " $CASES " == *" core-"* ]]; then
  mixed=$(free_port)
  ctl=$(free_port)
  mkdir -p "$work/home"
  cat >"$work/core.yaml" <<EOF
mixed-port: $mixed
external-controller: 127.0.0.1:$ctl
mode: rule
log-level: warning
rules:
  - MATCH,DIRECT
EOF
  start core "$mixed" "$core" -d "$work/home" -f "$work/core.yaml"
  via[core-socks5]="socks5:$mixed"
  via[core-connect]="connect:$mixed"
fi
if [[ " $CASES " == *" base-socks5 "* ]]; then
  if [ -x "${BASE_BIN:-}" ]; then
    base_mixed=$(free_port)
    base_ctl=$(free_port)
    mkdir -p "$work/base-home"
    sed -e "s/^mixed-port: .*/mixed-port: $base_mixed/" \
        -e "s/^external-controller: .*/external-controller: 127.0.0.1:$base_ctl/" "$work/core.yaml" >"$work/base.yaml"
    start base "$base_mixed" "$BASE_BIN" -d "$work/base-home" -f "$work/base.yaml"
    via[base-socks5]="socks5:$base_mixed"
  else
    echo "peers: base-socks5 skipped (BASE_BIN names no program)" >&2
  fi
fi
if [[ " $CASES " == *" danted "* ]]; then
  if command -v danted >/dev/null && [ "$(id -u)" = 0 ]; then
    port=$(free_port)
    cat >"$work/danted.conf" <<EOF
logoutput: /dev/null
internal: 127.0.0.1 port = $port
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }
EOF
    start danted "$port" danted -f "$work/danted.conf" -p "$work/danted.pid"
    via[danted]="socks5:$port"
  else
    echo "peers: danted skipped (needs the dante-server package and root)" >&2
  fi
fi
if [[ " $CASES " == *" v2ray "* ]]; then
  if command -v v2ray >/dev/null; then
    port=$(free_port)
    cat >"$work/v2ray.json" <<EOF
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "socks",
                "settings": {"auth": "noauth", "udp": false}}],
  "outbounds": [{"protocol": "freedom", "settings": {}}]
}
EOF
    start v2ray "$port" v2ray -config "$work/v2ray.json"
    via[v2ray]="socks5:$port"
  else
    echo "peers: v2ray skipped (needs the v2ray package)" >&2
  fi
fi
if [[ " $CASES " == *" microsocks "* ]]; then
  if command -v microsocks >/dev/null; then
    port=$(free_port)
    start microsocks "$port" microsocks -i 127.0.0.1 -p "$port"
    via[microsocks]="socks5:$port"
  else
    echo "peers: microsocks skipped (needs the microsocks package)" >&2
  fi
fi
via[none]=direct

proxy_pid() {
  case $1 in
    core-*) echo "$pid_core" ;;
    base-*) echo "$pid_base" ;;
    danted) echo "$pid_danted" ;;
    v2ray) echo "$pid_v2ray" ;;
    microsocks) echo "$pid_microsocks" ;;
    *) echo "" ;;
  esac
}
cpu() { [ -n "$1" ] && python3 "$report" cpu "$1" || echo 0; }

# ---- cases ----
results="$work/results.jsonl"
: >"$results"
echo "peers: origin, proxies up; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
for round in $(seq "$ROUNDS"); do
  for c in $CASES; do
    [ -n "${via[$c]:-}" ] || continue
    p=$(proxy_pid "$c")
    for test in download requests; do
      arg=$SIZE
      [ "$test" = requests ] && arg=$COUNT
      c0=$(cpu "$p")
      o0=$(cpu "$pid_origin")
      out=$("$tools/client" "${via[$c]}" "$origin_port" "$test" "$arg" || true)
      c1=$(cpu "$p")
      o1=$(cpu "$pid_origin")
      [ -n "$out" ] || out='{"ok": false}'
      echo "$out" | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
r.update(round=int(sys.argv[1]), case=sys.argv[2], test=sys.argv[3],
         proxy_cpu=float(sys.argv[5]) - float(sys.argv[4]), origin_cpu=float(sys.argv[7]) - float(sys.argv[6]))
print(json.dumps(r))' "$round" "$c" "$test" "$c0" "$c1" "$o0" "$o1" >>"$results"
      echo "peers: round $round $c $test: $out" >&2
    done
    # Idle tunnels once per proxy process: the figure is a cost per tunnel, not a speed. The
    # core's CONNECT case shares the SOCKS5 case's process, whose pooled threads and allocator
    # would make a second measurement look cheaper than a first.
    if [ "$round" = 1 ] && [ -n "$p" ] && [ "$IDLE" -gt 0 ] && [ "$c" != core-connect ]; then
      out=$(python3 "$report" idle "$p" "${via[$c]}" "$origin_port" "$IDLE" || echo '{"ok": false}')
      echo "$out" | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
r.update(round=1, case=sys.argv[1], test="idle")
print(json.dumps(r))' "$c" >>"$results"
      echo "peers: $c idle: $out" >&2
    fi
  done
done
echo "peers: load $(cut -d' ' -f1-3 /proc/loadavg) at the end" >&2
python3 "$report" table "$results"
if [ -f "$work/core.log" ] && grep -qE 'level=(warning|error)' "$work/core.log"; then
  echo "peers: warnings and errors in the core's log (most frequent first, addresses masked):"
  grep -E 'level=(warning|error)' "$work/core.log" | sed -E 's/^time="[^"]*" //; s/[0-9]+(\.[0-9]+){3}:[0-9]+/ADDR/g' |
    sort | uniq -c | sort -rn | head -8
fi
