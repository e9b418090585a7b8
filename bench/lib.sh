# Shared by the scripted benchmarks (peers.sh, soak.sh); sourced, not run. Set BENCH_NAME first:
# it names the work folder and starts the messages. Gives a work folder that is removed at exit,
# the array `pids` whose processes are stopped at exit, free_port and wait_port.
work=$(mktemp -d "/tmp/bench-$BENCH_NAME.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A TCP port free on 127.0.0.1 at the time of asking.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 10 s for PORT to accept, as long as PID lives; else shows NAME's log and fails.
wait_port() {  # PORT PID NAME
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  echo "$BENCH_NAME: $3 did not start; its log:" >&2
  cat "$work/$3.log" >&2 || true
  return 1
}
