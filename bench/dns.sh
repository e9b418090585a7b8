#!/usr/bin/env bash
# Resolver lookups per second (bench/dns.cpp) against dnsmasq on loopback, cache hits and misses
# with 1 and 8 callers, next to dnsperf asking the same dnsmasq directly with as many queries in
# flight, in one run. Figures and ratios only; nothing fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=dns
. "$root/bench/lib.sh"
bin="${BENCH_BIN:-$root/build/bench/bench_dns}"
if [ ! -x "$bin" ] || [ "${REBUILD:-0}" = 1 ]; then
  TARGETS=bench_dns "$root/scripts/build" bench
fi
secs=${SECS:-5}
port=$(free_port)
dnsmasq --no-daemon --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
  --port="$port" --local-ttl=300 --cache-size=10000 --address=/bench.test/1.2.3.4 \
  >"$work/dnsmasq.log" 2>&1 &
pids+=($!)
sleep 0.5
python3 -c "
for i in range(200000): print('m%d.bench.test A' % i)" > "$work/queries"
"$bin" "$port" "$secs" | tee "$work/resolver.txt"
# 64 in flight as well: what dnsmasq serves when dnsperf's own waits between queries do not
# bound it (at 1 and 8 in flight dnsperf sends well below the rate its latency allows).
for q in 1 8 64; do
  dnsperf -s 127.0.0.1 -p "$port" -d "$work/queries" -l "$secs" -c 1 -T 1 -q "$q" 2>/dev/null \
    | awk -v q="$q" '/Queries per second/ {print "dnsperf in-flight=" q " qps=" int($4)}' | tee -a "$work/dnsperf.txt"
done
python3 - "$work/resolver.txt" "$work/dnsperf.txt" <<'PY'
import re, sys
res = {}
for line in open(sys.argv[1]):
    m = re.match(r"resolver (\w+) callers=(\d+) qps=(\d+)", line)
    if m: res[(m[1], int(m[2]))] = int(m[3])
perf = {}
for line in open(sys.argv[2]):
    m = re.match(r"dnsperf in-flight=(\d+) qps=(\d+)", line)
    if m: perf[int(m[1])] = int(m[2])
for (kind, callers), qps in sorted(res.items()):
    base = perf.get(callers)
    if base: print(f"ratio {kind} callers={callers}: {qps / base:.2f}x dnsperf")
PY
