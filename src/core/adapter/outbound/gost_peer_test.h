#pragma once
// A gost-plugin peer for the tests, built from Debian's Go packages.
#include <string>

#include "testing/go_peer.h"

namespace torvane::testing {

// The gost-plugin peer: a WebSocket server with an smux session per connection, built from
// Debian's Go packages (gorilla/websocket, xtaci/smux) in GOPATH mode, offline.
inline constexpr const char* kGostPeerSource =
    R"go(// A gost-plugin peer for the tests: a WebSocket server (TLS when given a certificate and key)
// that runs an smux server session on each connection and relays its streams to the target.
// Usage: gostpeer LISTEN TARGET PATH [CERT KEY]
package main

import (
	"io"
	"net"
	"net/http"
	"os"
	"time"

	"github.com/gorilla/websocket"
	"github.com/xtaci/smux"
)

// wsConn is a WebSocket connection as a byte stream: binary messages in both directions.
type wsConn struct {
	*websocket.Conn
	r io.Reader
}

func (c *wsConn) Read(b []byte) (int, error) {
	for {
		if c.r == nil {
			_, r, err := c.NextReader()
			if err != nil {
				return 0, err
			}
			c.r = r
		}
		n, err := c.r.Read(b)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(b []byte) (int, error) {
	if err := c.WriteMessage(websocket.BinaryMessage, b); err != nil {
		return 0, err
	}
	return len(b), nil
}

func (c *wsConn) SetDeadline(t time.Time) error {
	c.SetReadDeadline(t)
	return c.SetWriteDeadline(t)
}

func relay(stream net.Conn, target string) {
	defer stream.Close()
	up, err := net.Dial("tcp", target)
	if err != nil {
		return
	}
	defer up.Close()
	go io.Copy(up, stream)
	io.Copy(stream, up)
}

func main() {
	listen, target, path := os.Args[1], os.Args[2], os.Args[3]
	upgrader := websocket.Upgrader{}
	http.HandleFunc(path, func(w http.ResponseWriter, r *http.Request) {
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		conf := smux.DefaultConfig()
		conf.Version = 1
		session, err := smux.Server(&wsConn{Conn: ws}, conf)
		if err != nil {
			ws.Close()
			return
		}
		defer session.Close()
		for {
			stream, err := session.AcceptStream()
			if err != nil {
				return
			}
			go relay(stream, target)
		}
	})
	if len(os.Args) > 5 {
		panic(http.ListenAndServeTLS(listen, os.Args[4], os.Args[5], nil))
	}
	panic(http.ListenAndServe(listen, nil))
}
)go";

// Builds the peer into dir; its path, or empty when Go or the packages are missing.
inline std::string BuildGostPeer(const TempDir& dir) {
  return BuildGoPeer(dir, "gostpeer", kGostPeerSource);
}

}  // namespace torvane::testing
