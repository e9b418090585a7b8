#!/usr/bin/env bash
# Memory of the released core under two hostile loads, in one run:
# 1. Providers at a hostile server: PROXY_PROVIDERS (default 16) http proxy providers and
#    RULE_PROVIDERS (default 8) http rule providers whose server answers every download with a
#    BODY_MIB (default 200) MiB body of junk, as fast as it can. Reports the core's resident memory
#    before the first load, its peak (VmHWM) during the load and what is left after.
# 2. Bursts of half-open handshakes: BURSTS (default 5) bursts of BURST (default 5,000)
#    connections to the mixed port that send the first byte of a SOCKS5 greeting and nothing more,
#    held HOLD (default 3) seconds and closed. Reports resident memory after each burst once the
#    core has been idle SETTLE (default 4) seconds, and the runtime's SIGUSR1 line (fibers, stacks
#    mapped now, free stacks keeping memory). Memory that climbs from burst to burst is kept, not
#    given back.
# Builds what it needs, starts and stops every process itself. Not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=hostile-memory
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
PROXY_PROVIDERS=${PROXY_PROVIDERS:-16}
RULE_PROVIDERS=${RULE_PROVIDERS:-8}
BODY_MIB=${BODY_MIB:-200}
BURSTS=${BURSTS:-5}
BURST=${BURST:-5000}
HOLD=${HOLD:-3}
SETTLE=${SETTLE:-4}

core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
LOAD_SECONDS=${LOAD_SECONDS:-30}

# The hostile server: every path gets a long body of junk lines.
hostile=$(free_port)
cat >"$work/hostile.py" <<'EOF'
import http.server, socketserver, sys
size = int(sys.argv[2]) << 20
line = b"  - junk-" + b"x" * 54 + b"\n"
chunk = line * ((1 << 20) // len(line))
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        left = size
        try:
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
        except OSError:
            pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 128
S(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
EOF
python3 "$work/hostile.py" "$hostile" "$BODY_MIB" >"$work/hostile.log" 2>&1 &
pids+=($!)
wait_port "$hostile" "${pids[-1]}" hostile

mixed=$(free_port)
{
  echo "mixed-port: $mixed"
  echo "log-level: warning"
  echo "proxy-providers:"
  for i in $(seq "$PROXY_PROVIDERS"); do
    echo "  p$i: {type: http, url: \"http://127.0.0.1:$hostile/p$i\", interval: 0}"
  done
  echo "rule-providers:"
  for i in $(seq "$RULE_PROVIDERS"); do
    echo "  r$i: {type: http, behavior: domain, format: text, url: \"http://127.0.0.1:$hostile/r$i\", interval: 0}"
  done
  echo "proxy-groups:"
  echo "  - name: all"
  echo "    type: select"
  echo "    proxies: [DIRECT]"
  echo -n "    use: ["
  for i in $(seq "$PROXY_PROVIDERS"); do echo -n "p$i"; [ "$i" -lt "$PROXY_PROVIDERS" ] && echo -n ", "; done
  echo "]"
  echo "rules:"
  for i in $(seq "$RULE_PROVIDERS"); do echo "  - RULE-SET,r$i,REJECT"; done
  echo "  - MATCH,DIRECT"
} >"$work/core.yaml"
mkdir -p "$work/home"

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
mib() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1024}'; }

"$core" -d "$work/home" -f "$work/core.yaml" >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
start_rss=$(kib "$core_pid" VmRSS)
# Sampled through the first load: LOAD_SECONDS (default 30) s.
peak=0
for _ in $(seq "$((LOAD_SECONDS * 10))"); do
  kill -0 "$core_pid" 2>/dev/null || { echo "$BENCH_NAME: the core died; its log:" >&2; tail -20 "$work/core.log" >&2; exit 1; }
  r=$(kib "$core_pid" VmRSS)
  [ "$r" -gt "$peak" ] && peak=$r
  sleep 0.1
done
sleep "$SETTLE"
hwm=$(kib "$core_pid" VmHWM)
after=$(kib "$core_pid" VmRSS)
echo "providers: $PROXY_PROVIDERS proxy + $RULE_PROVIDERS rule providers, ${BODY_MIB} MiB bodies"
echo "  RSS at start $(mib "$start_rss") MiB, peak $(mib "$hwm") MiB (sampled $(mib "$peak")), after $(mib "$after") MiB"
echo "  refused for the shared budget: $(grep -c 'downloads in progress' "$work/core.log" || true) downloads"
grep -m3 -iE 'provider|download' "$work/core.log" | cut -c1-200 | sed 's/^/  log: /' || true

# Bursts of half-open SOCKS5 greetings.
cat >"$work/burst.py" <<'EOF'
import socket, sys, time
port, n, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks, failed = [], 0
for _ in range(n):
    s = socket.socket()
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        s.send(b"\x05")
        socks.append(s)
    except OSError:
        failed += 1
        s.close()
time.sleep(hold)
for s in socks:
    s.close()
print(failed)
EOF
echo "bursts: $BURSTS x $BURST half-open SOCKS5 greetings, held ${HOLD} s"
for b in $(seq "$BURSTS"); do
  failed=$(python3 "$work/burst.py" "$mixed" "$BURST" "$HOLD")
  sleep "$SETTLE"
    lines=$(wc -l <"$work/core.log")
  kill -USR1 "$core_pid"
  sleep 0.5
  line=$(tail -n +"$((lines + 1))" "$work/core.log" | grep -m1 'runtime' || true)
  echo "  burst $b: RSS $(mib "$(kib "$core_pid" VmRSS)") MiB, VmSize $(mib "$(kib "$core_pid" VmSize)") MiB, failed $failed; $line"
done
