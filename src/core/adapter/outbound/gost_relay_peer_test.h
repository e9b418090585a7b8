/*
 * Compiles a Go program, kept here as a string, into an executable that tests run as a separate
 * server process. The process accepts TCP, adds TLS when given a certificate, and serves one
 * request per connection or, with -mux, one per stream of an smux session. Each request is parsed
 * and logged, then checked against the refusal status and the credentials, given a target, dialed,
 * answered and relayed. Because the log line comes before those checks, a refused request is
 * logged too, while one that does not parse is answered with status 1 and leaves no line.
 */
#pragma once
// A GOST relay server for the tests (no relay server is packaged in Debian), written from the
// protocol's tables in Go with Debian's smux and Go's crypto/tls, built offline.
#include <string>

#include "testing/go_peer.h"

namespace torvane::testing {

// A request is version 1, a command, a two-byte big-endian length and that many bytes of features,
// each with a type, a two-byte length and a payload. In 1 1 0 5 4 0 2 0 0 the length is 5 and the
// one feature has type 4, length 2 and value 0. UDP is chosen when the command has bit 0x80 set or
// the network is 1. The success answer carries 5 feature bytes, so a client that leaves them
// unread hands them on as the target's data. Handlers run concurrently, hence the mutex around
// each log line.
inline constexpr const char* kGostRelayPeerSource =
    R"go(// A GOST relay server for the tests. It reads one relay request per connection (or per smux
// stream with -mux), answers and relays TCP, or UDP as 2-byte-length frames, to the requested
// target or to -forward. -status N refuses every request with that status; -user and -pass
// require those credentials (status 2 otherwise). Each request is logged on a line of its own:
// "request cmd=81 network=1 addr=1.2.3.4:53 user=u", and with TLS each client's server name:
// "sni=localhost".
package main

import (
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"

	"github.com/xtaci/smux"
)

var (
	listen   = flag.String("listen", "127.0.0.1:0", "")
	certFile = flag.String("cert", "", "")
	keyFile  = flag.String("key", "", "")
	useMux   = flag.Bool("mux", false, "")
	forward  = flag.String("forward", "", "")
	status   = flag.Int("status", 0, "")
	wantUser = flag.String("user", "", "")
	wantPass = flag.String("pass", "", "")
	logMu    sync.Mutex
)

type request struct {
	cmd        byte
	user, pass string
	addr       string
	network    uint16
}

func readAddr(p []byte) (string, error) {
	if len(p) < 1 {
		return "", errors.New("short address")
	}
	var host string
	rest := p[1:]
	switch p[0] {
	case 1:
		if len(rest) < 4 {
			return "", errors.New("short ipv4")
		}
		host, rest = net.IP(rest[:4]).String(), rest[4:]
	case 4:
		if len(rest) < 16 {
			return "", errors.New("short ipv6")
		}
		host, rest = net.IP(rest[:16]).String(), rest[16:]
	case 3:
		if len(rest) < 1 || len(rest) < 1+int(rest[0]) {
			return "", errors.New("short name")
		}
		host, rest = string(rest[1:1+int(rest[0])]), rest[1+int(rest[0]):]
	default:
		return "", errors.New("bad address type")
	}
	if len(rest) != 2 {
		return "", errors.New("bad port")
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(rest)))), nil
}

func readRequest(c io.Reader) (*request, error) {
	head := make([]byte, 4)
	if _, err := io.ReadFull(c, head); err != nil {
		return nil, err
	}
	if head[0] != 1 {
		return nil, errors.New("bad version")
	}
	features := make([]byte, binary.BigEndian.Uint16(head[2:]))
	if _, err := io.ReadFull(c, features); err != nil {
		return nil, err
	}
	r := &request{cmd: head[1]}
	for len(features) > 0 {
		if len(features) < 3 {
			return nil, errors.New("short feature")
		}
		t, n := features[0], int(binary.BigEndian.Uint16(features[1:3]))
		if len(features) < 3+n {
			return nil, errors.New("short feature payload")
		}
		p := features[3 : 3+n]
		features = features[3+n:]
		switch t {
		case 1:
			if len(p) < 1 || len(p) < 2+int(p[0]) {
				return nil, errors.New("bad user feature")
			}
			r.user = string(p[1 : 1+int(p[0])])
			q := p[1+int(p[0]):]
			if len(q) != 1+int(q[0]) {
				return nil, errors.New("bad password")
			}
			r.pass = string(q[1:])
		case 2:
			a, err := readAddr(p)
			if err != nil {
				return nil, err
			}
			r.addr = a
		case 4:
			if len(p) != 2 {
				return nil, errors.New("bad network")
			}
			r.network = binary.BigEndian.Uint16(p)
		}
	}
	return r, nil
}

func answer(c io.Writer, st byte) error {
	if st != 0 {
		_, err := c.Write([]byte{1, st, 0, 0})
		return err
	}
	// A success with a feature the client must skip (an address, 5 bytes).
	_, err := c.Write([]byte{1, 0, 0, 5, 2, 0, 2, 0, 0})
	return err
}

func handle(c net.Conn) {
	defer c.Close()
	r, err := readRequest(c)
	if err != nil {
		answer(c, 1)
		return
	}
	logMu.Lock()
	fmt.Printf("request cmd=%02x network=%d addr=%s user=%s\n", r.cmd, r.network, r.addr, r.user)
	logMu.Unlock()
	if *status != 0 {
		answer(c, byte(*status))
		return
	}
	if *wantUser != "" && (r.user != *wantUser || r.pass != *wantPass) {
		answer(c, 2)
		return
	}
	target := r.addr
	if target == "" {
		target = *forward
	}
	if target == "" {
		answer(c, 1)
		return
	}
	if r.cmd&0x80 != 0 || r.network == 1 {
		up, err := net.Dial("udp", target)
		if err != nil {
			answer(c, 6)
			return
		}
		defer up.Close()
		answer(c, 0)
		go func() {
			buf := make([]byte, 65536)
			for {
				n, err := up.Read(buf)
				if err != nil {
					return
				}
				frame := append([]byte{byte(n >> 8), byte(n)}, buf[:n]...)
				if _, err := c.Write(frame); err != nil {
					return
				}
			}
		}()
		head := make([]byte, 2)
		for {
			if _, err := io.ReadFull(c, head); err != nil {
				return
			}
			d := make([]byte, binary.BigEndian.Uint16(head))
			if _, err := io.ReadFull(c, d); err != nil {
				return
			}
			up.Write(d)
		}
	}
	up, err := net.Dial("tcp", target)
	if err != nil {
		answer(c, 6)
		return
	}
	defer up.Close()
	answer(c, 0)
	go func() {
		io.Copy(up, c)
		if t, ok := up.(*net.TCPConn); ok {
			t.CloseWrite()
		}
	}()
	io.Copy(c, up)
}

func main() {
	flag.Parse()
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		panic(err)
	}
	if *certFile != "" {
		cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
		if err != nil {
			panic(err)
		}
		ln = tls.NewListener(ln, &tls.Config{GetCertificate: func(h *tls.ClientHelloInfo) (*tls.Certificate, error) {
			logMu.Lock()
			fmt.Printf("sni=%s\n", h.ServerName)
			logMu.Unlock()
			return &cert, nil
		}})
	}
	fmt.Fprintln(os.Stderr, "listening", ln.Addr())
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		if !*useMux {
			go handle(c)
			continue
		}
		go func(c net.Conn) {
			conf := smux.DefaultConfig()
			conf.Version = 1
			session, err := smux.Server(c, conf)
			if err != nil {
				c.Close()
				return
			}
			defer session.Close()
			for {
				s, err := session.AcceptStream()
				if err != nil {
					return
				}
				go handle(s)
			}
		}(c)
	}
}
)go";

// Builds the relay server into dir; its path, or empty when Go or smux is missing.
inline std::string BuildGostRelayPeer(const TempDir& dir) {
  // The behavior is chosen by flags when the process starts, so one build serves the plain, TLS,
  // smux, forward and refusing cases without compiling again. The fixture uses the returned path
  // as the first element of the command line, so an empty result has to be caught before any
  // start, as its SetUp does. The program takes its listen address from -listen and reports the
  // bound one on standard error, while the request and sni lines go to standard output. The source
  // needs the smux package at build time, not just the Go toolchain.
  return BuildGoPeer(dir, "gostrelay", kGostRelayPeerSource);
}

}  // namespace torvane::testing
