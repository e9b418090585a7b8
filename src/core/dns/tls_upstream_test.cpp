/*
 * Runs the DNS over TLS client against a real unbound process. The fixture makes a throwaway CA
 * and server certificate, writes a configuration and starts the server for each test. One test
 * checks certificate verification with and without the CA among the default roots; the other fills
 * the connection pool from parallel threads, then queries again after the server's idle timeout.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/component/dialer/dialer.h"
#include "core/component/tls/certs.h"
#include "core/dns/client.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::dns::tls_upstream_test {
namespace {

using torvane::testing::HaveProgram;
using torvane::testing::Peer;
torvane::testing::CommandResult Sh(const std::string& c) { return torvane::testing::Run(c); }

// One more than the pool's limit of 8, so that parallel queries can overfill it. Name i resolves
// to 7.7.7.i, which ties an answer to its question.
constexpr int kNames = 9;

// unbound answering local data over TLS with a certificate for 127.0.0.1 signed by a test CA.
class DoTTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("unbound") || !HaveProgram("openssl"))
      TORVANE_SKIP_WITHOUT_PEER() << "unbound or openssl missing";
    const std::string d = peer.Dir().Path();
    const std::string make = "cd " + d +
                             " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                             "ca.pem -days 2 -subj /CN=test-ca"
                             " 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout key.pem "
                             "-out req.csr -subj /CN=127.0.0.1 2>/dev/null"
                             " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl "
                             "x509 -req -in req.csr -CA ca.pem -CAkey ca.key"
                             " -CAcreateserial -out cert.pem -days 2 -extfile ext.cnf 2>/dev/null";
    // The steps are chained with &&, so a zero status means that each of them succeeded.
    ASSERT_EQ(Sh(make).status, 0);
    ca = d + "/ca.pem";
    // The configuration contains the port, so it is written inside the callback that receives it.
    ASSERT_TRUE(peer.Start([d](uint16_t port) {
      std::string conf =
          "server:\n  interface: 127.0.0.1@" + std::to_string(port) +
          "\n  tls-port: " + std::to_string(port) + "\n  tls-service-key: " + d +
          "/key.pem\n  tls-service-pem: " + d +
          "/cert.pem\n  do-daemonize: no\n  use-syslog: no\n  username: \"\"\n  chroot: \"\"\n"
          "  directory: " +
          d +
          "\n  pidfile: \"\"\n  do-ip6: no\n  num-threads: 1\n"
          "  access-control: 127.0.0.0/8 allow\n  tcp-idle-timeout: 300\n  module-config: "
          "\"iterator\"\n"
          "  local-zone: \"tls.test.\" static\n";
      for (int i = 0; i < kNames; ++i)
        conf += "  local-data: \"n" + std::to_string(i) + ".tls.test. 60 IN A 7.7.7." +
                std::to_string(i) + "\"\n";
      std::ofstream(d + "/unbound.conf") << conf;
      return std::vector<std::string>{"unbound", "-d", "-c", d + "/unbound.conf"};
    })) << peer.Output();
    addr = "127.0.0.1:" + std::to_string(peer.Port());
  }
  // The default roots belong to the process, not to a client, so the ones a test installs are
  // taken out again before the next test.
  void TearDown() override { tls::SetDefaultRoots(nullptr); }

  ClientPtr Client(Params p = {}) {
    return NewTLSClient(addr, p, std::make_shared<dialer::Dialer>());
  }

  Peer peer{"unbound"};
  std::string addr, ca;
};

TEST_F(DoTTest, VerifiesTheServerUnlessToldNotTo) {
  Message q = Message::NewQuery("n1.tls.test", kTypeA, 4);
  // The test CA is not among the roots yet, so the handshake must fail and no answer may come
  // back.
  auto untrusted = Client()->Exchange(Background(), q);
  EXPECT_FALSE(untrusted.ok());

  auto skipped = Client({{"skip-cert-verify", "true"}})->Exchange(Background(), q);
  ASSERT_TRUE(skipped.ok()) << skipped.error().Text();
  EXPECT_EQ(skipped->AnswerAddresses().at(0).String(), "7.7.7.1");

  // The test CA becomes the clients' default roots, as the configured custom roots do.
  std::ifstream f(ca);
  // The extra parentheses around the first argument keep this line from being parsed as a function
  // declaration.
  const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto roots = tls::RootStore::FromPEM(pem);
  ASSERT_TRUE(roots.ok()) << roots.error().Text();
  tls::SetDefaultRoots([r = *roots] { return r; });
  // A new client builds its configuration after the roots are set; one that had already dialed
  // would go on using the configuration it stored.
  auto c = Client();
  EXPECT_EQ(c->Address(), "tls://" + addr);
  auto trusted = c->Exchange(Background(), q);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Text();
  EXPECT_EQ(trusted->Id(), 4);
}

TEST_F(DoTTest, PoolKeepsAtMostEightAndOutlivesConnectionsTheServerClosed) {
  auto c = Client({{"skip-cert-verify", "true"}});
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  for (int i = 0; i < kNames; ++i)
    askers.emplace_back([&, i] {
      // The threads share one client, and its pool starts empty: each query dials or reuses a
      // connection that another has already returned.
      auto r = c->Exchange(Background(),
                           Message::NewQuery("n" + std::to_string(i) + ".tls.test", kTypeA));
      if (r.ok() && r->AnswerAddresses().size() == 1) ++good;
    });
  for (auto& t : askers) t.join();
  EXPECT_EQ(good, kNames);
  const std::string count = "ss -Htn state established dst " + addr + " | wc -l";
  // A ninth connection is closed on a task of its own, perhaps after its query has returned, so
  // the count is polled instead of read once.
  EXPECT_TRUE(torvane::testing::Eventually([&] { return std::stoi(Sh(count).out) <= 8; }));

  // The server drops idle connections after 300 ms: the pooled ones are dead, the query moves
  // on through them to a fresh dial and succeeds.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Up to 8 dead connections may be waiting, each costing one failed attempt inside this single
  // call; the caller must see only the final answer.
  auto after = c->Exchange(Background(), Message::NewQuery("n0.tls.test", kTypeA));
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_EQ(after->AnswerAddresses().at(0).String(), "7.7.7.0");
  c->ResetConnection();
}

}  // namespace
}  // namespace torvane::dns::tls_upstream_test
