#!/usr/bin/env bash
# Hysteria2, Hysteria and MASQUE beside Trojan, the core on both ends, on loopback, in one run:
# one large download (SIZE, default 2 GiB) and COUNT (default 10,000) short connections from a
# local origin, through
#   - no proxy;
#   - trojan: the core's Trojan client to its Trojan server over TLS;
#   - hy2-bbr: the core's Hysteria2 client to its Hysteria2 server, no rates (BBR both ways);
#   - hy2-brutal: the same with the client's `up` and `down` at BRUTAL_RATE (default "2 Gbps")
#     and the server's `up` too, so that both ends run the fixed-rate sender;
#   - hy2-salamander: hy2-bbr with the Salamander obfuscation on both ends;
#   - hy1: the core's Hysteria client (`up` and `down` at BRUTAL_RATE) to the wire server of our
#     tests as a process (bench_hysteria_server: no packaged peer speaks the protocol), which
#     sends under the fixed-rate sender at the client's receive rate;
#   - masque: the core's MASQUE client over HTTP/3 to a CONNECT-IP service of ours
#     (bench_masque_server) that forwards the tunnel's packets into a TUN adapter; the client's
#     user-space stack carries the TCP connections. Needs root: the script then runs in a
#     network namespace of its own (loopback only), where the service's adapter lives.
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and the server processes.
#
# Then the lossy half (LOSSY=0 skips it): the same pairs with an impairment relay
# (bench/impair_relay.py) in front of the server, RATE_MBIT (default 100) each way, DELAY_MS one
# way (default 20, so a 40 ms round trip), for each loss in LOSSES (default "0 0.01 0.05"):
# LOSSY_SIZE down (default 1 GiB) and LOSSY_COUNT (default 100) short connections. Brutal's
# rates (hy2-brutal and hy1) are the link's there. "none" is the origin reached through the TCP
# relay alone (the link's ceiling). The relay drops datagrams only: a TCP stream through it is
# delayed and paced but loses nothing (a user-space relay ends the TCP connection, so a dropped
# segment would be resent on the short leg at once), so Trojan's lossy rows are what TCP gets on
# a clean link of the same rate and delay; MASQUE's tunnelled TCP sees the losses (its packets
# are datagrams). A case taking longer than CASE_TIMEOUT seconds (default 900) a test is cut
# off and shows as failed. Figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
CASES=${CASES:-"trojan hy2-bbr hy2-brutal hy2-salamander hy1 masque"}
LOSSY=${LOSSY:-1}
LOOPBACK=${LOOPBACK:-1}  # 0 skips the loopback half
LOSSES=${LOSSES:-"0 0.01 0.05"}
RATE_MBIT=${RATE_MBIT:-100}
DELAY_MS=${DELAY_MS:-20}
QUEUE_MS=${QUEUE_MS:-0}  # the UDP relay's drop-tail bound in ms of the rate (0: unbounded)
LOSSY_SIZE=${LOSSY_SIZE:-1073741824}
LOSSY_COUNT=${LOSSY_COUNT:-100}
# MASQUE's tunnelled TCP meets every loss (a user-space stack's TCP, 40 ms round trip): at 5 %
# it moves a few hundred KB/s, so its lossy download is this much (default 128 MiB).
MASQUE_LOSSY_SIZE=${MASQUE_LOSSY_SIZE:-134217728}
BRUTAL_RATE=${BRUTAL_RATE:-"2 Gbps"}
PASSWORD=bench-password
CASE_TIMEOUT=${CASE_TIMEOUT:-900}

# The MASQUE service's TUN adapter and route go into a network namespace of our own.
if [[ " $CASES " == *" masque "* ]] && [ -z "${HYSTERIA_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
    HYSTERIA_NETNS=1 exec unshare --net -- bash "$0" "$@"
  fi
  echo "hysteria: masque needs root (a network namespace of its own); left out" >&2
  CASES=$(echo " $CASES " | sed 's/ masque / /')
fi
if [ -n "${HYSTERIA_NETNS:-}" ]; then
  ip link set lo up
  export ORIGIN_ANY=1  # the origin answers on the service's adapter address too (masque)
fi

BENCH_NAME=hysteria
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
# shellcheck source=bench/carriers.sh
source "$root/bench/carriers.sh"
for b in hysteria_server masque_server; do
  if [ ! -x "$root/build/bench/bench_$b" ] || [ "${REBUILD:-0}" = 1 ]; then
    TARGETS="bench_hysteria_server bench_masque_server" "$root/scripts/build" bench
    break
  fi
done

# A rate such as "100 Mbps" or "2 Gbps" in bytes per second.
rate_bytes() {
  python3 -c '
import sys
n, unit = sys.argv[1].split()
print(int(float(n) * {"kbps": 1e3, "mbps": 1e6, "gbps": 1e9}[unit.lower()] / 8))' "$1"
}

# Starts a UDP server (no TCP accept to wait for) and waits for LINE in its log; sets last_pid.
start_udp() {  # NAME LINE command...
  local name=$1 line=$2
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  for _ in $(seq 200); do
    grep -q "$line" "$work/$name.log" && return 0
    kill -0 "$last_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "hysteria: $name did not start; its log:" >&2
  cat "$work/$name.log" >&2
  return 1
}

# The Hysteria2 server is UDP only: wait for its listening line instead of a TCP accept.
start_hy2_server() {  # PORT UP [OBFS_PASSWORD]
  local home="$work/hy2-server-home" obfs=""
  [ -n "${3:-}" ] && obfs=", obfs: salamander, obfs-password: \"$3\""
  mkdir -p "$home"
  cp "$work/ours-cert.pem" "$home/cert.pem"
  cp "$work/ours-key.pem" "$home/key.pem"
  cat >"$home/config.yaml" <<CONF
log-level: ${LOG_LEVEL:-info}
mode: rule
listeners:
  - {name: bench-in, type: hysteria2, listen: 127.0.0.1, port: $1, users: {bench: "$PASSWORD"}, certificate: $home/cert.pem, private-key: $home/key.pem, up: "$2"$obfs}
rules:
  - MATCH,DIRECT
CONF
  start_udp hy2-server "Hysteria2\[bench-in\] proxy listening" "$core" -d "$home" -f "$home/config.yaml"
}

# Starts an impairment relay MODE (udp or tcp) from a fresh port to PORT at LOSS; sets relay_port
# and last_pid.
start_relay() {  # MODE PORT LOSS
  relay_port=$(free_port)
  python3 "$root/bench/impair_relay.py" "$1" "$relay_port" "$2" "$DELAY_MS" "$3" "$RATE_MBIT" \
    "$QUEUE_MS" >"$work/relay-$1.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  if [ "$1" = tcp ]; then wait_port "$relay_port" "$last_pid" "relay-$1"; else sleep 0.3; fi
}

# One case: the server, the relay in front of it when LOSS is set, the client, the figures.
one_case() {  # CASE RATE [LOSS]
  local c=$1 rate=$2 loss=${3:-} port cport to rpid=""
  port=$(free_port)
  cport=$(free_port)
  to=$port
  case $c in
    trojan)
      ours_server trojan "$port" tls "{username: bench, password: \"$PASSWORD\"}"
      spid=$last_pid
      if [ -n "$loss" ]; then start_relay tcp "$port" "$loss"; rpid=$last_pid; to=$relay_port; fi
      ours_client "$cport" "{type: trojan, server: 127.0.0.1, port: $to, password: \"$PASSWORD\"$(carrier_opts trojan tls)}" ;;
    hy2-bbr | hy2-brutal | hy2-salamander)
      rates=""
      up=""
      obfs=""
      if [ "$c" = hy2-brutal ]; then
        rates=", up: \"$rate\", down: \"$rate\""
        up=$rate
      fi
      if [ "$c" = hy2-salamander ]; then
        obfs=bench-obfs
        rates=", obfs: salamander, obfs-password: \"$obfs\""
      fi
      start_hy2_server "$port" "$up" "$obfs"
      spid=$last_pid
      if [ -n "$loss" ]; then start_relay udp "$port" "$loss"; rpid=$last_pid; to=$relay_port; fi
      ours_client "$cport" "{type: hysteria2, server: 127.0.0.1, port: $to, password: \"$PASSWORD\", sni: localhost, skip-cert-verify: true$rates}" ;;
    hy1)
      start_udp hy1-server listening "$root/build/bench/bench_hysteria_server" "$port" \
        "$work/ours-cert.pem" "$work/ours-key.pem" "$PASSWORD" "$(rate_bytes "$rate")"
      spid=$last_pid
      if [ -n "$loss" ]; then start_relay udp "$port" "$loss"; rpid=$last_pid; to=$relay_port; fi
      ours_client "$cport" "{type: hysteria, server: 127.0.0.1, port: $to, auth-str: \"$PASSWORD\", up: \"$rate\", down: \"$rate\", sni: localhost, skip-cert-verify: true}" ;;
    masque)
      start_udp masque-server listening "$root/build/bench/bench_masque_server" msqb0 "$port" \
        "$work/masque-keys"
      spid=$last_pid
      if [ -n "$loss" ]; then start_relay udp "$port" "$loss"; rpid=$last_pid; to=$relay_port; fi
      ours_client "$cport" "{type: masque, server: 127.0.0.1, port: $to, $(paste -sd, "$work/masque-keys"), ip: 172.16.0.2, uri: \"https://masque.test/\", sni: masque.test, udp: true}" ;;
    *) echo "hysteria: unknown case $c" >&2; exit 2 ;;
  esac
  cpid=$last_pid
  # Through the tunnel the origin is the service's adapter address (the client's user-space
  # stack keeps loopback addresses to itself).
  [ "$c" = masque ] && export ORIGIN_ADDR=10.9.0.1
  run_case "${loss:+loss-$loss-}$c" "socks5:$cport" "$cpid" "$spid"
  unset ORIGIN_ADDR
  # shellcheck disable=SC2086
  stop "$cpid" "$spid" $rpid
  # How far the UDP relay's queue fell behind the rate (the relay says so as it stops).
  if [ -n "$rpid" ] && [ -f "$work/relay-udp.log" ]; then
    sed -n "s/^relay: /hysteria: loss-$loss-$c relay: /p" "$work/relay-udp.log" >&2
    rm -f "$work/relay-udp.log"
  fi
}

if [ "$LOOPBACK" = 1 ]; then
  for round in $(seq "$ROUNDS"); do
    run_case none direct "" ""
    for c in $CASES; do one_case "$c" "$BRUTAL_RATE"; done
  done
  pairs_table
fi

if [ "$LOSSY" = 1 ]; then
  echo "hysteria: lossy link, $RATE_MBIT Mbit/s, $((2 * DELAY_MS)) ms, losses $LOSSES, queue ${QUEUE_MS} ms" >&2
  results="$work/lossy.jsonl"
  : >"$results"
  start_relay tcp "$origin_port" 0
  opid=$last_pid
  direct_port=$origin_port
  origin_port=$relay_port
  SIZE=$LOSSY_SIZE COUNT=$LOSSY_COUNT run_case none direct "" ""
  origin_port=$direct_port
  stop "$opid"
  for loss in $LOSSES; do
    for c in $CASES; do
      size=$LOSSY_SIZE
      [ "$c" = masque ] && size=$MASQUE_LOSSY_SIZE
      SIZE=$size COUNT=$LOSSY_COUNT one_case "$c" "$RATE_MBIT Mbps" "$loss"
    done
  done
  python3 "$report" pairs "$results" "$LOSSY_SIZE"
fi
