#!/usr/bin/env bash
# Sudoku pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, through
#   - no proxy;
#   - ss-aes-128-gcm: the core's Shadowsocks aes-128-gcm pair (an "ss" proxy to a "shadowsocks"
#     listener), the yardstick;
#   - the core as client (its mixed port, one "sudoku" proxy) to the core as server (a "sudoku"
#     listener), both sealing with aes-128-gcm, in the cases of CASES (default all):
#       pure-pad        the classic downlink, padding 10-30 (the defaults)
#       pure-nopad      the classic downlink, padding 0
#       packed-pad      the packed downlink, padding 10-30
#       packed-nopad    the packed downlink, padding 0
#       stream-pad      the classic downlink, padding 10-30, carried by the HTTP mask's "stream"
#                       mode (split uploads and chunked downloads over HTTP/1.1)
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and server processes; then the build time of one table pair
# when build/bench/bench_sudoku_codec exists (scripts/build bench). Figures only.
# BASE_BIN names an earlier core program whose Sudoku pair runs each case right after ours (rows
# "base-sudoku-CASE"), for before and after a change in one run under the same load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
CASES=${CASES:-"pure-pad pure-nopad packed-pad packed-nopad stream-pad"}
KEY=bench-sudoku-key
PASSWORD=bench-password

BENCH_NAME=sudoku
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"

ss_pair() {  # SERVER_PORT CLIENT_PORT; sets spid and cpid
  mkdir -p "$work/ss-server" "$work/ss-client"
  cat >"$work/ss-server/config.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $1, cipher: aes-128-gcm,
     password: "$PASSWORD", udp: false}
rules:
  - MATCH,DIRECT
CONF
  start ss-server "$1" "$core" -d "$work/ss-server" -f "$work/ss-server/config.yaml"
  spid=$last_pid
  cat >"$work/ss-client/config.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $2
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $1, cipher: aes-128-gcm,
     password: "$PASSWORD"}
rules:
  - MATCH,ss-out
CONF
  start ss-client "$2" "$core" -d "$work/ss-client" -f "$work/ss-client/config.yaml"
  cpid=$last_pid
}

sudoku_pair() {  # CASE SERVER_PORT CLIENT_PORT [PROGRAM]; sets spid and cpid
  local bin=${4:-$core} pure=true pad="padding-min: 10, padding-max: 30" smask="disable-http-mask: true"
  local cmask="http-mask: false"
  case $1 in *-nopad) pad="padding-min: 0, padding-max: 0" ;; esac
  case $1 in packed-*) pure=false ;; esac
  case $1 in stream-*)
    smask="http-mask-mode: stream"
    cmask="http-mask: true, http-mask-mode: stream, http-mask-host: bench.test" ;;
  esac
  local home="$work/sudoku-$1"
  mkdir -p "$home/server" "$home/client"
  cat >"$home/server/config.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: sudoku-in, type: sudoku, listen: 127.0.0.1, port: $2, key: $KEY,
     aead-method: aes-128-gcm, $pad, enable-pure-downlink: $pure, $smask}
rules:
  - MATCH,DIRECT
CONF
  start "sudoku-server-$1" "$2" "$bin" -d "$home/server" -f "$home/server/config.yaml"
  spid=$last_pid
  cat >"$home/client/config.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $3
proxies:
  - {name: sudoku-out, type: sudoku, server: 127.0.0.1, port: $2, key: $KEY,
     aead-method: aes-128-gcm, $pad, enable-pure-downlink: $pure, $cmask}
rules:
  - MATCH,sudoku-out
CONF
  start "sudoku-client-$1" "$3" "$bin" -d "$home/client" -f "$home/client/config.yaml"
  cpid=$last_pid
}

for _ in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  cport=$(free_port)
  ss_pair "$(free_port)" "$cport"
  run_case ss-aes-128-gcm "socks5:$cport" "$cpid" "$spid"
  stop "$cpid" "$spid"
  for c in $CASES; do
    cport=$(free_port)
    sudoku_pair "$c" "$(free_port)" "$cport"
    run_case "sudoku-$c" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid" "$spid"
    if [ -x "${BASE_BIN:-}" ]; then
      cport=$(free_port)
      sudoku_pair "$c" "$(free_port)" "$cport" "$BASE_BIN"
      run_case "base-sudoku-$c" "socks5:$cport" "$cpid" "$spid"
      stop "$cpid" "$spid"
    fi
  done
done
pairs_table

codec="$root/build/bench/bench_sudoku_codec"
if [ -x "$codec" ]; then
  "$codec" --benchmark_filter=TableBuild --benchmark_min_time=0.5 2>/dev/null | grep TableBuild
else
  echo "sudoku: $codec not built (scripts/build bench): no table build time" >&2
fi
