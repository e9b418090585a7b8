#!/usr/bin/env bash
# ShadowsocksR and Snell pairs on loopback, in one run: one large download (SIZE, default 2 GiB)
# and COUNT (default 10,000) short connections from a local origin, through
#   - no proxy;
#   - ssr-ours-ssserver: the core as client (its mixed port, one "ssr" proxy with aes-256-cfb,
#     obfs "plain", protocol "origin") to shadowsocks-libev's ss-server;
#   - ssr-sslocal-ssserver: ss-local to ss-server with the same cipher, the yardstick of the SSR
#     pair (that ShadowsocksR form is the Shadowsocks stream protocol);
#   - ss-ours-ours: the core's Shadowsocks aes-128-gcm pair ("ss" proxy to a "shadowsocks"
#     listener), the yardstick of the Snell pairs;
#   - snell4-ours-ours: the core's "snell" proxy, version 4, to the core's "snell" listener, a
#     new connection per request;
#   - snell4reuse-ours-ours: the same with `reuse: true`, requests on pooled connections.
# PAIRS narrows the cases (default all of them). Prints MB/s and requests per second with the
# ratios to the case without a proxy, the CPU seconds per GiB of the client and the server
# process trees, and the ratios the pairs are judged by. ROUNDS and RT as in pairs.sh. Figures
# only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PAIRS=${PAIRS:-"ssr-ours-ssserver ssr-sslocal-ssserver ss-ours-ours snell4-ours-ours snell4reuse-ours-ours"}
PASSWORD=bench-password
SSR_CIPHER=aes-256-cfb

BENCH_NAME=ssr_snell
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"

# Writes a core configuration into HOME/config.yaml and starts the core; sets last_pid.
core_with() {  # NAME HOME PORT CONFIG
  mkdir -p "$2"
  printf 'log-level: warning\nmode: rule\n%s\n' "$4" >"$2/config.yaml"
  start "$1" "$3" "$core" -d "$2" -f "$2/config.yaml"
}

# Starts both sides of PAIR; sets spid and cpid and prints nothing, or fails when a peer is
# missing.
pair() {  # PAIR SERVER_PORT CLIENT_PORT
  local s=$2 c=$3
  case $1 in
    ssr-ours-ssserver | ssr-sslocal-ssserver)
      command -v ss-server >/dev/null || return 1
      start ss-server "$s" ss-server -s 127.0.0.1 -p "$s" -k "$PASSWORD" -m "$SSR_CIPHER"
      spid=$last_pid
      if [ "$1" = ssr-sslocal-ssserver ]; then
        command -v ss-local >/dev/null || return 1
        start ss-local "$c" ss-local -s 127.0.0.1 -p "$s" -l "$c" -b 127.0.0.1 -k "$PASSWORD" \
          -m "$SSR_CIPHER"
      else
        core_with ssr-client "$work/ssr-client" "$c" "mixed-port: $c
proxies:
  - {name: ssr-out, type: ssr, server: 127.0.0.1, port: $s, cipher: $SSR_CIPHER,
     password: \"$PASSWORD\", obfs: plain, protocol: origin}
rules:
  - MATCH,ssr-out"
      fi
      cpid=$last_pid ;;
    ss-ours-ours)
      core_with ss-server "$work/ss-server" "$s" "listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $s, cipher: aes-128-gcm,
     password: \"$PASSWORD\", udp: false}
rules:
  - MATCH,DIRECT"
      spid=$last_pid
      core_with ss-client "$work/ss-client" "$c" "mixed-port: $c
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $s, cipher: aes-128-gcm,
     password: \"$PASSWORD\"}
rules:
  - MATCH,ss-out"
      cpid=$last_pid ;;
    snell4-ours-ours | snell4reuse-ours-ours)
      local reuse=false
      [ "$1" = snell4reuse-ours-ours ] && reuse=true
      core_with "snell-server-$reuse" "$work/snell-server-$reuse" "$s" "listeners:
  - {name: snell-in, type: snell, listen: 127.0.0.1, port: $s, psk: \"$PASSWORD\", version: 4,
     udp: false}
rules:
  - MATCH,DIRECT"
      spid=$last_pid
      core_with "snell-client-$reuse" "$work/snell-client-$reuse" "$c" "mixed-port: $c
proxies:
  - {name: snell-out, type: snell, server: 127.0.0.1, port: $s, psk: \"$PASSWORD\", version: 4,
     reuse: $reuse}
rules:
  - MATCH,snell-out"
      cpid=$last_pid ;;
    *) echo "$BENCH_NAME: unknown pair $1" >&2; return 1 ;;
  esac
}

for _ in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for p in $PAIRS; do
    spid="" cpid=""
    sport=$(free_port)
    cport=$(free_port)
    if ! pair "$p" "$sport" "$cport"; then
      echo "$BENCH_NAME: $p skipped" >&2
      stop $spid $cpid
      continue
    fi
    run_case "$p" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid" "$spid"
  done
done
pairs_table
# The ratios the pairs are judged by: SSR ours against ss-local's pair, Snell v4 against the
# AEAD pair, and what reuse gives the short connections.
python3 - "$results" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
def rate(case, test):
    rs = [r for r in rows if r.get("case") == case and r.get("test") == test and r.get("ok", True)
          and r.get("seconds")]
    if not rs:
        return 0
    v = [r.get("bytes" if test == "download" else "requests", 0) / r["seconds"] for r in rs]
    return sum(v) / len(v)
print()
for a, b, what in [("ssr-ours-ssserver", "ssr-sslocal-ssserver", "SSR ours / ss-local"),
                   ("snell4-ours-ours", "ss-ours-ours", "Snell v4 / ss aes-128-gcm"),
                   ("snell4reuse-ours-ours", "ss-ours-ours", "Snell v4 reuse / ss aes-128-gcm"),
                   ("snell4reuse-ours-ours", "snell4-ours-ours", "Snell v4 reuse / no reuse")]:
    for test in ("download", "requests"):
        x, y = rate(a, test), rate(b, test)
        if x and y:
            print(f"{what:34} {test:9} {x / y:6.2f}")
PY
