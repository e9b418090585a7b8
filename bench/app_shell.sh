#!/usr/bin/env bash
# bench/app_shell.sh [BRIDGE] [SIZE_MB]: the desktop shell's transfers next to their usual tools,
# in one run on loopback, as ratios (figures only; nothing is asserted).
#   - Download of SIZE_MB (default 1024) from nginx, next to curl -o from the same nginx;
#   - the static route of StartServer serving that file to curl, next to nginx serving it;
#   - UnzipZIPFile and UnzipTarGZFile of an archive of 64 text files of SIZE_MB/64 each, next
#     to unzip and tar.
# BRIDGE defaults to build/release/tarnwell-bridge, else build/test/tarnwell-bridge (the
# sanitizer build: its figures say little about speed). Needs nginx, curl, zip, unzip, tar, bc.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bridge=${1:-}
if [[ -z $bridge ]]; then
  bridge=$root/build/release/tarnwell-bridge
  [[ -x $bridge ]] || bridge=$root/build/test/tarnwell-bridge
fi
size_mb=${2:-1024}
work=$(mktemp -d /tmp/tarnwell-bench-XXXXXX)
chmod 755 "$work"  # nginx's workers read the files as another user
nginx_pid= serving_pid=
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null
  [[ -n $serving_pid ]] && kill "$serving_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
# One bridge is kept running (its input held open) for every call, so that its start is not
# timed: call ID JSON sends a call and prints the seconds until its answer line.
mkfifo "$work/in"
"$bridge" --base-path "$work" < "$work/in" > "$work/out.jsonl" 2>/dev/null &
serving_pid=$!
exec 8> "$work/in"
call() {
  local t0 t1
  t0=$(now)
  echo "$2" >&8
  until grep -qE "\"id\":$1[,}]" "$work/out.jsonl"; do sleep 0.005; done
  t1=$(now)
  grep -E "\"id\":$1[,}]" "$work/out.jsonl" | grep -q '"flag":true' ||
    { echo "bridge call failed: $(grep -E "\"id\":$1[,}]" "$work/out.jsonl")" >&2; kill $$; }
  secs "$t0" "$t1"
}

mkdir -p "$work/www" "$work/src" "$work/nginx"
head -c $((size_mb << 20)) /dev/urandom > "$work/www/big.bin"
chmod 755 "$work/www"
chmod 644 "$work/www/big.bin"
port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url=http://127.0.0.1:$port/big.bin

t0=$(now); curl -s -o "$work/curl.bin" "$url"; t1=$(now); curl_s=$(secs "$t0" "$t1")
bridge_s=$(call 1 "{\"id\":1,\"method\":\"Download\",\"args\":[\"GET\",\"$url\",\"dl.bin\",{},\"\",{\"Timeout\":3600}]}")
cmp -s "$work/curl.bin" "$work/dl.bin" || { echo "downloads differ" >&2; exit 1; }
rm -f "$work/curl.bin" "$work/dl.bin"

# The static route of the same bridge serves the folder.
static_port=$(free_port)
call 2 "{\"id\":2,\"method\":\"StartServer\",\"args\":[\"127.0.0.1:$static_port\",\"bench\",{\"StaticPath\":\"www\",\"StaticRoute\":\"/files/\"}]}" >/dev/null
t0=$(now); curl -s -o /dev/null "$url"; t1=$(now); nginx_s=$(secs "$t0" "$t1")
t0=$(now); curl -s -o /dev/null "http://127.0.0.1:$static_port/files/big.bin"; t1=$(now); static_s=$(secs "$t0" "$t1")
curl -s "http://127.0.0.1:$static_port/files/big.bin" | cmp -s - "$work/www/big.bin" ||
  { echo "the static route served other bytes" >&2; exit 1; }

# Archive members that compress the way text does (random bytes would be stored, not deflated).
per=$(( (size_mb << 20) / 64 ))
for i in $(seq 64); do head -c "$per" < <(base64 -w 76 "$work/www/big.bin") > "$work/src/f$i.txt"; done
rm -f "$work/www/big.bin"
(cd "$work/src" && zip -q -1 ../a.zip ./* && tar -czf ../a.tgz ./*)
t0=$(now); unzip -q "$work/a.zip" -d "$work/u1"; t1=$(now); unzip_s=$(secs "$t0" "$t1"); rm -rf "$work/u1"
zip_s=$(call 3 '{"id":3,"method":"UnzipZIPFile","args":["a.zip","u2"]}'); rm -rf "$work/u2"
t0=$(now); mkdir "$work/t1" && tar -xzf "$work/a.tgz" -C "$work/t1"; t1=$(now); tar_s=$(secs "$t0" "$t1"); rm -rf "$work/t1"
tgz_s=$(call 4 '{"id":4,"method":"UnzipTarGZFile","args":["a.tgz","t2"]}'); rm -rf "$work/t2"

printf 'bridge: %s\n' "$bridge"
printf '%-28s %10s %10s %8s\n' case "tool s" "shell s" "ratio"
row() { printf '%-28s %10.2f %10.2f %7.2fx\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"; }
row "Download ${size_mb} MiB (curl -o)" "$curl_s" "$bridge_s"
row "static ${size_mb} MiB (nginx)" "$nginx_s" "$static_s"
row "ZIP ${size_mb} MiB (unzip)" "$unzip_s" "$zip_s"
row "tar.gz ${size_mb} MiB (tar)" "$tar_s" "$tgz_s"
echo "ratio: tool time over shell time (1.00x is as fast as the tool)"
