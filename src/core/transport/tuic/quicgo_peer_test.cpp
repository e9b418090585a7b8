// The version 5 token against another QUIC stack: a quic-go server (Debian's package, built
// offline) reads our client's Authenticate and computes the TLS exporter value for the same
// label (the raw UUID bytes) and context (the password) itself; the two must be equal.
#include <gtest/gtest.h>

#include "core/common/net/socket.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/tuic/client.h"
#include "testing/go_peer.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::tuic {
namespace {

// The peer takes the first 50 bytes of the client's first unidirectional stream: 05 00 as the
// head, bytes 2 to 17 as the UUID and 18 to 49 as the token. It writes one line to the log for
// each connection it judges, with both values in hex on a mismatch, so the test can compare the
// file's whole content.
constexpr const char* kSource =
    R"go(// A QUIC server that checks TUIC version 5 tokens with quic-go's TLS exporter.
//
//	peer LISTEN CERT KEY PASSWORD LOG
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/hex"
	"fmt"
	"io"
	"os"

	"github.com/lucas-clemente/quic-go"
)

func main() {
	cert, err := tls.LoadX509KeyPair(os.Args[2], os.Args[3])
	if err != nil {
		panic(err)
	}
	ln, err := quic.ListenAddr(os.Args[1], &tls.Config{Certificates: []tls.Certificate{cert},
		NextProtos: []string{"h3"}}, &quic.Config{EnableDatagrams: true})
	if err != nil {
		panic(err)
	}
	log, _ := os.Create(os.Args[5])
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go func(conn quic.Connection) {
			s, err := conn.AcceptUniStream(context.Background())
			if err != nil {
				return
			}
			b := make([]byte, 50)
			if _, err := io.ReadFull(s, b); err != nil {
				fmt.Fprintf(log, "read: %v\n", err)
				return
			}
			st := conn.ConnectionState().TLS
			want, err := st.ExportKeyingMaterial(string(b[2:18]), []byte(os.Args[4]), 32)
			if err != nil {
				fmt.Fprintf(log, "exporter: %v\n", err)
			} else if b[0] == 5 && b[1] == 0 && bytes.Equal(want, b[18:50]) {
				fmt.Fprintf(log, "token ok\n")
			} else {
				fmt.Fprintf(log, "token mismatch %s %s\n", hex.EncodeToString(want), hex.EncodeToString(b))
			}
			log.Sync()
			// The connection stays open: closing it here could beat the client's dial to its
			// end, and the dial would fail for a token that was right.
		}(conn)
	}
}
)go";

// Builds and starts the peer, dials it with the real client, and then reads the verdict from the
// peer's log. The certificate and key are written to files because the peer loads them from paths.
TEST(TuicQuicGo, TokenEqualsThePeersExporterValue) {
  torvane::testing::TempDir build;
  const std::string bin = torvane::testing::BuildGoPeer(build, "tuic-token-peer", kSource);
  if (bin.empty()) TORVANE_SKIP_WITHOUT_PEER() << "go or Debian's quic-go is missing";
  torvane::testing::Peer peer("tuic-quic-go");
  const std::string d = peer.Dir().Path();
  const auto& leaf = quic::fixture::Leaf();
  peer.Dir().Write("cert.pem", leaf.cert);
  peer.Dir().Write("key.pem", leaf.key);
  ASSERT_TRUE(peer.Start(
      [&](uint16_t port) {
        return std::vector<std::string>{bin,
                                        "127.0.0.1:" + std::to_string(port),
                                        d + "/cert.pem",
                                        d + "/key.pem",
                                        "a password",
                                        d + "/peer.log"};
      },
      torvane::testing::Proto::UDP))
      << peer.Output();

  auto opt = std::make_shared<ClientOption>();
  opt->version = 5;
  // The bytes run 00, 11, 22 up to ff (15 * 17 = 255). The exporter label thus starts with a zero
  // byte and holds values above 7f, so handling it as a C string or as text would change the
  // token.
  for (size_t i = 0; i < opt->uuid.size(); i++) opt->uuid[i] = static_cast<uint8_t>(i * 17);
  // Must equal the password argument given to the peer above, which is the exporter context on its
  // side.
  opt->password = "a password";
  net::Addr addr =
      net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(peer.Port())));
  // The protocol name h3 must match the one the peer offers, or the TLS handshake fails. The
  // address is captured by value because the client keeps this function and dials only on first
  // use.
  auto client = NewClient(opt, false, [addr](const ContextPtr& ctx) {
    quic::Config c;
    c.EnableDatagrams = true;
    return quic::Dial(ctx, quic::fixture::Udp(), addr, quic::fixture::ClientTls({"h3"}), c);
  });
  constant::Metadata m;
  m.Host = "example.com";
  m.DstPort = 80;
  // The destination is never contacted: the peer accepts no bidirectional stream. The dial serves
  // to bring up the connection, and with it the Authenticate.
  auto c = client->DialContext(Background(), m);
  ASSERT_TRUE(c) << c.error().Text();
  // The token travels on its own stream and is judged in another process, so the verdict may come
  // after the dial returns and has to be polled for.
  EXPECT_TRUE(torvane::testing::Eventually([&] { return !peer.Dir().Read("peer.log").empty(); },
                                           seconds(30)));
  EXPECT_EQ(peer.Dir().Read("peer.log"), "token ok\n");
}

}  // namespace
}  // namespace torvane::transport::tuic
