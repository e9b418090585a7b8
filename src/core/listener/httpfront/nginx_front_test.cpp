// nginx as the front of our VMess and Trojan servers: WebSocket passed on with its Upgrade
// header and gRPC passed on to our servers' HTTP/2 in the clear, with nginx terminating TLS or
// serving in the clear itself; our adapters reach the servers through it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vmess/vmess.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/dnsmasq.h"
#include "testing/echo.h"
#include "testing/nginx.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/tasks_at_exit.h"
#include "testing/udp_echo.h"

namespace torvane::listener::httpfront::nginx_front_test {
namespace {

using echo_front_test::Serving;

namespace outbound = adapter::outbound;
using torvane::testing::Bytes;

constexpr const char* kUUID = "7c3d2e4f-5061-4c7d-8e9f-a0b1c2d3e4f5";

using torvane::testing::Target;

void ExpectEcho(net::Conn& c, size_t n = 300000) { torvane::testing::ExpectEcho(c, n, 11); }

// dig asks a local UDP port; its query goes through the proxy's packet connection to the DNS
// server and the answer comes back to dig the same way. dig's output.
std::string DigThrough(net::PacketConn& pc, uint16_t dns_port) {
  auto local = net::ListenPacket("udp", "127.0.0.1:0");
  if (!local.ok()) return local.error().Text();
  auto dns = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(dns_port)));
  std::thread relay([&] {
    std::vector<uint8_t> buf(4096);
    (*local)->SetReadDeadline(After(std::chrono::seconds(10)));
    net::Addr asker;
    auto q = (*local)->ReadFrom(buf, asker);
    if (q.err || pc.WriteTo({buf.data(), q.n}, dns).err) return;
    pc.SetReadDeadline(After(std::chrono::seconds(10)));
    net::Addr from;
    auto a = pc.ReadFrom(buf, from);
    if (!a.err) (*local)->WriteTo({buf.data(), a.n}, asker);
  });
  auto out = torvane::testing::RunOutput("dig +short +time=8 +tries=1 @127.0.0.1 -p " +
                                         std::to_string((*local)->LocalAddr().AddrPort().Port()) +
                                         " through.nginx.test A");
  (*local)->Close();
  relay.join();
  return out;
}

// One datagram to a UDP echo and back through the packet connection.
void ExpectDatagram(net::PacketConn& pc, const net::AddrPort& echo) {
  const std::string text = "datagram through nginx";
  ASSERT_FALSE(pc.WriteTo(Bytes(text), net::Addr::UDP(echo)).err);
  pc.SetReadDeadline(After(std::chrono::seconds(10)));
  std::vector<uint8_t> buf(2048);
  net::Addr from;
  auto r = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(torvane::testing::Text(std::span(buf.data(), r.n)), text);
  EXPECT_EQ(from.AddrPort(), echo);
}

using Listen = torvane::testing::NginxListen;

// nginx with a private prefix in the peer's folder, in the foreground and as one process, on
// the port it is given. The routes: /vmws and /tjws (WebSocket), /vm/Tun and /tj/Tun (gRPC).
std::vector<std::string> NginxCommand(const torvane::testing::Peer& peer, uint16_t port,
                                      Listen listen, uint16_t vmess, uint16_t trojan) {
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  auto ws = [](const char* path, uint16_t to) {
    return Format(
        "location %s { proxy_pass http://127.0.0.1:%d; proxy_http_version 1.1;\n"
        " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection \"upgrade\"; }\n",
        path, to);
  };
  auto grpc = [](const char* path, uint16_t to) {
    return Format("location %s { grpc_pass grpc://127.0.0.1:%d; }\n", path, to);
  };
  return torvane::testing::NginxCommand(
      peer, torvane::testing::NginxListenLine(peer, port, listen, leaf.cert, leaf.key) +
                ws("/vmws", vmess) + ws("/tjws", trojan) + grpc("/vm/Tun", vmess) +
                grpc("/tj/Tun", trojan));
}

// Our VMess and Trojan servers in the clear behind nginx, each with a WebSocket route and a gRPC
// service; our adapters over WebSocket and gRPC, through nginx with TLS and in the clear (Trojan
// always speaks TLS, so only to the TLS front). Every stream reaches the tunnel as its user.
// UDP goes the same way: a datagram to an echo, and dig's query to dnsmasq.
TEST(NginxFront, OurClientsThroughNginx) {
  if (!torvane::testing::HaveProgram("nginx"))
    TORVANE_SKIP_WITHOUT_PEER() << "nginx is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  torvane::testing::UdpEcho udp;
  const bool dig = torvane::testing::HaveProgram("dnsmasq") && torvane::testing::HaveProgram("dig");
  torvane::testing::Peer dnsmasq("dnsmasq");
  if (dig) {
    ASSERT_TRUE(dnsmasq.Start([](uint16_t port) {
      return torvane::testing::DnsmasqCommand(port, "through.nginx.test", "10.20.30.40");
    })) << dnsmasq.Output();
  }
  auto vs = Serving<config::VmessServer>({{"vm-user", kUUID, 0}}, "/vmws", "vm");
  auto vm = vmess::New(vs, tunnel);
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  auto ts = Serving<config::TrojanServer>({{"tj-user", "tj-pass"}}, "/tjws", "tj");
  ts.AllowInsecure = true;  // nginx terminates the TLS
  auto tj = trojan::New(ts, tunnel);
  ASSERT_TRUE(tj.ok()) << tj.error().Text();
  const uint16_t vm_port = (*vm)->AddrList().front().AddrPort().Port();
  const uint16_t tj_port = (*tj)->AddrList().front().AddrPort().Port();

  struct Case {
    const char* name;
    Listen listen;
    std::string kind, network;
  };
  const std::vector<Case> cases = {
      {"vmess ws over nginx TLS", Listen::TLS, "vmess", "ws"},
      {"vmess grpc over nginx TLS", Listen::TLS, "vmess", "grpc"},
      {"trojan ws over nginx TLS", Listen::TLS, "trojan", "ws"},
      {"trojan grpc over nginx TLS", Listen::TLS, "trojan", "grpc"},
      {"vmess grpc to nginx h2c", Listen::H2C, "vmess", "grpc"},
      {"vmess ws to nginx in the clear", Listen::HTTP1, "vmess", "ws"},
  };
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torvane::testing::Peer nginx("nginx");
    ASSERT_TRUE(nginx.Start([&](uint16_t port) {
      return NginxCommand(nginx, port, c.listen, vm_port, tj_port);
    })) << nginx.Output("error.log");
    const bool tls = c.listen == Listen::TLS;
    outbound::ProxyAdapterPtr client;
    if (c.kind == "vmess") {
      outbound::VmessOption o;
      o.Name = "vmess-nginx";
      o.Server = "127.0.0.1";
      o.Port = nginx.Port();
      o.UUID = kUUID;
      o.Cipher = "chacha20-poly1305";
      o.UDP = true;
      o.TLS = tls;
      o.SkipCertVerify = true;
      o.ServerName = "localhost";
      o.Network = c.network;
      o.WSOpts.Path = "/vmws";
      o.GrpcOpts = *yaml::Parse("{grpc-service-name: vm}");
      auto made = outbound::NewVmess(o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client = *made;
    } else {
      auto o = torvane::testing::LoopbackTrojan("trojan-nginx", nginx.Port(), "tj-pass");
      o.UDP = true;
      o.Network = c.network;
      o.WSOpts.Path = "/tjws";
      o.GrpcOpts = *yaml::Parse("{grpc-service-name: tj}");
      auto made = outbound::NewTrojan(o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client = *made;
    }
    std::vector<constant::ConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto conn = client->DialContext(Background(), Target(echo.Address()));
      ASSERT_TRUE(conn.ok()) << conn.error().Text() << "\n" << nginx.Output("error.log");
      open.push_back(*conn);
    }
    for (auto& conn : open) ExpectEcho(*conn);
    for (auto& conn : open) conn->Close();
    records += open.size();
    auto seen = tunnel->WaitRecords(records);
    ASSERT_EQ(seen.size(), records);
    EXPECT_EQ(seen.back().InUser, c.kind == "vmess" ? "vm-user" : "tj-user");

    // A packet connection per destination: VMess without XUDP carries one destination only.
    auto listen_packet = [&](const std::string& to) {
      auto um = std::make_shared<constant::Metadata>();
      um->NetWork = constant::NetWork::UDP;
      EXPECT_FALSE(um->SetRemoteAddress(to));
      return client->ListenPacketContext(Background(), um);
    };
    auto pc = listen_packet(udp.Address().String());
    ASSERT_TRUE(pc.ok()) << pc.error().Text() << "\n" << nginx.Output("error.log");
    ExpectDatagram(**pc, udp.Address());
    (*pc)->Close();
    records += 1;
    if (dig) {
      auto dns = listen_packet("127.0.0.1:" + std::to_string(dnsmasq.Port()));
      ASSERT_TRUE(dns.ok()) << dns.error().Text();
      EXPECT_EQ(DigThrough(**dns, dnsmasq.Port()), "10.20.30.40\n");
      (*dns)->Close();
      records += 1;
    }
    seen = tunnel->WaitRecords(records);
    EXPECT_EQ(seen.size(), records);
    EXPECT_EQ(seen.back().InUser, c.kind == "vmess" ? "vm-user" : "tj-user");
    EXPECT_FALSE(client->Close());
  }
  EXPECT_FALSE((*vm)->Close());
  EXPECT_FALSE((*tj)->Close());
}

// Through nginx, a wrong id or key gets no byte back on either carrier, and the tunnel sees
// nothing of it.
TEST(NginxFront, WrongCredentialsThroughNginx) {
  if (!torvane::testing::HaveProgram("nginx"))
    TORVANE_SKIP_WITHOUT_PEER() << "nginx is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto vs = Serving<config::VmessServer>({{"vm-user", kUUID, 0}}, "/vmws", "vm");
  auto vm = vmess::New(vs, tunnel);
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  auto ts = Serving<config::TrojanServer>({{"tj-user", "tj-pass"}}, "/tjws", "tj");
  ts.AllowInsecure = true;
  auto tj = trojan::New(ts, tunnel);
  ASSERT_TRUE(tj.ok()) << tj.error().Text();
  torvane::testing::Peer nginx("nginx");
  ASSERT_TRUE(nginx.Start([&](uint16_t port) {
    return NginxCommand(nginx, port, Listen::TLS, (*vm)->AddrList().front().AddrPort().Port(),
                        (*tj)->AddrList().front().AddrPort().Port());
  })) << nginx.Output("error.log");
  for (const std::string network : {"ws", "grpc"}) {
    for (bool vmess : {true, false}) {
      SCOPED_TRACE(network + (vmess ? " vmess" : " trojan"));
      outbound::ProxyAdapterPtr client;
      if (vmess) {
        outbound::VmessOption o;
        o.Name = "vmess-wrong";
        o.Server = "127.0.0.1";
        o.Port = nginx.Port();
        o.UUID = "00000000-1111-4222-8333-444444444444";
        o.Cipher = "aes-128-gcm";
        o.TLS = true;
        o.SkipCertVerify = true;
        o.Network = network;
        o.WSOpts.Path = "/vmws";
        o.GrpcOpts = *yaml::Parse("{grpc-service-name: vm}");
        client = *outbound::NewVmess(o);
      } else {
        outbound::TrojanOption o;
        o.Name = "trojan-wrong";
        o.Server = "127.0.0.1";
        o.Port = nginx.Port();
        o.Password = "not-the-key";
        o.SkipCertVerify = true;
        o.Network = network;
        o.WSOpts.Path = "/tjws";
        o.GrpcOpts = *yaml::Parse("{grpc-service-name: tj}");
        client = *outbound::NewTrojan(o);
      }
      auto conn = client->DialContext(Background(), Target(echo.Address()));
      if (conn.ok()) {
        std::vector<uint8_t> b(64, 'q');
        (*conn)->Write(b);
        (*conn)->SetReadDeadline(After(std::chrono::seconds(10)));
        uint8_t got[64];
        auto r = net::ReadFull(**conn, got);
        EXPECT_TRUE(r.err);
        EXPECT_FALSE(r.err.Timeout()) << "the server kept the stream open";
        (*conn)->Close();
      }
      client->Close();
    }
  }
  EXPECT_TRUE(tunnel->WaitRecords(0).empty());
  EXPECT_FALSE((*vm)->Close());
  EXPECT_FALSE((*tj)->Close());
}

}  // namespace
}  // namespace torvane::listener::httpfront::nginx_front_test
