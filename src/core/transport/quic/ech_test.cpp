// Encrypted Client Hello over QUIC, ours to ours: the client takes its config list from its TLS
// configuration as over TCP, the server opens the inner hello with its "ECH KEYS"; a config
// the server has no key for is rejected with the server's retry configs.
#include <gtest/gtest.h>

#include "core/component/ech/keys.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/ech_key.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::transport::quic::ech_test {
namespace {

const tls::testpki::Issued& BothNames() {
  static const auto* leaf = new tls::testpki::Issued(
      fixture::Pki().Leaf(tls::testpki::KeyType::ECDSA256, "DNS:public.test,DNS:secret.test"));
  return *leaf;
}

std::shared_ptr<tls::ServerConfig> ServerWith(const std::string& ech_pem) {
  auto c = std::make_shared<tls::ServerConfig>();
  c->chain = {torvane::testing::CertDer(BothNames().cert)};
  c->key = torvane::testing::PrivateKeyOf(BothNames().key);
  c->next_protos = {"test"};
  EXPECT_FALSE(ech::LoadECHKey(ech_pem, *c));
  return c;
}

std::shared_ptr<tls::ClientConfig> ClientWith(const torvane::testing::TempDir& dir,
                                              const torvane::testing::EchKey& key) {
  auto c = fixture::ClientTls();
  c->server_name = "secret.test";
  const std::string list = dir.Read(key.list.substr(key.list.rfind('/') + 1));
  c->ech_config_list.assign(list.begin(), list.end());
  return c;
}

TEST(QuicECH, AcceptedAndRejected) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) makes the ECH keys";
  torvane::testing::TempDir dir("quic-ech");
  const auto key = torvane::testing::MakeEchKey(dir, "a", "public.test", 3);
  const auto stale = torvane::testing::MakeEchKey(dir, "b", "public.test", 4);
  ASSERT_TRUE(key.ok && stale.ok);
  fixture::Server s({}, ServerWith(key.pem));

  auto c = fixture::DialTo(s.addr, {}, ClientWith(dir, key));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE((*c)->State().ech_accepted);
  EXPECT_EQ((*c)->State().server_name, "secret.test");
  auto [ctx, cancel] = WithTimeout(Background(), seconds(30));
  auto a = s.ln->Accept(ctx);
  cancel();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE((*a)->State().ech_accepted);
  EXPECT_EQ((*a)->State().server_name, "secret.test");
  (*c)->CloseWithError(0, "");

  // A config of a key the server does not hold: it answers the outer hello (for public.test)
  // with its retry configs, and the dial fails.
  auto cfg = ClientWith(dir, stale);
  Bytes retry;
  cfg->on_ech_rejected = [&](ByteView configs) { retry.assign(configs.begin(), configs.end()); };
  auto r = fixture::DialTo(s.addr, {}, cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("tls: server rejected ECH"), std::string::npos)
      << r.error().Text();
  const std::string want = dir.Read("a.list");
  EXPECT_EQ(std::string(retry.begin(), retry.end()), want);
}

}  // namespace
}  // namespace torvane::transport::quic::ech_test
