#!/usr/bin/env bash
# The congestion controllers over an impaired link: two network namespaces joined by a veth, the
# user-space impairment relay (bench/load/impair.cpp: RATE_MBIT each way, DELAY_MS each way, a
# drop-tail queue of QUEUE packets, LOSSES percent of the datagrams dropped each way) in the
# server's namespace in front of the servers. Per loss and controller one upload of SECS seconds
# (bench/quic_link.cpp: the client's controller sends, the server counts what arrived), and the
# same with quic-go at both ends (its own default controller). Prints a Markdown table of goodput
# in Mbit/s. Needs root (namespaces). Figures only: see bench/README.md.
#
#   bench/quic_controllers.sh                 SECS=30 LOSSES="0 1 2 5 10" RATE_MBIT=20 DELAY_MS=25
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BENCH_NAME=quic-controllers
. "$root/bench/lib.sh"
SECS=${SECS:-30}
LOSSES=${LOSSES:-"0 1 2 5 10"}
RATE_MBIT=${RATE_MBIT:-20}
DELAY_MS=${DELAY_MS:-25}
QUEUE=${QUEUE:-1000}
CASES=${CASES:-"cubic new_reno bbr_selvane_v1 bbr:standard bbr:aggressive bbr:conservative brutal:$RATE_MBIT default quic-go"}

link="${LINK:-$root/build/bench/bench_quic_link}"
if [ ! -x "$link" ]; then
  JOBS=${JOBS:-4} TARGETS=bench_quic_link "$root/scripts/build" bench >/dev/null
fi
g++ -std=c++20 -O2 -pthread -o "$work/impair" "$root/bench/load/impair.cpp"

# quic-go at both ends, built offline from Debian's sources (GOPATH mode).
mkdir -p "$work/go"
cat >"$work/go/link.go" <<'EOF'
// quic-go's end of bench/quic_link.cpp's exchange, with quic-go's default controller:
//   link server PORT SECS | link client HOST:PORT
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"fmt"
	"math/big"
	"os"
	"strconv"
	"time"

	"github.com/lucas-clemente/quic-go"
)

func config() *quic.Config {
	return &quic.Config{InitialStreamReceiveWindow: 15 << 20, MaxStreamReceiveWindow: 15 << 20,
		InitialConnectionReceiveWindow: 64 << 20, MaxConnectionReceiveWindow: 64 << 20,
		MaxIdleTimeout: 60 * time.Second}
}

func main() {
	if os.Args[1] == "server" {
		secs, _ := strconv.ParseFloat(os.Args[3], 64)
		key, _ := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		tmpl := &x509.Certificate{SerialNumber: big.NewInt(1), Subject: pkix.Name{CommonName: "localhost"},
			NotBefore: time.Now().Add(-time.Hour), NotAfter: time.Now().Add(time.Hour)}
		der, _ := x509.CreateCertificate(rand.Reader, tmpl, tmpl, &key.PublicKey, key)
		t := &tls.Config{Certificates: []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: key}},
			NextProtos: []string{"bench"}}
		ln, err := quic.ListenAddr("127.0.0.1:"+os.Args[2], t, config())
		if err != nil {
			panic(err)
		}
		fmt.Println("listening")
		for {
			c, err := ln.Accept(context.Background())
			if err != nil {
				return
			}
			go func() {
				s, err := c.AcceptStream(context.Background())
				if err != nil {
					return
				}
				buf := make([]byte, 64<<10)
				n, err := s.Read(buf)
				if err != nil {
					return
				}
				count := int64(n)
				start := time.Now()
				s.SetReadDeadline(start.Add(time.Duration(secs * float64(time.Second))))
				for {
					n, err := s.Read(buf)
					count += int64(n)
					if err != nil {
						break
					}
				}
				fmt.Fprintf(s, "%d %f\n", count, time.Since(start).Seconds())
				select {
				case <-c.Context().Done():
				case <-time.After(30 * time.Second):
				}
				c.CloseWithError(0, "")
			}()
		}
	}
	t := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"bench"}}
	c, err := quic.DialAddr(os.Args[2], t, config())
	if err != nil {
		panic(err)
	}
	s, err := c.OpenStreamSync(context.Background())
	if err != nil {
		panic(err)
	}
	done := make(chan struct{})
	go func() {
		chunk := make([]byte, 64<<10)
		for {
			select {
			case <-done:
				return
			default:
			}
			if _, err := s.Write(chunk); err != nil {
				return
			}
		}
	}()
	var answer []byte
	b := make([]byte, 256)
	for {
		n, err := s.Read(b)
		answer = append(answer, b[:n]...)
		if err != nil || (len(answer) > 0 && answer[len(answer)-1] == '\n') {
			break
		}
	}
	close(done)
	var bytes int64
	var secs float64
	fmt.Sscanf(string(answer), "%d %f", &bytes, &secs)
	c.CloseWithError(0, "")
	if secs <= 0 {
		os.Exit(1)
	}
	fmt.Printf("goodput_mbit=%.2f bytes=%d seconds=%.2f\n", float64(bytes)*8/secs/1e6, bytes, secs)
}
EOF
(cd "$work/go" && GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off \
  go build -o link link.go)

srv=qcc-s-$$ cli=qcc-c-$$
cleanup_ns() {
  ip netns pids "$srv" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids "$cli" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
trap 'cleanup_ns; cleanup' EXIT
ip netns add "$srv"
ip netns add "$cli"
ip -n "$srv" link set lo up
ip -n "$cli" link set lo up
ip link add qca$$ netns "$cli" type veth peer name qcb$$ netns "$srv"
ip -n "$cli" addr add 10.79.0.2/24 dev qca$$
ip -n "$srv" addr add 10.79.0.1/24 dev qcb$$
ip -n "$cli" link set qca$$ up
ip -n "$srv" link set qcb$$ up

ip netns exec "$srv" "$link" server 4433 "$SECS" >"$work/ours.log" 2>&1 &
ip netns exec "$srv" "$work/go/link" server 4434 "$SECS" >"$work/go.log" 2>&1 &
sleep 1

header="| controller |"
rule="|---|"
for l in $LOSSES; do
  header+=" $l % |"
  rule+="---|"
done
declare -A cell
for l in $LOSSES; do
  loss=$(python3 -c "print($l / 100)")
  ip netns exec "$srv" "$work/impair" udp 5433 4433 "$DELAY_MS" "$loss" "$RATE_MBIT" 10.79.0.1 "$QUEUE" &
  r1=$!
  ip netns exec "$srv" "$work/impair" udp 5434 4434 "$DELAY_MS" "$loss" "$RATE_MBIT" 10.79.0.1 "$QUEUE" &
  r2=$!
  sleep 0.5
  for c in $CASES; do
    if [ "$c" = quic-go ]; then
      out=$(ip netns exec "$cli" "$work/go/link" client 10.79.0.1:5434 2>&1 || true)
    else
      name=${c%%:*} profile=""
      case "$c" in bbr:*) profile=${c#bbr:} ;; brutal:*) name=$c ;; esac
      out=$(ip netns exec "$cli" "$link" client 10.79.0.1:5433 "$name" $profile 2>&1 || true)
    fi
    g=$(sed -n 's/.*goodput_mbit=\([0-9.]*\).*/\1/p' <<<"$out")
    cell["$c,$l"]=${g:-fail}
    echo "$BENCH_NAME: loss $l % $c: ${out//$'\n'/ }" >&2
  done
  kill "$r1" "$r2" 2>/dev/null || true
  wait "$r1" "$r2" 2>/dev/null || true
done

echo "$header"
echo "$rule"
for c in $CASES; do
  line="| $c |"
  for l in $LOSSES; do line+=" ${cell["$c,$l"]} |"; done
  echo "$line"
done
