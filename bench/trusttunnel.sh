#!/usr/bin/env bash
# TrustTunnel on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, through
#   - no proxy;
#   - ours-h2 and ours-h3: the core as client (its mixed port, one "trusttunnel" proxy) to the
#     core's own TrustTunnel server (a "listeners" entry on TCP and UDP), over HTTP/2 and HTTP/3;
#   - ours-nghttpx: the same client to nghttpx -s in front of tinyproxy: an HTTP/2 CONNECT proxy
#     doing the same work with third-party parts on the server side;
# then h2 against h3 through a user-space impairment relay (bench/load/impair.cpp: DELAY_MS
# one way, default 20, so 40 ms round trip; LOSS of datagrams, default 0.01; RATE_MBIT, default
# 200). Both ends of HTTP/3 run the QUIC congestion controller CONGESTION (default bbr; any
# name of the "congestion-controller" key, empty for the stack's NewReno). Prints MB/s and
# requests per second with the ratios to the case without a proxy, and the CPU seconds per GiB
# of the client and the server processes. Figures only.
#   BASE_BIN=path  also base-h2 and base-h3: an earlier core binary as both client and server,
#                  in the same run (before and after a change side by side)
#   IMPAIRED=0     leaves out the runs through the impairment relay
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PASSWORD=bench-password
DELAY_MS=${DELAY_MS:-20}
LOSS=${LOSS:-0.01}
RATE_MBIT=${RATE_MBIT:-200}
CONGESTION=${CONGESTION-bbr}
IMPAIRED_SIZE=${IMPAIRED_SIZE:-67108864}
IMPAIRED_COUNT=${IMPAIRED_COUNT:-200}
IMPAIRED=${IMPAIRED:-1}
for p in nghttpx tinyproxy; do
  command -v "$p" >/dev/null || { echo "$p is not installed (scripts/setup)" >&2; exit 1; }
done

BENCH_NAME=trusttunnel
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
# The impairment relay in C++: the Python one passes about 3 MB/s of datagrams, which would
# cap the HTTP/3 figure below whatever its congestion controller does.
if [ ! -x "$tools/impair" ] || [ "$root/bench/load/impair.cpp" -nt "$tools/impair" ]; then
  g++ -std=c++20 -O2 -pthread -o "$tools/impair" "$root/bench/load/impair.cpp"
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

ours_server() {  # PORT [BINARY]; TCP and UDP on one port, sets last_pid
  local home="$work/server-home${2:+-base}" bin=${2:-$core}
  mkdir -p "$home"
  cp "$work/cert.pem" "$work/key.pem" "$home/"
  cat >"$home/config.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: tt-in, type: trusttunnel, listen: 127.0.0.1, port: $1, network: [tcp, udp],
     users: [{username: bench, password: "$PASSWORD"}], certificate: $home/cert.pem,
     private-key: $home/key.pem, congestion-controller: "$CONGESTION"}
rules:
  - MATCH,DIRECT
CONF
  start tt-server "$1" "$bin" -d "$home" -f "$home/config.yaml"
}

ours_client() {  # MIXED_PORT SERVER_PORT QUIC [BINARY]; sets last_pid
  local home="$work/client-home-$1" bin=${4:-$core}
  mkdir -p "$home"
  cat >"$home/config.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $1
proxies:
  - {name: tt, type: trusttunnel, server: 127.0.0.1, port: $2, username: bench,
     password: "$PASSWORD", sni: localhost, skip-cert-verify: true, quic: $3,
     congestion-controller: "$CONGESTION"}
rules:
  - MATCH,tt
CONF
  start "tt-client-$1" "$1" "$bin" -d "$home" -f "$home/config.yaml"
}

nghttpx_pair() {  # PORT; nghttpx -s on PORT in front of tinyproxy; sets last_pid (both)
  local tp
  tp=$(free_port)
  cat >"$work/tinyproxy.conf" <<CONF
Port $tp
Listen 127.0.0.1
Timeout 600
MaxClients 4096
LogLevel Critical
CONF
  start tinyproxy "$tp" tinyproxy -d -c "$work/tinyproxy.conf"
  local tpid=$last_pid
  start nghttpx "$1" nghttpx --conf=/dev/null -s --workers=1 --no-ocsp \
    "--frontend=127.0.0.1,$1" "--backend=127.0.0.1,$tp;;proto=http/1.1" \
    --backend-connections-per-host=1024 --frontend-http2-max-concurrent-streams=1000 \
    "$work/key.pem" "$work/cert.pem"
  last_pid="$tpid $last_pid"
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  sport=$(free_port)
  ours_server "$sport"
  spid=$last_pid
  for form in h2 h3; do
    cport=$(free_port)
    ours_client "$cport" "$sport" "$([ $form = h3 ] && echo true || echo false)"
    cpid=$last_pid
    run_case "ours-$form" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid"
  done
  if [ -x "${BASE_BIN:-}" ]; then
    bport=$(free_port)
    ours_server "$bport" "$BASE_BIN"
    bpid=$last_pid
    for form in h2 h3; do
      cport=$(free_port)
      ours_client "$cport" "$bport" "$([ $form = h3 ] && echo true || echo false)" "$BASE_BIN"
      cpid=$last_pid
      run_case "base-$form" "socks5:$cport" "$cpid" "$bpid"
      stop "$cpid"
    done
    stop "$bpid"
  fi

  nport=$(free_port)
  nghttpx_pair "$nport"
  npids=$last_pid
  cport=$(free_port)
  ours_client "$cport" "$nport" false
  cpid=$last_pid
  run_case ours-nghttpx "socks5:$cport" "$cpid" "${npids##* }"
  # shellcheck disable=SC2086
  stop "$cpid" $npids

  if [ "$IMPAIRED" = 0 ]; then
    stop "$spid"
    continue
  fi
  # The same server behind the impairment relay, on one port for TCP and UDP.
  rport=$(free_port)
  "$tools/impair" tcp "$rport" "$sport" "$DELAY_MS" "$LOSS" "$RATE_MBIT" \
    >"$work/relay-tcp.log" 2>&1 &
  rt_tcp=$!
  pids+=("$rt_tcp")
  "$tools/impair" udp "$rport" "$sport" "$DELAY_MS" "$LOSS" "$RATE_MBIT" \
    >"$work/relay-udp.log" 2>&1 &
  rt_udp=$!
  pids+=("$rt_udp")
  wait_port "$rport" "$rt_tcp" relay-tcp
  for form in h2 h3; do
    cport=$(free_port)
    ours_client "$cport" "$rport" "$([ $form = h3 ] && echo true || echo false)"
    cpid=$last_pid
    SIZE=$IMPAIRED_SIZE COUNT=$IMPAIRED_COUNT run_case "impaired-$form" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid"
  done
  stop "$rt_tcp" "$rt_udp" "$spid"
done
pairs_table
