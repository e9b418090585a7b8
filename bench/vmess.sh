#!/usr/bin/env bash
# VMess pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, for each security of CIPHERS (default
# aes-128-gcm, chacha20-poly1305 and none) with the AEAD header, through
#   - no proxy;
#   - ours-v2ray: the core as client (its mixed port, one "vmess" proxy) to v2ray's VMess inbound;
#   - v2ray-v2ray: v2ray's SOCKS inbound and VMess outbound to the same kind of inbound;
#   - ours-ours: the core as client to the core's own VMess server (a "listeners" entry), over
#     each carrier of CARRIERS (default tcp, tls, ws and grpc; ws and grpc without TLS);
#   - base-base (in PAIRS only when asked): ours-ours with BASE_BIN, an earlier core, on both
#     ends, so that a change is measured beside the build before it in one run.
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and the server process trees. ROUNDS (default 1) repeats every
# case. Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
CIPHERS=${CIPHERS:-"aes-128-gcm chacha20-poly1305 none"}
PAIRS=${PAIRS:-"ours-v2ray v2ray-v2ray ours-ours"}
CARRIERS=${CARRIERS:-"tcp tls ws grpc"}
USER_ID=2b4e9f6a-7c1d-4e3f-8a5b-6c7d8e9f0a1b
command -v v2ray >/dev/null || { echo "vmess: v2ray is not installed" >&2; exit 1; }

BENCH_NAME=vmess
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"

# shellcheck source=bench/carriers.sh
source "$root/bench/carriers.sh"

server_side() {  # KIND CARRIER; prints the port and pid of v2ray's VMess inbound or ours
  local port
  port=$(free_port)
  if [ "$1" = ours ] || [ "$1" = base ]; then
    local core=$core
    [ "$1" = base ] && core=$BASE_BIN
    ours_server vmess "$port" "$2" "{username: bench, uuid: $USER_ID, alterId: 0}"
    echo "$port $last_pid"
    return
  fi
  cat >"$work/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "vmess",
               "settings": {"clients": [{"id": "$USER_ID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
  start v2ray-server "$port" v2ray -config "$work/v2ray-server.json"
  echo "$port $last_pid"
}

client_side() {  # KIND CIPHER SERVER_PORT CARRIER; prints the SOCKS port and pid
  local port
  port=$(free_port)
  case $1 in
    ours | base)
      local core=$core
      [ "$1" = base ] && core=$BASE_BIN
      ours_client "$port" "{type: vmess, server: 127.0.0.1, port: $3, uuid: $USER_ID, alterId: 0, cipher: \"$2\"$(carrier_opts vmess "$4")}" ;;
    v2ray)
      cat >"$work/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $3,
               "users": [{"id": "$USER_ID", "alterId": 0, "security": "$2"}]}]}}]}
CONF
      start v2ray-client "$port" v2ray -config "$work/v2ray-client.json" ;;
  esac
  echo "$port $last_pid"
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for c in $CIPHERS; do
    for pair in $PAIRS; do
      if [ "$pair" = base-base ] && [ ! -x "${BASE_BIN:-}" ]; then
        echo "vmess: base-base skipped (BASE_BIN names no program)" >&2
        continue
      fi
      carriers=tcp
      per_carrier=0
      case $pair in ours-ours | base-base) carriers=$CARRIERS per_carrier=1 ;; esac
      for carrier in $carriers; do
        name="$pair/$c"
        [ "$per_carrier" = 1 ] && name="$name/$carrier"
        read -r sport spid < <(server_side "${pair#*-}" "$carrier")
        read -r cport cpid < <(client_side "${pair%-*}" "$c" "$sport" "$carrier")
        run_case "$name" "socks5:$cport" "$cpid" "$spid"
        stop "$cpid" "$spid"
      done
    done
  done
done
pairs_table
