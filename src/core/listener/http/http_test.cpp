/*
 * Drives the HTTP proxy listener over real loopback sockets and checks both what the client gets
 * back and what the origin or tunnel saw. The fixture opens a listener on a free port with a
 * DirectTunnel behind it; a test starts its origin, calls Start with or without an authentication
 * store, writes raw request text and compares the raw reply. The tunnel's records show the kind,
 * names and destination handed over for each connection. Prefix lists and the default store are
 * process-wide, so a test that changes them has to leave them fit for the next one.
 */
#include "core/listener/http/http.h"

#include <gtest/gtest.h>

#include "core/listener/direct_tunnel_test.h"
#include "core/listener/http_peers_test.h"
#include "core/listener/inbound/ipfilter.h"

namespace torvane::listener::http::http_test {
namespace {

using testing::Bytes;
using testing::Connect;
using testing::ReadAll;
using testing::ReadUntil;

// Builds a 200 reply whose Content-Length matches the body, so "hi" gives 2. The extra text lands
// before the blank line and must therefore consist of whole header lines, each with its own CRLF.
std::string Ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(body);
}

class HTTPListenerTest : public ::testing::Test {
 protected:
  // Allows every IPv4 and IPv6 client, which also undoes a narrower list left by an earlier test.
  // The task count is taken before the listener exists, so that TearDown can tell whether its
  // tasks are gone.
  void SetUp() override {
    adapter::inbound::SetAllowedIPs(
        {*net::Prefix::Parse("0.0.0.0/0"), *net::Prefix::Parse("::/0")});
    tunnel_ = std::make_shared<testing::DirectTunnel>();
    baseline_ = testing::TaskBaseline();
  }
  void Start(authstore::AuthStorePtr store = authstore::Nil()) {
    config::AuthServer s;
    // Port 0 lets the system pick a free port; the real one is read back below from the text after
    // the last colon of the address.
    s.Listen = "127.0.0.1:0";
    s.AuthStore = std::move(store);
    auto l = NewWithConfig(s, tunnel_, {adapter::inbound::WithInName("test-http")});
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = *l;
    port_ = static_cast<uint16_t>(
        std::stoi(listener_->Address().substr(listener_->Address().rfind(':') + 1)));
  }
  // The listener closes first so that no new connection can arrive, then the tunnel's sessions,
  // and only then can the wait for the task count succeed.
  void TearDown() override {
    if (listener_) listener_->Close();
    tunnel_->CloseSessions();
    // Connection tasks end once their clients are gone; none may outlive the test.
    EXPECT_TRUE(testing::WaitTasksBack(baseline_)) << GetTaskStats().running;
  }
  std::string Target(const testing::OriginServer& o, std::string_view path = "/") {
    return "http://127.0.0.1:" + std::to_string(o.Port()) + std::string(path);
  }

  std::shared_ptr<testing::DirectTunnel> tunnel_;
  ListenerPtr listener_;
  uint16_t port_ = 0;
  size_t baseline_ = 0;
};

TEST_F(HTTPListenerTest, KeepAliveOnlyWithProxyConnection) {
  testing::OriginServer origin([](const std::string&) { return Ok("hi"); });
  Start();
  // Without "Proxy-Connection: keep-alive": one response, marked to close.
  auto c = Connect(port_);
  c->Write(Bytes("GET " + Target(origin) +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) + "\r\n\r\n"));
  std::string all = ReadAll(*c);
  EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 2), "hi");

  // With it: the keep-alive fields, and a second request on the same connection reuses the
  // upstream connection.
  auto k = Connect(port_);
  std::string req = "GET " + Target(origin) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                    "\r\nProxy-Connection: keep-alive\r\n\r\n";
  // Holds what a read took beyond the text it was looking for, such as the start of the body
  // behind the head. Reads on one connection must share it, or those bytes are lost.
  std::string pending;
  for (int i = 0; i < 2; ++i) {
    k->Write(Bytes(req));
    std::string head = ReadUntil(*k, "\r\n\r\n", pending);
    EXPECT_NE(head.find("Proxy-Connection: keep-alive"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: keep-alive"), std::string::npos) << head;
    EXPECT_NE(head.find("Keep-Alive: timeout=4"), std::string::npos) << head;
    EXPECT_EQ(ReadUntil(*k, "hi", pending), "hi");
  }
  // Idle upstream connections belong to the client connection that opened them, so the second
  // client cannot take over the first one's.
  EXPECT_EQ(origin.Connections(), 2);  // one for the first client, one shared by both requests
  auto records = tunnel_->WaitRecords(2);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[0].Type, constant::Type::HTTP);
  EXPECT_EQ(records[0].InName, "test-http");
  EXPECT_EQ(records[0].DstPort, origin.Port());
}

// An upstream's wish to close concerns the client only when the body has no length. With a length
// of 2 the client knows where "ab" ends and its connection goes on; without one, only the end of
// the connection marks the end of "rest".
TEST_F(HTTPListenerTest, UpstreamCloseWithLengthKeepsClientConnection) {
  testing::OriginServer origin([](const std::string& r) {
    if (r.find("/unknown") != std::string::npos)
      return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nrest");
    return Ok("ab", "Connection: close\r\n");
  });
  Start();
  auto k = Connect(port_);
  std::string pending;
  std::string host = "Host: 127.0.0.1:" + std::to_string(origin.Port()) +
                     "\r\nProxy-Connection: keep-alive\r\n\r\n";
  k->Write(Bytes("GET " + Target(origin) + " HTTP/1.1\r\n" + host));
  std::string head = ReadUntil(*k, "\r\n\r\n", pending);
  // The upstream's own Connection field must not be passed on here, as it would tell the client to
  // give up a connection that stays usable.
  EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(ReadUntil(*k, "ab", pending), "ab");
  // An unknown length ends with the close mark and the connection.
  k->Write(Bytes("GET " + Target(origin, "/unknown") + " HTTP/1.1\r\n" + host));
  // The earlier read may already have taken part of this reply, so the leftover goes in front of
  // the rest.
  std::string rest = pending + ReadAll(*k);
  EXPECT_NE(rest.find("Connection: close"), std::string::npos) << rest;
  EXPECT_EQ(rest.substr(rest.size() - 4), "rest");
}

// Replies the listener makes up itself: a target that is only a path, an origin that refuses the
// connection, a request line that cannot be parsed and a header line without a colon. No origin
// server runs, so every status comes from the proxy.
TEST_F(HTTPListenerTest, LocalReplies) {
  Start();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET /path HTTP/1.1\r\nHost: example.com\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n",
       "HTTP/1.1 502 Bad Gateway\r\n"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET http://x/ HTTP/1.1\r\nBad Header Line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& tc : cases) {
    auto c = Connect(port_);
    c->Write(Bytes(tc.request));
    std::string all = ReadAll(*c);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the same form is used throughout the file.
    EXPECT_EQ(all.rfind(tc.status, 0), 0u) << tc.request << " -> " << all;
  }
}

TEST_F(HTTPListenerTest, AbsoluteTargetWinsAndPort80IsDropped) {
  testing::OriginServer origin([](const std::string&) { return Ok("b"); });
  Start();
  auto c = Connect(port_);
  // The absolute target names the origin; the Host field names a closed port and is rewritten.
  const std::string target = "127.0.0.1:" + std::to_string(origin.Port());
  // X-Drop is named in the Connection field and so is meant for the proxy alone, as are the proxy
  // credentials; neither may reach the origin.
  c->Write(Bytes(
      "GET http://" + target + "/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:1" +
      "\r\nConnection: X-Drop\r\nX-Drop: 1\r\nProxy-Authorization: Basic Zm9vOmJhcg==\r\n\r\n"));
  std::string all = ReadAll(*c);
  EXPECT_EQ(all.substr(all.size() - 1), "b") << all;
  auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("GET /x?y=1 HTTP/1.1\r\n", 0), 0u) << reqs[0];
  // The leading line break ties the match to a whole header line and the trailing one to the exact
  // port.
  EXPECT_NE(reqs[0].find("\r\nHost: " + target + "\r\n"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].find("X-Drop"), std::string::npos) << reqs[0];
  EXPECT_EQ(reqs[0].find("Proxy-Authorization"), std::string::npos) << reqs[0];

  // Port 80 is dropped from the host the request goes to (the tunnel sees port 80 then).
  auto d = Connect(port_);
  // The reply is not checked, since what listens on port 80 depends on the machine; only the
  // destination recorded by the tunnel matters.
  d->Write(Bytes("GET http://localhost/ HTTP/1.1\r\nHost: localhost:80\r\n\r\n"));
  ReadAll(*d);
  auto records = tunnel_->WaitRecords(2);
  ASSERT_EQ(records.size(), 2u);
  // The first record belongs to the request above, so the second is the one for localhost.
  EXPECT_EQ(records[1].Host, "localhost");
  EXPECT_EQ(records[1].DstPort, 80);
}

// The proxy decodes the client's chunks and frames them anew, so chunk borders at the origin may
// differ from those sent. The test therefore compares the decoded body and not the raw text.
TEST_F(HTTPListenerTest, ChunkedRequestBodyIsForwarded) {
  testing::OriginServer origin([](const std::string&) { return Ok("done"); });
  Start();
  auto c = Connect(port_);
  c->Write(Bytes("POST " + Target(origin) +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                 "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  std::string all = ReadAll(*c);
  EXPECT_EQ(all.substr(all.size() - 4), "done") << all;
  auto reqs = origin.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string body = reqs[0].substr(reqs[0].find("\r\n\r\n") + 4);
  EXPECT_NE(reqs[0].find("Transfer-Encoding: chunked"), std::string::npos);
  // Re-chunked: the decoded bytes arrive in order.
  std::string decoded;
  // Each round reads a hexadecimal size, takes that many bytes and skips the CRLF behind them. For
  // "5", CRLF, "hello", CRLF the size line ends at 1, the data starts at 3 and the next size is at
  // 1 + 2 + 5 + 2 = 10. Size 0 ends the loop.
  for (size_t pos = 0;;) {
    size_t eol = body.find("\r\n", pos);
    size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    decoded += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  EXPECT_EQ(decoded, "hello world");

  // An empty body (its final chunk alone) arriving a byte at a time.
  auto e = Connect(port_);
  e->Write(Bytes("POST " + Target(origin) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                 std::to_string(origin.Port()) + "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The pauses make it likely that the final chunk reaches the parser in several reads, so that it
  // has to carry on from a partial one.
  for (char ch : std::string_view("0\r\n\r\n")) {
    e->Write(Bytes(std::string_view(&ch, 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  all = ReadAll(*e);
  EXPECT_TRUE(all.ends_with("done")) << all;
}

// The inner request travels in the same write as the CONNECT head, so the listener may have
// buffered it before the handover; those bytes must still reach the origin. The origin answers
// with the first three bytes it got, and "GET" proves that none was lost or added in front.
TEST_F(HTTPListenerTest, ConnectHandsOverWithEarlyBytes) {
  testing::OriginServer origin(
      [](const std::string& r) { return Ok(r.substr(0, 3), "Connection: close\r\n"); });
  Start();
  auto c = Connect(port_);
  c->Write(Bytes("CONNECT 127.0.0.1:" + std::to_string(origin.Port()) +
                 " HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
  std::string all = ReadAll(*c);
  // The status line repeats the HTTP/1.0 of the CONNECT request, and the origin's reply follows
  // directly behind the blank line.
  EXPECT_EQ(all.rfind("HTTP/1.0 200 Connection established\r\n\r\nHTTP/1.1 200 OK", 0), 0u) << all;
  EXPECT_EQ(all.substr(all.size() - 3), "GET");
  auto records = tunnel_->WaitRecords(1);
  // The kind follows from the CONNECT method; the traffic inside is plain HTTP here.
  EXPECT_EQ(records[0].Type, constant::Type::HTTPS);
}

// After the 101 reply the proxy must pass bytes both ways without parsing them. The word "early"
// is sent along with the request, before the switch, and "ping" after it, so both the buffered and
// the live path are covered.
TEST_F(HTTPListenerTest, UpgradeRelaysAfter101) {
  // A peer that answers the upgrade with 101 and then echoes what it receives.
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::thread peer([&] {
    auto c = ln->Accept();
    if (!c.ok()) return;
    std::string pending;
    std::string head = ReadUntil(**c, "\r\n\r\n", pending);
    // The client sent an absolute target; the peer must see only its path.
    EXPECT_EQ(head.rfind("GET /ws HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
    (*c)->Write(Bytes(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
        pending));
    // Echoes until the client's close arrives through the proxy as a read error or end. If "early"
    // was not yet in pending, it comes back from here instead, so the client sees it either way.
    uint8_t buf[256];
    for (;;) {
      auto r = (*c)->Read(buf);
      if (r.n) (*c)->Write({buf, r.n});
      if (r.err) break;
    }
    (*c)->Close();
  });
  Start();
  auto c = Connect(port_);
  uint16_t port = ln->Address().AddrPort().Port();
  c->Write(Bytes("GET http://127.0.0.1:" + std::to_string(port) +
                 "/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nearly"));
  std::string pending;
  std::string head = ReadUntil(*c, "\r\n\r\n", pending);
  EXPECT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_EQ(ReadUntil(*c, "early", pending), "early");
  c->Write(Bytes("ping"));
  EXPECT_EQ(ReadUntil(*c, "ping", pending), "ping");
  // The client closes before the join, because that close is what ends the peer's echo loop.
  c->Close();
  ln->Close();
  peer.join();
}

// Runs six requests over one client connection, so it also shows that a 407 or 403 leaves the
// connection usable and that a successful login is remembered for later requests.
TEST_F(HTTPListenerTest, BasicAuthentication) {
  testing::OriginServer origin([](const std::string&) { return Ok("ok"); });
  Start(authstore::NewAuthStore(torvane::auth::NewAuthenticator({{"u", "p"}})));
  // Stops short of the blank line, so that the helper below can add a credentials line before
  // ending the head.
  std::string base = "GET " + Target(origin) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin.Port()) +
                     "\r\nProxy-Connection: keep-alive\r\n";
  auto request = [&](net::Conn& c, std::string_view auth, std::string& pending) {
    c.Write(Bytes(base + std::string(auth) + "\r\n"));
    std::string head = ReadUntil(c, "\r\n\r\n", pending);
    // Only the origin's reply has the body "ok"; reading it here lets the next call start at a
    // fresh status line.
    if (head.find("Content-Length: 2") != std::string::npos) ReadUntil(c, "ok", pending);
    return head;
  };
  std::string pending;
  auto c = Connect(port_);
  std::string h = request(*c, "", pending);
  EXPECT_EQ(h.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("Proxy-Authenticate: Basic\r\n"), std::string::npos) << h;
  h = request(*c, "Proxy-Authorization: Basic dTp4\r\n", pending);  // u:x
  EXPECT_EQ(h.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << h;
  h = request(*c, "Proxy-Authorization: Basic dQ==\r\n", pending);  // "u": no colon
  EXPECT_EQ(h.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << h;
  h = request(*c, "Proxy-Authorization: basic dTpw\r\n", pending);  // u:p, scheme in lower case
  EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
  // Trusted now: no credentials pass with an empty user, wrong ones are still refused.
  h = request(*c, "", pending);
  EXPECT_EQ(h.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << h;
  h = request(*c, "Proxy-Authorization: Basic dTp4\r\n", pending);
  EXPECT_EQ(h.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << h;
  auto records = tunnel_->WaitRecords(1);
  // The first record comes from the first request with valid credentials; the later one without
  // credentials has an empty user.
  EXPECT_EQ(records[0].InUser, "u");
}

// Uses New, which works with the process-wide store and adds no name of its own, and checks that
// the address gate comes before any reply and that the skip list beats the store.
TEST_F(HTTPListenerTest, DefaultListenerGatesAndSkipsAuth) {
  auto store = authstore::Default();
  // With a user set, a request without credentials would normally get 407, so the 502 further down
  // shows that the login was skipped.
  store->SetAuthenticator(torvane::auth::NewAuthenticator({{"u", "p"}}));
  auto l = New("127.0.0.1:0", tunnel_);
  ASSERT_TRUE(l.ok());
  std::string addr = (*l)->Address();
  uint16_t port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  // Outside the allowed prefixes: dropped without a reply.
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("10.0.0.0/8")});
  auto c = Connect(port);
  c->Write(Bytes("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ReadAll(*c), "");
  // Inside the skip-auth prefixes: served without credentials (502 here: nothing listens).
  adapter::inbound::SetAllowedIPs({*net::Prefix::Parse("0.0.0.0/0")});
  adapter::inbound::SetSkipAuthPrefixes({*net::Prefix::Parse("127.0.0.0/8")});
  auto d = Connect(port);
  d->Write(Bytes("GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"));
  EXPECT_EQ(ReadAll(*d).rfind("HTTP/1.1 502", 0), 0u);
  // Restores the shared settings for other tests; the allowed prefixes are set again by SetUp. The
  // listener is closed here because the fixture does not know of it.
  adapter::inbound::SetSkipAuthPrefixes({});
  store->SetAuthenticator(nullptr);
  (*l)->Close();
  auto records = tunnel_->WaitRecords(1);
  // The dropped client never reached the tunnel, so the first record is the second client's and
  // carries the default name.
  EXPECT_EQ(records[0].InName, "DEFAULT-HTTP");
}

}  // namespace
}  // namespace torvane::listener::http::http_test
