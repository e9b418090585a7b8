#!/usr/bin/env bash
# VLESS pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, through
#   - no proxy;
#   - ours-v2ray: the core as client (its mixed port, one "vless" proxy) to v2ray's VLESS inbound;
#   - v2ray-v2ray: v2ray's SOCKS inbound and VLESS outbound to the same kind of inbound;
#   - ours-ours: the core as client to the core's own VLESS server (a "listeners" entry), over
#     each carrier of CARRIERS (default tcp, tls, ws, grpc, xhttp-one and xhttp-packet; all but
#     tls in the clear; the two XHTTP modes stream-one and packet-up, which no peer speaks).
# The v2ray pairs run over plain TCP. Prints MB/s and requests per second with the ratios to the
# case without a proxy, and the CPU seconds per GiB of the client and the server process trees.
# ROUNDS (default 1) repeats every case. Builds what it needs, starts and stops every process
# itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PAIRS=${PAIRS:-"ours-v2ray v2ray-v2ray ours-ours"}
CARRIERS=${CARRIERS:-"tcp tls ws grpc xhttp-one xhttp-packet"}
USER_ID=3c5f0a7b-8d2e-4f40-9b6c-7d8e9f0a1b2c
command -v v2ray >/dev/null || { echo "vless: v2ray is not installed" >&2; exit 1; }

BENCH_NAME=vless
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
# shellcheck source=bench/carriers.sh
source "$root/bench/carriers.sh"

server_side() {  # KIND CARRIER; prints the port and pid of v2ray's VLESS inbound or ours
  local port
  port=$(free_port)
  if [ "$1" = ours ]; then
    ours_server vless "$port" "$2" "{username: bench, uuid: $USER_ID}"
    echo "$port $last_pid"
    return
  fi
  cat >"$work/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "vless",
               "settings": {"clients": [{"id": "$USER_ID"}], "decryption": "none"}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
  start v2ray-server "$port" v2ray -config "$work/v2ray-server.json"
  echo "$port $last_pid"
}

client_side() {  # KIND SERVER_PORT CARRIER; prints the SOCKS port and pid
  local port
  port=$(free_port)
  case $1 in
    ours)
      ours_client "$port" "{type: vless, server: 127.0.0.1, port: $2, uuid: $USER_ID$(carrier_opts vless "$3")}" ;;
    v2ray)
      cat >"$work/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "127.0.0.1", "port": $2,
               "users": [{"id": "$USER_ID", "encryption": "none"}]}]}}]}
CONF
      start v2ray-client "$port" v2ray -config "$work/v2ray-client.json" ;;
  esac
  echo "$port $last_pid"
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for pair in $PAIRS; do
    carriers=tcp
    [ "$pair" = ours-ours ] && carriers=$CARRIERS
    for carrier in $carriers; do
      name=$pair
      [ "$pair" = ours-ours ] && name="$pair/$carrier"
      read -r sport spid < <(server_side "${pair#*-}" "$carrier")
      read -r cport cpid < <(client_side "${pair%-*}" "$sport" "$carrier")
      run_case "$name" "socks5:$cport" "$cpid" "$spid"
      stop "$cpid" "$spid"
    done
  done
done
pairs_table
