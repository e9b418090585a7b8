#!/usr/bin/env bash
# Trojan pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, through
#   - no proxy;
#   - ours-trojan: the core as client (its mixed port, one "trojan" proxy) to Debian's trojan
#     server;
#   - trojan-trojan: trojan's own client (its SOCKS port) to the same server;
#   - ours-ours: the core as client to the core's own Trojan server (a "listeners" entry), over
#     each carrier of CARRIERS (default tls, ws and grpc, all under TLS);
#   - anytls-ours: the core's "anytls" proxy to the core's "anytls" listener (TLS, the built-in
#     padding scheme), beside ours-ours/tls, the yardstick;
#   - anytls-base (in PAIRS only when asked): anytls-ours with BASE_BIN, an earlier core, on both
#     sides, so that a change is measured beside the build before it in one run.
# Prints MB/s and requests per second with the ratios to the case without a proxy, and the CPU
# seconds per GiB of the client and the server processes. ROUNDS (default 1) repeats every
# case. Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PAIRS=${PAIRS:-"ours-trojan trojan-trojan ours-ours anytls-ours"}
CARRIERS=${CARRIERS:-"tls ws grpc"}
PASSWORD=bench-password
command -v trojan >/dev/null || { echo "trojan: the trojan package is not installed" >&2; exit 1; }

BENCH_NAME=trojan
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
# shellcheck source=bench/carriers.sh
source "$root/bench/carriers.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

server_port=$(free_port)
cat >"$work/server.json" <<CONF
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $server_port,
 "remote_addr": "127.0.0.1", "remote_port": $origin_port, "password": ["$PASSWORD"], "log_level": 3,
 "ssl": {"cert": "$work/cert.pem", "key": "$work/key.pem", "alpn": ["http/1.1"]}}
CONF

# Starts the client side; prints its SOCKS (or mixed) port and pid.
client_side() {  # KIND [SERVER_PORT CARRIER]
  local port
  port=$(free_port)
  case $1 in
    ours)
      if [ -n "${2:-}" ]; then
        ours_client "$port" "{type: trojan, server: 127.0.0.1, port: $2, password: \"$PASSWORD\"$(carrier_opts trojan "$3")}"
        echo "$port $last_pid"
        return
      fi
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: tj, type: trojan, server: 127.0.0.1, port: $server_port, password: "$PASSWORD", sni: localhost, skip-cert-verify: true}
rules:
  - MATCH,tj
CONF
      start tj-ours "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    trojan)
      cat >"$work/client.json" <<CONF
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $port,
 "remote_addr": "127.0.0.1", "remote_port": $server_port, "password": ["$PASSWORD"], "log_level": 3,
 "ssl": {"verify": false, "verify_hostname": false, "sni": "localhost"}}
CONF
      start tj-client "$port" trojan -c "$work/client.json" ;;
  esac
  echo "$port $last_pid"
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for pair in $PAIRS; do
    if [ "$pair" = anytls-ours ] || [ "$pair" = anytls-base ]; then
      bin=$core
      if [ "$pair" = anytls-base ]; then
        bin=${BASE_BIN:?anytls-base needs BASE_BIN, an earlier core}
      fi
      port=$(free_port)
      home="$work/$pair-server-home"
      mkdir -p "$home"
      cp "$work/ours-cert.pem" "$home/cert.pem"
      cp "$work/ours-key.pem" "$home/key.pem"
      cat >"$home/config.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: bench-in, type: anytls, listen: 127.0.0.1, port: $port, users: {bench: "$PASSWORD"},
     certificate: $home/cert.pem, private-key: $home/key.pem}
rules:
  - MATCH,DIRECT
CONF
      start "$pair-server" "$port" "$bin" -d "$home" -f "$home/config.yaml"
      spid=$last_pid
      cport=$(free_port)
      saved=$core
      core=$bin
      ours_client "$cport" "{type: anytls, server: 127.0.0.1, port: $port, password: \"$PASSWORD\", sni: localhost, skip-cert-verify: true}"
      core=$saved
      cpid=$last_pid
      run_case "$pair" "socks5:$cport" "$cpid" "$spid"
      stop "$cpid" "$spid"
      continue
    fi
    if [ "$pair" = ours-ours ]; then
      for carrier in $CARRIERS; do
        port=$(free_port)
        ours_server trojan "$port" "$carrier" "{username: bench, password: \"$PASSWORD\"}"
        spid=$last_pid
        read -r cport cpid < <(client_side ours "$port" "$carrier")
        run_case "$pair/$carrier" "socks5:$cport" "$cpid" "$spid"
        stop "$cpid" "$spid"
      done
      continue
    fi
    start tj-server "$server_port" trojan -c "$work/server.json"
    spid=$last_pid
    read -r cport cpid < <(client_side "${pair%-*}")
    run_case "$pair" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid" "$spid"
  done
done
pairs_table
# AnyTLS (and the earlier core's, with anytls-base) against the Trojan pair of the same core over
# TLS.
python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
# Over every round of the case: what all its runs moved over the time they took together.
def rate(case, test):
    runs = [r for r in rows
            if r.get("case") == case and r.get("test") == test and r.get("ok") and r.get("seconds")]
    if not runs:
        return None
    moved = sum(r["bytes"] if test == "download" else r["requests"] for r in runs)
    return moved / sum(r["seconds"] for r in runs)
for case in ("anytls-ours", "anytls-base"):
    for test in ("download", "requests"):
        a, b = rate(case, test), rate("ours-ours/tls", test)
        if a and b:
            print(f"{case} / ours-ours/tls {test:<9} {a / b:5.2f}x")
PY
