// DNS over QUIC and DNS over HTTP/3 against a quic-go server (quic_peer_test.h) that forwards to
// dnsmasq: one connection for many queries, concurrent first queries sharing one, a server
// restarted with the same stateless-reset key, HTTP/3 alone and by the QUIC-versus-TLS race, and
// a resumed connection's GET in 0-RTT. Under CI=true a missing peer fails the test.
#include <gtest/gtest.h>

#include <future>

#include "core/component/dialer/dialer.h"
#include "core/dns/client.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/quic_peer_test.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::dns::quic_upstream_test {
namespace {

using testing::QuicDnsPeer;
using torvane::testing::Peer;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

class QuicDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!torvane::testing::HaveProgram("dnsmasq") || !torvane::testing::HaveProgram("openssl"))
      TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq or openssl missing";
    if (QuicDnsPeer().empty())
      TORVANE_SKIP_WITHOUT_PEER()
          << "go or quic-go missing (golang-go, golang-github-lucas-clemente-quic-go-dev)";
    ASSERT_TRUE(dnsmasq.Start(testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
    const std::string d = peer.Dir().Path();
    ASSERT_EQ(torvane::testing::Run("cd " + d +
                                    " && openssl req -x509 -newkey ec -pkeyopt "
                                    "ec_paramgen_curve:P-256 -nodes -keyout key.pem -out "
                                    "cert.pem -days 2 -subj /CN=127.0.0.1 -addext "
                                    "subjectAltName=IP:127.0.0.1 2>&1")
                  .status,
              0);
  }

  Peer::Command Command(const std::string& mode) {
    const std::string d = peer.Dir().Path();
    const std::string upstream = "127.0.0.1:" + std::to_string(dnsmasq.Port());
    return [d, mode, upstream](uint16_t port) {
      return std::vector<std::string>{QuicDnsPeer(),
                                      mode,
                                      "127.0.0.1:" + std::to_string(port),
                                      upstream,
                                      d + "/cert.pem",
                                      d + "/key.pem",
                                      std::string(64, 'a'),
                                      d + "/peer.log"};
    };
  }

  void StartPeer(const std::string& mode) {
    mode_ = mode;
    ASSERT_TRUE(peer.Start(Command(mode), torvane::testing::Proto::UDP)) << peer.Output();
    addr = "127.0.0.1:" + std::to_string(peer.Port());
  }

  std::string Log() { return peer.Dir().Read("peer.log"); }

  // The first A record of a reply to a.test.
  static std::string Ask(const ClientPtr& c, uint16_t id, std::string* err = nullptr) {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
    auto r = c->Exchange(ctx, Message::NewQuery("a.test", kTypeA, id));
    cancel();
    if (!r.ok()) {
      if (err) *err = r.error().Text();
      return "error: " + r.error().Text();
    }
    if (r->Id() != id) return "wrong id";
    for (size_t i = 0; i < r->Count(Section::Answer); ++i)
      if (r->RecordType(Section::Answer, i) == kTypeA) return r->RecordText(Section::Answer, i);
    return "no A record";
  }

  Params Skip() const { return {{"skip-cert-verify", "true"}}; }

  Peer dnsmasq{"dnsmasq"};
  Peer peer{"quic-dns"};
  std::string addr, mode_;
  const std::string kAnswer = "a.test.\t60\tIN\tA\t1.2.3.4";
};

TEST_F(QuicDnsTest, DoQQueriesShareOneConnection) {
  StartPeer("doq");
  auto c = NewQUICClient(addr, Skip(), std::make_shared<dialer::Dialer>());
  EXPECT_EQ(Ask(c, 0x1234), kAnswer);
  EXPECT_EQ(Ask(c, 0x4321), kAnswer);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "conn "), 1) << log;
  EXPECT_EQ(Count(log, "doq stream=0 id=0"), 1) << log;
  EXPECT_EQ(Count(log, "doq stream=4 id=0"), 1) << log;
}

// Two first queries at once: one connection is opened and serves both.
TEST_F(QuicDnsTest, DoQConcurrentFirstQueriesOpenOneConnection) {
  StartPeer("doq");
  auto c = NewQUICClient(addr, Skip(), std::make_shared<dialer::Dialer>());
  auto a = std::async(std::launch::async, [&] { return Ask(c, 1); });
  auto b = std::async(std::launch::async, [&] { return Ask(c, 2); });
  EXPECT_EQ(a.get(), kAnswer);
  EXPECT_EQ(b.get(), kAnswer);
  EXPECT_EQ(Count(Log(), "conn "), 1) << Log();
}

// The server restarts (same reset key) between two queries: the second finds the cached
// connection dead (a stateless reset), opens a new one and is answered, no error for the caller.
TEST_F(QuicDnsTest, DoQServerRestartedBetweenQueries) {
  StartPeer("doq");
  auto c = NewQUICClient(addr, Skip(), std::make_shared<dialer::Dialer>());
  EXPECT_EQ(Ask(c, 1), kAnswer);
  ASSERT_TRUE(peer.Restart(Command("doq"), torvane::testing::Proto::UDP)) << peer.Output();
  EXPECT_EQ(Ask(c, 2), kAnswer);
  EXPECT_EQ(Count(Log(), "conn "), 2) << Log();
}

TEST_F(QuicDnsTest, DoQErrorsNameTheUpstream) {
  StartPeer("doq");
  // Certificate checks stay on without skip-cert-verify: the self-signed peer is refused.
  auto c = NewQUICClient(addr, {}, std::make_shared<dialer::Dialer>());
  std::string err;
  Ask(c, 1, &err);
  EXPECT_NE(err.find("opening quic connection to " + addr), std::string::npos) << err;
}

TEST_F(QuicDnsTest, DoH3Alone) {
  StartPeer("doh3");
  Params p = Skip();
  p["h3"] = "true";
  auto c = NewHTTPSClient("https://127.0.0.1:" + std::to_string(peer.Port()) + "/dns-query", p,
                          false, std::make_shared<dialer::Dialer>());
  EXPECT_EQ(Ask(c, 7), kAnswer);
  EXPECT_EQ(Ask(c, 8), kAnswer);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "doh3 GET id=0"), 2) << log;
  EXPECT_EQ(Count(log, "conn "), 1) << log;

  // A new connection resumes the session and sends its GET in 0-RTT.
  c->ResetConnection();
  EXPECT_EQ(Ask(c, 9), kAnswer);
  EXPECT_TRUE(torvane::testing::Eventually([&] {
    return Count(Log(), "handshake 0rtt=true") == 1;
  })) << Log();

  // A restarted server refuses the old ticket's early data: the query is asked again on a fresh
  // connection and answered.
  c->ResetConnection();
  ASSERT_TRUE(peer.Restart(Command("doh3"), torvane::testing::Proto::UDP)) << peer.Output();
  EXPECT_EQ(Ask(c, 10), kAnswer);
}

// prefer-h3 against a server with no TLS listener: the TLS probe fails, HTTP/3 is used.
TEST_F(QuicDnsTest, DoH3PreferredWhenQuicWins) {
  StartPeer("doh3");
  auto c = NewHTTPSClient("https://127.0.0.1:" + std::to_string(peer.Port()) + "/dns-query", Skip(),
                          true, std::make_shared<dialer::Dialer>());
  EXPECT_EQ(Ask(c, 3), kAnswer);
  EXPECT_EQ(Count(Log(), "doh3 GET id=0"), 1) << Log();
}

}  // namespace
}  // namespace torvane::dns::quic_upstream_test
