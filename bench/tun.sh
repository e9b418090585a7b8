#!/usr/bin/env bash
# The TUN adapter end to end: iperf3 from a client network namespace to a server namespace over
# a veth, TCP for SECS seconds and UDP at a fixed offered rate (received rate and loss): without
# the core (the veth path); through the adapter with each stack (system, lwip, mixed), DIRECT;
# through slirp4netns (libslirp's user-space stack on a tap in a third namespace) beside them;
# to danted, the system stack with a SOCKS5 rule beside redsocks behind an iptables REDIRECT.
# Prints MB/s and the CPU seconds per GiB moved of the core (or of slirp4netns, redsocks). Needs root and iperf3; figures only,
# nothing fails. TORVANE names the program (default: the release build, built when missing).
# GSO=1: instead, the system and lwip stacks each with the adapter's segmentation offload off and
# on ("gso"), TCP both ways (upload: the client sends; download: iperf3 -R), after the veth row.
# ROWS picks rows (default "veth system lwip mixed slirp socks5"; "socks5" also runs the system
# stack with "gso" on to danted); ROUNDS repeats them; BASE_BIN names earlier torvane programs
# (space-separated) whose core rows run beside ("NAME-before", "NAME-before2", ...);
# PROFILE=LABEL records the core of that row with perf (the report goes to out/tun-LABEL.txt,
# the data beside it; LABEL-udp: its UDP run). UDP rows print the datagrams dropped on the way:
# at the adapter (its TX drops) and at the server's sockets (RcvbufErrors in its namespace).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=tun
. "$root/bench/lib.sh"
[ "$(id -u)" = 0 ] || { echo "tun: needs root (network namespaces, the adapter)"; exit 0; }
command -v iperf3 >/dev/null || { echo "tun: iperf3 is missing (scripts/setup)"; exit 0; }
bin="${TORVANE:-$root/build/release/torvane}"
if [ ! -x "$bin" ]; then
  TARGETS=torvane "$root/scripts/build" release
fi
secs=${SECS:-10}
udp_rate=${UDP_RATE:-500M}
rows=" ${ROWS:-veth system lwip mixed slirp socks5} "
rounds=${ROUNDS:-1}
want() { [[ $rows == *" $1 "* ]]; }
srv=tbs$$ cli=tbc$$
cleanup_ns() {
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
trap 'cleanup; cleanup_ns' EXIT
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip link add tba$$ netns "$cli" type veth peer name tbb$$ netns "$srv"
ip -n "$cli" addr add 10.78.0.2/24 dev tba$$
ip -n "$srv" addr add 10.78.0.1/24 dev tbb$$
ip -n "$cli" link set tba$$ up
ip -n "$srv" link set tbb$$ up
ip -n "$cli" route add default via 10.78.0.1
ip netns exec "$srv" iperf3 -s -B 10.78.0.1 >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
sleep 0.5

rcvbuf_errors() {  # NAMESPACE: the UDP datagrams its sockets dropped for a full buffer
  ip netns exec "$1" awk '/^Udp:/ {n++; if (n == 1) for (i = 1; i <= NF; i++) col[$i] = i; else print $col["RcvbufErrors"]}' /proc/net/snmp
}
tun_drops() {  # the adapter's TX drops in the client namespace (0 without one)
  { ip -n "$cli" -s link show Selvane 2>/dev/null || true; } | awk '/TX:/ {getline; print $4; found=1} END {if (!found) print 0}'
}
run() {  # LABEL CORE_PID(or 0) [tcp: no UDP run] [-R: the server sends]
  local label=$1 pid=$2 only=${3:-} reverse=${4:-} before after drops="" perf_pid=""
  if [ "${PROFILE:-}" = "$label" ] && [ "$pid" != 0 ]; then
    mkdir -p "$root/out"
    perf record -g -F 999 -p "$pid" -o "$root/out/tun-$label.data" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  local d0 d1
  before=$(cpu_of "$pid") d0=$(danted_cpu)
  ip netns exec "$cli" iperf3 -c 10.78.0.1 -t "$secs" $reverse -J >"$work/$label-tcp.json" || true
  after=$(cpu_of "$pid") d1=$(danted_cpu)
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
    perf report -i "$root/out/tun-$label.data" --no-children --percent-limit 0.7 --stdio -g none \
      >"$root/out/tun-$label.txt" 2>/dev/null || true
  fi
  if [ "$only" != tcp ]; then
    local r0 t0
    r0=$(rcvbuf_errors "$srv") t0=$(tun_drops)
    if [ "${PROFILE:-}" = "$label-udp" ] && [ "$pid" != 0 ]; then
      mkdir -p "$root/out"
      perf record -g -F 999 -p "$pid" -o "$root/out/tun-$label-udp.data" >/dev/null 2>&1 &
      perf_pid=$!
    fi
    ip netns exec "$cli" iperf3 -c 10.78.0.1 -u -b "$udp_rate" -l 1400 -t "$secs" -J \
      >"$work/$label-udp.json" || true
    if [ -n "$perf_pid" ]; then
      kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null || true
      perf report -i "$root/out/tun-$label-udp.data" --no-children --percent-limit 0.7 --stdio \
        -g none >"$root/out/tun-$label-udp.txt" 2>/dev/null || true
    fi
    drops="$(( $(tun_drops) - t0 )) $(( $(rcvbuf_errors "$srv") - r0 ))"
  fi
  python3 - "$label" "$work/$label-tcp.json" "$work/$label-udp.json" "$before" "$after" "$drops" "$d0" "$d1" <<'PY'
import json, os, sys
label, tcp, udp, before, after, drops, d0, d1 = sys.argv[1:]
def load(path):
    try:
        return json.load(open(path))
    except (OSError, ValueError):
        return {}
tj = load(tcp)
if "end" not in tj or "sum_received" not in tj["end"]:
    print(f"{label:<20} TCP failed: {tj.get('error', 'no result')}")
    sys.exit(0)
t = tj["end"]["sum_received"]
cpu = float(after) - float(before)
per_gib = cpu / (t["bytes"] / (1 << 30)) if t["bytes"] else 0
line = f"{label:<20} TCP {t['bits_per_second']/8e6:8.1f} MB/s  CPU {per_gib:5.2f} s/GiB   "
if float(d1) > float(d0) + 0.05 and t["bytes"]:
    line += f"(danted {(float(d1) - float(d0)) / (t['bytes'] / (1 << 30)):4.2f} s/GiB)  "
uj = load(udp) if os.path.exists(udp) else None
if uj is None:
    line += "UDP not carried"
elif "end" in uj and "sum" in uj["end"]:
    u = uj["end"]["sum"]
    line += f"UDP {u['bits_per_second']/8e6 * (1 - u['lost_percent']/100):7.1f} MB/s received, loss {u['lost_percent']:.2f}%"
    if drops:
        at_tun, at_srv = (int(x) for x in drops.split())
        # What neither the adapter nor the server's sockets dropped was lost on the way between.
        between = max(0, u.get('lost_packets', 0) - at_tun - at_srv)
        line += f" (dropped: adapter {at_tun}, on the way {between}, server socket {at_srv})"
else:
    line += f"UDP failed: {uj.get('error', 'no result')}"
print(line)
PY
}
cpu_of() {  # PID: user+system seconds so far (0 for none)
  [ "$1" = 0 ] && { echo 0; return; }
  awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"
}
danted_cpu() {  # the user+system seconds of danted's processes so far (children that ended too)
  local p t=0
  for p in $(pgrep -x danted || true); do
    t=$(awk -v t="$t" -v hz="$(getconf CLK_TCK)" '{print t + ($14 + $15 + $16 + $17) / hz}' "/proc/$p/stat" 2>/dev/null || echo "$t")
  done
  echo "$t"
}

stop_core() {  # PID
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  for _ in $(seq 50); do ip -n "$cli" link show Selvane >/dev/null 2>&1 || break; sleep 0.1; done
}
start_core() {  # LABEL STACK TARGET (DIRECT or a proxy name) [PROXIES yaml] [GSO true/false] [PROGRAM]; sets core
  local label=$1 stack=$2 target=$3 proxies=${4:-} gso=${5:-false} program=${6:-$bin}
  mkdir -p "$work/home-$label"
  cat >"$work/config-$label.yaml" <<YAML
log-level: warning
tun: {enable: true, stack: $stack, auto-route: true, dns-hijack: [any:53], gso: $gso}
$proxies
rules:
  - MATCH,$target
YAML
  ip netns exec "$cli" "$program" -d "$work/home-$label" -f "$work/config-$label.yaml" >"$work/core-$label.log" 2>&1 &
  core=$!
  pids+=($core)
  for _ in $(seq 100); do ip -n "$cli" link show Selvane >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 0.5
}
# Each program of the run: this build, and the earlier one (BASE_BIN) beside it.
# BASE_BIN may name several, space-separated: rows "-before", "-before2", ...
programs=("$bin")
read -r -a base_programs <<<"${BASE_BIN:-}"
programs+=("${base_programs[@]}")
suffix() {  # INDEX in programs
  case $1 in 0) echo "" ;; 1) echo "-before" ;; *) echo "-before$1" ;; esac
}
core_row() {  # LABEL STACK TARGET [PROXIES] [GSO] [tcp]: the row for each program
  local label=$1 stack=$2 target=$3 proxies=${4:-} gso=${5:-false} only=${6:-} i
  for i in "${!programs[@]}"; do
    start_core "$label$(suffix "$i")" "$stack" "$target" "$proxies" "$gso" "${programs[$i]}"
    run "$label$(suffix "$i")" "$core" "$only"
    stop_core "$core"
  done
}

echo "tun: iperf3 ${secs}s TCP, UDP at $udp_rate offered"
if [ "${GSO:-0}" = 1 ]; then
  run veth 0
  run veth-down 0 tcp -R
  for stack in system lwip; do
    for gso in false true; do
      start_core "$stack-gso-$gso" "$stack" DIRECT "" "$gso"
      grep -h "segmentation offload" "$work/core-$stack-gso-$gso.log" || true
      run "$stack-gso-$gso-up" "$core" tcp
      run "$stack-gso-$gso-dn" "$core" tcp -R
      stop_core "$core"
    done
  done
  exit 0
fi

# libslirp's user-space stack: a tap in a third namespace, its sockets in the client namespace.
slirp=0
if want slirp && command -v slirp4netns >/dev/null; then
  slp=tbp$$
  ip netns add "$slp"
  trap 'cleanup; cleanup_ns; ip netns del "$slp" 2>/dev/null || true' EXIT
  ip netns exec "$cli" slirp4netns --configure --mtu=65520 --netns-type=path "/var/run/netns/$slp" tap0 \
    >"$work/slirp.log" 2>&1 &
  slirp=$!
  pids+=($slirp)
  for _ in $(seq 100); do ip -n "$slp" addr show tap0 2>/dev/null | grep -q 10.0.2 && break; sleep 0.1; done
elif want slirp; then
  echo "tun: slirp4netns is missing (scripts/setup): no slirp4netns row"
fi

# To danted (SOCKS5 on the server's address): our system stack with a SOCKS5 rule, and redsocks
# in the client namespace behind an iptables REDIRECT of the traffic to the server's iperf3 port.
# redsocks carries TCP only (its UDP side needs TPROXY and a fixed destination): no UDP row.
socks=0
if want socks5 && command -v danted >/dev/null && command -v redsocks >/dev/null && command -v iptables >/dev/null; then
  socks=1
  cat >"$work/danted.conf" <<CONF
logoutput: $work/danted.log
internal: 10.78.0.1 port = 1080
external: 10.78.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpreply }
CONF
  ip netns exec "$srv" danted -f "$work/danted.conf" -p "$work/danted.pid" -N 2 &
  pids+=($!)
  for _ in $(seq 100); do
    ip netns exec "$srv" bash -c '(exec 3<>/dev/tcp/10.78.0.1/1080) 2>/dev/null' && break
    sleep 0.1
  done
  cat >"$work/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = "file:$work/redsocks.log"; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = 12345; ip = 10.78.0.1; port = 1080; type = socks5; }
CONF
  ip netns exec "$cli" redsocks -c "$work/redsocks.conf" &
  rs=$!
  pids+=($rs)
  for _ in $(seq 100); do
    ip netns exec "$cli" bash -c '(exec 3<>/dev/tcp/127.0.0.1/12345) 2>/dev/null' && break
    sleep 0.1
  done
elif want socks5; then
  echo "tun: danted, redsocks or iptables is missing (scripts/setup): no SOCKS5 rows"
fi
dante="proxies: [{name: dante, type: socks5, server: 10.78.0.1, port: 1080, udp: true}]"

for round in $(seq "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "round $round"
  want veth && run veth 0
  for stack in system lwip mixed; do
    want "$stack" && core_row "$stack" "$stack" DIRECT
  done
  if [ "$slirp" != 0 ]; then
    cli_saved=$cli
    cli=$slp
    run slirp4netns "$slirp"
    cli=$cli_saved
  fi
  if [ "$socks" = 1 ]; then
    core_row system-socks5 system dante "$dante"
    core_row system-socks5-gso system dante "$dante" true tcp
    ip netns exec "$cli" iptables -t nat -A OUTPUT -p tcp -d 10.78.0.1 --dport 5201 -j REDIRECT --to-ports 12345
    run redsocks "$rs" tcp
    ip netns exec "$cli" iptables -t nat -F OUTPUT
  fi
done
