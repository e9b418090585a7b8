#!/usr/bin/env bash
# Soak of the released core: IDLE (default 20,000) concurrent idle tunnels through the mixed port
# (half SOCKS5, half HTTP CONNECT, each proven with one request to a local origin) held for
# DURATION seconds (default 300) while RATE (default 200) new short connections a second come and
# go; then every idle tunnel is proven again and closed. Then SLOWLORIS (default 3,000) clients
# send a byte of a request every 5 s for SLOWLORIS_SECONDS (default 30) while normal requests go
# through. Reports the core's resident memory before, with the tunnels and after, memory per idle
# tunnel, whether memory stayed flat during the stream, descriptors at the end against the start,
# connection errors, the count of connections that the control API lists (GET /connections) at
# each stage, and how the core dealt with the slow clients (bench/soak_driver.py).
#
# The core starts with a soft descriptor limit of 1024 (SOFT_LIMIT), the common default, and must
# raise it itself; the hard limit, the client's and the origin's limits are set to what the run
# needs (raising the hard limit needs root). Builds what it needs, starts and stops every process
# itself. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
IDLE=${IDLE:-20000}
DURATION=${DURATION:-300}
RATE=${RATE:-200}
SLOWLORIS=${SLOWLORIS:-3000}
SLOWLORIS_SECONDS=${SLOWLORIS_SECONDS:-30}
SOFT_LIMIT=${SOFT_LIMIT:-1024}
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

# Each idle tunnel costs the client one descriptor and the origin one; the core two sockets (on
# the old runtime with a thread per connection also the wake-up descriptors of its two threads:
# PER_TUNNEL=4). Every process started below inherits this limit; the core only its hard part.
# Without the right to raise the hard limit (CAP_SYS_RESOURCE), IDLE must fit under it.
# The slow clients come after the idle tunnels have closed: the larger of the two counts. The
# core pauses accepting once descriptor numbers reach three quarters of its limit: a third more.
held=$((IDLE * ${PER_TUNNEL:-2}))
[ "$SLOWLORIS" -gt "$held" ] && held=$SLOWLORIS
need=$((held * 4 / 3 + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$need" ]; then
  ulimit -Hn "$need" 2>/dev/null || {
    echo "soak: the descriptor limit (hard $hard) is below the $need that $IDLE idle tunnels need" >&2
    exit 1
  }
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
# The common soft limit; the core raises it to the hard limit at start.
(ulimit -Sn "$SOFT_LIMIT" && exec "$core" -d "$work/home" -f "$work/core.yaml") >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
wait_port "$mixed" "$core_pid" core
wait_port "$ctl" "$core_pid" core

# A core that prints its runtime's figures on SIGUSR1 (its help says so) shows its fiber count
# at each stage; to an older one the signal would be fatal.
fiber_log=
"$core" -h 2>/dev/null | grep -q SIGUSR1 && fiber_log="$work/core.log"
echo "soak: load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
status=0
python3 "$root/bench/soak_driver.py" --pid "$core_pid" --mixed "$mixed" --origin "$origin_port" \
  --controller "127.0.0.1:$ctl" --idle "$IDLE" --rate "$RATE" --duration "$DURATION" \
  --client-addr "$CLIENT_ADDR" --slowloris "$SLOWLORIS" --slowloris-seconds "$SLOWLORIS_SECONDS" \
  ${fiber_log:+--log "$fiber_log"} || status=$?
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
