/*
 * Hands the tests the path of a server binary compiled from Go source kept in a string. The first
 * QuicDnsPeer call builds it and later calls return the stored path. Started with seven arguments,
 * the program opens its log, loads the certificate, binds the UDP socket and prints "ready", then
 * serves HTTP/3 requests or loops over DoQ connections and their streams. Both modes accept
 * through the same logging listener and pass the query bytes unchanged to the plain DNS server.
 */
#pragma once
// The DNS-over-QUIC and DNS-over-HTTP/3 server of the resolver's tests (Debian packages no server
// of either): a Go program on Debian's quic-go, built offline in GOPATH mode once per test
// process, that forwards every query to dnsmasq over UDP and logs connections (with whether
// their handshake used 0-RTT) and queries (method, stream, id on the wire) to a file.
#include <string>

#include "testing/go_peer.h"

namespace torvane::dns::testing {

// The raw string ends at the first )go" sequence, so the Go code must not contain one. Arguments
// are read by position, and a missing one panics. The log is opened for append: after a restart
// the count of "conn " lines goes on from the earlier run, which the restart test needs to see 2.
// Tests count exact log texts such as "doq stream=4 id=0", so a changed format breaks them. A DoQ
// message has a big-endian length in front: a reply of 300 bytes goes out as 01 2C and then the
// 300 bytes.
inline constexpr const char* kQuicDnsPeerSource =
    R"go(// A DNS-over-QUIC and DNS-over-HTTP/3 server on quic-go for the resolver's tests: it forwards
// every query to a plain DNS server over UDP and logs what it saw to a file.
//
//	peer doq|doh3 LISTEN UPSTREAM CERT KEY RESETKEYHEX LOG
package main

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
)

var logMu sync.Mutex
var logFile *os.File

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(logFile, format+"\n", args...)
	logFile.Sync()
}

func forward(upstream string, q []byte) ([]byte, error) {
	c, err := net.Dial("udp", upstream)
	if err != nil {
		return nil, err
	}
	defer c.Close()
	c.SetDeadline(time.Now().Add(5 * time.Second))
	if _, err := c.Write(q); err != nil {
		return nil, err
	}
	buf := make([]byte, 65535)
	n, err := c.Read(buf)
	if err != nil {
		return nil, err
	}
	return buf[:n], nil
}

type loggingListener struct{ quic.EarlyListener }

func (l loggingListener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		logf("conn %s", c.RemoteAddr())
		go func() {
			select {
			case <-c.HandshakeComplete().Done():
				logf("handshake 0rtt=%v", c.ConnectionState().TLS.Used0RTT)
			case <-c.Context().Done():
			}
		}()
	}
	return c, err
}

func main() {
	mode, listen, upstream, certFile, keyFile, resetHex, logPath := os.Args[1], os.Args[2], os.Args[3], os.Args[4], os.Args[5], os.Args[6], os.Args[7]
	var err error
	logFile, err = os.OpenFile(logPath, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		panic(err)
	}
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		panic(err)
	}
	resetKey, _ := hex.DecodeString(resetHex)
	alpn := "doq"
	if mode == "doh3" {
		alpn = "h3"
	}
	tlsConf := &tls.Config{Certificates: []tls.Certificate{cert}, NextProtos: []string{alpn}}
	qc := &quic.Config{StatelessResetKey: resetKey, MaxIdleTimeout: 60 * time.Second}
	udp, err := net.ListenPacket("udp", listen)
	if err != nil {
		panic(err)
	}
	ln, err := quic.ListenEarly(udp, tlsConf, qc)
	if err != nil {
		panic(err)
	}
	fmt.Println("ready")
	if mode == "doh3" {
		srv := &http3.Server{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			q, err := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
			if err != nil || len(q) < 12 {
				w.WriteHeader(400)
				return
			}
			logf("doh3 %s id=%d", r.Method, binary.BigEndian.Uint16(q))
			a, err := forward(upstream, q)
			if err != nil {
				w.WriteHeader(502)
				return
			}
			w.Header().Set("Content-Type", "application/dns-message")
			w.Write(a)
		})}
		srv.ServeListener(loggingListener{ln})
		return
	}
	for {
		c, err := loggingListener{ln}.Accept(context.Background())
		if err != nil {
			return
		}
		go func(c quic.EarlyConnection) {
			for {
				s, err := c.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go func(s quic.Stream) {
					var l [2]byte
					if _, err := io.ReadFull(s, l[:]); err != nil {
						s.CancelRead(1)
						return
					}
					q := make([]byte, binary.BigEndian.Uint16(l[:]))
					if _, err := io.ReadFull(s, q); err != nil {
						return
					}
					logf("doq stream=%d id=%d", s.StreamID(), binary.BigEndian.Uint16(q))
					a, err := forward(upstream, q)
					if err != nil {
						s.CancelWrite(2)
						return
					}
					out := make([]byte, 2+len(a))
					binary.BigEndian.PutUint16(out, uint16(len(a)))
					copy(out[2:], a)
					s.Write(out)
					s.Close()
				}(s)
			}
		}(c)
	}
}
)go";

// The peer's program, built on first use; empty when Go or quic-go is missing.
inline const std::string& QuicDnsPeer() {
  // Allocated and not deleted, so its destructor does not run at process exit, whatever order
  // other statics are destroyed in.
  static torvane::testing::TempDir* dir = new torvane::testing::TempDir("quic-dns-peer");
  // A function-local static is initialised once even when threads call together. An empty result
  // is kept too, so a failed build is not tried again in this process.
  static const std::string bin = torvane::testing::BuildGoPeer(*dir, "quicdns", kQuicDnsPeerSource);
  return bin;
}

}  // namespace torvane::dns::testing
