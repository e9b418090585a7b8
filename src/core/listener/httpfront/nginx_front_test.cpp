// nginx as the front of our VMess and Trojan servers: WebSocket passed on with its Upgrade
// header and gRPC passed on to our servers' HTTP/2 in the clear, with nginx terminating TLS or
// serving in the clear itself; our adapters reach the servers through it.
#include <gtest/gtest.h>

#include <future>

#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vmess/vmess.h"
#include "testing/peer.h"
#include "testing/server.h"

namespace torvane::listener::httpfront {
namespace {

namespace outbound = adapter::outbound;

constexpr const char* kUUID = "7c3d2e4f-5061-4c7d-8e9f-a0b1c2d3e4f5";

// The HTTP/2 sessions of a test end on their own tasks once its clients are gone: they are
// waited for, so that none still runs while the process exits.
class SessionsEnvironment final : public ::testing::Environment {
 public:
  void TearDown() override { WaitTasksIdle(After(std::chrono::seconds(10))); }
};
[[maybe_unused]] ::testing::Environment* const kSessions =
    ::testing::AddGlobalTestEnvironment(new SessionsEnvironment);

constant::MetadataPtr Target(std::string_view hostport) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

void ExpectEcho(net::Conn& c, size_t n = 300000) {
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11);
  auto sent = std::async(std::launch::async, [&] { return c.Write(data).err; });
  std::vector<uint8_t> got(data.size());
  c.SetReadDeadline(After(std::chrono::seconds(10)));
  auto r = net::ReadFull(c, got);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_FALSE(sent.get());
  EXPECT_TRUE(got == data);
  c.SetReadDeadline(kNoDeadline);
}

enum class Listen { TLS, H2C, HTTP1 };

// nginx with a private prefix in the peer's folder, in the foreground and as one process, on
// the port it is given. The routes: /vmws and /tjws (WebSocket), /vm/Tun and /tj/Tun (gRPC).
std::vector<std::string> NginxCommand(const torvane::testing::Peer& peer, uint16_t port,
                                      Listen listen, uint16_t vmess, uint16_t trojan) {
  const auto& dir = peer.Dir();
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  const std::string cert = dir.Write("cert.pem", leaf.cert);
  const std::string key = dir.Write("key.pem", leaf.key);
  std::string server;
  switch (listen) {
    case Listen::TLS:
      server = Format(
          "listen 127.0.0.1:%d ssl http2;\n ssl_certificate %s;\n"
          " ssl_certificate_key %s;\n",
          port, cert, key);
      break;
    case Listen::H2C: server = Format("listen 127.0.0.1:%d http2;\n", port); break;
    case Listen::HTTP1: server = Format("listen 127.0.0.1:%d;\n", port); break;
  }
  auto ws = [](const char* path, uint16_t to) {
    return Format(
        "location %s { proxy_pass http://127.0.0.1:%d; proxy_http_version 1.1;\n"
        " proxy_set_header Upgrade $http_upgrade; proxy_set_header Connection \"upgrade\"; }\n",
        path, to);
  };
  auto grpc = [](const char* path, uint16_t to) {
    return Format("location %s { grpc_pass grpc://127.0.0.1:%d; }\n", path, to);
  };
  const std::string p = dir.Path();
  const std::string conf = Format(
      "daemon off;\nmaster_process off;\nworker_processes 1;\npid %s/nginx.pid;\n"
      "error_log %s/error.log info;\nevents { worker_connections 1024; }\n"
      "http {\n access_log off;\n client_body_temp_path %s/body;\n proxy_temp_path %s/proxy;\n"
      " fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n scgi_temp_path %s/scgi;\n"
      " server {\n %s%s%s%s%s }\n}\n",
      p, p, p, p, p, p, p, server, ws("/vmws", vmess), ws("/tjws", trojan), grpc("/vm/Tun", vmess),
      grpc("/tj/Tun", trojan));
  const std::string file = dir.Write("nginx.conf", conf);
  return {"nginx", "-p", p, "-e", p + "/error.log", "-c", file};
}

// Our VMess and Trojan servers in the clear behind nginx, each with a WebSocket route and a gRPC
// service; our adapters over WebSocket and gRPC, through nginx with TLS and in the clear (Trojan
// always speaks TLS, so only to the TLS front). Every stream reaches the tunnel as its user.
TEST(NginxFront, OurClientsThroughNginx) {
  if (!torvane::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  config::VmessServer vs;
  vs.Enable = true;
  vs.Listen = "127.0.0.1:0";
  vs.Users = {{"vm-user", kUUID, 0}};
  vs.WsPath = "/vmws";
  vs.GrpcServiceName = "vm";
  auto vm = vmess::New(vs, tunnel);
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  config::TrojanServer ts;
  ts.Enable = true;
  ts.Listen = "127.0.0.1:0";
  ts.Users = {{"tj-user", "tj-pass"}};
  ts.WsPath = "/tjws";
  ts.GrpcServiceName = "tj";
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
      outbound::TrojanOption o;
      o.Name = "trojan-nginx";
      o.Server = "127.0.0.1";
      o.Port = nginx.Port();
      o.Password = "tj-pass";
      o.SNI = "localhost";
      o.SkipCertVerify = true;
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
    EXPECT_FALSE(client->Close());
  }
  EXPECT_FALSE((*vm)->Close());
  EXPECT_FALSE((*tj)->Close());
}

// Through nginx, a wrong id or key gets no byte back on either carrier, and the tunnel sees
// nothing of it.
TEST(NginxFront, WrongCredentialsThroughNginx) {
  if (!torvane::testing::HaveProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  config::VmessServer vs;
  vs.Enable = true;
  vs.Listen = "127.0.0.1:0";
  vs.Users = {{"vm-user", kUUID, 0}};
  vs.WsPath = "/vmws";
  vs.GrpcServiceName = "vm";
  auto vm = vmess::New(vs, tunnel);
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  config::TrojanServer ts;
  ts.Enable = true;
  ts.Listen = "127.0.0.1:0";
  ts.Users = {{"tj-user", "tj-pass"}};
  ts.WsPath = "/tjws";
  ts.GrpcServiceName = "tj";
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
}  // namespace torvane::listener::httpfront
