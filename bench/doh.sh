#!/usr/bin/env bash
# DNS over HTTPS (HTTP/2) exchanges per second through the core's upstream client (bench/doh.cpp)
# against unbound's DNS-over-HTTPS port on loopback, with 1 and 8 callers on one connection, next
# to dnsperf in its DoH mode asking the same unbound with as many queries in flight, in one run.
# Figures and ratios only; nothing fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=doh
. "$root/bench/lib.sh"
bin="${BENCH_BIN:-$root/build/bench/bench_doh}"
if [ ! -x "$bin" ] || [ "${REBUILD:-0}" = 1 ]; then
  TARGETS=bench_doh "$root/scripts/build" bench
fi
secs=${SECS:-5}
port=$(free_port)
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
{
  printf 'server:\n  interface: 127.0.0.1@%s\n  https-port: %s\n' "$port" "$port"
  printf '  http-endpoint: "/dns-query"\n  tls-service-key: %s/key.pem\n' "$work"
  printf '  tls-service-pem: %s/cert.pem\n  do-daemonize: no\n  use-syslog: no\n' "$work"
  printf '  username: ""\n  chroot: ""\n  directory: %s\n  pidfile: ""\n  do-ip6: no\n' "$work"
  printf '  num-threads: 1\n  access-control: 127.0.0.0/8 allow\n'
  printf '  module-config: "iterator"\n  local-zone: "bench.test." static\n'
  for i in $(seq 0 99); do printf '  local-data: "n%d.bench.test. 300 IN A 1.2.3.4"\n' "$i"; done
} > unbound.conf
unbound -d -c unbound.conf >unbound.log 2>&1 &
pids+=($!)
sleep 1
for i in $(seq 0 99); do echo "n$i.bench.test A"; done > queries
"$bin" "https://127.0.0.1:$port/dns-query" "$secs" | tee resolver.txt
for q in 1 8; do
  dnsperf -m doh -s 127.0.0.1 -p "$port" -d queries -l "$secs" -c 1 -T 1 -q "$q" 2>/dev/null \
    | awk -v q="$q" '/Queries per second/ {print "dnsperf doh in-flight=" q " qps=" int($4)}' | tee -a dnsperf.txt
done
python3 - resolver.txt dnsperf.txt <<'PY'
import re, sys
res = {int(m[1]): int(m[2]) for m in (re.match(r"doh callers=(\d+) qps=(\d+)", l) for l in open(sys.argv[1])) if m}
perf = {int(m[1]): int(m[2]) for m in (re.match(r"dnsperf doh in-flight=(\d+) qps=(\d+)", l) for l in open(sys.argv[2])) if m}
for callers, qps in sorted(res.items()):
    if perf.get(callers): print(f"ratio callers={callers}: {qps / perf[callers]:.2f}x dnsperf")
PY
