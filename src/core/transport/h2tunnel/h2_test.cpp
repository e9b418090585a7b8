// The HTTP/2 tunnel against small servers of the test and nghttpd.
#include "core/transport/h2tunnel/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::transport::h2tunnel::h2_test {
namespace {

using torvane::testing::Bytes;

// An HTTP/2 server that records each request head and echoes its body.
class EchoH2 {
 public:
  EchoH2()
      : server_([this](net::ConnPtr c) {
          http2::ServeConn(c, [this](http2::ServerStream& s) {
            {
              std::lock_guard lk(mu);
              heads.push_back(s.Request());
            }
            if (s.Respond(404, {})) return;  // any status carries the tunnel
            uint8_t buf[4096];
            for (;;) {
              auto r = s.RequestBody()->Read(buf);
              if (r.err) break;
              if (s.ResponseBody()->Write(std::span(buf, r.n)).err) break;
            }
          });
        }) {}
  uint16_t Port() const { return server_.Port(); }
  std::mutex mu;
  std::vector<http2::RequestHead> heads;

 private:
  torvane::testing::Server server_;
};

TEST(H2Tunnel, EmptyHostsAreRefused) {
  EchoH2 server;
  auto tcp = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(tcp.ok());
  auto c = StreamH2Conn(Background(), *tcp, {{}, "/p"});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "h2: no host to send the tunnel request to");
}

// One PUT, opened once although the first read and the first write race; it names the one host,
// asks for the identity encoding and carries no length.
TEST(H2Tunnel, OneRequestForTheFirstReadAndWrite) {
  EchoH2 server;
  for (int round = 0; round < 5; ++round) {
    auto tcp = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(server.Port()));
    ASSERT_TRUE(tcp.ok());
    auto c = StreamH2Conn(Background(), *tcp, {{"tunnel.test"}, "/up"});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto reader = std::async(std::launch::async, [&] {
      std::vector<uint8_t> got(5);
      return net::ReadFull(**c, got).err ? std::string() : torvane::testing::Text(got);
    });
    EXPECT_FALSE((*c)->Write(Bytes("hello")).err);
    EXPECT_EQ(reader.get(), "hello");
    (*c)->Close();
  }
  std::lock_guard lk(server.mu);
  ASSERT_EQ(server.heads.size(), 5u);
  for (const auto& h : server.heads) {
    EXPECT_EQ(h.method, "PUT");
    EXPECT_EQ(h.authority, "tunnel.test");
    EXPECT_EQ(h.path, "/up");
    EXPECT_EQ(http2::FieldValue(h.fields, "accept-encoding"), "identity");
    EXPECT_EQ(http2::FieldValue(h.fields, "content-length"), "");
  }
}

// Against nghttpd over the engine's TLS ("chrome" hello, ALPN h2): nghttpd -v logs the
// tunnel request as a PUT to the configured host and path.
TEST(H2Tunnel, NghttpdSeesThePut) {
  if (!torvane::testing::HaveProgram("nghttpd"))
    TORVANE_SKIP_WITHOUT_PEER() << "nghttpd is missing";
  torvane::testing::Peer nghttpd("h2-tunnel-nghttpd");
  const tls::testpki::Issued leaf = tls::testpki::PKI().Leaf(tls::testpki::KeyType::ECDSA256);
  const std::string cert = nghttpd.Dir().Write("cert.pem", leaf.cert);
  const std::string key = nghttpd.Dir().Write("key.pem", leaf.key);
  ASSERT_TRUE(nghttpd.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stdbuf", "-o0", "nghttpd", "-v", "-a", "127.0.0.1", std::to_string(port), key, cert};
  })) << nghttpd.Output();
  auto tcp = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(nghttpd.Port()));
  ASSERT_TRUE(tcp.ok());
  auto config = tls::NewTLSClientConfig({.ServerName = "localhost",
                                         .InsecureSkipVerify = true,
                                         .NextProtos = {"h2"},
                                         .ClientFingerprint = "chrome"});
  ASSERT_TRUE(config.ok());
  auto secured = tls::TLSClientHandshake(Background(), *tcp, *config);
  ASSERT_TRUE(secured.ok()) << secured.error().Text();
  EXPECT_EQ(tls::NegotiatedProtocol(**secured), "h2");
  auto c = StreamH2Conn(Background(), *secured, {{"tunnel.test"}, "/up"});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // nghttpd has no handler for the tunnel, so it never answers: the write that opens the
  // request waits for the answer until the connection is closed.
  auto writer = std::async(std::launch::async, [&] { return (*c)->Write(Bytes("hello")).n; });
  const std::string want[] = {":method: PUT", ":authority: tunnel.test", ":path: /up"};
  EXPECT_TRUE(torvane::testing::Eventually([&] {
    const std::string out = nghttpd.Output();
    for (const auto& w : want)
      if (out.find(w) == std::string::npos) return false;
    return true;
  })) << nghttpd.Output();
  (*c)->Close();
  writer.get();
}

}  // namespace
}  // namespace torvane::transport::h2tunnel::h2_test
