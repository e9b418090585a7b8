// The HTTP/1.1 disguise against small servers of the test.
#include "core/transport/httpdisguise/http_conn.h"

#include <gtest/gtest.h>

#include <future>

#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/server.h"

namespace torvane::transport::httpdisguise::http_conn_test {
namespace {

using torvane::testing::Bytes;

// The lists hold at most one value, which makes the random choice predictable and the whole text
// comparable.
TEST(HttpDisguise, RequestLayout) {
  HTTPConfig c;
  c.Method = "POST";
  c.Host = "server.test";
  c.Path = {"/only path"};
  // The lower-case "host" replaces c.Host, "empty" has no value to send, and the other two come
  // out sorted under their canonical names.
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
    // ReadUntil may take in more than the head; the surplus lands in pending and counts towards
    // the 8 bytes of "hello" and "abc". With "hello" already there, 3 are left to read.
    size_t want = 8 - pending.size();
    std::string rest = pending;
    while (want > 0) {
      auto r = c->Read(std::span(more, want));
      if (r.err) break;
      rest.append(reinterpret_cast<char*>(more), r.n);
      want -= r.n;
    }
    seen.set_value(head + rest);
    // Head and first payload share one write, so the client can receive both together and must
    // keep what follows the blank line.
    c->Write(Bytes("HTTP/1.1 404 Not Found\r\nX: y\r\n\r\nafter"));
    torvane::testing::ReadAll(*c);
  });
  auto tcp = torvane::testing::Connect(server.Port());
  auto c = StreamHTTPConn(tcp, {"", "server.test", {}, {}});
  EXPECT_EQ(c->Write(Bytes("hello")).n, 5u);
  EXPECT_EQ(c->Write(Bytes("abc")).n, 3u);
  auto f = seen.get_future();
  // A bounded wait: f.get() alone would block for good if the server never got its 8 bytes.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string got = f.get();
  EXPECT_NE(got.find("GET / HTTP/1.1\r\nHost: server.test\r\n"), std::string::npos) << got;
  // Content-Length counts "hello" alone, because "abc" was a later write.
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
    // No blank line ever comes, and 70 * 1024 = 71680 filler bytes exceed the limit of 65536.
    std::string line = "HTTP/1.1 200 OK\r\n" + std::string(70 * 1024, 'h');
    c->Write(Bytes(line));
    torvane::testing::ReadAll(*c);
  });
  auto c = StreamHTTPConn(torvane::testing::Connect(server.Port()), {"", "s", {}, {}});
  uint8_t buf[16];
  // Turns a read that would wait for more data into a failed comparison instead of a hang.
  c->SetReadDeadline(After(std::chrono::seconds(10)));
  EXPECT_EQ(c->Read(buf).err.Text(), "http: response head too large");
  c->Close();
}

}  // namespace
}  // namespace torvane::transport::httpdisguise::http_conn_test
