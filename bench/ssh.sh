#!/usr/bin/env bash
# SSH and mieru on loopback, in one run: one large download (SIZE, default 1 GiB) and COUNT
# (default 1,000) short connections from a local origin (pairs.sh), through
#   - no proxy;
#   - ours-sshd: the core's "ssh" adapter (its mixed port; one SSH connection, a direct-tcpip
#     channel per connection) to Debian's sshd, started here on loopback with its own host key,
#     configuration and authorized keys (the account running the bench, by an ed25519 key);
#   - openssh-sshd: OpenSSH's own client, `ssh -N -D` (its SOCKS port), to the same sshd with
#     the same key and the cipher both sides chose (shown from sshd's log);
#   - mierutcp-ours, mieruudp-ours: the core's "mieru" adapter to the core's "mieru" listener,
#     over TCP and over UDP;
#   - ss-ours: the core's "ss" adapter to the core's "shadowsocks" listener,
#     chacha20-ietf-poly1305, the yardstick for mieru;
#   - basemierutcp-base (in CASES when BASE_BIN names an earlier core): mierutcp-ours with that
#     core on both sides, so that a change is measured beside the build before it in one run.
# Prints MB/s and requests per second with the ratios to no proxy, the CPU seconds per GiB of
# the client and server process trees (sshd's tree holds its session process), then ours against
# OpenSSH and mieru against Shadowsocks. CASES (default all of the above but none) picks cases;
# ROUNDS and RT as in pairs.sh; LIMIT ends a stalled test. Needs sshd, ssh and ssh-keygen; figures only, nothing fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
SIZE=${SIZE:-1073741824}
COUNT=${COUNT:-1000}
CASES=${CASES:-"ours-sshd openssh-sshd mierutcp-ours mieruudp-ours ss-ours${BASE_BIN:+ basemierutcp-base}"}
PASSWORD=bench-password
sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)
for p in "$sshd_bin" ssh ssh-keygen; do
  command -v "$p" >/dev/null || { echo "ssh: $p is missing (scripts/setup)"; exit 0; }
done

BENCH_NAME=ssh
# shellcheck source=bench/pairs.sh
source "$root/bench/pairs.sh"
umask 077
# A case that stalls (mieru over UDP has) ends after LIMIT seconds (default 300) as failed.
mkdir -p "$work/tools"
printf '#!/bin/sh\nexec timeout %s %q "$@"\n' "${LIMIT:-300}" "$tools/client" >"$work/tools/client"
chmod 755 "$work/tools/client"
tools=$work/tools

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

# The sshd: its own host key, configuration and authorized keys; the key of both clients.
user=$(id -un)
ssh-keygen -q -t ed25519 -N '' -f "$work/host_ed25519" -C bench-host
ssh-keygen -q -t ed25519 -N '' -f "$work/id_ed25519" -C bench-client
cp "$work/id_ed25519.pub" "$work/authorized_keys"
mkdir -p /run/sshd  # its privilege separation folder
chmod 755 /run/sshd
sshd_port=$(free_port)
cat >"$work/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/host_ed25519
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized_keys
StrictModes no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
AllowTcpForwarding yes
MaxStartups 100
LogLevel DEBUG1
CONF
start sshd "$sshd_port" "$sshd_bin" -D -e -f "$work/sshd_config"
sshd_pid=$last_pid
host_key=$(cut -d' ' -f1,2 "$work/host_ed25519.pub")

# Starts the server side of a case; prints its port and pid.
server_side() {  # KIND
  local port
  port=$(free_port)
  case $1 in
    sshd) echo "$sshd_port $sshd_pid"; return 0 ;;
    ours-mierutcp | ours-mieruudp | base-basemierutcp)
      local transport=TCP bin=$core
      [ "$1" = ours-mieruudp ] && transport=UDP
      if [ "$1" = base-basemierutcp ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      mkdir -p "$work/server-home"
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: mieru-in, type: mieru, listen: 127.0.0.1, port: $port, transport: $transport,
     users: {bench: $PASSWORD}}
rules:
  - MATCH,DIRECT
CONF
      if [ "$transport" = TCP ]; then
        start mieru-server "$port" "$bin" -d "$work/server-home" -f "$work/server.yaml"
      else
        start_udp mieru-server "$port" "$bin" -d "$work/server-home" -f "$work/server.yaml"
      fi ;;
    ours-ss)
      mkdir -p "$work/server-home"
      cat >"$work/server.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $port,
     cipher: chacha20-ietf-poly1305, password: $PASSWORD, udp: false}
rules:
  - MATCH,DIRECT
CONF
      start ss-server "$port" "$core" -d "$work/server-home" -f "$work/server.yaml" ;;
  esac
  echo "$port $last_pid"
}

# Starts the client side toward PORT; prints its SOCKS port and pid.
client_side() {  # KIND SERVER_PORT
  local port proxy bin=$core
  port=$(free_port)
  case $1 in
    openssh)
      echo "[127.0.0.1]:$2 $host_key" >"$work/known_hosts"
      start openssh-client "$port" ssh -N -D "127.0.0.1:$port" -p "$2" -i "$work/id_ed25519" \
        -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=yes \
        -o UserKnownHostsFile="$work/known_hosts" -o GlobalKnownHostsFile=/dev/null \
        -F /dev/null "$user@127.0.0.1"
      echo "$port $last_pid"
      return 0 ;;
    ours)
      proxy="{name: out, type: ssh, server: 127.0.0.1, port: $2, username: $user,
     private-key: $(python3 -c 'import json, sys; print(json.dumps(open(sys.argv[1]).read()))' "$work/id_ed25519"),
     host-key: ['$host_key']}" ;;
    mierutcp | mieruudp | basemierutcp)
      local transport=TCP
      [ "$1" = mieruudp ] && transport=UDP
      if [ "$1" = basemierutcp ]; then
        [ -x "${BASE_BIN:-}" ] || return 1
        bin=$BASE_BIN
      fi
      proxy="{name: out, type: mieru, server: 127.0.0.1, port: $2, transport: $transport,
     username: bench, password: $PASSWORD}" ;;
    ss)
      proxy="{name: out, type: ss, server: 127.0.0.1, port: $2, cipher: chacha20-ietf-poly1305,
     password: $PASSWORD}" ;;
  esac
  mkdir -p "$work/client-home"
  cat >"$work/client.yaml" <<CONF
log-level: warning
mode: rule
mixed-port: $port
proxies:
  - $proxy
rules:
  - MATCH,out
CONF
  start "$1-client" "$port" "$bin" -d "$work/client-home" -f "$work/client.yaml"
  echo "$port $last_pid"
}

for round in $(seq "$ROUNDS"); do
  run_case none direct "" ""
  for c in $CASES; do
    cl=${c%-*} sv=${c#*-}
    [ "$sv" = ours ] && sv=ours-$cl
    [ "$sv" = base ] && sv=base-$cl
    [ "$cl" = ss ] && sv=ours-ss
    read -r sport spid < <(server_side "$sv" || echo "- -")
    [ "$sport" != - ] || { echo "ssh: $c skipped" >&2; continue; }
    read -r cport cpid < <(client_side "$cl" "$sport" || echo "- -")
    if [ "$cport" = - ]; then
      echo "ssh: $c skipped" >&2
      [ "$sv" = sshd ] || stop "$spid"
      continue
    fi
    run_case "$c" "socks5:$cport" "$cpid" "$spid"
    stop "$cpid"
    [ "$sv" = sshd ] || stop "$spid"
  done
done
# The cipher and MAC each SSH client was given (sshd logs one line per direction).
grep -o 'kex: client->server cipher: [^ ]* MAC: [^ ]*' "$work/sshd.log" | sort | uniq -c >&2 || true
pairs_table
python3 - "$results" "$SIZE" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
gib = int(sys.argv[2]) / 2**30
def fig(case, test):
    for r in rows:
        if r.get("case") == case and r.get("test") == test and r.get("ok") and r.get("seconds"):
            rate = r["bytes"] / r["seconds"] / 1e6 if test == "download" else r["requests"] / r["seconds"]
            return rate, r["client_proxy_cpu"] / (gib if test == "download" else 1)
    return None
for a, b in (("ours-sshd", "openssh-sshd"), ("mierutcp-ours", "ss-ours"), ("mieruudp-ours", "ss-ours"),
             ("basemierutcp-base", "ss-ours"), ("mierutcp-ours", "basemierutcp-base")):
    for test in ("download", "requests"):
        x, y = fig(a, test), fig(b, test)
        if x and y and y[0] and y[1]:
            print(f"{a}/{b} {test:<9} rate {x[0] / y[0]:5.2f}x   client CPU {x[1] / y[1]:5.2f}x")
PY
