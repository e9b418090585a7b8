#!/usr/bin/env bash
# What sniffing costs per new connection, next to v2ray in the same run: COUNT (default 3,000)
# sequential connections through SOCKS5 to a local origin, each sending an HTTP request with a
# Host name or a TLS ClientHello with a server name, through
#   - the core's mixed port with sniffing off and on (HTTP and TLS on the origin's port);
#   - v2ray's SOCKS inbound without and with sniffing (http, tls).
# Prints connections per second and the proxy's CPU microseconds per connection, ROUNDS
# (default 3) times each (each round starting at another case), then the medians with the CPU
# ratio of sniffing on to off, and the least CPU each case took. INSTR=1 counts the core's
# instructions per connection instead (callgrind; no v2ray). Builds what it needs, starts and
# stops every process; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
COUNT=${COUNT:-3000}
ROUNDS=${ROUNDS:-3}
driver="$root/bench/sniff_driver.py"
core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
BENCH_NAME=sniff
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

origin=$(free_port)
python3 "$driver" origin "$origin" >"$work/origin.log" 2>&1 &
pids+=($!)
wait_port "$origin" "$!" origin

declare -A port pid
# With INSTR=1 the core runs under callgrind (valgrind): instructions per connection do not move
# with the machine's load as CPU time does.
wrap=()
if [ "${INSTR:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "sniff: INSTR=1 needs valgrind" >&2; exit 1; }
  wrap=(valgrind --tool=callgrind)
fi
start_core() {  # CASE SNIFF(true|false)
  local mixed ctl
  mixed=$(free_port)
  ctl=$(free_port)
  mkdir -p "$work/home-$1"
  cat >"$work/$1.yaml" <<EOF2
mixed-port: $mixed
external-controller: 127.0.0.1:$ctl
log-level: warning
sniffer:
  enable: $2
  override-destination: true
  sniff: {HTTP: {ports: [$origin]}, TLS: {ports: [$origin]}}
rules:
  - MATCH,DIRECT
EOF2
  "${wrap[@]}" ${wrap[@]:+--callgrind-out-file="$work/$1.cg"} \
    "$core" -d "$work/home-$1" -f "$work/$1.yaml" >"$work/$1.log" 2>&1 &
  pids+=($!)
  wait_port "$mixed" "$!" "$1"
  port[$1]=$mixed
  pid[$1]=$!
}
start_v2ray() {  # CASE SNIFF(true|false)
  local p
  p=$(free_port)
  cat >"$work/$1.json" <<EOF2
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $p, "protocol": "socks",
               "settings": {"auth": "noauth", "udp": false},
               "sniffing": {"enabled": $2, "destOverride": ["http", "tls"]}}],
 "outbounds": [{"protocol": "freedom", "settings": {}}]}
EOF2
  v2ray -config "$work/$1.json" >"$work/$1.log" 2>&1 &
  pids+=($!)
  wait_port "$p" "$!" "$1"
  port[$1]=$p
  pid[$1]=$!
}

cases="core-off core-on"
start_core core-off false
start_core core-on true
if [ "${INSTR:-0}" = 1 ]; then
  # Counted from here: the start is left out, then COUNT connections of each kind per case.
  printf '%-10s %-5s %14s\n' case kind instr/conn
  for c in $cases; do
    for kind in http tls; do
      callgrind_control -z "${pid[$c]}" >/dev/null 2>&1
      python3 "$driver" client "${port[$c]}" "$origin" "$kind" "$COUNT" "${pid[$c]}" >/dev/null
      callgrind_control -d "${pid[$c]}" >/dev/null 2>&1
      last=$(ls -t "$work/$c.cg"* | sed -n 1p)
      total=$(callgrind_annotate "$last" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n++ {gsub(",", "", $1); print $1}')
      printf '%-10s %-5s %14d\n' "$c" "$kind" $((total / COUNT))
    done
  done
  exit 0
fi
if command -v v2ray >/dev/null; then
  start_v2ray v2ray-off false
  start_v2ray v2ray-on true
  cases="$cases v2ray-off v2ray-on"
else
  echo "sniff: v2ray skipped (needs the v2ray package)" >&2
fi

echo "sniff: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); COUNT=$COUNT"
printf '%-10s %-5s %5s %10s %10s %7s\n' case kind round conn/s cpu_us/conn errors
# Each round starts at another case, so that a load that changes during the run does not fall
# on one case every time.
read -r -a order <<<"$cases"
for round in $(seq "$ROUNDS"); do
  shift_by=$(( (round - 1) % ${#order[@]} ))
  rotated=("${order[@]:shift_by}" "${order[@]:0:shift_by}")
  for kind in http tls; do
    for c in "${rotated[@]}"; do
      out=$(python3 "$driver" client "${port[$c]}" "$origin" "$kind" "$COUNT" "${pid[$c]}")
      python3 -c '
import json, sys
r = json.loads(sys.argv[4])
print("%-10s %-5s %5s %10.1f %10.1f %7d" % (sys.argv[1], sys.argv[2], sys.argv[3], r["rate"], r["cpu_us_per_conn"], r["errors"]))
r.update(case=sys.argv[1], kind=sys.argv[2])
with open(sys.argv[5], "a") as f:
    f.write(json.dumps(r) + "\n")
' "$c" "$kind" "$round" "$out" "$work/results.jsonl"
    done
  done
done
python3 - "$work/results.jsonl" <<'EOF2'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
def med(case, kind, key, pick=statistics.median):
    vals = [r[key] for r in rows if r["case"] == case and r["kind"] == kind]
    return pick(vals) if vals else None
print("medians:")
for kind in ("http", "tls"):
    for proxy in ("core", "v2ray"):
        off, on = med(proxy + "-off", kind, "cpu_us_per_conn"), med(proxy + "-on", kind, "cpu_us_per_conn")
        if off is None or on is None:
            continue
        print("  %-5s %-5s off %6.1f us, on %6.1f us per connection (on/off %.2f); %7.1f and %7.1f conn/s" %
              (proxy, kind, off, on, on / off if off else 0, med(proxy + "-off", kind, "rate"), med(proxy + "-on", kind, "rate")))
# On a busy machine the least CPU a case took is the figure other load disturbed least.
print("least CPU per connection:")
for kind in ("http", "tls"):
    for proxy in ("core", "v2ray"):
        off, on = med(proxy + "-off", kind, "cpu_us_per_conn", min), med(proxy + "-on", kind, "cpu_us_per_conn", min)
        if off is None or on is None:
            continue
        print("  %-5s %-5s off %6.1f us, on %6.1f us (on/off %.2f)" % (proxy, kind, off, on, on / off if off else 0))
EOF2
