#!/usr/bin/env bash
# bench/window.sh [TARNWELL] [CALLS]: round trips through the window's own binding (WebKit's
# script message handler), one at a time and eight at once, with p50 and p99 in ms, under Xvfb
# with a private session bus. Figures only. TARNWELL defaults to build/release/tarnwell, else
# build/test/tarnwell (the sanitizer build).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-}
if [[ -z $app ]]; then
  app=$root/build/release/tarnwell
  [[ -x $app ]] || app=$root/build/test/tarnwell
fi
calls=${2:-5000}
work=$(mktemp -d /tmp/tarnwell-bench-window-XXXXXX)
xvfb_pid=
cleanup() { [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 10 display <&3
export DISPLAY=:$display HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run \
  GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  TARNWELL_BENCH_REPORT=$work/report.json TARNWELL_BENCH_CALLS=$calls \
  ASAN_OPTIONS="detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"
[[ $(id -u) -ne 0 ]] || export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
timeout 300 dbus-run-session -- "$app" --page "$root/bench/window_page" --instance-key "bench-$$" >/dev/null 2>&1 || true
[[ -s $work/report.json ]] || { echo "window.sh: no figures (the window did not report)" >&2; exit 1; }
python3 -m json.tool "$work/report.json"
