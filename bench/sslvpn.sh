#!/usr/bin/env bash
# The SSL VPN client end to end, in one run: iperf3 upload and download (-R) through lantrel and
# through openconnect against the same ocserv in network namespaces made for the run, with DTLS
# and with UDP blocked (CSTP over TLS only). Prints throughput, the client's CPU seconds per GB
# and the ratios, and the ocserv worker's CPU share so that a saturated gateway shows. Needs root;
# builds the release lantrel when needed. Figures only, nothing fails. ROUNDS=3 repeats every
# run; BASE_BIN names an earlier lantrel, run beside in the same rounds; MODES=dtls picks one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin="${LANTREL_BIN:-$root/build/release/lantrel}"
if [ ! -x "$bin" ] || [ "${REBUILD:-0}" = 1 ]; then
  TARGETS=lantrel "$root/scripts/build" release
fi
exec python3 "$root/bench/sslvpn_bench.py" "$bin" "${SECONDS_PER_RUN:-8}"
