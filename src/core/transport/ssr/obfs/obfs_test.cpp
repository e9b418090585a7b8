#include "core/transport/ssr/obfs/obfs.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "core/common/net/readfull.h"
#include "core/transport/ssr/protocol/server_test.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::transport::ssr::obfs::obfs_test {
namespace {

using ssr::testing::Seen;
using torvane::testing::TcpPair;

// The key is 32 bytes of 7, and the ticket tests hand the same bytes to their server wrapper; both
// ends need one key for the HMAC tags to match. With the default iv of 16, the HTTP request
// encodes a first write whole up to 16 + 30 + 64 = 110 bytes.
Base MakeBase(std::string host, int port, std::string param = "", int iv = 16) {
  Base b;
  b.Host = std::move(host);
  b.Port = port;
  b.Key = std::vector<uint8_t>(32, 7);
  b.IVSize = iv;
  b.Param = std::move(param);
  return b;
}

net::ConnPtr Client(const std::string& name, const Base& base, net::ConnPtr c) {
  auto picked = PickObfs(name, base);
  EXPECT_TRUE(picked.ok());
  return picked->obfs->StreamConn(std::move(c));
}

// The head of the fake request for a first write of n bytes (0x41 each).
std::string HttpHead(const std::string& name, const Base& base, size_t n, std::string* body) {
  auto [a, b] = TcpPair();
  auto c = Client(name, base, a);
  std::string data(n, 'A');
  // Write reports the caller's bytes, not the longer request that went out.
  EXPECT_EQ(c->Write(torvane::testing::Bytes(data)).n, n);
  std::string got = torvane::testing::ReadUntil(*b, "\r\n\r\n");
  const size_t end = got.find("\r\n\r\n");
  std::string head = got.substr(0, end + 4);
  std::string rest = got.substr(end + 4);
  // Each encoded byte takes three characters, as in %41, between the slash and the next space. For
  // 50 bytes the slash of "GET /" is at 4 and the space at 155, so (155 - 4 - 1) / 3 = 50.
  const size_t encoded = (head.find(' ', head.find('/')) - head.find('/') - 1) / 3;
  // ReadUntil may already have taken bytes from behind the blank line, so only those still missing
  // are read; asking for more would block.
  if (rest.size() < n - encoded) {
    std::string more(n - encoded - rest.size(), '\0');
    net::ReadFull(*b, std::span(reinterpret_cast<uint8_t*>(more.data()), more.size()));
    rest += more;
  }
  *body = rest;
  a->Close();
  b->Close();
  return head;
}

TEST(SSRObfs, Table) {
  for (auto [name, overhead] : std::initializer_list<std::pair<const char*, int>>{
           {"plain", 0}, {"http_simple", 0}, {"http_post", 0}, {"random_head", 0},
           {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}}) {
    auto p = PickObfs(name, MakeBase("h", 1));
    ASSERT_TRUE(p.ok()) << name;
    EXPECT_EQ(p->overhead, overhead) << name;
  }
  // Names are compared exactly, so a capital letter is enough to miss the table.
  auto bad = PickObfs("Plain", MakeBase("h", 1));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "Obfs Plain not supported");
}

TEST(SSRObfs, HttpRequestHead) {
  std::string body;
  // IV 16: 50 bytes go into the request line whole, nothing follows the blank line.
  std::string head = HttpHead("http_simple", MakeBase("example.com", 80), 50, &body);
  EXPECT_EQ(head.rfind("GET /%41%41", 0), 0u) << head;
  // "GET /" is 5 characters and 50 encoded bytes are 150. Port 80 adds no suffix to the host.
  EXPECT_EQ(head.find(" HTTP/1.1\r\nHost: example.com\r\n"), 5u + 150);
  EXPECT_NE(head.find("\r\nUser-Agent: Mozilla/5.0 ("), std::string::npos);
  EXPECT_NE(head.find("DNT: 1\r\nConnection: keep-alive\r\n\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Type"), std::string::npos);
  EXPECT_TRUE(body.empty());
  // 200 bytes: 46 to 110 of them encoded, the rest after the blank line.
  for (int i = 0; i < 8; ++i) {
    // 200 - 16 - 30 = 154 is above 64, so the cut falls at 46 plus a random 0 to 64.
    head = HttpHead("http_post", MakeBase("example.com", 8080), 200, &body);
    const size_t encoded = (head.find(' ', head.find('/')) - head.find('/') - 1) / 3;
    EXPECT_GE(encoded, 46u);
    EXPECT_LE(encoded, 110u);
    EXPECT_EQ(encoded + body.size(), 200u);
    EXPECT_EQ(head.rfind("POST /", 0), 0u);
    EXPECT_NE(head.find("Host: example.com:8080\r\n"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  }
  // A host list picks one per connection; a custom header replaces the browser lines.
  std::set<std::string> hosts;
  // The choice is random, so the loop repeats until both hosts have turned up; the cap of 40 ends
  // it if one never does.
  for (int i = 0; i < 40 && hosts.size() < 2; ++i) {
    head = HttpHead("http_simple", MakeBase("srv", 80, "a.test,b.test"), 10, &body);
    hosts.insert(head.substr(head.find("Host: ") + 6, 6));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{"a.test", "b.test"}));
  // The literal holds a backslash and an n, not a line feed; the later case at X-Line has a real
  // one. Both must become CR LF.
  head = HttpHead("http_simple", MakeBase("srv", 80, "c.test#X-One: 1\\nX-Two: 2"), 10, &body);
  EXPECT_NE(head.find("Host: c.test\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("User-Agent"), std::string::npos);
  head = HttpHead("http_simple", MakeBase("srv", 80, "c.test#X-Line: 1\nX-Feed: 2"), 10, &body);
  EXPECT_NE(head.find("X-Line: 1\r\nX-Feed: 2\r\n\r\n"), std::string::npos) << head;
}

TEST(SSRObfs, UserAgentRows) {
  auto rows = UserAgents();
  ASSERT_EQ(rows.size(), 250u);
  std::set<std::string_view> distinct(rows.begin(), rows.end());
  EXPECT_EQ(distinct.size(), 250u);
  for (auto r : rows) {
    EXPECT_GE(r.size(), 93u) << r;
    EXPECT_LE(r.size(), 164u) << r;
    EXPECT_NE(r.find("Chrome/"), std::string_view::npos) << r;
  }
}

// The answer's header may come in pieces; the body behind it is the stream.
TEST(SSRObfs, HttpAnswerHeaderInPieces) {
  auto [a, b] = TcpPair();
  auto c = Client("http_simple", MakeBase("h", 80), a);
  // The request goes out first and is read off the server's end, as a real server would do before
  // it answers.
  ASSERT_FALSE(c->Write(torvane::testing::Bytes("hi")).err);
  torvane::testing::ReadUntil(*b, "\r\n\r\n");
  auto reply = std::async(std::launch::async, [server = b] {
    // This piece ends in one CR LF and the next begins with the other, so the blank line is split
    // between two reads. It is found only because the search covers the whole header gathered so
    // far.
    server->Write(torvane::testing::Bytes("HTTP/1.1 200 OK\r\nServer: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->Write(torvane::testing::Bytes("\r\nbody"));
  });
  uint8_t buf[16];
  auto r = net::ReadFull(*c, std::span(buf, 4));
  reply.get();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(torvane::testing::Text(std::span(buf, 4)), "body");
}

TEST(SSRObfs, RandomHeadHoldsDataUntilTheAnswer) {
  auto seen = std::make_shared<Seen>();
  for (int i = 0; i < 3; ++i) {
    auto [a, b] = TcpPair();
    auto c = Client("random_head", MakeBase("h", 1), a);
    auto server = std::make_shared<ssr::testing::RandomHeadServerConn>(b, seen);
    // The first write returns at once; its data waits for the server's answer.
    ASSERT_EQ(c->Write(torvane::testing::Bytes("payload")).n, 7u);
    // This read is the server's only action, so the answer the client waits for comes out of it;
    // it has to run alongside c->Read.
    auto read = std::async(std::launch::async, [&] {
      uint8_t buf[7];
      return net::ReadFull(*server, buf).err ? std::string() : std::string(buf, buf + 7);
    });
    // Nothing of the data arrives before the client has read the answer.
    EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // After the flush the server sends nothing more, so the client's read can end only by this
    // deadline. The timeout expected below is the normal outcome.
    c->SetReadDeadline(After(std::chrono::milliseconds(300)));
    uint8_t none[4];
    auto r = c->Read(none);  // takes the answer, flushes the data, then waits for more
    EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
    EXPECT_EQ(read.get(), "payload");
    std::lock_guard lock(seen->mu);
    // The head is 0 to 95 random bytes plus 8, hence 8 to 103.
    EXPECT_GE(seen->random_head, 8u);
    EXPECT_LE(seen->random_head, 103u);
    EXPECT_TRUE(seen->error.empty()) << seen->error;
  }
}

TEST(SSRObfs, TicketHelloAndHost) {
  const std::vector<uint8_t> key(32, 1), id(32, 2);
  auto hello = ClientHello(key, id, "example.com", 128, 1700000000);
  // 9 bytes of record and handshake headers, 101 of body up to the extensions, and 220 of
  // extensions: 33 before the ticket (11 of them the host), 128 of ticket, 59 behind it.
  ASSERT_EQ(hello.size(), 330u);
  EXPECT_EQ(hello[0], 0x16);
  EXPECT_EQ((size_t(hello[3]) << 8 | hello[4]), 325u);
  EXPECT_EQ(std::string(hello.begin() + 124, hello.begin() + 135), "example.com");
  // The tag covers the 4 time bytes and 18 random bytes at 11 and stands right behind them at 33.
  // The id follows at 44, after its length byte.
  auto tag = TicketTag(key, id, std::span(hello).subspan(11, 22));
  EXPECT_EQ(0, std::memcmp(tag.data(), hello.data() + 33, 10));
  EXPECT_EQ(0, std::memcmp(id.data(), hello.data() + 44, 32));
  // The second hello has a ticket 256 bytes longer and a host 11 bytes shorter: 575 - 256 + 11 =
  // 330.
  EXPECT_EQ(hello.size(), ClientHello(key, id, "", 384, 0).size() - 256 + 11);

  // A Param wins over the host even when it yields no name: its last digit makes the result empty
  // rather than falling back to h.test.
  EXPECT_EQ(TicketHost("192.168.1.1", "h.test"), "");
  EXPECT_EQ(TicketHost("", "10.0.0.1"), "");
  EXPECT_EQ(TicketHost("", "h.test"), "h.test");
  std::set<std::string> picked;
  for (int i = 0; i < 40; ++i) picked.insert(TicketHost("a.test,b.test", "h"));
  EXPECT_EQ(picked, (std::set<std::string>{"a.test", "b.test"}));
}

TEST(SSRObfs, TicketRecords) {
  auto seen = std::make_shared<Seen>();
  auto picked = PickObfs("tls1.2_ticket_auth", MakeBase("h.test", 443));
  ASSERT_TRUE(picked.ok());
  std::vector<std::vector<uint8_t>> ids;
  for (int round = 0; round < 2; ++round) {
    auto [a, b] = TcpPair();
    // Both rounds use the one picked object, not Client(), which would build a new one with its
    // own id and break the comparison at the end.
    auto c = picked->obfs->StreamConn(a);
    auto server =
        std::make_shared<ssr::testing::TLSTicketServerConn>(b, std::vector<uint8_t>(32, 7), seen);
    // Held until the handshake is done, reported written at once.
    std::string first(300, 'f');
    EXPECT_EQ(c->Write(torvane::testing::Bytes(first)).n, 300u);
    // The client's read sends the finishing flight with the held records, so it must be running
    // before the server waits for the 300 bytes.
    auto reader = std::async(std::launch::async, [&] {
      uint8_t buf[16];
      return c->Read(buf);  // the server's flight, then the echo of "ok"
    });
    uint8_t got[300];
    // One 305-byte record: the server's first read hands out its 300 bytes whole.
    auto r = server->Read(got);
    EXPECT_EQ(r.n, 300u);
    ASSERT_FALSE(server->Write(torvane::testing::Bytes("ok")).err);
    auto answer = reader.get();
    EXPECT_EQ(answer.n, 2u) << answer.err.Text();
    {
      std::lock_guard lock(seen->mu);
      EXPECT_TRUE(seen->error.empty()) << seen->error;
      // Bytes 44 to 75 of the hello are the client id.
      ids.emplace_back(seen->client_hello.begin() + 44, seen->client_hello.begin() + 76);
    }
    // Established: 5000 bytes in two or more records, 2048 in one.
    std::string big(5000, 'b');
    ASSERT_FALSE(c->Write(torvane::testing::Bytes(big)).err);
    std::vector<uint8_t> back(5000);
    ASSERT_FALSE(net::ReadFull(*server, back).err);
    a->Close();
    b->Close();
  }
  EXPECT_EQ(ids[0], ids[1]);
}

// What the established side sends is cut into records: count them on the raw wire.
TEST(SSRObfs, TicketRecordCuts) {
  // 2048 is the largest write left uncut. A first cut of 5000 takes at most 4195 bytes, so at
  // least 805 remain for another record.
  for (size_t n : {2048u, 5000u, 20000u}) {
    auto [a, b] = TcpPair();
    auto server_seen = std::make_shared<Seen>();
    auto c = Client("tls1.2_ticket_auth", MakeBase("h.test", 443), a);
    auto server =
        std::make_shared<ssr::testing::TLSTicketServerConn>(b, std::vector<uint8_t>(32, 7), server_seen);
    // One byte each way completes the handshake and empties both directions, so the raw reads from
    // b below start exactly at a record header.
    ASSERT_EQ(c->Write(torvane::testing::Bytes("x")).n, 1u);
    uint8_t one[1];
    auto reader = std::async(std::launch::async, [&] {
      uint8_t buf[4];
      return c->Read(buf);
    });
    ASSERT_EQ(server->Read(one).n, 1u);
    ASSERT_FALSE(server->Write(torvane::testing::Bytes("y")).err);
    ASSERT_EQ(reader.get().n, 1u);
    std::string data(n, 'd');
    ASSERT_FALSE(c->Write(torvane::testing::Bytes(data)).err);
    // Read the raw records from b.
    size_t records = 0, payload = 0;
    while (payload < n) {
      uint8_t h[5];
      ASSERT_FALSE(net::ReadFull(*b, h).err);
      EXPECT_EQ(h[0], 0x17);
      std::vector<uint8_t> body(size_t(h[3]) << 8 | h[4]);
      ASSERT_FALSE(net::ReadFull(*b, body).err);
      payload += body.size();
      ++records;
    }
    EXPECT_EQ(payload, n);
    if (n <= 2048) EXPECT_EQ(records, 1u);
    else EXPECT_GE(records, 2u);
    a->Close();
    b->Close();
  }
}

TEST(SSRObfs, TicketReplyChecks) {
  struct Case {
    std::string name;
    std::vector<uint8_t> reply;
    Error want;
  };
  std::vector<uint8_t> garbage(100, 0x16);
  // The filler's first record header announces 0x1616 = 5654 bytes, so neither reply looks
  // complete. With the stream ended, 20 bytes fall short of the minimum of 76, while 100 pass it
  // and fail on the tags.
  for (const Case& k : {Case{"short", std::vector<uint8_t>(20, 0x16), ErrTLSTooShort},
                        Case{"bad tags", garbage, ErrTLSHmacFailed}}) {
    SCOPED_TRACE(k.name);
    auto [a, b] = TcpPair();
    auto c = Client("tls1.2_ticket_auth", MakeBase("h.test", 443), a);
    ASSERT_EQ(c->Write(torvane::testing::Bytes("x")).n, 1u);
    ASSERT_FALSE(b->Write(k.reply).err);
    // The end of the stream makes the client judge what it has. Without it the read would go on
    // waiting, and a timeout is returned as it is, not turned into either error.
    b->CloseWrite();
    uint8_t buf[8];
    c->SetReadDeadline(After(std::chrono::seconds(5)));
    auto r = c->Read(buf);
    EXPECT_TRUE(Is(r.err, k.want)) << r.err.Text();
  }
}

}  // namespace
}  // namespace torvane::transport::ssr::obfs::obfs_test
