#!/usr/bin/env bash
# Shadowsocks pairs on loopback, in one run: one large download (SIZE, default 2 GiB) and COUNT
# (default 10,000) short connections from a local origin, for each method of METHODS (default
# aes-128-gcm, chacha20-ietf-poly1305 and 2022-blake3-aes-128-gcm), through
#   - no proxy;
#   - ours-ours: the core as client (its mixed port, one "ss" proxy) to the core as server (a
#     "shadowsocks" listener);
#   - ours-ssserver, sslocal-ours, sslocal-ssserver: the same with shadowsocks-libev on either side;
#   - v2ray-v2ray: v2ray's SOCKS inbound and shadowsocks outbound to v2ray's shadowsocks inbound;
#   - base-base (in PAIRS only when asked): ours-ours with BASE_BIN, an earlier core, on both
#     sides, so that a change is measured beside the build before it in one run;
#   - oursmux-ours: ours-ours with the client's streams multiplexed ("smux": smux framing), which
#     saves each short connection its own carrier;
#   - oursrelay-oursrelay (in PAIRS only when asked; 2022 AES methods): the core as client with two
#     keys "RELAY:USER" to a core whose relay listener (its "destinations") hands the stream on
#     unopened to a third core, the user's server (one process tree: the server CPU column is
#     both);
#   - oursplug-ssplug, sslocalplug-ssplug (in PAIRS only when asked): the core, or ss-local with
#     ss-v2ray-plugin, through ss-v2ray-plugin (server mode, WebSocket) in front of ss-server;
#   - oursstls-oursstls (in PAIRS only when asked): the core's shadow-tls plug-in (version 3)
#     through the core's ShadowTLS front, whose handshake server is an openssl s_server (one
#     process tree with the server core), beside ours-ours for the cost of the disguise;
#     basestls-basestls (in PAIRS only when asked) is the same with BASE_BIN on both sides;
#   - ourskcp-ourskcp, ourskcp-sskcp, sslocalkcp-ourskcp, sslocalkcp-sskcp (in PAIRS only when
#     asked): the KCP tunnel (defaults: aes, fast, 10 data and 3 parity shards) between the
#     core's "kcptun" plug-in or ss-local behind kcptun-client, and the core's "kcp-tun" front
#     or kcptun-server in front of ss-server, with every KCP setting at its default (the
#     "kcp-tun" server's windows are 1024 packets each way, like kcptun-server's). With BASE_BIN
#     naming an earlier core, the server kind basekcp runs it in place of ourskcp (e.g. the pair
#     sslocalkcp-basekcp beside sslocalkcp-ourskcp, in one run); KCP_SERVER_OPTS adds settings to
#     the "kcp-tun" block of either (e.g. "sndwnd: 1024, rcvwnd: 1024").
# A pair whose peer lacks the method (2022 in shadowsocks-libev 3.3.5 and v2ray 4.34) is
# skipped. Prints MB/s and requests per second with the ratios to the case without a proxy, and
# the CPU seconds per GiB of the client and the server process trees. ROUNDS (default 1)
# repeats every case; RT=1 (root) runs every process at real-time priority, so that short
# connections on a loaded machine do not measure the scheduler (pairs.sh). Builds what it needs, starts and stops every process itself; figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
METHODS=${METHODS:-"aes-128-gcm chacha20-ietf-poly1305 2022-blake3-aes-128-gcm"}
PAIRS=${PAIRS:-"ours-ours ours-ssserver sslocal-ours sslocal-ssserver v2ray-v2ray oursmux-ours"}
PASSWORD=bench-password
KEY16=AAECAwQFBgcICQoLDA0ODw==
USERKEY16=EBESExQVFhcYGRobHB0eHw==

BENCH_NAME=shadowsocks
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
password_for() { case $1 in 2022-*) echo "$KEY16" ;; *) echo "$PASSWORD" ;; esac; }
v2ray_method() { case $1 in chacha20-ietf-poly1305) echo chacha20-poly1305 ;; *) echo "$1" ;; esac; }

KCPKEY=bench-kcp
# Like start, for a program that listens on a UDP port only.
start_udp() {  # NAME PORT command...; sets last_pid
  local name=$1 port=$2
  shift 2
  "${rt[@]}" "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  for _ in $(seq 200); do
    if ss -Hlun "sport = :$port" | grep -q .; then return 0; fi
    kill -0 "$last_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$BENCH_NAME: $name did not start; its log:" >&2
  cat "$work/$name.log" >&2 || true
  return 1
}

# Starts the server side of a pair; prints its port and pid.
server_side() {  # KIND METHOD
  local port
  port=$(free_port)
  local pw
  pw=$(password_for "$2")
  case $1 in
    ours | base)
      local bin=$core
      if [ "$1" = base ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      mkdir -p "$work/server-home"
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $port, cipher: "$2", password: "$pw", udp: false}
rules:
  - MATCH,DIRECT
CONF
      start ss-ours "$port" "$bin" -d "$work/server-home" -f "$work/server.yaml" ;;
    oursrelay)
      case $2 in 2022-blake3-aes-*) ;; *) return 1 ;; esac
      local inner
      inner=$(free_port)
      mkdir -p "$work/user-home" "$work/server-home"
      cat >"$work/user.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-user, type: shadowsocks, listen: 127.0.0.1, port: $inner, cipher: "$2",
     password: "$USERKEY16", udp: false}
rules:
  - MATCH,DIRECT
CONF
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-relay, type: shadowsocks, listen: 127.0.0.1, port: $port, cipher: "$2",
     password: "$KEY16", udp: false,
     destinations: [{name: user, server: 127.0.0.1, port: $inner, password: "$USERKEY16"}]}
rules:
  - MATCH,DIRECT
CONF
      # Both cores are children of one shell, which stops them when it is stopped: one tree.
      start ss-ours-relay "$port" bash -c "'$core' -d '$work/user-home' -f '$work/user.yaml' \
        >'$work/ss-ours-user.log' 2>&1 & u=\$!
        '$core' -d '$work/server-home' -f '$work/server.yaml' & r=\$!
        trap 'kill \$u \$r; wait' TERM; wait" ;;
    ourskcp | basekcp)
      local bin=$core
      if [ "$1" = basekcp ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      mkdir -p "$work/server-home"
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $port, cipher: "$2", password: "$pw",
     kcp-tun: {enable: true, key: $KCPKEY${KCP_SERVER_OPTS:+, $KCP_SERVER_OPTS}}}
rules:
  - MATCH,DIRECT
CONF
      start_udp ss-ours-kcp "$port" "$bin" -d "$work/server-home" -f "$work/server.yaml" ;;
    oursstls | basestls)
      command -v openssl >/dev/null || return 1
      local site bin=$core
      if [ "$1" = basestls ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      site=$(free_port)
      [ -f "$work/site.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
        -nodes -subj /CN=site.test -addext subjectAltName=DNS:site.test -days 2 \
        -keyout "$work/site.key" -out "$work/site.pem" 2>/dev/null
      mkdir -p "$work/server-home"
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $port, cipher: "$2", password: "$pw",
     udp: false, shadow-tls: {enable: true, version: 3, password: "$PASSWORD",
     handshake: {dest: "127.0.0.1:$site"}}}
rules:
  - MATCH,DIRECT
CONF
      start ss-ours-stls "$port" bash -c "openssl s_server -accept 127.0.0.1:$site \
        -cert '$work/site.pem' -key '$work/site.key' -www -quiet >/dev/null 2>&1 & s=\$!
        '$bin' -d '$work/server-home' -f '$work/server.yaml' & c=\$!
        trap 'kill \$s \$c; wait' TERM; wait" ;;
    sskcp)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-server >/dev/null && command -v kcptun-server >/dev/null || return 1
      local inner
      inner=$(free_port)
      # ss-server runs as a child of the process that becomes kcptun-server: one process tree.
      start_udp ss-server-kcp "$port" bash -c "ss-server -s 127.0.0.1 -p $inner -k '$pw' -m '$2' &
        exec kcptun-server -l 127.0.0.1:$port -t 127.0.0.1:$inner --key $KCPKEY --quiet" ;;
    ssserver)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-server >/dev/null || return 1
      start ss-server "$port" ss-server -s 127.0.0.1 -p "$port" -k "$pw" -m "$2" ;;
    ssplug)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-server >/dev/null && command -v ss-v2ray-plugin >/dev/null || return 1
      start ss-server-plugin "$port" ss-server -s 127.0.0.1 -p "$port" -k "$pw" -m "$2" \
        --plugin ss-v2ray-plugin --plugin-opts "server;path=/b" ;;
    v2ray)
      case $2 in 2022-*) return 1 ;; esac
      command -v v2ray >/dev/null || return 1
      cat >"$work/v2ray-server.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "shadowsocks",
               "settings": {"method": "$(v2ray_method "$2")", "password": "$pw", "network": "tcp"}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
      start v2ray-server "$port" v2ray -config "$work/v2ray-server.json" ;;
  esac
  echo "$port $last_pid"
}

# Starts the client side toward PORT; prints its SOCKS port and pid.
client_side() {  # KIND METHOD SERVER_PORT
  local port
  port=$(free_port)
  local pw
  pw=$(password_for "$2")
  case $1 in
    ours | base)
      local bin=$core
      if [ "$1" = base ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw"}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$bin" -d "$work/client-home" -f "$work/client.yaml" ;;
    oursrelay)
      case $2 in 2022-blake3-aes-*) ;; *) return 1 ;; esac
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2",
     password: "$KEY16:$USERKEY16"}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    oursmux)
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw",
     smux: {enabled: true, protocol: smux}}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    oursplug)
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw",
     plugin: v2ray-plugin, plugin-opts: {mode: websocket, path: /b}}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    ourskcp)
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw",
     plugin: kcptun, plugin-opts: {key: $KCPKEY}}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$core" -d "$work/client-home" -f "$work/client.yaml" ;;
    oursstls | basestls)
      local bin=$core
      if [ "$1" = basestls ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      mkdir -p "$work/client-home"
      cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - {name: ss-out, type: ss, server: 127.0.0.1, port: $3, cipher: "$2", password: "$pw",
     client-fingerprint: chrome, plugin: shadow-tls,
     plugin-opts: {host: site.test, password: "$PASSWORD", version: 3, skip-cert-verify: true}}
rules:
  - MATCH,ss-out
CONF
      start ss-client "$port" "$bin" -d "$work/client-home" -f "$work/client.yaml" ;;
    sslocalkcp)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-local >/dev/null && command -v kcptun-client >/dev/null || return 1
      local kport
      kport=$(free_port)
      start ss-local-kcp "$port" bash -c "kcptun-client -l 127.0.0.1:$kport -r 127.0.0.1:$3 \
        --key $KCPKEY --quiet & exec ss-local -s 127.0.0.1 -p $kport -l $port -b 127.0.0.1 \
        -k '$pw' -m '$2'" ;;
    sslocalplug)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-local >/dev/null && command -v ss-v2ray-plugin >/dev/null || return 1
      start ss-local-plugin "$port" ss-local -s 127.0.0.1 -p "$3" -l "$port" -b 127.0.0.1 \
        -k "$pw" -m "$2" --plugin ss-v2ray-plugin --plugin-opts "path=/b" ;;
    sslocal)
      case $2 in 2022-*) return 1 ;; esac
      command -v ss-local >/dev/null || return 1
      start ss-local "$port" ss-local -s 127.0.0.1 -p "$3" -l "$port" -b 127.0.0.1 -k "$pw" -m "$2" ;;
    v2ray)
      cat >"$work/v2ray-client.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $port, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "shadowsocks", "settings": {"servers": [{"address": "127.0.0.1", "port": $3,
               "method": "$(v2ray_method "$2")", "password": "$pw"}]}}]}
CONF
      start v2ray-client "$port" v2ray -config "$work/v2ray-client.json" ;;
  esac
  echo "$port $last_pid"
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for m in $METHODS; do
    for pair in $PAIRS; do
      cl=${pair%-*} sv=${pair#*-}
      read -r sport spid < <(server_side "$sv" "$m" || echo "- -")
      [ "$sport" != - ] || { echo "shadowsocks: $pair $m skipped" >&2; continue; }
      read -r cport cpid < <(client_side "$cl" "$m" "$sport" || echo "- -")
      if [ "$cport" = - ]; then
        echo "shadowsocks: $pair $m skipped" >&2
        stop "$spid"
        continue
      fi
      run_case "$pair/$m" "socks5:$cport" "$cpid" "$spid"
      stop "$cpid" "$spid"
    done
  done
done
pairs_table
