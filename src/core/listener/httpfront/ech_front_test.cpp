// Encrypted Client Hello under the carriers: our VMess and Trojan servers with ECH keys
// ("ech-key") behind TLS, their WebSocket routes and gRPC services; our adapters with
// "ech-opts" over WebSocket and gRPC reach them. A config list of another key is refused by the
// handshake, which shows that the hello was encrypted to the server's key.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <iterator>

#include "core/adapter/outbound/shadowsocks.h"
#include "core/adapter/outbound/trojan.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/readfull.h"
#include "core/common/net/relay.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vmess/vmess.h"
#include "testing/command.h"
#include "testing/ech_key.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/proxy/target.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/tasks_at_exit.h"
#include "testing/temp_dir.h"

namespace torvane::listener::httpfront::ech_front_test {
namespace {

using echo_front_test::Serving;
using echo_front_test::WithLeaf;

namespace outbound = adapter::outbound;

// Sends echo traffic through carriers wrapped in TLS with Encrypted Client Hello and judges each
// dial by whether bytes come back and by how many records the tunnel holds. Both tests take the
// same path: make two ECH keys, give only the first to the serving side, then build an adapter for
// each case with one of the two config lists. A stream that gets through ends at the echo server
// by way of a DirectTunnel, which records it with its user. The running count `records` carries
// over from case to case, so the cases have to run one after another.
constexpr const char* kUUID = "3e5a7c9d-1b2f-4d6e-8a0c-2e4f6a8c0e1b";

using torvane::testing::Target;

TEST(ECHFront, CarriersReachServersWithECHKeys) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  torvane::testing::TempDir dir("ech-front");
  // Both keys are made for the same name, so the clients' config lists differ in the key and not
  // in the host. The servers get only good's PEM; other serves just to give a client the wrong
  // list.
  const auto good = torvane::testing::MakeEchKey(dir, "good", "localhost", 7),
             other = torvane::testing::MakeEchKey(dir, "other", "localhost", 9);
  ASSERT_TRUE(good.ok && other.ok);
  // Static, so repeating the test within one process reuses the PKI and the leaf, while the ECH
  // keys are made again on each run.
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);

  // One tunnel stands behind both servers, so its records count the VMess and Trojan streams
  // together.
  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto vs = WithLeaf(Serving<config::VmessServer>({{"vm-user", kUUID, 0}}, "/vmws", "vm"), leaf);
  // The key has to be in the settings before New is called with them; the same holds for the
  // Trojan server below.
  vs.EchKey = good.pem;
  auto vm = vmess::New(vs, tunnel);
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  auto ts = WithLeaf(Serving<config::TrojanServer>({{"tj-user", "tj-pass"}}, "/tjws", "tj"), leaf);
  ts.EchKey = good.pem;
  auto tj = trojan::New(ts, tunnel);
  ASSERT_TRUE(tj.ok()) << tj.error().Text();

  struct Case {
    std::string kind, network;
    bool right_key;
  };
  // Two kinds, two networks and two keys give 8 cases. The right key comes first in each pair, so
  // every refusal is checked just after the same setup has worked, and the count ends at 4.
  std::vector<Case> cases;
  for (const char* kind : {"vmess", "trojan"})
    for (const char* network : {"ws", "grpc"})
      for (bool right : {true, false}) cases.push_back({kind, network, right});
  size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.network +
                 (c.right_key ? " with the server's key" : " other key"));
    // The single quotes make YAML take the list as one string; Base64 has no quote character that
    // could end it early.
    const std::string ech =
        "{enable: true, config: '" + (c.right_key ? good : other).list_base64 + "'}";
    // The two branches fill different option types, so the result is held through the common
    // adapter pointer and the checks below are shared.
    outbound::ProxyAdapterPtr client;
    if (c.kind == "vmess") {
      // The servers listen on port 0, so the real port is known only from AddrList once New has
      // returned.
      auto o = torvane::testing::LoopbackVmess(
          "vmess-ech", (*vm)->AddrList().front().AddrPort().Port(), kUUID, true);
      o.Network = c.network;
      // The path and the service name have to equal those given to Serving above. Both are filled
      // in whichever network the case uses.
      o.WSOpts.Path = "/vmws";
      o.GrpcOpts = *yaml::Parse("{grpc-service-name: vm}");
      o.ECHOpts = *yaml::Parse(ech);
      auto made = outbound::NewVmess(o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client = *made;
    } else {
      auto o = torvane::testing::LoopbackTrojan(
          "trojan-ech", (*tj)->AddrList().front().AddrPort().Port(), "tj-pass");
      o.Network = c.network;
      o.WSOpts.Path = "/tjws";
      o.GrpcOpts = *yaml::Parse("{grpc-service-name: tj}");
      o.ECHOpts = *yaml::Parse(ech);
      auto made = outbound::NewTrojan(o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client = *made;
    }
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    auto conn = client->DialContext(ctx, Target(echo.Address()));
    // The context bounds the dial alone. It is cancelled before the echo, so the connection has to
    // live on without it.
    cancel();
    if (!c.right_key) {
      // A gRPC stream may be opened before its connection's handshake is known to have
      // failed: then the first read fails.
      if (conn.ok()) torvane::testing::ExpectNoEcho(**conn);
      // The count must stay as the last good case left it: the second case, VMess over WebSocket
      // with the other key, still expects 1.
      EXPECT_EQ(tunnel->WaitRecords(0).size(), records);
      // The continue skips the Close at the loop's end, so the client is closed here too.
      client->Close();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    torvane::testing::ExpectEcho(**conn, 100000, 13);
    (*conn)->Close();
    ++records;
    auto seen = tunnel->WaitRecords(records);
    // An ASSERT, because back() on an empty list is undefined. With the size right, the last
    // record is this case's own.
    ASSERT_EQ(seen.size(), records);
    EXPECT_EQ(seen.back().InUser, c.kind == "vmess" ? "vm-user" : "tj-user");
    client->Close();
  }
  EXPECT_FALSE((*vm)->Close());
  EXPECT_FALSE((*tj)->Close());
}

// The WebSocket plug-ins of the "ss" adapter with "tls" and "ech-opts": through our WebSocket
// front with the server's ECH key to our Shadowsocks server, for v2ray-plugin (WebSocket and
// the plain HTTP upgrade) and gost-plugin; a config list of another key fails the dial, and a
// config that is not Base64 fails the adapter's construction.
TEST(ECHFront, ShadowsocksWebSocketPluginsWithECH) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  torvane::testing::TempDir dir("ech-plugin");
  const auto good = torvane::testing::MakeEchKey(dir, "good", "localhost", 11),
             other = torvane::testing::MakeEchKey(dir, "other", "localhost", 12);
  ASSERT_TRUE(good.ok && other.ok);
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);

  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  config::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:0";
  ss.Cipher = "aes-128-gcm";
  ss.Password = "plugin-pass";
  auto server = shadowsocks::New(ss, tunnel);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  // Taken as a string after New, since the port is the kernel's pick, and copied into the handler
  // below.
  const std::string ss_addr = (*server)->AddrList().front().String();
  // The front takes the WebSocket off and hands the stream to the Shadowsocks server.
  auto front = ListenWithRoutes(
      "ss-ws", {"127.0.0.1:0"},
      [&](const std::string& addr) {
        // TLS and the ECH key belong to the front alone. The Shadowsocks server has neither and
        // sees just the Shadowsocks stream that the WebSocket carried.
        config::AuthServer a;
        a.Enable = true;
        a.Listen = addr;
        a.Certificate = leaf.cert;
        a.PrivateKey = leaf.key;
        a.EchKey = good.pem;
        return a;
      },
      "/ssws", "",
      [ss_addr](net::ConnPtr stream) {
        // Each carried stream gets its own TCP connection to the Shadowsocks server. If that dial
        // fails the stream is closed, so the client sees an end instead of waiting for an answer.
        auto remote = net::Dial(Background(), "tcp", ss_addr);
        if (!remote.ok()) {
          stream->Close();
          return;
        }
        net::Relay(stream, *remote);
      });
  ASSERT_TRUE(front.ok()) << front.error().Text();
  const uint16_t port = front->Addrs().front().AddrPort().Port();

  // The result goes back unchecked, because the last case of the test expects the construction to
  // fail. The port is the front's, not the Shadowsocks server's.
  auto adapter = [&](const std::string& plugin, const std::string& opts) {
    outbound::ShadowSocksOption o;
    o.Name = "ss-ech";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Cipher = "aes-128-gcm";
    o.Password = "plugin-pass";
    o.Plugin = plugin;
    o.PluginOpts = *yaml::Parse(opts);
    return outbound::NewShadowSocks(o);
  };
  struct Case {
    const char* name;
    std::string plugin, opts;
  };
  // Kept without braces so that each case can add its own options before closing the map.
  const std::string common =
      "mode: websocket, tls: true, host: localhost, path: /ssws, "
      "skip-cert-verify: true, mux: false";
  const Case cases[] = {
      {"v2ray-plugin", "v2ray-plugin", "{" + common + "}"},
      {"v2ray-plugin, HTTP upgrade", "v2ray-plugin", "{" + common + ", v2ray-http-upgrade: true}"},
      {"gost-plugin", "gost-plugin", "{" + common + "}"},
  };
  size_t records = 0;
  for (const auto& c : cases) {
    for (bool right : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (right ? " with the server's key" : " other key"));
      // Begins with a comma and ends with two braces: the first closes ech-opts, the second
      // replaces the closing brace that the substr below cuts from the options.
      const std::string ech =
          ", ech-opts: {enable: true, config: '" + (right ? good : other).list_base64 + "'}}";
      auto client = adapter(c.plugin, c.opts.substr(0, c.opts.size() - 1) + ech);
      ASSERT_TRUE(client.ok()) << client.error().Text();
      auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
      auto conn = (*client)->DialContext(ctx, Target(echo.Address()));
      cancel();
      if (!right) {
        // There is no allowance here for a dial that succeeds and fails at the first read, as
        // there is for gRPC above: the dial itself has to report the refusal.
        EXPECT_FALSE(conn.ok()) << "the hello was not encrypted to the server's key";
        if (conn.ok()) (*conn)->Close();
        EXPECT_EQ(tunnel->WaitRecords(0).size(), records);
        continue;
      }
      ASSERT_TRUE(conn.ok()) << conn.error().Text();
      torvane::testing::ExpectEcho(**conn, 50000, 7);
      (*conn)->Close();
      EXPECT_EQ(tunnel->WaitRecords(++records).size(), records);
    }
  }
  // A percent sign is outside the Base64 alphabet, so the config fails while the adapter is built
  // and no dial is needed.
  auto bad = adapter("v2ray-plugin", "{" + common + ", ech-opts: {enable: true, config: '%%'}}");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("initialize v2ray-plugin error: base64 decode ech config"),
            std::string::npos)
      << bad.error().Text();
  // The front is closed before the server that its handler dials.
  EXPECT_FALSE(front->Close());
  EXPECT_FALSE((*server)->Close());
}

}  // namespace
}  // namespace torvane::listener::httpfront::ech_front_test
