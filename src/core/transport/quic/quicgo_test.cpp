// The stack against quic-go (Debian's package, built offline in GOPATH mode), both directions:
// a stream echoed whole, datagrams with a too-large one on each side, stream cancellation
// codes and connection close codes seen by the other side, and 0-RTT on a resumed connection.
// Both servers act on the same one-byte commands at the start of each stream (the Go source
// below says which).
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/component/tls/ticket.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/quic/udp_batch.h"
#include "testing/go_peer.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::quic::quicgo_test {
namespace {

// The Go peer's whole source, compiled when the tests run. Its log lines are an interface: the
// tests below search for texts such as "handshake 0rtt=true", "read ended stream code=9", "ok echo
// 1048576" and "done", so a changed format here needs the same change there. A failed check logs
// FAIL and carries on, while a failed dial or redial logs FAIL and returns, which leaves out
// "done".
constexpr const char* kSource =
    R"go(// An echo and datagram peer on quic-go for the stack's tests, as server or as client.
//
//	peer server LISTEN CERT KEY LOG
//	peer client ADDR CA LOG
//
// The server side (ours speaks the same) acts on the first byte of each stream: 'e' echoes
// the rest to its FIN, 'c' cancels both directions (write code 7, read code 8), 'r' reads to
// the end and logs how it ended (as does a stream reset before its first byte), 'x' closes
// the connection with code 0x43 "go away". Datagrams are echoed. Both sides log how each connection ended and whether it used 0-RTT.
package main

import (
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"os"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go"
)

var logMu sync.Mutex
var logFile *os.File

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Fprintf(logFile, format+"\n", args...)
	logFile.Sync()
}

func describe(err error) string {
	var app *quic.ApplicationError
	var st *quic.StreamError
	switch {
	case err == nil || err == io.EOF:
		return "eof"
	case errors.As(err, &app):
		return fmt.Sprintf("app code=%#x reason=%q remote=%v", uint64(app.ErrorCode), app.ErrorMessage, app.Remote)
	case errors.As(err, &st):
		return fmt.Sprintf("stream code=%d", st.ErrorCode)
	}
	return "other " + err.Error()
}

func serve(c quic.EarlyConnection) {
	go func() {
		<-c.HandshakeComplete().Done()
		logf("handshake 0rtt=%v", c.ConnectionState().TLS.Used0RTT)
	}()
	go func() {
		for {
			m, err := c.ReceiveMessage()
			if err != nil {
				return
			}
			c.SendMessage(m)
		}
	}()
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			logf("conn ended %s", describe(err))
			return
		}
		go func(s quic.Stream) {
			var cmd [1]byte
			if _, err := io.ReadFull(s, cmd[:]); err != nil {
				// A reset can overtake the stream's first bytes.
				logf("read ended %s", describe(err))
				return
			}
			switch cmd[0] {
			case 'e':
				io.Copy(s, s)
				s.Close()
			case 'c':
				s.CancelWrite(7)
				s.CancelRead(8)
			case 'r':
				_, err := io.Copy(io.Discard, s)
				logf("read ended %s", describe(err))
				s.Close()
			case 'x':
				c.CloseWithError(0x43, "go away")
			}
		}(s)
	}
}

func runServer(listen, certFile, keyFile string) {
	cert, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		panic(err)
	}
	ln, err := quic.ListenAddrEarly(listen, &tls.Config{Certificates: []tls.Certificate{cert},
		NextProtos: []string{"test"}}, &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 60 * time.Second})
	if err != nil {
		panic(err)
	}
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go serve(c)
	}
}

func check(ok bool, format string, args ...interface{}) {
	if ok {
		logf("ok "+format, args...)
	} else {
		logf("FAIL "+format, args...)
	}
}

// The client's steps against a server that acts on the commands above.
func runClient(addr, caFile string) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		panic(err)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	tlsConf := &tls.Config{RootCAs: roots, ServerName: "localhost", NextProtos: []string{"test"},
		ClientSessionCache: tls.NewLRUClientSessionCache(4)}
	conf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 60 * time.Second}
	ctx, cancel := context.WithTimeout(context.Background(), 30*time.Second)
	defer cancel()
	c, err := quic.DialAddrEarlyContext(ctx, addr, tlsConf, conf)
	if err != nil {
		logf("FAIL dial %v", err)
		return
	}
	<-c.HandshakeComplete().Done()

	// A stream echoed whole.
	body := make([]byte, 1<<20)
	for i := range body {
		body[i] = byte(i * 7)
	}
	s, _ := c.OpenStreamSync(ctx)
	go func() {
		s.Write([]byte{'e'})
		s.Write(body)
		s.Close()
	}()
	got, err := io.ReadAll(s)
	check(err == nil && bytes.Equal(got, body), "echo %d bytes sha %x", len(got), sha256.Sum256(got))

	// Datagrams: one too large for the server's frame size, then echoes.
	err = c.SendMessage(make([]byte, 1300))
	check(err != nil, "too large: %v", err)
	echoed := make(chan []byte, 1)
	go func() {
		m, err := c.ReceiveMessage()
		if err == nil {
			echoed <- m
		}
	}()
	dg := bytes.Repeat([]byte{'d'}, 1000)
	seen := false
	for i := 0; i < 50 && !seen; i++ {
		c.SendMessage(dg)
		select {
		case m := <-echoed:
			seen = bytes.Equal(m, dg)
		case <-time.After(200 * time.Millisecond):
		}
	}
	check(seen, "datagram echoed")

	// The server cancels both directions with codes 7 and 8.
	s, _ = c.OpenStreamSync(ctx)
	s.Write([]byte{'c'})
	_, err = io.ReadAll(s)
	check(describe(err) == "stream code=7", "their reset: %s", describe(err))
	var werr error
	for i := 0; i < 1000 && werr == nil; i++ {
		_, werr = s.Write(make([]byte, 1024))
		time.Sleep(time.Millisecond)
	}
	check(describe(werr) == "stream code=8", "their stop sending: %s", describe(werr))

	// Our reset with code 9 reaches the server's reader (it logs it).
	s, _ = c.OpenStreamSync(ctx)
	s.Write([]byte{'r', 'a', 'b'})
	time.Sleep(100 * time.Millisecond)
	s.CancelWrite(9)

	// The server closes the connection with 0x43.
	s, _ = c.OpenStreamSync(ctx)
	s.Write([]byte{'x'})
	<-c.Context().Done()
	_, err = c.AcceptStream(context.Background())
	check(describe(err) == `app code=0x43 reason="go away" remote=true`, "their close: %s", describe(err))

	// A resumed connection sends its first stream in 0-RTT, then closes with 0x42.
	c, err = quic.DialAddrEarlyContext(ctx, addr, tlsConf, conf)
	if err != nil {
		logf("FAIL redial %v", err)
		return
	}
	s, _ = c.OpenStreamSync(ctx)
	s.Write([]byte("eearly"))
	s.Close()
	got, err = io.ReadAll(s)
	check(err == nil && string(got) == "early", "early echo %q", got)
	<-c.HandshakeComplete().Done()
	check(c.ConnectionState().TLS.Used0RTT, "0rtt=%v", c.ConnectionState().TLS.Used0RTT)
	// An echo in 1-RTT shows that the server finished its handshake too: a close before that
	// would reach it as the transport's APPLICATION_ERROR.
	s, _ = c.OpenStreamSync(ctx)
	s.Write([]byte("elate"))
	s.Close()
	got, err = io.ReadAll(s)
	check(err == nil && string(got) == "late", "late echo %q", got)
	c.CloseWithError(0x42, "bye")
	logf("done")
}

func main() {
	var err error
	logFile, err = os.OpenFile(os.Args[len(os.Args)-1], os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		panic(err)
	}
	if os.Args[1] == "server" {
		fmt.Println("ready")
		runServer(os.Args[2], os.Args[3], os.Args[4])
	} else {
		runClient(os.Args[2], os.Args[3])
	}
}
)go";

// The peer, built once per test process (empty when Go or quic-go is missing).
const std::string& PeerBinary() {
  // Both statics are set on the first call only, so later tests reuse the same build. The
  // directory object is never destroyed, so the binary stays usable for every test in the process.
  static torvane::testing::TempDir* dir = new torvane::testing::TempDir("quic-go-peer");
  static const std::string bin = torvane::testing::BuildGoPeer(*dir, "quic-go-peer", kSource);
  return bin;
}

// Expands to an unbraced if that ends at the caller's semicolon, so it stands as a statement of
// its own, ahead of anything that starts the peer.
#define REQUIRE_PEER()                                     \
  if (PeerBinary().empty())                                \
  TORVANE_SKIP_WITHOUT_PEER() << "go or Debian's quic-go " \
                                 "(golang-github-lucas-clemente-quic-go-dev) is missing"

// Callers get only the context, and its deadline is what ends a wait. The cancel functions are
// kept for the life of the process in a list without a lock, so calls belong on the test's own
// thread.
ContextPtr Timeout(Duration d = seconds(30)) {
  static std::vector<CancelFunc>* keep = new std::vector<CancelFunc>;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  keep->push_back(cancel);
  return ctx;
}

// The view borrows the bytes, so they must outlive the call it is passed to. The length comes from
// the string_view, so a literal's terminating zero is not sent.
ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads until the stream reports an error. A clean FIN arrives that way too, as EOF, so a caller
// that must tell a whole stream from a reset one passes end and looks at it.
std::string ReadAll(Stream& s, Error* end = nullptr) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto r = s.Read(buf);
    // Appended before the error is looked at, so bytes delivered together with the end of the
    // stream are kept.
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) {
      if (end) *end = r.err;
      return out;
    }
  }
}

// An error that carries no stream code gives all ones rather than 0, so it cannot pass for one of
// the codes 7, 8 and 9 that the tests compare with.
uint64_t StreamCode(const Error& e) {
  const auto* d = DetailOf<StreamErrorDetail>(e);
  return d ? d->code : ~0ull;
}

// The idle timeout equals the Go peer's and is twice the 30-second waits used below, so a stalled
// step runs into its own deadline first.
Config DatagramConfig() {
  Config c;
  c.EnableDatagrams = true;
  c.MaxIdleTimeout = seconds(60);
  return c;
}

// The blocks run in order on one connection until "their close code" ends it, so a new step that
// needs conn goes before that one. The last block dials again and depends on the session that the
// first connection left in tls->sessions.
TEST(QuicGo, OurClientAgainstTheirServer) {
  REQUIRE_PEER();
  torvane::testing::Peer peer("quic-go-server");
  const std::string d = peer.Dir().Path();
  peer.Dir().Write("cert.pem", fixture::Leaf().cert);
  peer.Dir().Write("key.pem", fixture::Leaf().key);
  ASSERT_TRUE(peer.Start(
      [&](uint16_t port) {
        // The order follows the Go main: after the program come the mode, listen address,
        // certificate and key, and the log path is taken from whichever argument is last.
        return std::vector<std::string>{
            PeerBinary(),    "server",       "127.0.0.1:" + std::to_string(port),
            d + "/cert.pem", d + "/key.pem", d + "/peer.log"};
      },
      torvane::testing::Proto::UDP))
      << peer.Output();
  const net::Addr addr = net::Addr::UDP(net::AddrPort(net::IP::V4(127, 0, 0, 1), peer.Port()));
  auto tls = fixture::ClientTls();
  // Set before the first dial so that the ticket this connection receives is still there for the
  // 0-RTT dial at the end.
  tls->sessions = std::make_shared<tls::SessionCache>();
  auto c = fixture::DialTo(addr, DatagramConfig(), tls, false, seconds(30));
  ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << peer.Output("peer.log");
  ConnectionPtr conn = *c;

  {
    SCOPED_TRACE("a stream echoed whole");
    std::string body(1 << 20, 0);
    // The pattern wraps at a byte, for example i = 37 gives 259, stored as 3. It repeats every 256
    // bytes, so data shifted by any other distance shows up as a mismatch.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    auto s = conn->OpenStream();
    ASSERT_TRUE(s.ok());
    // Writing has its own thread because the peer echoes while it reads. If this thread wrote the
    // whole body before reading, flow control could stall both directions.
    auto writer = std::async(std::launch::async, [&] {
      (*s)->Write(View("e"));
      (*s)->Write(View(body));
      (*s)->CloseWrite();
    });
    EXPECT_TRUE(ReadAll(**s) == body);
    writer.wait();
  }
  {
    SCOPED_TRACE("datagrams");
    // 100000 bytes exceed what any UDP datagram can hold, so the send must be refused, and the
    // error's detail tells the real limit.
    Error big = conn->SendDatagram(Bytes(100000, 'd'));
    const auto* too = DetailOf<DatagramTooLargeDetail>(big);
    ASSERT_TRUE(too) << big.Text();
    EXPECT_GT(too->max_payload, 1000u);
    EXPECT_LT(too->max_payload, 1500u);
    // The reported limit is tested as an exact boundary: that many bytes are accepted and one more
    // is refused.
    EXPECT_FALSE(conn->SendDatagram(Bytes(too->max_payload, 'd')));
    EXPECT_TRUE(
        DetailOf<DatagramTooLargeDetail>(conn->SendDatagram(Bytes(too->max_payload + 1, 'd'))));
    // Filled with 'e' so that a late echo of the 'd' datagram sent above is not taken for this
    // one.
    const Bytes dg(1000, 'e');
    bool seen = false;
    // Datagrams are not retransmitted, so a lost one is simply sent again: 50 tries of at most 300
    // ms each bound the loop at about 15 seconds.
    for (int i = 0; i < 50 && !seen; ++i) {
      ASSERT_FALSE(conn->SendDatagram(dg));
      auto m = conn->ReceiveDatagram(Timeout(milliseconds(300)));
      seen = m.ok() && *m == dg;
    }
    EXPECT_TRUE(seen);
  }
  {
    SCOPED_TRACE("their cancellation codes");
    auto s = conn->OpenStream();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Write(View("c")).err);
    Error end;
    // The peer's CancelWrite(7) resets its sending side, which ends our reads with code 7. Its
    // CancelRead(8) asks us to stop sending and shows up in our writes instead.
    ReadAll(**s, &end);
    EXPECT_EQ(StreamCode(end), 7u) << end.Text();
    Error werr;
    const std::string chunk(1024, 'w');
    // Writes can still succeed until the peer's request to stop arrives, so chunks are sent until
    // one fails.
    EXPECT_TRUE(torvane::testing::Eventually([&] {
      werr = (*s)->Write(View(chunk)).err;
      return bool(werr);
    }));
    EXPECT_EQ(StreamCode(werr), 8u) << werr.Text();
  }
  {
    SCOPED_TRACE("our reset code");
    auto s = conn->OpenStream();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Write(View("rab")).err);
    (*s)->CancelWrite(9);
    // The peer logs the same text whether the reset comes after the command byte or overtakes it,
    // so either order of arrival satisfies the search.
    EXPECT_TRUE(torvane::testing::Eventually([&] {
      return peer.Output("peer.log").find("read ended stream code=9") != std::string::npos;
    })) << peer.Output("peer.log");
  }
  {
    SCOPED_TRACE("their close code");
    auto s = conn->OpenStream();
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Write(View("x")).err);
    // The close arrives some time after the write, so the connection's error is read only once its
    // context is done.
    ASSERT_TRUE(conn->Context()->Done()->WaitFor(seconds(30)));
    const auto* app = DetailOf<ApplicationErrorDetail>(conn->Err());
    ASSERT_TRUE(app) << conn->Err().Text();
    EXPECT_EQ(app->code, 0x43u);
    EXPECT_EQ(app->reason, "go away");
    EXPECT_TRUE(app->remote);
  }
  {
    SCOPED_TRACE("0-RTT, then our close code");
    // Checked first so that a missing ticket fails here, rather than later as a connection that
    // did not use 0-RTT.
    ASSERT_TRUE(tls->sessions->Get("localhost").has_value());
    auto e = fixture::DialTo(addr, DatagramConfig(), tls, true, seconds(30));
    ASSERT_TRUE(e.ok()) << e.error().Text();
    auto s = (*e)->OpenStream();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    ASSERT_FALSE((*s)->Write(View("eearly")).err);
    ASSERT_FALSE((*s)->CloseWrite());
    EXPECT_EQ(ReadAll(**s), "early");
    // Whether the server accepted the early data is settled only by the handshake, so used_0rtt is
    // read after this wait, although the echo may already be complete.
    ASSERT_TRUE((*e)->HandshakeComplete()->WaitFor(seconds(30)));
    EXPECT_TRUE((*e)->State().used_0rtt);
    // Closed before the server's handshake completed, the code would reach it as the
    // transport's APPLICATION_ERROR (the close then also goes in Handshake packets).
    EXPECT_TRUE(torvane::testing::Eventually([&] {
      // The first connection made a full handshake and logged 0rtt=false, so this line can only
      // come from the resumed one.
      return peer.Output("peer.log").find("handshake 0rtt=true") != std::string::npos;
    })) << peer.Output("peer.log");
    (*e)->CloseWithError(0x42, "bye");
    EXPECT_TRUE(torvane::testing::Eventually([&] {
      // The peer prints the code in hexadecimal and the reason quoted, and remote=true because,
      // seen from its side, the close came from us.
      return peer.Output("peer.log").find("conn ended app code=0x42 reason=\"bye\" remote=true") !=
             std::string::npos;
    })) << peer.Output("peer.log");
  }
}

// Our server acting on the same commands, with what it saw.
struct CommandServer {
  // One task accepts connections, and each connection gets two more: Serve for its streams and a
  // loop that echoes datagrams, since both block while they wait. The accept task ends when Accept
  // fails, which the destructor brings about by closing the listener.
  CommandServer() {
    Config cfg = DatagramConfig();
    cfg.MaxDatagramFrameSize = 1200;  // their 1300-byte datagram is too large for it
    cfg.Allow0RTT = true;
    auto tls = fixture::ServerTls();
    // The client's redial presents a ticket from its first connection, so resumption needs this
    // sealer, and early data needs Allow0RTT as well.
    tls->session_tickets = std::make_shared<tls::TicketSealer>();
    server = std::make_unique<fixture::Server>(cfg, tls);
    loop = std::async(std::launch::async, [this] {
      for (;;) {
        auto c = server->ln->Accept(Background());
        if (!c.ok()) return;
        // The future has to be stored: one returned by std::async blocks in its destructor, so
        // dropping it here would hold up the next Accept until this connection ended.
        tasks.push_back(std::async(std::launch::async, [this, c = *c] { Serve(c); }));
        tasks.push_back(std::async(std::launch::async, [c = *c] {
          for (;;) {
            auto m = c->ReceiveDatagram(Background());
            if (!m.ok()) return;
            c->SendDatagram(*m);
          }
        }));
      }
    });
  }
  // Closing comes first because it makes Accept fail. Waiting for the loop then ensures that
  // nothing is still being added to tasks when the members are destroyed.
  ~CommandServer() {
    server->ln->Close();
    loop.wait();
  }
  // Connection and stream tasks call this at the same time as the test thread looks lines up,
  // hence the lock here and in the two readers below.
  void Note(std::string line) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(line));
  }
  // Matches a whole line, unlike the substring searches in the Go peer's log, so the expected text
  // must be exact.
  bool Saw(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  }
  std::string Seen() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : seen) out += l + "\n";
    return out;
  }
  void Serve(const ConnectionPtr& c) {
    // used_0rtt is final only after the handshake. Streams that arrive as early data wait until
    // the accept loop below starts.
    c->HandshakeComplete()->WaitFor(seconds(30));
    Note(std::string("0rtt=") + (c->State().used_0rtt ? "true" : "false"));
    // These futures also block when destroyed, so Serve returns only after its stream handlers
    // have finished.
    std::vector<std::future<void>> streams;
    for (;;) {
      auto s = c->AcceptStream(Background());
      if (!s.ok()) {
        // Only a close with an application code leaves a line; other endings, such as an idle
        // timeout, are not noted. The code is written in decimal, so 0x42 appears as "ended
        // code=66 reason=bye remote".
        const auto* app = DetailOf<ApplicationErrorDetail>(s.error());
        if (app)
          Note("ended code=" + std::to_string(app->code) + " reason=" + app->reason +
               (app->remote ? " remote" : " local"));
        return;
      }
      // The connection and stream are captured by value because the handler runs on while the loop
      // moves on to the next stream.
      streams.push_back(std::async(std::launch::async, [this, c, s = *s] {
        uint8_t cmd = 0;
        if (auto r = s->Read(std::span(&cmd, 1)); r.n != 1) {
          Note("reset code=" + std::to_string(StreamCode(r.err)));  // overtaken by a reset
          return;
        }
        if (cmd == 'e') {
          uint8_t buf[65536];
          for (;;) {
            auto r = s->Read(buf);
            // The bytes are echoed before the error is checked, so data that arrives together with
            // the FIN is not lost from the echo.
            if (r.n) s->Write(std::span(buf, r.n));
            if (r.err) break;
          }
          s->Close();
        } else if (cmd == 'c') {
          s->CancelWrite(7);
          s->CancelRead(8);
        } else if (cmd == 'r') {
          Error end;
          ReadAll(*s, &end);
          // A stream that ends cleanly carries no code and is noted with the all-ones value, so
          // "reset code=9" appears only for a real reset with code 9.
          Note("reset code=" + std::to_string(StreamCode(end)));
        } else if (cmd == 'x') {
          c->CloseWithError(0x43, "go away");
        }
      }));
    }
  }
  // The order of the members matters. They are destroyed in reverse, so tasks waits for its
  // futures while seen, mu and server, which those tasks use, still exist.
  std::unique_ptr<fixture::Server> server;
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::future<void>> tasks;
  std::future<void> loop;
};

// 64 MiB echoed whole by quic-go's server, with our sends in GSO trains and with GSO off:
// both directions of the echo cross our batched sends and receives.
TEST(QuicGo, LongEchoWithGsoOnAndOff) {
  REQUIRE_PEER();
  torvane::testing::Peer peer("quic-go-server");
  const std::string d = peer.Dir().Path();
  peer.Dir().Write("cert.pem", fixture::Leaf().cert);
  peer.Dir().Write("key.pem", fixture::Leaf().key);
  ASSERT_TRUE(peer.Start(
      [&](uint16_t port) {
        return std::vector<std::string>{
            PeerBinary(),    "server",       "127.0.0.1:" + std::to_string(port),
            d + "/cert.pem", d + "/key.pem", d + "/peer.log"};
      },
      torvane::testing::Proto::UDP))
      << peer.Output();
  const net::Addr addr = net::Addr::UDP(net::AddrPort(net::IP::V4(127, 0, 0, 1), peer.Port()));
  std::string body(64 << 20, 0);
  uint32_t x = 1;
  for (char& ch : body) {
    // A linear congruential step modulo 2^32, of which bits 16 to 23 are kept, as the low bits
    // repeat sooner. From x = 1 it gives 1103527590, shifted 16838, stored as byte 198. The data
    // is the same in every run and repeats only after 16 MiB, so misplaced blocks are caught.
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>(x >> 16);
  }
  // Each pass dials a new connection because the GSO setting is part of its Config; the same Go
  // server serves both.
  for (const bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "GSO on" : "GSO off");
    Config cfg = DatagramConfig();
    cfg.DisableGSO = !gso;
    auto c = fixture::DialTo(addr, cfg, fixture::ClientTls(), false, seconds(30));
    ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << peer.Output("peer.log");
    auto s = (*c)->OpenStream();
    ASSERT_TRUE(s.ok());
    auto writer = std::async(std::launch::async, [&] {
      (*s)->Write(View("e"));
      (*s)->Write(View(body));
      (*s)->CloseWrite();
    });
    Error end;
    // Read while the writer still runs, as 64 MiB each way will not fit in the buffers between the
    // two sides.
    const std::string got = ReadAll(**s, &end);
    writer.wait();
    // The three checks tell failures apart: a stream that ended with an error, one of the wrong
    // length, and one with altered bytes.
    EXPECT_TRUE(Is(end, errors::EOF_)) << end.Text();
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    // Counted by the connection's local address, which tells this pass's sends from the other's.
    // The count shows that the setting took effect, which the echoed data alone could not.
    const uint64_t trains = detail::GsoTrainsSentFrom((*c)->LocalAddr());
    if (gso)
      EXPECT_GT(trains, 0u);
    else
      EXPECT_EQ(trains, 0u);
    (*c)->CloseWithError(0, "");
  }
}

TEST(QuicGo, TheirClientAgainstOurServer) {
  REQUIRE_PEER();
  CommandServer s;
  torvane::testing::TempDir dir("quic-go-client");
  const std::string ca = dir.Write("ca.pem", fixture::Pki().CAPem());
  // Blocks until the client exits. The client returns status 0 even after it logged FAIL, so a
  // nonzero status means a panic, whose text 2>&1 brings into r.out, or the 120-second limit. The
  // checks' results are in the log.
  auto r = torvane::testing::Run("timeout 120 " + PeerBinary() + " client 127.0.0.1:" +
                                 std::to_string(s.server->addr.AddrPort().Port()) + " " + ca + " " +
                                 (dir / "log") + " 2>&1");
  const std::string log = dir.Read("log");
  EXPECT_EQ(r.status, 0) << r.out;
  // The client writes "done" as its last step, so its absence shows an early return even where the
  // other lines look right.
  EXPECT_NE(log.find("done"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAIL"), std::string::npos) << log;
  for (const char* want :
       {"ok echo 1048576", "ok too large: message too large", "ok datagram echoed",
        "ok their reset: stream code=7", "ok their stop sending: stream code=8",
        "ok their close: app code=0x43", "ok early echo", "ok 0rtt=true"})
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  // The client may exit before this server has handled its last close, so the notes are polled.
  // They cover what only the server sees: the reset with 9, the accepted early data and the close
  // with 0x42, which is 66.
  EXPECT_TRUE(torvane::testing::Eventually([&] {
    return s.Saw("reset code=9") && s.Saw("0rtt=true") && s.Saw("ended code=66 reason=bye remote");
  })) << s.Seen();
}

}  // namespace
}  // namespace torvane::transport::quic::quicgo_test
