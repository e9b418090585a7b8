#!/usr/bin/env bash
# Queries per second of the core's DNS server (dnsperf, UDP) in fake-ip mode and in normal and
# redir-host mode with warmed cached answers, next to dnsmasq answering the same names from its
# warmed cache (forwarding to a second dnsmasq with --local-ttl), in one run: once from one client socket
# (one dnsperf thread) and once from CLIENTS sockets over THREADS dnsperf threads, which the
# system spreads over the core's sockets that share the port. Figures and ratios only.
# UNCACHED=1 measures misses instead: every query a new name (so every one goes upstream),
# dnsmasq forwarding beside the core in normal mode, ROUNDS times, with BASE_BIN (an earlier
# core) as a third server in the same run.
#   SECS=5 (per run)  INFLIGHT=64  CLIENTS=8  THREADS=4  TORVANE_BIN=path  REBUILD=1
#   UNCACHED=1  ROUNDS=3  BASE_BIN=path
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
BENCH_NAME=dns_server
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
secs=${SECS:-5}
inflight=${INFLIGHT:-64}
clients=${CLIENTS:-8}
threads=${THREADS:-4}

upstream=$(free_port)
dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port="$upstream" --local-ttl=300 --address=/bench.test/10.1.2.3 >"$work/upstream.log" 2>&1 &
pids+=($!)
front=$(free_port)
dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port="$front" --cache-size=10000 --server="127.0.0.1#$upstream" >"$work/front.log" 2>&1 &
pids+=($!)

# 500 names: they fit the fake-IP memory store (1000) and every cache.
python3 -c "
for i in range(500): print('n%d.bench.test A' % i)" >"$work/queries"

start_core() {  # MODE PORT [BINARY]
  local home="$work/home-$1-$2" api
  mkdir -p "$home"
  api=$(free_port)
  cat >"$home/config.yaml" <<YAML
log-level: warning
external-controller: 127.0.0.1:$api
dns:
  enable: true
  listen: 127.0.0.1:$2
  enhanced-mode: $1
  nameserver: [udp://127.0.0.1:$upstream]
  default-nameserver: [127.0.0.1:$upstream]
YAML
  "${3:-$core}" -d "$home" -f "$home/config.yaml" >"$work/core-$1.log" 2>&1 &
  pids+=($!)
  core_pid=$!
  wait_port "$2" "$core_pid" "core-$1"
}

perf() {  # LABEL PORT CLIENTS THREADS
  # One warming pass, then the measured one.
  dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries" -n 1 -q 8 >/dev/null 2>&1 || true
  dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries" -l "$secs" -c "$3" -T "$4" -q "$inflight" 2>/dev/null |
    awk -v l="$1" '/Queries per second/ {print l " qps=" int($4)} /Queries lost/ {print l " lost=" $3}' |
    tee -a "$work/results.txt"
}

if [ "${UNCACHED:-0}" = 1 ]; then
  normal=$(free_port)
  start_core normal "$normal"
  base=
  if [ -x "${BASE_BIN:-}" ]; then
    base=$(free_port)
    start_core normal "$base" "$BASE_BIN"
  fi
  sleep 1
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
  miss() {  # LABEL PORT CLIENTS THREADS RUN
    # Each run asks names of its own, more than it gets through: none is ever in a cache.
    python3 -c "
for i in range(600000): print('u%d-$5.bench.test A' % i)" >"$work/slice"
    dnsperf -s 127.0.0.1 -p "$2" -d "$work/slice" -n 1 -l "$secs" -c "$3" -T "$4" -q "$inflight" 2>/dev/null |
      awk -v l="$1" '/Queries per second/ {print l " qps=" int($4)} /Queries lost/ {print l " lost=" $3}' |
      tee -a "$work/results.txt"
  }
  run=0
  for _ in $(seq "${ROUNDS:-3}"); do
    for c in "1 1" "$clients $threads"; do
      read -r n t <<<"$c"
      sfx=$([ "$n" = 1 ] && echo "" || echo "-multi")
      miss "dnsmasq-uncached$sfx" "$front" "$n" "$t" $((run += 1))
      miss "core-uncached$sfx" "$normal" "$n" "$t" $((run += 1))
      [ -z "$base" ] || miss "base-uncached$sfx" "$base" "$n" "$t" $((run += 1))
    done
  done
  exit 0
fi

fake=$(free_port)
start_core fake-ip "$fake"
normal=$(free_port)
start_core normal "$normal"
redir=$(free_port)
start_core redir-host "$redir"
sleep 1
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), cores: $(nproc)"
perf "dnsmasq-cache" "$front" 1 1
perf "core-fake-ip" "$fake" 1 1
perf "core-normal-cached" "$normal" 1 1
perf "core-redir-host-cached" "$redir" 1 1
perf "dnsmasq-cache-multi" "$front" "$clients" "$threads"
perf "core-fake-ip-multi" "$fake" "$clients" "$threads"
perf "core-normal-cached-multi" "$normal" "$clients" "$threads"
perf "core-redir-host-cached-multi" "$redir" "$clients" "$threads"
python3 - "$work/results.txt" <<'PY'
import re, sys
qps = {}
for line in open(sys.argv[1]):
    m = re.match(r"(\S+) qps=(\d+)", line)
    if m: qps[m[1]] = int(m[2])
for suffix in ("", "-multi"):
    base = qps.get("dnsmasq-cache" + suffix)
    for k in ("core-fake-ip" + suffix, "core-normal-cached" + suffix,
              "core-redir-host-cached" + suffix):
        if base and k in qps: print(f"ratio {k}: {qps[k] / base:.2f}x dnsmasq")
PY
