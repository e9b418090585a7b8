// The HTTP/2 tunnel and the HTTP/1.1 disguise against small servers of the test.
#include "core/transport/vmess/h2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/vmess/http_conn.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/server.h"
#include "testing/wait.h"

namespace torvane::transport::vmess::h2_test {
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
  if (!torvane::testing::HaveProgram("nghttpd")) GTEST_SKIP() << "nghttpd is missing";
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

TEST(HttpDisguise, RequestLayout) {
  HTTPConfig c;
  c.Method = "POST";
  c.Host = "server.test";
  c.Path = {"/only path"};
  c.Headers = {{"x-b", {"2"}}, {"accept", {"*/*"}}, {"host", {"cdn.test"}}, {"empty", {}}};
  EXPECT_EQ(BuildDisguiseRequest(c, 5),
            "POST /only%20path HTTP/1.1\r\nHost: cdn.test\r\nUser-Agent: " +
                std::string(kDisguiseUserAgent) +
                "\r\nContent-Length: 5\r\nAccept: */*\r\nX-B: 2\r\n\r\n");
  HTTPConfig plain;
  plain.Host = "server.test";
  plain.Headers = {{"User-Agent", {"curl/8"}}};
  EXPECT_EQ(
      BuildDisguiseRequest(plain, 0),
      "GET / HTTP/1.1\r\nHost: server.test\r\nUser-Agent: curl/8\r\nContent-Length: 0\r\n\r\n");
}

// The first write carries the request, later ones go unchanged; the response head is skipped
// whatever its status, and the bytes behind it are the first read.
TEST(HttpDisguise, WritesAndTheResponseHead) {
  std::promise<std::string> seen;
  torvane::testing::Server server([&](net::ConnPtr c) {
    std::string pending;
    std::string head = torvane::testing::ReadUntil(*c, "\r\n\r\n", pending);
    uint8_t more[8];
    size_t want = 8 - pending.size();
    std::string rest = pending;
    while (want > 0) {
      auto r = c->Read(std::span(more, want));
      if (r.err) break;
      rest.append(reinterpret_cast<char*>(more), r.n);
      want -= r.n;
    }
    seen.set_value(head + rest);
    c->Write(Bytes("HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nafter"));
    torvane::testing::ReadAll(*c);
  });
  auto tcp = torvane::testing::Connect(server.Port());
  auto c = StreamHTTPConn(tcp, {"", "server.test", {}, {}});
  EXPECT_EQ(c->Write(Bytes("hello")).n, 5u);
  EXPECT_EQ(c->Write(Bytes("abc")).n, 3u);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string got = f.get();
  EXPECT_NE(got.find("GET / HTTP/1.1\r\nHost: server.test\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 8), "helloabc");
  uint8_t buf[16];
  auto r = c->Read(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "after");
  c->Close();
}

// A head that never ends stops at 64 KiB instead of growing.
TEST(HttpDisguise, ResponseHeadIsBounded) {
  torvane::testing::Server server([](net::ConnPtr c) {
    std::string line = "HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'h');
    c->Write(Bytes(line));
    torvane::testing::ReadAll(*c);
  });
  auto c = StreamHTTPConn(torvane::testing::Connect(server.Port()), {"", "s", {}, {}});
  uint8_t buf[16];
  c->SetReadDeadline(After(std::chrono::seconds(10)));
  EXPECT_EQ(c->Read(buf).err.Text(), "http: response head too large");
  c->Close();
}

}  // namespace
}  // namespace torvane::transport::vmess::h2_test
