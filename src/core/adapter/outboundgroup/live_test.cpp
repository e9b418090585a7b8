// Groups over proxies that reach real loopback servers: URL-test choosing by measured delay,
// fallback leaving a member whose server is gone, and the tunnel's global mode going through
// the GLOBAL selector that the configuration parser builds.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/direct.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/outboundgroup/fakes_test.h"
#include "core/adapter/outboundgroup/fallback.h"
#include "core/adapter/outboundgroup/parser.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/outboundgroup/urltest.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/constant/packet.h"
#include "core/parse/config.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"

namespace torvane::adapter::outboundgroup::live_test {
namespace {

namespace at = adapter::testing;
constexpr const char* kUrl = "http://probe.example/generate_204";

// A proxy that reaches one fixed server, whatever the destination: it stands for a remote
// proxy whose path to the test URL takes that server's time.
class ServerAdapter final : public outbound::Base {
 public:
  ServerAdapter(std::string name, std::string target)
      : Base(outbound::BaseOption{.Name = std::move(name), .Type = constant::AdapterType::Socks5}),
        target_(std::move(target)) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr&) override {
    auto c = net::Dial(ctx, "tcp", target_);
    if (!c.ok()) return c.error();
    return outbound::NewConn(*c, *this);
  }

 private:
  std::string target_;
};

// Answers every request head with 204 after delay.
std::function<void(net::ConnPtr)> ServeAfter(Duration delay) {
  return [delay](net::ConnPtr c) {
    for (;;) {
      std::string head = at::ReadUntil(*c, "\r\n\r\n");
      if (head.find("\r\n\r\n") == std::string::npos) break;
      std::this_thread::sleep_for(delay);
      if (c->Write(at::Bytes("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n")).err) break;
    }
    c->Close();
  };
}

struct Table {
  ProxyMap proxies;
  ProviderMap providers;
  Table() {
    proxies["COMPATIBLE"] = NewProxy(outbound::NewCompatible());
    proxies["DIRECT"] = NewProxy(outbound::NewDirect());
  }
  void Add(const std::string& name, const std::string& target) {
    proxies[name] = NewProxy(std::make_shared<ServerAdapter>(name, target));
  }
  std::shared_ptr<GroupBase> Group(const std::string& yaml) {
    auto node = yaml::Parse(yaml);
    EXPECT_TRUE(node.ok());
    auto g = ParseProxyGroup(*node, proxies, providers, {}, {});
    EXPECT_TRUE(g.ok()) << g.error().Text();
    return std::dynamic_pointer_cast<GroupBase>(*g);
  }
};

TEST(LiveGroups, URLTestPicksTheFasterServerWithinTolerance) {
  at::Server slow(ServeAfter(milliseconds(150))), fast(ServeAfter(milliseconds(5)));
  at::ClosedPort refused;
  const uint16_t closed = refused.Port();
  Table t;
  t.Add("slow", slow.Address());
  t.Add("fast", fast.Address());
  t.Add("dead", "127.0.0.1:" + std::to_string(closed));
  const std::string members = "proxies: [slow, fast, dead], url: '" + std::string(kUrl) + "'}";
  auto patient = t.Group("{name: patient, type: url-test, tolerance: 1000, " + members);
  auto eager = t.Group("{name: eager, type: url-test, tolerance: 20, " + members);
  // Before any test every delay is unknown: the first member is chosen and remembered.
  EXPECT_EQ(patient->Now(), "slow");
  EXPECT_EQ(eager->Now(), "slow");

  for (const char* name : {"patient", "eager"}) t.providers.at(name)->HealthCheck();
  const auto& dead = t.proxies.at("dead");
  EXPECT_FALSE(dead->AliveForTestUrl(kUrl));
  EXPECT_EQ(dead->LastDelayForTestUrl(kUrl), kUnknownDelay);
  const uint16_t slow_ms = t.proxies.at("slow")->LastDelayForTestUrl(kUrl);
  const uint16_t fast_ms = t.proxies.at("fast")->LastDelayForTestUrl(kUrl);
  ASSERT_TRUE(t.proxies.at("fast")->AliveForTestUrl(kUrl));
  EXPECT_GE(slow_ms, 150);
  EXPECT_LT(fast_ms, slow_ms);

  std::dynamic_pointer_cast<SelectAble>(patient)->ForceSet("");  // drop the 10-second choice
  std::dynamic_pointer_cast<SelectAble>(eager)->ForceSet("");
  EXPECT_EQ(patient->Now(), "slow");  // within 1000 ms of the fastest: it stays
  EXPECT_EQ(eager->Now(), "fast");

  auto conn = eager->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->Chains(), (constant::Chain{"fast", "eager"}));
  (*conn)->Close();
}

TEST(LiveGroups, FallbackLeavesAMemberWhoseServerIsGone) {
  auto first = std::make_unique<at::Server>(ServeAfter(milliseconds(0)));
  at::Server second(ServeAfter(milliseconds(0)));
  Table t;
  t.Add("first", first->Address());
  t.Add("second", second.Address());
  auto f = t.Group("{name: fb, type: fallback, proxies: [first, second], url: '" +
                   std::string(kUrl) + "'}");
  ASSERT_TRUE(f->URLTest(Background(), kUrl, {}).ok());
  EXPECT_EQ(f->Now(), "first");

  first.reset();  // the server goes away; the next delay test finds it
  auto delays = f->URLTest(Background(), kUrl, {});
  ASSERT_TRUE(delays.ok());
  EXPECT_EQ(delays->count("first"), 0u);
  EXPECT_EQ(f->Now(), "second");
  auto conn = f->DialContext(Background(), std::make_shared<constant::Metadata>());
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Write(at::Bytes("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n")).err);
  EXPECT_EQ(at::ReadUntil(**conn, "\r\n\r\n").rfind("HTTP/1.1 204", 0),
            0u);  // only the second server is left
  (*conn)->Close();
}

// A plain parse (no builders registered) gives the groups, the "default" provider and the GLOBAL
// selector; the tunnel in global mode dials through GLOBAL's choice.
TEST(LiveGroups, GlobalModeDialsThroughTheGlobalSelection) {
  at::Server echo(at::ServeEcho);
  auto cfg = config::Parse(
      "proxies:\n- {name: up, type: socks5, server: 127.0.0.1, port: 1}\n"
      "proxy-groups:\n- {name: sel, type: select, proxies: [up, DIRECT]}\n"
      "- {name: auto, type: url-test, proxies: [sel, DIRECT]}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  ASSERT_EQ(cfg->Proxies.count("GLOBAL"), 1u);
  auto global = std::dynamic_pointer_cast<Selector>(cfg->Proxies.at("GLOBAL")->Adapter());
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->GetProxies(false).size(), 5u);  // DIRECT, REJECT, up, sel, auto
  EXPECT_EQ(global->Now(), "DIRECT");
  EXPECT_EQ(cfg->Providers.count("default"), 1u);
  EXPECT_EQ(cfg->Providers.count("sel"), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<ProxyGroup>(cfg->Proxies.at("auto")->Adapter())->Now(),
            "sel");

  // The tunnel with GLOBAL set to a proxy that reaches the echo server.
  auto proxies = cfg->Proxies;
  proxies["up"] = NewProxy(std::make_shared<ServerAdapter>("up", echo.Address()));
  auto provider = *NewDefaultProvider({proxies.at("DIRECT"), proxies.at("up")});
  auto selector = NewGlobalSelector(proxies.at("COMPATIBLE"), provider);
  proxies["GLOBAL"] = NewProxy(selector);
  ASSERT_FALSE(std::dynamic_pointer_cast<SelectAble>(selector)->Set("up"));

  tunnel::statistic::Manager manager;
  auto tun = std::make_shared<tunnel::Tunnel>(manager);
  tun->UpdateProxies(tunnel::ProxyMap(proxies.begin(), proxies.end()), {});
  tun->SetMode(tunnel::TunnelMode::Global);
  tun->OnRunning();

  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  auto client = *net::Dial(Background(), "tcp", ln->Address().String());
  auto server = *ln->Accept();
  ln->Close();
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = *net::IP::Parse("127.0.0.1");
  m->SrcPort = 1234;
  m->DstIP = *net::IP::Parse("192.0.2.1");  // nothing answers there: only "up" reaches the echo
  m->DstPort = 9;
  std::thread road([&] { tun->HandleTCPConn(server, m); });
  ASSERT_FALSE(client->Write(at::Bytes("ping")).err);
  EXPECT_EQ(at::ReadUntil(*client, "ping"), "ping");
  auto snapshot = manager.GetSnapshot();
  ASSERT_EQ(snapshot.Connections.size(), 1u);
  EXPECT_EQ(snapshot.Connections.at(0)->Chain, (constant::Chain{"up", "GLOBAL"}));
  client->Close();
  road.join();
}

// A client datagram whose replies the test collects.
class ClientPacket final : public constant::UDPPacket {
 public:
  struct Replies {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
  };
  ClientPacket(std::string payload, net::AddrPort from, std::shared_ptr<Replies> replies)
      : payload_(std::move(payload)), from_(from), replies_(std::move(replies)) {}
  std::span<const uint8_t> Data() const override {
    return {reinterpret_cast<const uint8_t*>(payload_.data()), payload_.size()};
  }
  void Drop() override {}
  net::Addr LocalAddr() const override { return net::Addr::UDP(from_); }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr&) override {
    std::lock_guard lk(replies_->mu);
    replies_->got.emplace_back(b.begin(), b.end());
    replies_->cv.notify_all();
    return {b.size(), Error()};
  }

 private:
  std::string payload_;
  net::AddrPort from_;
  std::shared_ptr<Replies> replies_;
};

// The tunnel's UDP road through parsed groups: GLOBAL set to a selector over DIRECT relays a
// datagram to a loopback peer and back, with both groups in the session's chain.
TEST(LiveGroups, UdpSessionThroughASelectorOverDirect) {
  auto peer = *net::ListenPacket("udp", "127.0.0.1:0");
  std::thread echo([&] {
    uint8_t buf[512];
    net::Addr from;
    auto r = peer->ReadFrom(buf, from);
    if (!r.err) peer->WriteTo(std::span<const uint8_t>(buf, r.n), from);
  });
  auto cfg = config::Parse("proxy-groups:\n- {name: sel, type: select, proxies: [DIRECT]}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto global = std::dynamic_pointer_cast<SelectAble>(cfg->Proxies.at("GLOBAL")->Adapter());
  ASSERT_FALSE(global->Set("sel"));
  EXPECT_TRUE(cfg->Proxies.at("GLOBAL")->SupportUDP());

  tunnel::statistic::Manager manager;
  auto tun = std::make_shared<tunnel::Tunnel>(manager);
  tun->UpdateProxies(tunnel::ProxyMap(cfg->Proxies.begin(), cfg->Proxies.end()), {});
  tun->SetMode(tunnel::TunnelMode::Global);
  tun->OnRunning();

  const net::AddrPort to = peer->LocalAddr().AddrPort();
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = *net::IP::Parse("10.1.1.1");
  m->SrcPort = 5000;
  m->DstIP = to.Addr();
  m->DstPort = to.Port();
  auto replies = std::make_shared<ClientPacket::Replies>();
  tun->HandleUDPPacket(
      std::make_shared<ClientPacket>("ping", *net::AddrPort::Parse("10.1.1.1:5000"), replies), m);
  {
    std::unique_lock lk(replies->mu);
    ASSERT_TRUE(
        replies->cv.wait_for(lk, std::chrono::seconds(5), [&] { return !replies->got.empty(); }));
    EXPECT_EQ(replies->got[0], "ping");
  }
  auto snapshot = manager.GetSnapshot();
  ASSERT_EQ(snapshot.Connections.size(), 1u);
  EXPECT_EQ(snapshot.Connections.at(0)->Chain, (constant::Chain{"DIRECT", "sel", "GLOBAL"}));
  // The session ends (and leaves the table) before the manager it counts into goes.
  manager.CloseAll();
  EXPECT_TRUE(outboundgroup::testing::Eventually(
      [&] { return static_cast<tunnel::NatTable&>(tun->NatTable()).Size() == 0; }));
  peer->Close();
  echo.join();
}

TEST(LiveGroups, ParsedGroupUsesAnInlineProvider) {
  auto cfg = config::Parse(
      "proxy-providers:\n  inl:\n    type: inline\n    health-check: {enable: true, url: "
      "'http://t.example/'}\n"
      "    payload: [{name: HK a, type: direct}, {name: US b, type: direct}]\n"
      "proxy-groups:\n- {name: hk, type: fallback, use: [inl], filter: HK}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto hk = std::dynamic_pointer_cast<GroupBase>(cfg->Proxies.at("hk")->Adapter());
  ASSERT_EQ(hk->GetProxies(false).size(), 1u);
  EXPECT_EQ(hk->GetProxies(false)[0]->Name(), "HK a");
  EXPECT_EQ(hk->MarshalJSON()["testUrl"], "http://t.example/");  // the provider's URL
  EXPECT_EQ(cfg->Providers.count("inl"), 1u);
  EXPECT_EQ(cfg->Providers.at("default")->Count(), 3);  // DIRECT, REJECT, hk
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::live_test

namespace torvane::adapter::outboundgroup::live_test {
namespace {

// "dialer-proxy" dials go through the process tunnel's table by name; a chain that comes back to
// itself through a group ends with an error instead of recursing until the stack runs out.
TEST(LiveGroups, DialerProxyThroughTheTunnelAndItsLoopGuard) {
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  std::string port = std::to_string(ln->Address().AddrPort().Port());
  auto cfg = config::Parse(
      "proxies:\n"
      "- {name: up, type: socks5, server: 127.0.0.1, port: " +
      port +
      ", dialer-proxy: DIRECT}\n"
      "- {name: p, type: socks5, server: 127.0.0.1, port: " +
      port +
      ", dialer-proxy: g}\n"
      "proxy-groups:\n- {name: g, type: select, proxies: [p]}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  const auto& tun = tunnel::Default();
  auto before = tun->Proxies();
  cfg->TunnelLink->Link(tun);  // as the executor does when it applies a configuration
  tun->UpdateProxies(tunnel::ProxyMap(cfg->Proxies.begin(), cfg->Proxies.end()), {});

  auto m = std::make_shared<constant::Metadata>();
  ASSERT_FALSE(m->SetRemoteAddress("192.0.2.1:80"));
  std::thread peer([&] {
    auto c = ln->Accept();
    if (c.ok()) (*c)->Close();  // the SOCKS handshake then fails, after the dial succeeded
  });
  auto up = cfg->Proxies.at("up")->DialContext(Background(), m);
  peer.join();
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().Text().find("tunnel is invalid"), std::string::npos) << up.error().Text();

  auto looped = cfg->Proxies.at("p")->DialContext(Background(), m);
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().Text().find("dialer-proxy chain is longer than 32 proxies"),
            std::string::npos)
      << looped.error().Text();
  tun->UpdateProxies(before, {});
  ln->Close();
}

}  // namespace
}  // namespace torvane::adapter::outboundgroup::live_test
