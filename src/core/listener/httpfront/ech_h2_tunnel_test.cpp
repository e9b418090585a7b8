// Encrypted Client Hello under the HTTP/2 tunnel carrier ("network: h2"), ours to ours: our
// VMess and VLESS adapters with "ech-opts" and "h2-opts" reach a server made of our listener
// TLS layer with an "ech-key" (offering "h2"), our HTTP/2 server with a PUT route on the
// tunnel path, and our VMess and VLESS servers serving each tunnel stream. A config list of
// another key is refused by the handshake, which shows that the hello was encrypted to the
// server's key.
#include <gtest/gtest.h>

#include <thread>

#include "core/adapter/outbound/vless.h"
#include "core/adapter/outbound/vmess.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/http2/session.h"
#include "core/common/http2/stream_conn.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/testpki_test.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/httpfront/echo_front_test.h"
#include "core/listener/local/tls.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "testing/command.h"
#include "testing/ech_key.h"
#include "testing/echo.h"
#include "testing/peer.h"
#include "testing/proxy/clients.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::listener::httpfront::ech_h2_tunnel_test {
namespace {

using echo_front_test::Serving;

namespace outbound = adapter::outbound;

constexpr const char* kUUID = "5b1c7e2a-9d3f-4a6b-8c0e-1f2a3b4c5d6e";
constexpr const char* kPath = "/tunnel";

// TLS with the ECH key, then HTTP/2 whose PUT on the tunnel path is a stream for serve.
class H2TunnelServer {
 public:
  H2TunnelServer(local::ServerTLSPtr tls, std::function<void(net::ConnPtr)> serve)
      : tls_(std::move(tls)), serve_(std::move(serve)) {
    ln_ = *net::Listen("tcp", "127.0.0.1:0");
    loop_ = std::thread([this] {
      for (;;) {
        auto raw = ln_->Accept();
        if (!raw.ok()) return;
        StartTask("h2-tunnel-conn", [this, c = *raw] {
          c->SetDeadline(After(std::chrono::seconds(10)));
          auto secured = tls_->Handshake(c);
          if (!secured.ok()) {
            c->Close();
            return;
          }
          (*secured)->SetDeadline(kNoDeadline);
          http2::ServeConn(*secured, [this](http2::ServerStream& s) {
            if (s.Request().method != "PUT" || s.Request().path != kPath) {
              s.Respond(404, {});
              return;
            }
            if (s.Respond(200, {})) return;
            serve_(std::make_shared<http2::StreamConn>(s.RequestBody(), s.ResponseBody(),
                                                       s.LocalAddr(), s.RemoteAddr()));
          });
        });
      }
    });
  }
  ~H2TunnelServer() {
    ln_->Close();
    loop_.join();
  }
  uint16_t Port() const { return ln_->Address().AddrPort().Port(); }

 private:
  local::ServerTLSPtr tls_;
  std::function<void(net::ConnPtr)> serve_;
  std::shared_ptr<net::Listener> ln_;
  std::thread loop_;
};

constant::MetadataPtr Target(std::string_view hostport) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

TEST(ECHH2Tunnel, AdaptersReachTheTunnelBehindECH) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  torvane::testing::TempDir dir("ech-h2");
  const auto good = torvane::testing::MakeEchKey(dir, "good", "localhost", 11),
             other = torvane::testing::MakeEchKey(dir, "other", "localhost", 12);
  ASSERT_TRUE(good.ok && other.ok);
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  config::AuthServer as;
  as.Certificate = leaf.cert;
  as.PrivateKey = leaf.key;
  as.EchKey = good.pem;
  as.NextProtos = {"h2"};
  auto server_tls = local::BuildServerTLS(as);
  ASSERT_TRUE(server_tls.ok() && *server_tls) << server_tls.error().Text();

  auto tunnel = std::make_shared<torvane::testing::DirectTunnel>();
  torvane::testing::Server echo(torvane::testing::ServeEcho);
  auto vs = Serving<config::VmessServer>({{"vm-user", kUUID, 0}});
  auto vm = vmess::New(vs, tunnel);
  ASSERT_TRUE(vm.ok()) << vm.error().Text();
  auto ls = Serving<config::VlessServer>({{"vl-user", kUUID, ""}});
  ls.AllowInsecure = true;  // its own socket goes unused: streams come through the tunnel server
  auto vl = vless::New(ls, tunnel);
  ASSERT_TRUE(vl.ok()) << vl.error().Text();
  H2TunnelServer vm_front(*server_tls, [l = *vm](net::ConnPtr c) { l->HandleConn(std::move(c)); });
  H2TunnelServer vl_front(*server_tls, [l = *vl](net::ConnPtr c) { l->HandleConn(std::move(c)); });

  struct Case {
    std::string kind;
    bool right_key;
  };
  const Case cases[] = {{"vmess", true}, {"vless", true}, {"vmess", false}, {"vless", false}};
  size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + (c.right_key ? " with the server's key" : " other key"));
    const std::string ech =
        "{enable: true, config: '" + (c.right_key ? good : other).list_base64 + "'}";
    const std::string h2 = std::string("{host: [localhost], path: ") + kPath + "}";
    outbound::ProxyAdapterPtr client;
    if (c.kind == "vmess") {
      auto o = torvane::testing::LoopbackVmess("vmess-ech-h2", vm_front.Port(), kUUID, true);
      o.Network = "h2";
      o.HTTP2Opts = *yaml::Parse(h2);
      o.ECHOpts = *yaml::Parse(ech);
      auto made = outbound::NewVmess(o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client = *made;
    } else {
      auto o = torvane::testing::LoopbackVless("vless-ech-h2", vl_front.Port(), kUUID, true);
      o.Network = "h2";
      o.HTTP2Opts = *yaml::Parse(h2);
      o.ECHOpts = *yaml::Parse(ech);
      auto made = outbound::NewVless(o);
      ASSERT_TRUE(made.ok()) << made.error().Text();
      client = *made;
    }
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
    auto conn = client->DialContext(ctx, Target(echo.Address()));
    cancel();
    if (!c.right_key) {
      // The client turns the server's retry configs down: no tunnel, nothing reaches the
      // tunnel's target. The request goes out with the first write or read when the dial
      // itself did not fail.
      if (!conn.ok())
        EXPECT_NE(conn.error().Text().find("ECH"), std::string::npos) << conn.error().Text();
      if (conn.ok()) torvane::testing::ExpectNoEcho(**conn);
      EXPECT_EQ(tunnel->WaitRecords(0).size(), records);
      client->Close();
      continue;
    }
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    torvane::testing::ExpectEcho(**conn, data);
    (*conn)->Close();
    ++records;
    auto seen = tunnel->WaitRecords(records);
    ASSERT_EQ(seen.size(), records);
    EXPECT_EQ(seen.back().InUser, c.kind == "vmess" ? "vm-user" : "vl-user");
    client->Close();
  }
  EXPECT_FALSE((*vm)->Close());
  EXPECT_FALSE((*vl)->Close());
}

}  // namespace
}  // namespace torvane::listener::httpfront::ech_h2_tunnel_test
