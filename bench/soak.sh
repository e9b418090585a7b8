#!/usr/bin/env bash
# Soak of the released core: IDLE (default 2,000) concurrent idle tunnels through the mixed port
# (half SOCKS5, half HTTP CONNECT, each proven with one request to a local origin) held for
# DURATION seconds (default 180) while RATE (default 50) new short connections a second come and
# go; then every idle tunnel is proven again and closed. Reports the core's resident memory
# before, with the tunnels and after, memory per idle tunnel, connection errors and the count of
# connections that the control API lists (GET /connections) at each stage (bench/soak_driver.py).
# Builds what it needs, starts and stops every process itself. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
IDLE=${IDLE:-2000}
DURATION=${DURATION:-180}
RATE=${RATE:-50}
# The clients connect from 127.0.0.2 so that their ephemeral ports cannot meet the local ports of
# the core's own connections to the origin (from 127.0.0.1), which the core's loop detector would
# refuse as its own connections coming back; CLIENT_ADDR=127.0.0.1 shows that effect.
CLIENT_ADDR=${CLIENT_ADDR:-127.0.0.2}

core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
tools="$root/build/load"
mkdir -p "$tools"
if [ ! -x "$tools/origin" ] || [ "$root/bench/load/origin.cpp" -nt "$tools/origin" ]; then
  g++ -std=c++20 -O2 -pthread -o "$tools/origin" "$root/bench/load/origin.cpp"
fi

# Each idle tunnel costs the client one descriptor and the origin one; the core two sockets and
# the wake-up descriptors of the two threads that relay it. Every process started below
# inherits this limit.
need=$((IDLE * 4 + 2048))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
  echo "soak: the descriptor limit (hard $hard) is below the $need that $IDLE idle tunnels need" >&2
  exit 1
fi
ulimit -n "$need"

BENCH_NAME=soak
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"

origin_port=$(free_port)
"$tools/origin" "$origin_port" >"$work/origin.log" 2>&1 &
pids+=($!)
wait_port "$origin_port" $! origin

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
"$core" -d "$work/home" -f "$work/core.yaml" >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
wait_port "$mixed" "$core_pid" core
wait_port "$ctl" "$core_pid" core

echo "soak: load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
status=0
python3 "$root/bench/soak_driver.py" --pid "$core_pid" --mixed "$mixed" --origin "$origin_port" \
  --controller "127.0.0.1:$ctl" --idle "$IDLE" --rate "$RATE" --duration "$DURATION" \
  --client-addr "$CLIENT_ADDR" || status=$?
echo "soak: load $(cut -d' ' -f1-3 /proc/loadavg) at the end" >&2
if ! kill -0 "$core_pid" 2>/dev/null; then
  echo "soak: the core is no longer running; its log:" >&2
  tail -20 "$work/core.log" >&2
  status=1
elif grep -qE 'level=(warning|error)' "$work/core.log"; then
  echo "soak: warnings and errors in the core's log (most frequent first, addresses masked):" >&2
  grep -E 'level=(warning|error)' "$work/core.log" | sed -E 's/^time="[^"]*" //; s/[0-9]+(\.[0-9]+){3}:[0-9]+/ADDR/g' |
    sort | uniq -c | sort -rn | head -8 >&2
fi
exit "$status"
