#!/usr/bin/env bash
# bench/app_shell.sh [BRIDGE] [SIZE_MB]: the desktop shell's transfers next to their usual tools,
# in one run on loopback, as ratios (figures only; nothing is asserted).
#   - Download of SIZE_MB (default 1024) from one python3 http.server, next to curl -o;
#   - UnzipZIPFile and UnzipTarGZFile of an archive of 64 text files of SIZE_MB/64 each, next
#     to unzip and tar.
# BRIDGE defaults to build/release/tarnwell-bridge, else build/test/tarnwell-bridge (the
# sanitizer build: its figures say little about speed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bridge=${1:-}
if [[ -z $bridge ]]; then
  bridge=$root/build/release/tarnwell-bridge
  [[ -x $bridge ]] || bridge=$root/build/test/tarnwell-bridge
fi
size_mb=${2:-1024}
work=$(mktemp -d /tmp/tarnwell-bench-XXXXXX)
server_pid=
cleanup() { [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

now() { date +%s.%N; }
secs() { echo "$2 - $1" | bc -l; }
call() {  # one bridge call, its JSON line on stdin; prints the seconds it took
  local t0 t1
  t0=$(now)
  echo "$1" | "$bridge" --base-path "$work" > "$work/out.jsonl"
  t1=$(now)
  grep -q '"flag":true' "$work/out.jsonl" || { echo "bridge call failed: $(cat "$work/out.jsonl")" >&2; exit 1; }
  secs "$t0" "$t1"
}

mkdir -p "$work/www" "$work/src"
head -c $((size_mb << 20)) /dev/urandom > "$work/www/big.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url=http://127.0.0.1:$port/big.bin

t0=$(now); curl -s -o "$work/curl.bin" "$url"; t1=$(now); curl_s=$(secs "$t0" "$t1")
bridge_s=$(call "{\"id\":1,\"method\":\"Download\",\"args\":[\"GET\",\"$url\",\"dl.bin\",{},\"\",{\"Timeout\":3600}]}")
cmp -s "$work/curl.bin" "$work/dl.bin" || { echo "downloads differ" >&2; exit 1; }
rm -f "$work/curl.bin" "$work/dl.bin"

# Archive members that compress the way text does (random bytes would be stored, not deflated).
per=$(( (size_mb << 20) / 64 ))
for i in $(seq 64); do head -c "$per" < <(base64 -w 76 "$work/www/big.bin") > "$work/src/f$i.txt"; done
rm -f "$work/www/big.bin"
(cd "$work/src" && zip -q -1 ../a.zip ./* && tar -czf ../a.tgz ./*)
t0=$(now); unzip -q "$work/a.zip" -d "$work/u1"; t1=$(now); unzip_s=$(secs "$t0" "$t1"); rm -rf "$work/u1"
zip_s=$(call '{"id":1,"method":"UnzipZIPFile","args":["a.zip","u2"]}'); rm -rf "$work/u2"
t0=$(now); mkdir "$work/t1" && tar -xzf "$work/a.tgz" -C "$work/t1"; t1=$(now); tar_s=$(secs "$t0" "$t1"); rm -rf "$work/t1"
tgz_s=$(call '{"id":1,"method":"UnzipTarGZFile","args":["a.tgz","t2"]}'); rm -rf "$work/t2"

printf 'bridge: %s\n' "$bridge"
printf '%-28s %10s %10s %8s\n' case "tool s" "shell s" "ratio"
row() { printf '%-28s %10.2f %10.2f %7.2fx\n' "$1" "$2" "$3" "$(echo "$2 / $3" | bc -l)"; }
row "Download ${size_mb} MiB (curl -o)" "$curl_s" "$bridge_s"
row "ZIP ${size_mb} MiB (unzip)" "$unzip_s" "$zip_s"
row "tar.gz ${size_mb} MiB (tar)" "$tar_s" "$tgz_s"
echo "ratio: tool time over shell time (1.00x is as fast as the tool)"
