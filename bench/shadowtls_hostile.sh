#!/usr/bin/env bash
# The released core's ShadowTLS front (a "shadowsocks" listener with a version 3 `shadow-tls`
# block, nginx as its handshake server) under hostile loads of COUNT (default 3,000)
# connections each, in one run:
#   - silent: connections that send nothing;
#   - partial: connections that send three bytes of a record header and stop;
#   - strangers: full TLS handshakes (Python's ssl, no mark) relayed to nginx, held idle;
#   - unswitched: ClientHellos carrying a valid version 3 mark (Python's own hello with the
#     session id signed), answered by nginx through the front, that never go on: clients that
#     never switch to data.
# Each load is held HOLD (default 5) seconds; the core's resident memory, threads and open
# descriptors are shown while it is held and SETTLE (default 5) seconds after it was closed,
# beside the figures before the first load, with the runtime's SIGUSR1 line. Memory that
# climbs from load to load is kept, not given back. Builds what it needs; not part of CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=shadowtls-hostile
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
COUNT=${COUNT:-3000}
HOLD=${HOLD:-5}
SETTLE=${SETTLE:-5}
PASSWORD=bench-password
command -v nginx >/dev/null || { echo "$BENCH_NAME: nginx is missing (scripts/setup)" >&2; exit 1; }

core="${TORVANE_BIN:-$root/build/release/torvane}"
if [ -z "${TORVANE_BIN:-}" ] && { [ ! -x "$core" ] || [ "${REBUILD:-0}" = 1 ]; }; then
  TARGETS=torvane "$root/scripts/build" release
fi
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=site.test \
  -addext subjectAltName=DNS:site.test -days 2 -keyout "$work/site.key" -out "$work/site.pem" \
  2>/dev/null
site=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
worker_rlimit_nofile 65536;
events { worker_connections 32768; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$site ssl;
    server_name site.test;
    ssl_certificate $work/site.pem;
    ssl_certificate_key $work/site.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 120s;
    location / { return 200 "site\n"; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx.conf" >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_port "$site" "${pids[-1]}" nginx

front=$(free_port)
mkdir -p "$work/home"
cat >"$work/core.yaml" <<CONF
log-level: warning
mode: rule
listeners:
  - {name: ss-in, type: shadowsocks, listen: 127.0.0.1, port: $front, cipher: aes-128-gcm,
     password: "$PASSWORD", udp: false, shadow-tls: {enable: true, version: 3,
     password: "$PASSWORD", handshake: {dest: "127.0.0.1:$site"}}}
rules:
  - MATCH,DIRECT
CONF
"$core" -d "$work/home" -f "$work/core.yaml" >"$work/core.log" 2>&1 &
core_pid=$!
pids+=("$core_pid")
wait_port "$front" "$core_pid" core

cat >"$work/load.py" <<'EOF'
import asyncio, hashlib, hmac, os, ssl, sys
port, kind, count, hold, password = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5].encode()

def hello_record():
    # Python's own ClientHello (TLS 1.3 with a 32-byte legacy session id), taken from a memory BIO.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(inc, out, server_hostname="site.test")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()

def marked(record):
    # The version 3 mark: 28 random bytes, then HMAC-SHA1(password) over the hello message with
    # those last 4 bytes zero.
    msg = bytearray(record[5:])
    sid = 4 + 2 + 32 + 1
    assert msg[sid - 1] == 32
    msg[sid:sid + 28] = os.urandom(28)
    msg[sid + 28:sid + 32] = b"\0" * 4
    msg[sid + 28:sid + 32] = hmac.new(password, bytes(msg), hashlib.sha1).digest()[:4]
    return record[:5] + bytes(msg)

template = hello_record() if kind == "unswitched" else b""
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE

async def one(held, failed):
    try:
        if kind == "strangers":
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, ssl=ctx, server_hostname="site.test"), 30)
        else:
            r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
            if kind == "partial":
                w.write(b"\x16\x03\x01")
            elif kind == "unswitched":
                w.write(marked(template))
                await asyncio.wait_for(r.read(1), 30)  # the server's answer, relayed and marked
        held.append(w)
    except (OSError, asyncio.TimeoutError, ssl.SSLError):
        failed.append(1)

async def main():
    held, failed = [], []
    sem = asyncio.Semaphore(256)
    async def gated():
        async with sem:
            await one(held, failed)
    await asyncio.gather(*(gated() for _ in range(count)))
    print(f"{len(held)} {len(failed)}", flush=True)
    await asyncio.sleep(hold)
    sys.stdin.readline()  # the shell has taken its figures
    for w in held:
        w.close()

asyncio.run(main())
EOF

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
mib() { awk -v v="$1" 'BEGIN {printf "%.1f", v / 1024}'; }
figures() {
  local fds
  fds=$(ls "/proc/$core_pid/fd" | wc -l)
  echo "RSS $(mib "$(kib "$core_pid" VmRSS)") MiB, threads $(kib "$core_pid" Threads), fds $fds"
}
runtime_line() {
  local lines
  lines=$(wc -l <"$work/core.log")
  kill -USR1 "$core_pid"
  sleep 0.5
  tail -n +"$((lines + 1))" "$work/core.log" | grep -m1 'runtime' | cut -c1-160 || true
}

sleep 1
echo "$BENCH_NAME: $COUNT connections a load, held ${HOLD} s; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  idle: $(figures)"
for kind in silent partial strangers unswitched; do
  coproc LOAD { python3 "$work/load.py" "$front" "$kind" "$COUNT" "$HOLD" "$PASSWORD" 2>&1; }
  read -r held failed <&"${LOAD[0]}"
  sleep "$HOLD"
  kill -0 "$core_pid" 2>/dev/null || { echo "$BENCH_NAME: the core died; its log:" >&2; tail -20 "$work/core.log" >&2; exit 1; }
  during=$(figures)
  echo >&"${LOAD[1]}"
  wait "$LOAD_PID" 2>/dev/null || true
  sleep "$SETTLE"
  echo "  $kind: $held held ($failed failed): $during; after: $(figures)"
  echo "    $(runtime_line)"
done
echo "  peak RSS $(mib "$(kib "$core_pid" VmHWM)") MiB"
