// The smux (versions 1 and 2) and yamux framings against a peer built from Debian's Go
// packages (xtaci/smux, hashicorp/yamux) in GOPATH mode, offline: our client sessions to its
// echo server, and its client sessions to our server sessions.
#include <gtest/gtest.h>

#include <future>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/transport/mux/session.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::transport::mux::peer_test {
namespace {

// The Go program is compiled as it stands, so an edit between the delimiters changes the peer. Its
// session interface lets one main drive both libraries: smuxSession adapts the method names of
// smux, while the yamux session already has Open and Accept. In dial mode it prints "ok" and exits
// with 0 if no stream failed, which the second test relies on.
constexpr const char* kPeerSource = R"go(// A multiplexing peer for the tests.
//   muxpeer serve FRAMING PORT  echoes every stream of every session on 127.0.0.1:PORT
//   muxpeer dial FRAMING ADDR   opens 20 streams on one session to ADDR, checks their echo
// FRAMING is smux1, smux2 or yamux.
package main

import (
	"bytes"
	"fmt"
	"io"
	"net"
	"os"
	"sync"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
)

type session interface {
	Open() (net.Conn, error)
	Accept() (net.Conn, error)
}

type smuxSession struct{ *smux.Session }

func (s smuxSession) Open() (net.Conn, error)   { return s.OpenStream() }
func (s smuxSession) Accept() (net.Conn, error) { return s.AcceptStream() }

func newSession(framing string, c net.Conn, client bool) (session, error) {
	if framing == "yamux" {
		if client {
			return yamux.Client(c, nil)
		}
		return yamux.Server(c, nil)
	}
	conf := smux.DefaultConfig()
	if framing == "smux2" {
		conf.Version = 2
	}
	var s *smux.Session
	var err error
	if client {
		s, err = smux.Client(c, conf)
	} else {
		s, err = smux.Server(c, conf)
	}
	return smuxSession{s}, err
}

func main() {
	framing := os.Args[2]
	if os.Args[1] == "serve" {
		ln, err := net.Listen("tcp", "127.0.0.1:"+os.Args[3])
		if err != nil {
			panic(err)
		}
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				s, err := newSession(framing, c, false)
				if err != nil {
					c.Close()
					return
				}
				for {
					st, err := s.Accept()
					if err != nil {
						return
					}
					go func() {
						io.Copy(st, st)
						st.Close()
					}()
				}
			}()
		}
	}
	c, err := net.Dial("tcp", os.Args[3])
	if err != nil {
		panic(err)
	}
	s, err := newSession(framing, c, true)
	if err != nil {
		panic(err)
	}
	var wg sync.WaitGroup
	failed := false
	for i := 0; i < 20; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := s.Open()
			if err != nil {
				failed = true
				return
			}
			defer st.Close()
			data := bytes.Repeat([]byte{byte(i)}, 100000+i*1000)
			go st.Write(data)
			got := make([]byte, len(data))
			if _, err := io.ReadFull(st, got); err != nil || !bytes.Equal(got, data) {
				fmt.Println("stream", i, err)
				failed = true
			}
		}(i)
	}
	wg.Wait()
	if failed {
		os.Exit(1)
	}
	fmt.Println("ok")
}
)go";

// The peer program, built once; empty when Go or the packages are missing.
const std::string& PeerBinary() {
  // Static like the path below, so the directory object lasts until the process exits and the
  // binary stays usable by both tests.
  static torvane::testing::TempDir dir;
  // The lambda runs on the first call only. An empty result is kept too, so a failed build is not
  // tried again.
  static const std::string bin = [] {
    if (!torvane::testing::HaveProgram("go")) return std::string();
    const std::string src = dir.Write("muxpeer.go", kPeerSource);
    const std::string out = dir.Path() + "/muxpeer";
    // With modules off, the imports are looked up under the GOPATH given here, and GOPROXY=off
    // keeps the build from fetching anything. The empty GOFLAGS clears flags set in the
    // environment that might not suit this mode.
    auto r = torvane::testing::Run("cd " + dir.Path() + " && GO111MODULE=off " +
                                   "GOPATH=/usr/share/gocode GOFLAGS= GOPROXY=off go build -o " +
                                   out + " " + src + " 2>&1");
    return r.status == 0 ? out : std::string();
  }();
  return bin;
}

struct Framing {
  const char* name;
  Protocol protocol;
  int version;
};
// The 0 for yamux is a filler: Make passes the version on for smux clients only.
constexpr Framing kFramings[] = {
    {"smux1", Protocol::Smux, 1}, {"smux2", Protocol::Smux, 2}, {"yamux", Protocol::Yamux, 0}};

// A smux server session gets version 0 whichever framing is under test, so it has to work with a
// version 1 and a version 2 client without being told which one is coming.
Result<SessionPtr> Make(const Framing& f, net::ConnPtr c, bool client) {
  if (f.protocol == Protocol::Smux)
    return NewSmuxSession(std::move(c), client, client ? f.version : 0);
  return NewYamuxSession(std::move(c), client);
}

// Each framing gets its own peer process, carrier and session, so state from one cannot leak into
// the next.
TEST(MuxPeer, OurClientToItsEchoServer) {
  if (PeerBinary().empty())
    TORVANE_SKIP_WITHOUT_PEER() << "go or the smux/yamux Go packages are missing";
  for (const auto& f : kFramings) {
    SCOPED_TRACE(f.name);
    torvane::testing::Peer peer(f.name);
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      return std::vector<std::string>{PeerBinary(), "serve", f.name, std::to_string(port)};
    })) << peer.Output();
    auto carrier = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
    ASSERT_TRUE(carrier.ok());
    auto session = Make(f, *carrier, true);
    ASSERT_TRUE(session.ok()) << session.error().Text();
    // Many streams at once, each larger than a window, each echoed whole.
    std::vector<std::future<std::string>> all;
    // Sixteen threads share the one session, which makes their frames interleave on the carrier.
    for (int i = 0; i < 16; ++i) {
      // The thread returns its failure as text, and the main thread compares it with the empty
      // string, so a message names what went wrong.
      all.push_back(std::async(std::launch::async, [&, i]() -> std::string {
        auto s = (*session)->Open(Background());
        if (!s.ok()) return s.error().Text();
        // Lengths run from 300,000 to 311,655 bytes, and the fill byte differs for each of the 16
        // streams (1 for i = 0, 32 for i = 1). Bytes delivered to the wrong stream therefore show
        // up in the comparison.
        std::vector<uint8_t> data(300000 + i * 777, static_cast<uint8_t>(i * 31 + 1));
        // Written from a second thread because the echo comes back while data is still going out.
        // Writing everything before reading could fill the windows in both directions and leave
        // both sides waiting.
        auto sent = std::async(std::launch::async, [&] { return (*s)->Write(data).err; });
        std::vector<uint8_t> got(data.size());
        (*s)->SetReadDeadline(After(seconds(20)));
        // The 20-second deadline turns a stalled echo into a read error instead of a hang.
        auto r = net::ReadFull(**s, got);
        (*s)->Close();
        // Waits for the writer, which uses data and the stream by reference, and reports its error
        // ahead of a read error.
        if (Error e = sent.get()) return "write: " + e.Text();
        if (r.err) return "read: " + r.err.Text();
        return got == data ? "" : "corrupted echo";
      }));
    }
    for (auto& a : all) EXPECT_EQ(a.get(), "");
    // Only an upper bound: the test does not demand that closed streams have left the count by
    // now.
    EXPECT_LE((*session)->NumStreams(), 16u);
    (*session)->Close();
  }
}

TEST(MuxPeer, ItsClientToOurServer) {
  if (PeerBinary().empty())
    TORVANE_SKIP_WITHOUT_PEER() << "go or the smux/yamux Go packages are missing";
  for (const auto& f : kFramings) {
    SCOPED_TRACE(f.name);
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(ln.ok());
    // Runs beside the dialing peer and takes a single connection, since the peer puts all its
    // streams on one session.
    auto served = std::async(std::launch::async, [&]() -> Error {
      auto c = (*ln)->Accept();
      if (!c.ok()) return c.error();
      auto session = Make(f, *c, false);
      if (!session.ok()) return session.error();
      for (;;) {
        auto s = (*session)->Accept();
        // A failed Accept is the normal way out here: the peer exits when its streams are done,
        // and that ends the session.
        if (!s.ok()) return Error();
        net::ConnPtr st = *s;
        // Captures the stream by value, so the task keeps its own reference when the loop moves on
        // to the next one.
        StartTask("echo", [st] {
          uint8_t buf[16384];
          for (;;) {
            auto r = st->Read(buf);
            // Data is echoed before the error is looked at, because a read may return its last
            // bytes together with the end of the stream.
            if (r.n > 0 && st->Write(std::span(buf, r.n)).err) break;
            if (r.err) break;
          }
          st->Close();
        });
      }
    });
    // The timeout program stops a hung peer after 60 seconds and then gives a nonzero status.
    // Standard error is folded into the output, so a failure message shows what the peer printed.
    auto r = torvane::testing::Run("timeout 60 " + PeerBinary() + " dial " + f.name + " " +
                                   (*ln)->Address().String() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ok"), std::string::npos) << r.out;
    (*ln)->Close();
    // Once the peer has gone, the accept loop has to notice the end of the carrier by itself
    // within this time.
    EXPECT_EQ(served.wait_for(seconds(40)), std::future_status::ready);
  }
}

}  // namespace
}  // namespace torvane::transport::mux::peer_test
