#!/usr/bin/env bash
# The local proxy ports end to end (bench/mixed_port.cpp): one large download through the mixed
# port (SOCKS5 and HTTP CONNECT, DIRECT) as a ratio to the same download without a proxy and to
# danted, and new connections per second through the HTTP listener against danted. Builds the
# benchmark build when needed; figures only, nothing fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="${BENCH_BIN:-$root/build/bench/bench_mixed_port}"
if [ ! -x "$bin" ] || [ "${REBUILD:-0}" = 1 ]; then
  TARGETS=bench_mixed_port "$root/scripts/build" bench
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" ${FILTER:+--benchmark_filter="$FILTER"} --benchmark_format=json --benchmark_repetitions="${REPETITIONS:-3}" \
  --benchmark_report_aggregates_only=true >"$out"
python3 - "$out" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
med = {r["run_name"]: r for r in runs if r.get("aggregate_name") == "median"}
names = {"0": "direct", "1": "socks5 via mixed", "2": "CONNECT via mixed", "3": "socks5 via danted", "4": "HTTP listener", "5": "absolute URI via mixed"}
def get(prefix, arg, key):
    r = med.get(f"{prefix}/path:{arg}/min_time:2.000/real_time")
    return r.get(key) if r else None
print("download of 256 MiB (median):")
direct = get("BM_Download", 0, "bytes_per_second")
dante = get("BM_Download", 3, "bytes_per_second")
for a in range(4):
    v = get("BM_Download", a, "bytes_per_second")
    if v is None: continue
    line = f"  {names[str(a)]:<20} {v/1e9:6.2f} GB/s  ratio to direct {v/direct:5.2f}"
    if dante: line += f"  to danted {v/dante:5.2f}"
    print(line)
print("upload of 256 MiB (median):")
direct = get("BM_Upload", 0, "bytes_per_second")
connect = get("BM_Upload", 2, "bytes_per_second")
for a in (0, 1, 2, 4, 5):
    v = get("BM_Upload", a, "bytes_per_second")
    if v is None: continue
    line = f"  {names[str(a)]:<24} {v/1e9:6.2f} GB/s  ratio to direct {v/direct:5.2f}"
    if connect: line += f"  to CONNECT {v/connect:5.2f}"
    print(line)
print("new connections per second (median):")
dante = get("BM_ConnectionRate", 3, "items_per_second")
for a in (0, 4, 3):
    v = get("BM_ConnectionRate", a, "items_per_second")
    if v is None: continue
    line = f"  {names[str(a)]:<20} {v:9.0f}/s"
    if dante: line += f"  ratio to danted {v/dante:5.2f}"
    print(line)
PY
