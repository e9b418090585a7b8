#pragma once
// For the stack's tests: a test CA and server certificate, TLS settings for both sides, and a
// client and server of our own stack on loopback UDP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/quic/endpoint.h"
#include "testing/pem.h"

namespace torvane::transport::quic::fixture {

inline const tls::testpki::PKI& Pki() {
  static const tls::testpki::PKI* pki = new tls::testpki::PKI();
  return *pki;
}

inline const tls::testpki::Issued& Leaf() {
  static const tls::testpki::Issued* leaf =
      new tls::testpki::Issued(Pki().Leaf(tls::testpki::KeyType::ECDSA256));
  return *leaf;
}

inline std::shared_ptr<tls::ServerConfig> ServerTls(std::vector<std::string> alpn = {"test"}) {
  auto c = std::make_shared<tls::ServerConfig>();
  c->chain = {torvane::testing::CertDer(Leaf().cert)};
  c->key = torvane::testing::PrivateKeyOf(Leaf().key);
  c->next_protos = std::move(alpn);
  return c;
}

inline std::shared_ptr<const tls::RootStore> Roots() {
  static const std::shared_ptr<const tls::RootStore> roots = *tls::RootStore::FromPEM(Pki().CAPem());
  return roots;
}

inline std::shared_ptr<tls::ClientConfig> ClientTls(std::vector<std::string> alpn = {"test"}) {
  auto c = std::make_shared<tls::ClientConfig>();
  c->server_name = "localhost";
  c->roots = Roots();
  c->next_protos = std::move(alpn);
  return c;
}

inline net::PacketConnPtr Udp() { return *net::ListenPacket("udp", "127.0.0.1:0"); }

// A listener of our stack on a loopback port.
struct Server {
  explicit Server(Config config = {}, std::shared_ptr<tls::ServerConfig> tls = ServerTls(),
                  bool early = false) {
    pc = Udp();
    addr = pc->LocalAddr();
    ln = *Listen(pc, std::move(tls), config, early);
  }
  ~Server() { ln->Close(); }
  net::PacketConnPtr pc;
  net::Addr addr;
  ListenerPtr ln;
};

inline Result<ConnectionPtr> DialTo(const net::Addr& addr, Config config = {},
                                    std::shared_ptr<tls::ClientConfig> tls = ClientTls(),
                                    bool early = false, Duration timeout = seconds(10)) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  auto c = Dial(ctx, Udp(), addr, std::move(tls), config, early);
  cancel();
  return c;
}

// A connected pair: our client and the server side the listener accepted.
inline std::pair<ConnectionPtr, ConnectionPtr> Pair(Server& s, Config client_config = {}) {
  auto c = DialTo(s.addr, client_config);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok()) return {};
  auto [ctx, cancel] = WithTimeout(Background(), seconds(10));
  auto a = s.ln->Accept(ctx);
  cancel();
  EXPECT_TRUE(a.ok()) << a.error().Text();
  if (!a.ok()) return {};
  return {*c, *a};
}

}  // namespace torvane::transport::quic::fixture
