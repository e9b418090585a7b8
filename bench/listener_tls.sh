#!/usr/bin/env bash
# The engine's TLS server (a mixed port with a certificate, and the same port with
# reality-config for an unauthenticated client relayed to the site) beside openssl s_server with
# the same ECDSA P-256 key pair, in one run: `openssl s_time` full handshakes per second at
# TLS 1.3 and 1.2 for SECONDS (default 5) each. Figures only; compare the rows of one run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_EACH=${SECONDS:-5}
core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi

BENCH_NAME=listener-tls
# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
start() {  # NAME PORT command...
  local name=$1 port=$2
  shift 2
  "$@" >"$work/$name.log" 2>&1 &
  pids+=("$!")
  wait_port "$port" "$!" "$name"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

site_port=$(free_port)
start s_server "$site_port" openssl s_server -accept "127.0.0.1:$site_port" -cert "$work/cert.pem" \
  -key "$work/key.pem" -www -quiet

tls_port=$(free_port)
reality_port=$(free_port)
mkdir -p "$work/home"
cp "$work/cert.pem" "$work/key.pem" "$work/home/"
key=$(openssl genpkey -algorithm X25519 -outform DER 2>/dev/null | tail -c 32 | base64 | tr '+/' '-_' | tr -d '=')
cat >"$work/core.yaml" <<CONF
log-level: warning
mode: direct
listeners:
  - {name: tls, type: mixed, listen: 127.0.0.1, port: $tls_port, users: [], certificate: cert.pem, private-key: key.pem}
  - name: reality
    type: mixed
    listen: 127.0.0.1
    port: $reality_port
    users: []
    reality-config: {dest: "127.0.0.1:$site_port", private-key: "$key", short-id: [""], server-names: [localhost]}
CONF
start core "$tls_port" "$core" -d "$work/home" -f "$work/core.yaml"
wait_port "$reality_port" "${pids[-1]}" core

rate() {  # PORT VERSION-FLAG
  openssl s_time -connect "127.0.0.1:$1" -new "$2" -time "$SECONDS_EACH" 2>/dev/null |
    awk '/connections in [0-9]+ real seconds/ {printf "%.0f\n", $1 / $4; exit}'
}
printf '%-28s %12s %12s\n' case "TLS 1.3 /s" "TLS 1.2 /s"
for row in "openssl s_server:$site_port" "engine (mixed port):$tls_port" "reality relay to s_server:$reality_port"; do
  name=${row%%:*}
  port=${row##*:}
  printf '%-28s %12s %12s\n' "$name" "$(rate "$port" -tls1_3)" "$(rate "$port" -tls1_2)"
done
