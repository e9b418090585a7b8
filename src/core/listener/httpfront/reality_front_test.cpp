// REALITY under the servers' HTTP front: our VMess, Trojan and VLESS adapters with reality-opts
// reach our servers with REALITY over plain TCP and under the gRPC carrier, on servers that also
// carry a WebSocket route; a client without the server's key is relayed to the real site and
// never reaches the protocol.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/fingerprint.h"
#include "core/component/tls/reality.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/inner/inner.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "core/transport/socks5/socks5.h"
#include "core/transport/trojan/trojan.h"
#include "core/transport/websocket/websocket.h"
#include "testing/bytes.h"
#include "testing/echo.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/tasks_at_exit.h"

namespace torvane::listener::httpfront::reality_front_test {
namespace {

using echo_front_test::Serving;

namespace outbound = adapter::outbound;

constexpr const char* kUUID = "6b2c1d3e-4f50-4b6c-9d7e-8f90a1b2c3d4";

std::string Base64URL(const uint8_t* p, size_t n) {
  unsigned char b64[64] = {0};
  EVP_EncodeBlock(b64, p, static_cast<int>(n));
  std::string s = reinterpret_cast<char*>(b64);
  for (char& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  if (auto eq = s.find('='); eq != std::string::npos) s.erase(eq);
  return s;
}

// A fresh X25519 pair: the server's private key and the client's public key, both in the URL
// alphabet without padding.
struct KeyPair {
  std::string priv, pub;
  std::array<uint8_t, 32> pub_raw{};
};
KeyPair NewKeyPair() {
  EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EXPECT_NE(p, nullptr);
  uint8_t priv[32], pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_private_key(p, priv, &n);
  n = 32;
  EVP_PKEY_get_raw_public_key(p, pub, &n);
  EVP_PKEY_free(p);
  KeyPair k{Base64URL(priv, 32), Base64URL(pub, 32)};
  std::copy(pub, pub + 32, k.pub_raw.begin());
  return k;
}

using torvane::testing::Target;

void ExpectEcho(net::Conn& c, size_t n = 100000) { torvane::testing::ExpectEcho(c, n, 13); }

template <typename S>
void SetReality(S& s, const KeyPair& keys, const std::string& dest) {
  s.RealityConfig.PrivateKey = keys.priv;
  s.RealityConfig.Dest = dest;
  s.RealityConfig.ShortID = {"", "a1b2"};
  s.RealityConfig.ServerNames = {"localhost"};
}

// One server of each kind with REALITY, with or without the front (gRPC and WebSocket routes).
struct Servers {
  Servers(const std::shared_ptr<torvane::testing::DirectTunnel>& tunnel, const KeyPair& keys,
          const std::string& dest, bool front) {
    auto vm = Serving<config::VmessServer>({{"vm-user", kUUID, 0}});
    SetReality(vm, keys, dest);
    auto tj = Serving<config::TrojanServer>({{"tj-user", "tj-pass"}});
    SetReality(tj, keys, dest);
    auto vl = Serving<config::VlessServer>({{"vl-user", kUUID, ""}});
    SetReality(vl, keys, dest);
    if (front) {
      vm.GrpcServiceName = "vm";
      vm.WsPath = "/ws";
      tj.GrpcServiceName = "/tj/custom";
      tj.WsPath = "/ws";
      vl.GrpcServiceName = "vl";
      vl.WsPath = "/ws";
    }
    auto a = vmess::New(vm, tunnel);
    auto b = trojan::New(tj, tunnel);
    auto c = vless::New(vl, tunnel);
    EXPECT_TRUE(a.ok()) << a.error().Text();
    EXPECT_TRUE(b.ok()) << b.error().Text();
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (a.ok()) vmess = *a;
    if (b.ok()) trojan = *b;
    if (c.ok()) vless = *c;
  }
  ~Servers() {
    if (vmess) EXPECT_FALSE(vmess->Close());
    if (trojan) EXPECT_FALSE(trojan->Close());
    if (vless) EXPECT_FALSE(vless->Close());
  }
  std::shared_ptr<vmess::Listener> vmess;
  std::shared_ptr<trojan::Listener> trojan;
  std::shared_ptr<vless::Listener> vless;
};

template <typename L>
uint16_t PortOf(const L& l) {
  return l->AddrList().front().AddrPort().Port();
}

// The adapters of the three kinds toward s, with REALITY settings reality (a YAML mapping) and
// network (empty: plain TCP; "grpc": the gRPC carrier with the servers' service names).
std::vector<std::pair<std::string, outbound::ProxyAdapterPtr>> Clients(const Servers& s,
                                                                       const std::string& reality,
                                                                       const std::string& net) {
  std::vector<std::pair<std::string, outbound::ProxyAdapterPtr>> out;
  auto opts = [](const std::string& text) { return *yaml::Parse(text); };
  {
    outbound::VmessOption o;
    o.Name = "vmess-reality";
    o.Server = "127.0.0.1";
    o.Port = PortOf(s.vmess);
    o.UUID = kUUID;
    o.Cipher = "aes-128-gcm";
    o.TLS = true;
    o.ServerName = "localhost";
    o.ClientFingerprint = "chrome";
    o.RealityOpts = opts(reality);
    o.Network = net;
    if (net == "grpc") o.GrpcOpts = opts("{grpc-service-name: vm}");
    auto c = outbound::NewVmess(o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) out.emplace_back("vmess", *c);
  }
  {
    outbound::TrojanOption o;
    o.Name = "trojan-reality";
    o.Server = "127.0.0.1";
    o.Port = PortOf(s.trojan);
    o.Password = "tj-pass";
    o.SNI = "localhost";
    o.ClientFingerprint = "chrome";
    o.RealityOpts = opts(reality);
    o.Network = net;
    if (net == "grpc") o.GrpcOpts = opts("{grpc-service-name: /tj/custom}");
    auto c = outbound::NewTrojan(o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) out.emplace_back("trojan", *c);
  }
  {
    outbound::VlessOption o;
    o.Name = "vless-reality";
    o.Server = "127.0.0.1";
    o.Port = PortOf(s.vless);
    o.UUID = kUUID;
    o.TLS = true;
    o.ServerName = "localhost";
    o.ClientFingerprint = "chrome";
    o.RealityOpts = opts(reality);
    o.Network = net;
    if (net == "grpc") o.GrpcOpts = opts("{grpc-service-name: vl}");
    auto c = outbound::NewVless(o);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    if (c.ok()) out.emplace_back("vless", *c);
  }
  return out;
}

// Ours to ours: REALITY over TCP on servers without a front, and REALITY carrying gRPC on
// servers whose front also has a WebSocket route; two streams per client, the user of each
// recorded.
TEST(RealityFront, OurClientsToOurServers) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::Server site(torvane::testing::ServeEcho);  // the real site for strangers
  const KeyPair keys = NewKeyPair();
  struct Case {
    const char* name;
    bool front;
    std::string network;
    std::string short_id;
  };
  const std::vector<Case> cases = {
      {"tcp", false, "", ""},
      {"grpc under the front", true, "grpc", ""},
      {"tcp, another short id", false, "", "a1b2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Servers servers(tunnel, keys, site.Address(), c.front);
    ASSERT_TRUE(servers.vmess && servers.trojan && servers.vless);
    const size_t before = tunnel->WaitRecords(0).size();
    const std::string reality = "{public-key: " + keys.pub + ", short-id: '" + c.short_id + "'}";
    const std::vector<std::string> users = {"vm-user", "tj-user", "vl-user"};
    size_t i = 0;
    for (auto& [kind, client] : Clients(servers, reality, c.network)) {
      SCOPED_TRACE(kind);
      std::vector<constant::ConnPtr> open;
      for (int n = 0; n < 2; ++n) {
        auto conn = client->DialContext(Background(), Target(echo.Address()));
        ASSERT_TRUE(conn.ok()) << conn.error().Text();
        open.push_back(*conn);
      }
      for (auto& conn : open) ExpectEcho(*conn);
      for (auto& conn : open) conn->Close();
      auto records = tunnel->WaitRecords(before + 2 * (i + 1));
      ASSERT_EQ(records.size(), before + 2 * (i + 1));
      EXPECT_EQ(records.back().InUser, users[i]);
      EXPECT_FALSE(client->Close());
      ++i;
    }
  }
}

// The WebSocket route under REALITY (our adapters keep REALITY off on that carrier, so the
// client is built by hand): the REALITY handshake, the upgrade on the server's path, and a Trojan
// request carried through it.
TEST(RealityFront, WebSocketRouteUnderReality) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::Server site(torvane::testing::ServeEcho);
  const KeyPair keys = NewKeyPair();
  Servers servers(tunnel, keys, site.Address(), true);
  ASSERT_TRUE(servers.trojan);
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(PortOf(servers.trojan)));
  ASSERT_TRUE(raw.ok());
  tls::RealityConfig reality;
  reality.PublicKey = keys.pub_raw;
  auto secured = tls::GetRealityConn(Background(), *raw, "localhost", reality,
                                     tls::GetFingerprint("chrome").first);
  ASSERT_TRUE(secured.ok()) << secured.error().Text();
  transport::websocket::WebsocketConfig ws;
  ws.Host = "localhost";
  ws.Path = "/ws";
  auto stream = transport::websocket::StreamWebsocketConn(Background(), *secured, ws);
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  auto target = transport::socks5::ParseAddr(echo.Address());
  ASSERT_FALSE(transport::trojan::WriteHeader(**stream, transport::trojan::Key("tj-pass"),
                                              transport::trojan::kCommandTCP, target));
  ExpectEcho(**stream);
  (*stream)->Close();
  auto records = tunnel->WaitRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.front().InUser, "tj-user");
}

// A client with another public key does not authenticate: the server relays it through the
// tunnel to the real site (here an echo server speaking no TLS), so its handshake fails and no
// protocol user ever reaches the tunnel; the same holds for an unknown short id.
TEST(RealityFront, StrangersNeverReachTheProtocol) {
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  std::atomic<int> relayed{0};
  torvane::testing::Server site([&](net::ConnPtr c) {
    relayed.fetch_add(1);
    torvane::testing::ServeEcho(std::move(c));
  });
  const KeyPair keys = NewKeyPair();
  const KeyPair other = NewKeyPair();
  inner::New(tunnel);  // the relay to the real site goes through the tunnel
  struct Reset {
    ~Reset() { inner::New(nullptr); }
  } reset;
  Servers servers(tunnel, keys, site.Address(), true);
  ASSERT_TRUE(servers.vmess && servers.trojan && servers.vless);
  for (const std::string& reality :
       {"{public-key: " + other.pub + "}", "{public-key: " + keys.pub + ", short-id: 'ffff'}"}) {
    SCOPED_TRACE(reality);
    for (const std::string net : {"", "grpc"}) {
      for (auto& [kind, client] : Clients(servers, reality, net)) {
        SCOPED_TRACE(kind + " " + net);
        auto conn = client->DialContext(Background(), Target(echo.Address()));
        if (conn.ok()) {
          // A carrier that opens lazily fails on first use instead.
          std::vector<uint8_t> b(16, 'x');
          (*conn)->Write(b);
          (*conn)->SetReadDeadline(After(std::chrono::seconds(10)));
          uint8_t got[16];
          EXPECT_TRUE(net::ReadFull(**conn, got).err);
          (*conn)->Close();
        }
        client->Close();
      }
    }
  }
  EXPECT_GT(relayed.load(), 0);
  for (const auto& r : tunnel->WaitRecords(0)) EXPECT_EQ(r.InUser, "") << r.RemoteAddress();
}

}  // namespace
}  // namespace torvane::listener::httpfront::reality_front_test
