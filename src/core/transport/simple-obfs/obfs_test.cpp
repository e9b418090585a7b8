/*
 * Checks the exact bytes the disguised streams put on an in-memory carrier, and what they recover
 * from one. A scripted connection takes the network's place: tests load its input, wrap it in a
 * client or server stream, then inspect the recorded writes or the data and error read back. Small
 * read sizes make headers and payloads arrive in fragments. The TLS round trip feeds a client's
 * recorded writes to a server, while the HTTP sides are each tested against handwritten messages.
 */
#include "core/transport/simple-obfs/obfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "core/common/net/readfull.h"
#include "testing/bytes.h"
#include "testing/stub_conn.h"

namespace torvane::transport::simpleobfs::obfs_test {
namespace {

// Records writes; reads come from a script.
class Script final : public torvane::testing::StubConn {
 public:
  // One entry per carrier write, so a test can see how a stream split its output.
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> input;
  size_t pos = 0;
  size_t piece = 1 << 20;  // the most one read hands out
  net::IoResult Read(std::span<uint8_t> p) override {
    // End of input comes as a call of its own, after the last bytes went out without an error, so
    // a loop that stops on an error loses no data.
    if (pos == input.size()) return {0, errors::EOF_};
    const size_t n = std::min({p.size(), input.size() - pos, piece});
    std::memcpy(p.data(), input.data() + pos, n);
    pos += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), Error()};
  }
};

size_t Be16(const std::vector<uint8_t>& b, size_t at) { return size_t(b[at]) << 8 | b[at + 1]; }

TEST(SimpleObfs, ClientHelloLayout) {
  std::vector<uint8_t> chunk(100, 'c');
  auto h = MakeClientHello(chunk, "example.com");  // S = 11
  // The fixed parts take 217 bytes, plus 100 of chunk and 11 of name. The record length leaves out
  // its own 5-byte header (323), the handshake length 4 more (319).
  ASSERT_EQ(h.size(), 328u);
  EXPECT_EQ(Be16(h, 3), 323u);
  EXPECT_EQ(Be16(h, 7), 319u);
  EXPECT_EQ(Be16(h, 136), 190u);
  EXPECT_EQ(Be16(h, 140), 100u);
  EXPECT_EQ(std::string(h.begin() + 151 + 100, h.begin() + 162 + 100), "example.com");
}

TEST(SimpleObfs, TlsClientWritesAndServerReads) {
  auto out = std::make_shared<Script>();
  auto client = NewTLSObfs(out, "example.com");
  std::vector<uint8_t> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(client->Write(data).n, data.size());
  // 40000 bytes split into 16384 + 16384 + 7232; only the first chunk rides in the hello, the
  // others get a 5-byte record header.
  ASSERT_EQ(out->writes.size(), 3u);
  EXPECT_EQ(out->writes[0].size(), 217u + 16384 + 11);
  EXPECT_EQ(out->writes[1].size(), 5u + 16384);
  EXPECT_EQ(out->writes[2].size(), 5u + 7232);
  EXPECT_EQ(Be16(out->writes[2], 3), 7232u);

  // Our server reads it back in odd pieces, past a server name of any length.
  for (std::string name : {std::string("example.com"), std::string(300, 'n')}) {
    auto wire = std::make_shared<Script>();
    auto c = NewTLSObfs(std::make_shared<Script>(), name);
    auto rec = std::make_shared<Script>();
    auto writer = NewTLSObfs(rec, name);
    writer->Write(data);
    for (auto& w : rec->writes) wire->input.insert(wire->input.end(), w.begin(), w.end());
    wire->piece = 999;
    auto server = NewTLSObfsServer(wire);
    std::vector<uint8_t> got;
    uint8_t buf[5000];
    for (;;) {
      auto r = server->Read(buf);
      got.insert(got.end(), buf, buf + r.n);
      // The error that ends the loop is the end of input met while looking for a fourth record's
      // header.
      if (r.err) break;
    }
    EXPECT_EQ(got, data) << name.size();
  }
}

TEST(SimpleObfs, HttpClientRequestAndResponse) {
  for (auto [port, host] : {std::pair{"80", "Host: cdn.example\r\n"},
                            std::pair{"8388", "Host: cdn.example:8388\r\n"}}) {
    auto s = std::make_shared<Script>();
    // A response that arrives in pieces, with more data behind it than a small read takes.
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + std::string(300, 'r');
    s->input.assign(resp.begin(), resp.end());
    // The header is 56 bytes, exactly eight reads of 7, so no body bytes are left over and the
    // first Read goes back to the carrier for them.
    s->piece = 7;
    auto c = NewHTTPObfs(s, "cdn.example", port);
    EXPECT_EQ(c->Write({}).n, 0u);
    EXPECT_TRUE(s->writes.empty());
    EXPECT_EQ(c->Write(testing::Bytes("first")).n, 5u);
    ASSERT_EQ(s->writes.size(), 1u);
    std::string req(s->writes[0].begin(), s->writes[0].end());
    EXPECT_TRUE(req.starts_with("GET / HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find(host), std::string::npos) << req;
    EXPECT_NE(req.find("Content-Length: 5\r\n"), std::string::npos);
    EXPECT_TRUE(req.ends_with("\r\n\r\nfirst"));
    std::string got;
    uint8_t small[50];
    while (got.size() < 300) {
      auto r = c->Read(small);
      ASSERT_FALSE(r.err) << r.err.Text();
      got.append(reinterpret_cast<char*>(small), r.n);
    }
    EXPECT_EQ(got, std::string(300, 'r'));
  }
}

TEST(SimpleObfs, HttpServerAcceptsOnlyAnUpgradeGet) {
  auto serve = [](std::string request) {
    auto s = std::make_shared<Script>();
    s->input.assign(request.begin(), request.end());
    // Fifteen reads of 5 take in the whole 75-byte upgrade request below, though 71 would complete
    // its body; that is why one Read returns "bodymore" and not just "body".
    s->piece = 5;
    auto c = NewHTTPObfsServer(s);
    uint8_t buf[64];
    auto r = c->Read(buf);
    return std::pair{std::string(reinterpret_cast<char*>(buf), r.n), r.err};
  };
  auto [body, err] = serve(
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nContent-Length: 4\r\n\r\nbodymore");
  EXPECT_FALSE(err);
  EXPECT_EQ(body, "bodymore");  // the body and what follows it are the stream
  EXPECT_TRUE(Is(serve("POST / HTTP/1.1\r\nConnection: Upgrade\r\n\r\n").second, errors::EOF_));
  // The header's value is compared with regard to case, unlike its name, so "upgrade" is refused.
  EXPECT_TRUE(Is(serve("GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n").second, errors::EOF_));
  // A body announced past the limit is refused before anything is read for it.
  EXPECT_TRUE(
      serve("GET / HTTP/1.1\r\nConnection: Upgrade\r\nContent-Length: 99999999999\r\n\r\n").second);
}

}  // namespace
}  // namespace torvane::transport::simpleobfs::obfs_test
