// REALITY on the trojan, vmess and vless kinds: the fallback limits of "reality-config" reach the
// server's settings and its settings text, and a probe without the key meets the real site with
// its download paced to the limit, every byte still arriving.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/listener/direct_tunnel_test.h"
#include "core/listener/inner/inner.h"
#include "core/listener/kind/protocol_inbound.h"
#include "core/listener/kind/protocols.h"
#include "core/listener/listener.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "testing/server.h"

namespace torvane::listener::kind::reality_fallback_test {
namespace {

// 32 bytes, base64 with the URL alphabet and no padding: the probe never holds its public half.
constexpr const char* kServerKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
constexpr size_t kSiteBytes = 90'000;

template <class Option, class Settings, class Server>
std::string SettingsText(const constant::InboundListenerPtr& l) {
  auto p = std::dynamic_pointer_cast<const ProtocolInbound<Option, Settings, Server>>(l);
  return p ? p->SettingsRecord().String() : "not the expected kind";
}

// The real site: reads the probe's request, answers with kSiteBytes and hangs up.
void ServeSite(net::ConnPtr c) {
  uint8_t buf[512];
  if (c->Read(buf).err) return;
  const std::vector<uint8_t> page(kSiteBytes, 's');
  (void)c->Write(page);
  c->Close();
}

TEST(RealityFallbackKinds, LimitsReachTheServerAndPaceTheProbe) {
  auto tunnel = std::make_shared<testing::DirectTunnel>();
  inner::New(tunnel);  // the site is reached through the tunnel, like any other connection
  testing::Server site(ServeSite);
  struct Case {
    const char* kind;
    const char* users;
    const char* limits;  // the two limit blocks under reality-config
    std::function<std::string(const constant::InboundListenerPtr&)> settings;
  } cases[] = {
      {"trojan", "[{password: pw}]",
       "  limit-fallback-upload: {after-bytes: 4096, bytes-per-sec: 1000000, "
       "burst-bytes-per-sec: 2000000}\n"
       "  limit-fallback-download: {after-bytes: 10000, bytes-per-sec: 40000}\n",
       SettingsText<TrojanOption, config::TrojanServer, trojan::Listener>},
      {"vmess", "[{uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]",
       "  limit_fallback_upload: {after_bytes: 4096, bytes_per_sec: 1000000, "
       "burst_bytes_per_sec: 2000000}\n"
       "  limit_fallback_download: {after_bytes: 10000, bytes_per_sec: 40000}\n",
       SettingsText<VmessOption, config::VmessServer, vmess::Listener>},
      {"vless", "[{uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]",
       "  limit-fallback-upload: {after-bytes: 4096, bytes-per-sec: 1000000, "
       "burst-bytes-per-sec: 2000000}\n"
       "  limit-fallback-download: {after-bytes: 10000, bytes-per-sec: 40000}\n",
       SettingsText<VlessOption, config::VlessServer, vless::Listener>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string head = std::string("type: ") + c.kind + "\nname: rf-" + c.kind +
                             "\nlisten: 127.0.0.1\nport: 0\nusers: " + c.users +
                             "\nreality-config:\n  dest: " + site.Address() +
                             "\n  private-key: " + kServerKey +
                             "\n  short-id: ['']\n  server-names: [site.test]\n";
    auto l = ParseListener(*yaml::Parse(head + c.limits));
    ASSERT_TRUE(l.ok()) << l.error().Text();
    EXPECT_NE(c.settings(*l).find(
                  R"("LimitFallbackUpload":{"AfterBytes":4096,"BytesPerSec":1000000,)"
                  R"("BurstBytesPerSec":2000000},"LimitFallbackDownload":{"AfterBytes":10000,)"
                  R"("BytesPerSec":40000,"BurstBytesPerSec":0}})"),
              std::string::npos)
        << c.settings(*l);
    // Without the limits the entry is another configuration, so a running one is replaced.
    auto unlimited = ParseListener(*yaml::Parse(head));
    ASSERT_TRUE(unlimited.ok()) << unlimited.error().Text();
    EXPECT_FALSE((*l)->Config()->Equal(*(*unlimited)->Config()));

    Error err = (*l)->Listen(tunnel);
    ASSERT_FALSE(err) << err.Text();
    auto probe = net::Dial(Background(), "tcp", (*l)->Address());
    ASSERT_TRUE(probe.ok()) << probe.error().Text();
    (*probe)->SetDeadline(After(std::chrono::seconds(30)));
    const TimePoint start = Now();
    const std::string request = "GET / HTTP/1.0\r\nHost: site.test\r\n\r\n";  // not TLS at all
    ASSERT_FALSE(
        (*probe)
            ->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()))
            .err);
    size_t got = 0;
    uint8_t buf[16384];
    for (;;) {
      auto r = (*probe)->Read(buf);
      got += r.n;
      if (r.err) break;
    }
    const auto took = Now() - start;
    EXPECT_EQ(got, kSiteBytes);
    // 10 kB free, then a bucket of one second's worth (40 kB), then the last 40 kB at 40 kB/s:
    // at least a second; load only makes it longer.
    EXPECT_GE(took, std::chrono::milliseconds(800));
    (*probe)->Close();
    (*l)->Close();
  }
  inner::New(nullptr);
}

}  // namespace
}  // namespace torvane::listener::kind::reality_fallback_test
