# Shared by the pair benchmarks (shadowsocks.sh, trojan.sh, vmess.sh): a client side and a server
# side of one protocol between a local origin and the load client. Sourced, not run; set
# BENCH_NAME first. Builds the release core (unless TORVANE_BIN names one) and the load tools,
# gives lib.sh's work folder, `start`, `stop` and `cpu`, starts the origin (`origin_port`,
# `origin_pid`), and `run_case` and `pairs_table` for the figures.
SIZE=${SIZE:-2147483648}
COUNT=${COUNT:-10000}
ROUNDS=${ROUNDS:-1}
# RT=1 runs the origin, both proxies and the load client at real-time priority (chrt -f 1, needs
# root). On a machine loaded with other work, a woken thread otherwise often waits for the next
# scheduler tick (about 4 ms) behind a busy process, and short connections then measure the
# scheduler rather than the proxies.
RT=${RT:-0}
# CASE_TIMEOUT, when set, cuts a test of run_case off after that many seconds (shown failed).
rt=()
if [ "$RT" = 1 ]; then rt=(chrt -f 1); fi
export CLIENT_ADDR=${CLIENT_ADDR:-127.0.0.2}
report="$root/bench/peers_report.py"

core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
tools="$root/build/load"
mkdir -p "$tools"
for t in origin client; do
  if [ ! -x "$tools/$t" ] || [ "$root/bench/load/$t.cpp" -nt "$tools/$t" ]; then
    g++ -std=c++20 -O2 -pthread -o "$tools/$t" "$root/bench/load/$t.cpp"
  fi
done

# shellcheck source=bench/lib.sh
source "$root/bench/lib.sh"
start() {  # NAME PORT command...; sets last_pid
  local name=$1 port=$2
  shift 2
  "${rt[@]}" "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  wait_port "$port" "$last_pid" "$name"
}
stop() { kill -TERM "$@" 2>/dev/null || true; for p in "$@"; do wait "$p" 2>/dev/null || true; done; }
cpu() { [ -n "$1" ] && python3 "$report" cpu "$1" || echo 0; }

origin_port=$(free_port)
start origin "$origin_port" "$tools/origin" "$origin_port"
origin_pid=$last_pid

results="$work/results.jsonl"
: >"$results"
# A failed test leaves the logs of the work folder (removed at exit) in a kept folder, so that a
# failure seen once in a long run can be read afterwards: FAILED_DIR (default /tmp).
keep_failed() {  # NAME
  local dir
  dir=$(mktemp -d "${FAILED_DIR:-/tmp}/$BENCH_NAME-failed-${1//\//-}.XXXXXX")
  (cd "$work" && find . -name '*.log' -exec cp --parents -t "$dir" {} +) 2>/dev/null || true
  echo "$BENCH_NAME: $1 failed; its logs are kept in $dir" >&2
}

# The download and the short connections through VIA ("direct" or "socks5:PORT"), with the CPU
# of the client and server process trees around each.
run_case() {  # NAME VIA CLIENT_PID SERVER_PID
  local test arg out c0 c1 s0 s1
  for test in download requests; do
    arg=$SIZE
    [ "$test" = requests ] && arg=$COUNT
    c0=$(cpu "$3"); s0=$(cpu "$4")
    out=$("${rt[@]}" ${CASE_TIMEOUT:+timeout "$CASE_TIMEOUT"} "$tools/client" "$2" "$origin_port" "$test" "$arg" || true)
    c1=$(cpu "$3"); s1=$(cpu "$4")
    [ -n "$out" ] || out='{"ok": false}'
    case $out in *'"ok": true'*) ;; *) keep_failed "$1-$test" ;; esac
    echo "$out" | python3 -c '
import json, sys
r = json.loads(sys.stdin.read())
r.update(case=sys.argv[1], test=sys.argv[2], client_proxy_cpu=float(sys.argv[4]) - float(sys.argv[3]),
         server_proxy_cpu=float(sys.argv[6]) - float(sys.argv[5]))
print(json.dumps(r))' "$1" "$test" "$c0" "$c1" "$s0" "$s1" >>"$results"
    echo "$BENCH_NAME: $1 $test: $out" >&2
  done
}
pairs_table() { python3 "$report" pairs "$results" "$SIZE"; }
echo "$BENCH_NAME: load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores" >&2
