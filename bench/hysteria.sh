#!/usr/bin/env bash
# Hysteria2 and Hysteria beside Trojan, the core on both ends, on loopback, in one run: one
# large download (SIZE, default 2 GiB) and COUNT (default 10,000) short connections from a local
# origin, through
#   - no proxy;
#   - trojan: the core's Trojan client to its Trojan server over TLS;
#   - hy2-bbr: the core's Hysteria2 client to its Hysteria2 server, no rates (BBR both ways);
#   - hy2-brutal: the same with the client's `up` and `down` at BRUTAL_RATE (default "2 Gbps")
#     and the server's `up` too, so that both ends run the fixed-rate sender.
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and the server processes. The lossy-link half (a 100 Mbit/s,
# 40 ms path with 0, 1 and 5 % loss through an impairment relay) is not here yet. Figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
CASES=${CASES:-"trojan hy2-bbr hy2-brutal"}
BRUTAL_RATE=${BRUTAL_RATE:-"2 Gbps"}
PASSWORD=bench-password

BENCH_NAME=hysteria
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
# shellcheck source=bench/carriers.sh
source "$root/bench/carriers.sh"

# The Hysteria2 server is UDP only: wait for its listening line instead of a TCP accept.
start_hy2_server() {  # PORT UP
  local home="$work/hy2-server-home"
  mkdir -p "$home"
  cp "$work/ours-cert.pem" "$home/cert.pem"
  cp "$work/ours-key.pem" "$home/key.pem"
  cat >"$home/config.yaml" <<CONF
log-level: info
mode: rule
listeners:
  - {name: bench-in, type: hysteria2, listen: 127.0.0.1, port: $1, users: {bench: "$PASSWORD"}, certificate: $home/cert.pem, private-key: $home/key.pem, up: "$2"}
rules:
  - MATCH,DIRECT
CONF
  "$core" -d "$home" -f "$home/config.yaml" >"$work/hy2-server.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  for _ in $(seq 200); do
    grep -q "Hysteria2\[bench-in\] proxy listening" "$work/hy2-server.log" && return 0
    kill -0 "$last_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "hysteria: the Hysteria2 server did not start; its log:" >&2
  cat "$work/hy2-server.log" >&2
  return 1
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for c in $CASES; do
    port=$(free_port)
    cport=$(free_port)
    case $c in
      trojan)
        ours_server trojan "$port" tls "{username: bench, password: \"$PASSWORD\"}"
        spid=$last_pid
        ours_client "$cport" "{type: trojan, server: 127.0.0.1, port: $port, password: \"$PASSWORD\"$(carrier_opts trojan tls)}" ;;
      hy2-bbr | hy2-brutal)
        rates=""
        up=""
        if [ "$c" = hy2-brutal ]; then
          rates=", up: \"$BRUTAL_RATE\", down: \"$BRUTAL_RATE\""
          up=$BRUTAL_RATE
        fi
        start_hy2_server "$port" "$up"
        spid=$last_pid
        ours_client "$cport" "{type: hysteria2, server: 127.0.0.1, port: $port, password: \"$PASSWORD\", sni: localhost, skip-cert-verify: true$rates}" ;;
    esac
    cpid=$last_pid
    run_case "$c" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid" "$spid"
  done
done
pairs_table
