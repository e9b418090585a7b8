#pragma once
// For the stack's tests: a test CA and server certificate, TLS settings for both sides, and a
// client and server of our own stack on loopback UDP.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/quic/packet.h"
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
  static const std::shared_ptr<const tls::RootStore> roots =
      *tls::RootStore::FromPEM(Pki().CAPem());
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

// A UDP relay between a client and the server at `to`. Hold (called under the relay's lock)
// says which datagrams wait until Release, by their direction; Release sends them on and lets
// everything through from then on.
struct HoldingRelay {
  using Hold = std::function<bool(bool from_client, ByteView datagram)>;
  HoldingRelay(net::Addr to, Hold h) : server(std::move(to)), hold(std::move(h)) {
    loop = std::thread([this] {
      uint8_t buf[65536];
      for (;;) {
        net::Addr from;
        auto r = pc->ReadFrom(buf, from);
        if (r.err) return;
        const Bytes dg(buf, buf + r.n);
        std::lock_guard lk(mu);
        const bool from_client = from.String() != server.String();
        if (from_client) client = from;
        if (holding && hold(from_client, dg)) {
          held.emplace_back(from_client, dg);
          continue;
        }
        pc->WriteTo(dg, from_client ? server : client);
      }
    });
  }
  ~HoldingRelay() {
    pc->Close();
    loop.join();
  }
  void Release() {
    std::lock_guard lk(mu);
    holding = false;
    for (const auto& [from_client, dg] : held) pc->WriteTo(dg, from_client ? server : client);
    held.clear();
  }
  size_t Held() {
    std::lock_guard lk(mu);
    return held.size();
  }
  net::Addr Addr() const { return pc->LocalAddr(); }

  const net::Addr server;
  const Hold hold;
  const net::PacketConnPtr pc = *net::ListenPacket("udp", "127.0.0.1:0");
  std::mutex mu;
  net::Addr client;
  std::vector<std::pair<bool, Bytes>> held;
  bool holding = true;
  std::thread loop;
};

// Whether a datagram holds a 0-RTT packet (among its coalesced long-header packets).
inline bool HasZeroRtt(ByteView dg) {
  for (ByteView rest = dg; !rest.empty();) {
    Header h;
    if (!ParseHeader(rest, 0, h) || h.type == PacketType::OneRTT || h.packet_len == 0) break;
    if (h.type == PacketType::ZeroRTT) return true;
    rest = rest.subspan(std::min(h.packet_len, rest.size()));
  }
  return false;
}

}  // namespace torvane::transport::quic::fixture
