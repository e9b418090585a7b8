#include "core/hub/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include <thread>
#include "core/adapter/outboundgroup/group.h"
#include "core/common/net/socket.h"
#include "core/common/utils/ranges.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/profile/profile.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/testpki_test.h"
#include "core/constant/path.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/resolver.h"
#include "core/hub/core.h"
#include "core/hub/executor/held.h"
#include "core/listener/authstore/authstore.h"
#include "core/listener/listener.h"
#include "core/listener/set_state.h"
#include "core/log/lines_test.h"
#include "core/log/log.h"
#include "core/rules/provider/rule_set.h"
#include "core/rules/updater/updater.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/tunnel.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::hub::executor::executor_test {
namespace {

config::Config MustParse(const std::string& text) {
  auto cfg = config::Parse(text);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
  return cfg.ok() ? std::move(*cfg) : config::Config{};
}

int32_t Status() { return tunnel::Default()->Status(); }

// A proxy provider that notes the tunnel status its loading saw.
class FakeProxyProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProxyProvider(std::string name, Error fail,
                    constant::provider::VehicleType vt = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), fail_(std::move(fail)), vehicle_(vt) {}
  int64_t Count() const override { return 0; }
  void HealthCheck() override {}
  std::string HealthCheckURL() const override { return ""; }
  Error Initial() override {
    seen_status = Status();
    ++initials;
    return fail_;
  }
  std::string Name() const override { return name_; }
  std::vector<constant::ProxyPtr> Proxies() const override { return {}; }
  void RegisterHealthCheckTask(std::string_view, const utils::IntRanges<uint16_t>&,
                               std::string_view, uint64_t) override {}
  void Touch() override {}
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override { return vehicle_; }
  uint32_t Version() const override { return 0; }

  std::atomic<int32_t> seen_status{-1};
  std::atomic<int> initials{0};

 private:
  std::string name_;
  Error fail_;
  constant::provider::VehicleType vehicle_;
};

class FakeRuleProvider final : public constant::provider::RuleProvider {
 public:
  constant::provider::RuleBehavior Behavior() const override { return {}; }
  int64_t Count() const override { return 0; }
  Error Initial() override {
    seen_status = Status();
    return {};
  }
  bool Match(constant::Metadata&, const constant::RuleMatchHelper&) override { return false; }
  std::string Name() const override { return "rules"; }
  std::any Strategy() const override { return {}; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Rule;
  }
  Error Update() override { return {}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::File;
  }
  std::atomic<int32_t> seen_status{-1};
};

class FakeInboundConfig final : public constant::InboundConfig {
 public:
  bool Equal(const constant::InboundConfig& o) const override { return o.Name() == Name(); }
  std::string Name() const override { return "fake"; }
};

// A named listener that notes the tunnel status when it is started.
class FakeListener final : public constant::InboundListener {
 public:
  std::string Address() const override { return "127.0.0.1:1"; }
  Error Close() override { return {}; }
  constant::InboundConfigPtr Config() const override {
    return std::make_shared<FakeInboundConfig>();
  }
  Error Listen(constant::TunnelPtr) override {
    seen_status = Status();
    ++listens;
    return {};
  }
  std::string Name() const override { return "fake"; }
  std::string RawAddress() const override { return Address(); }
  std::atomic<int32_t> seen_status{-1};
  std::atomic<int> listens{0};
};

class ExecutorTest : public ::testing::Test {
 protected:
  // The cache file opens under the home folder on its first use: keep it in a folder of the
  // test's own.
  static void SetUpTestSuite() {
    const std::string home = ::testing::TempDir() + "/executor-home-" + std::to_string(::getpid());
    std::filesystem::create_directories(home);
    constant::Path().SetHomeDir(home);
  }
  void TearDown() override {
    // Leave the process as a fresh core would be: nothing listening, default settings.
    ApplyConfig(MustParse("log-level: info\n"), true);
    Shutdown();
  }
};

TEST_F(ExecutorTest, StatusPassesSuspendInnerRunningAndAFailedProviderDoesNotStopTheApply) {
  log::testing::LogLines logs;
  config::Config cfg = MustParse("mode: rule\n");
  auto failing = std::make_shared<FakeProxyProvider>("broken", Error::New("boom"));
  auto compatible = std::make_shared<FakeProxyProvider>(
      "fixed", Error(), constant::provider::VehicleType::Compatible);
  auto rules = std::make_shared<FakeRuleProvider>();
  auto named = std::make_shared<FakeListener>();
  cfg.Providers["broken"] = failing;
  cfg.Providers["fixed"] = compatible;
  cfg.RuleProviders["rules"] = rules;
  cfg.Listeners["fake"] = named;

  ApplyConfig(cfg, false);

  EXPECT_EQ(named->seen_status.load(), tunnel::TunnelStatus::Suspend);
  EXPECT_EQ(failing->seen_status.load(), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(compatible->seen_status.load(), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(rules->seen_status.load(), tunnel::TunnelStatus::Inner);
  EXPECT_EQ(Status(), tunnel::TunnelStatus::Running);
  EXPECT_EQ(tunnel::Default()->Providers().count("broken"), 1u);

  // The log stream delivers from a task of its own: wait until every line arrived.
  for (const char* line :
       {"Start initial provider broken", "Start initial compatible provider fixed",
        "initial proxy provider broken error: boom", "Start initial provider rules",
        "Sniffer is closed"})
    EXPECT_TRUE(logs.WaitFor(line)) << "missing: " << line;
}

TEST_F(ExecutorTest, TheSnifferSectionInstallsADispatcher) {
  log::testing::LogLines logs;
  ApplyConfig(MustParse("sniffer: {enable: true, sniff: {TLS: {ports: [443]}, QUIC: {}}}\n"),
              false);
  EXPECT_TRUE(tunnel::Default()->IsSniffing());
  EXPECT_TRUE(GetGeneral().Sniffing);
  // PATCH /configs' switch turns it off and on again.
  tunnel::Default()->SetSniffing(false);
  EXPECT_FALSE(GetGeneral().Sniffing);
  tunnel::Default()->SetSniffing(true);
  EXPECT_TRUE(GetGeneral().Sniffing);

  ApplyConfig(MustParse("sniffer: {enable: false, sniff: {HTTP: {}}}\n"), false);
  EXPECT_FALSE(tunnel::Default()->IsSniffing());

  for (const char* line : {"Sniffer is loaded and working", "Sniffer is closed"})
    EXPECT_TRUE(logs.WaitFor(line)) << "missing: " << line;
}

TEST_F(ExecutorTest, ForceDecidesPortListenersAndLanSettingsNamedListenersAlwaysApply) {
  const int first = torvane::testing::ReservePort();
  config::Config cfg = MustParse("mixed-port: " + std::to_string(first) + "\nallow-lan: false\n");
  auto named = std::make_shared<FakeListener>();
  cfg.Listeners["fake"] = named;

  ApplyConfig(cfg, false);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0) << "without force no port listener starts";
  EXPECT_EQ(named->listens.load(), 1);

  ApplyConfig(cfg, true);
  EXPECT_EQ(listener::GetPorts().MixedPort, first);

  const int second = torvane::testing::ReservePort();
  config::Config other = MustParse("mixed-port: " + std::to_string(second) +
                                   "\nallow-lan: true\nbind-address: 127.0.0.1\n");
  ApplyConfig(other, false);
  EXPECT_EQ(listener::GetPorts().MixedPort, first) << "a re-apply keeps the forced listeners";
  EXPECT_FALSE(GetGeneral().AllowLan);
  EXPECT_EQ(GetGeneral().BindAddress, "*");
  EXPECT_TRUE(listener::InboundListeners().empty())
      << "named listeners no longer listed are closed";

  ApplyConfig(other, true);
  EXPECT_EQ(listener::GetPorts().MixedPort, second);
  EXPECT_TRUE(GetGeneral().AllowLan);
  EXPECT_EQ(GetGeneral().BindAddress, "127.0.0.1");
}

TEST_F(ExecutorTest, GeneralReadsBackWhatWasApplied) {
  ApplyConfig(MustParse("mode: global\n"
                        "log-level: warning\n"
                        "ipv6: true\n"
                        "geosite-matcher: hybrid\n"
                        "geodata-loader: memc\n"
                        "keep-alive-idle: 15\n"
                        "keep-alive-interval: 30\n"
                        "disable-keep-alive: true\n"
                        "tcp-concurrent: true\n"
                        "unified-delay: true\n"
                        "routing-mark: 255\n"
                        "interface-name: lo\n"
                        "find-process-mode: always\n"
                        "global-ua: agent/1\n"
                        "etag-support: false\n"
                        "geo-auto-update: true\n"
                        "geo-update-interval: 48\n"
                        "geox-url:\n  mmdb: https://example.org/country.mmdb\n"
                        "authentication: [\"bob:one\", \"ann:two\", \"bob:three\"]\n"),
              true);
  EXPECT_EQ(keepalive::KeepAliveIdle(), std::chrono::seconds(15));
  const config::General g = GetGeneral();
  EXPECT_EQ(g.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(g.LogLevel, log::LogLevel::WARNING);
  EXPECT_TRUE(g.IPv6);
  EXPECT_EQ(g.GeositeMatcher, "mph");
  EXPECT_EQ(g.GeodataLoader, "memconservative");
  EXPECT_EQ(g.KeepAliveIdle, 15);
  EXPECT_EQ(g.KeepAliveInterval, 30);
  EXPECT_TRUE(g.DisableKeepAlive);
  EXPECT_TRUE(g.TCPConcurrent);
  EXPECT_TRUE(g.UnifiedDelay);
  EXPECT_EQ(g.RoutingMark, 255);
  EXPECT_EQ(g.Interface, "lo");
  EXPECT_EQ(g.FindProcessMode, process::FindProcessMode::Always);
  EXPECT_EQ(g.GlobalUA, "agent/1");
  EXPECT_FALSE(g.ETagSupport);
  EXPECT_TRUE(g.GeoAutoUpdate);
  EXPECT_EQ(g.GeoUpdateInterval, 48);
  EXPECT_EQ(g.GeoXUrl.Mmdb, "https://example.org/country.mmdb");
  EXPECT_EQ(g.Authentication, (std::vector<std::string>{"bob", "ann"}));

  // Every other matcher name reads back as the default implementation.
  ApplyConfig(MustParse("geosite-matcher: trie\ngeodata-loader: standard\n"), false);
  EXPECT_EQ(GetGeneral().GeositeMatcher, "succinct");
  EXPECT_EQ(GetGeneral().GeodataLoader, "standard");
  EXPECT_TRUE(GetGeneral().Authentication.empty());
  EXPECT_EQ(listener::authstore::Default()->Authenticator(), nullptr);
}

// geo-auto-update arms the timed geo updates, a configuration without it stops them, and so
// does the shutdown; the interval reads back as configured.
TEST_F(ExecutorTest, GeoAutoUpdateArmsAndStopsTheTimer) {
  ApplyConfig(MustParse("geo-auto-update: true\ngeo-update-interval: 12\n"), false);
  EXPECT_TRUE(updater::AutoUpdateRunning());
  EXPECT_EQ(GetGeneral().GeoUpdateInterval, 12);
  ApplyConfig(MustParse("log-level: info\n"), false);
  EXPECT_FALSE(updater::AutoUpdateRunning());
  EXPECT_FALSE(GetGeneral().GeoAutoUpdate);
  ApplyConfig(MustParse("geo-auto-update: true\n"), false);
  EXPECT_TRUE(updater::AutoUpdateRunning());
  EXPECT_EQ(GetGeneral().GeoUpdateInterval, 24);
  Shutdown();
  EXPECT_FALSE(updater::AutoUpdateRunning());
}

TEST_F(ExecutorTest, TunThatCannotStartIsRecordedSwitchedOff) {
  // A name no link can take: the start fails before the system is touched.
  ApplyConfig(MustParse("tun:\n  enable: true\n  device: name-no-link-takes\n  stack: mixed\n"),
              false);
  const config::TunRecord tun = GetGeneral().Tun;
  EXPECT_FALSE(tun.Raw.Enable);
  EXPECT_EQ(tun.Raw.Device, "name-no-link-takes");
  EXPECT_EQ(tun.Raw.Stack, constant::TUNStack::TunMixed);
}

TEST_F(ExecutorTest, SavedSelectionsComeBackOnlyWithStoreSelected) {
  const std::string groups =
      "proxy-groups:\n- {name: sel, type: select, proxies: [DIRECT, REJECT]}\n";
  auto now = [] {
    auto sel = tunnel::Default()->Proxies().at("sel");
    return std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(sel->Adapter())->Now();
  };
  component::profile::StoreSelected().store(true);
  component::cachefile::Cache().SetSelected("sel", "REJECT");
  ASSERT_TRUE(component::cachefile::Cache().HasDB());

  ApplyConfig(MustParse("profile: {store-selected: false}\n" + groups), false);
  EXPECT_EQ(now(), "DIRECT");
  EXPECT_FALSE(component::profile::StoreSelected().load());
  ApplyConfig(MustParse("profile: {store-selected: true}\n" + groups), false);
  EXPECT_EQ(now(), "REJECT");
}

TEST_F(ExecutorTest, HostsAnswerTheCoresLookups) {
  ApplyConfig(
      MustParse("hosts:\n  my.example.com: 10.1.2.3\n  alias.example.com: my.example.com\n"),
      false);
  auto ip = resolver::ResolveIPv4WithResolver(Background(), "alias.example.com", nullptr);
  ASSERT_TRUE(ip.ok()) << ip.error().Text();
  EXPECT_EQ(ip->String(), "10.1.2.3");
}

TEST(ExecutorParse, ParseWithPathErrors) {
  const std::string dir = ::testing::TempDir();
  auto missing = ParseWithPath(dir + "/no-such.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "stat " + dir + "/no-such.yaml: no such file or directory");

  auto folder = ParseWithPath(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read " + dir + ": is a directory");

  const std::string empty = dir + "/empty.yaml";
  std::ofstream(empty).close();
  auto e = ParseWithPath(empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "configuration file " + empty + " is empty");

  const std::string bad = dir + "/bad.yaml";
  std::ofstream(bad) << "mode: fast\n";
  EXPECT_FALSE(ParseWithPath(bad).ok());

  const std::string good = dir + "/good.yaml";
  std::ofstream(good) << "mode: direct\n";
  auto ok = ParseWithPath(good);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->General->Mode, tunnel::TunnelMode::Direct);
}

// A check (`torvane -t`) or a reload parses a configuration while the core runs: neither a
// parse that succeeds nor one that fails half-way may change the running core's tunnel, its
// proxies, its rules or where its rule sets find their providers, and the parsed proxies do
// not dial through the running tunnel before the configuration is applied.
TEST_F(ExecutorTest, ParsingWhileACoreRunsLeavesTheCoreUntouched) {
  Core core;  // the running core of this test
  const uint16_t mixed = testing::ReservePort();
  ApplyConfig(MustParse("mode: rule\nmixed-port: " + std::to_string(mixed) +
                        "\nbind-address: 127.0.0.1\n"
                        "proxies:\n- {name: up, type: http, server: 127.0.0.1, port: 1}\n"
                        "rules:\n- MATCH,up\n"),
              true);
  const auto& tunnel = tunnel::Default();
  ASSERT_EQ(tunnel, core.Tunnel());
  const auto proxies = tunnel->ProxyTable();
  const auto rules = tunnel->Rules();
  // The rest of the core's state, as the apply left it.
  const Json ports = listener::GetPorts().ToJson();
  ASSERT_EQ(ports["mixed-port"], mixed);
  const std::string bind = listener::BindAddress();
  const bool lan = listener::AllowLan();
  const std::string geoLoader = held::Geo().loader;
  const bool storeSelected = component::profile::StoreSelected().load();
  const auto listeners = listener::InboundListeners();
  // A stand-in shows whether the parse registers a tunnel for the rule sets.
  auto ruleSetTunnel = std::make_shared<tunnel::Tunnel>();
  rules::provider::SetTunnel(ruleSetTunnel);

  const std::string dir = ::testing::TempDir();
  const std::string good = dir + "/core-untouched-good.yaml";
  std::ofstream(good) << "mode: global\n"
                         "mixed-port: 1\nallow-lan: true\nbind-address: '*'\n"
                         "geodata-loader: standard\nprofile: {store-selected: false}\n"
                         "listeners:\n- {name: in, type: mixed, listen: 127.0.0.1, port: "
                      << testing::ReservePort()
                      << "}\n"
                         "proxies:\n"
                         "- {name: up, type: socks5, server: 127.0.0.1, port: 2}\n"
                         "- {name: via, type: http, server: 127.0.0.1, port: 3, dialer-proxy: up}\n"
                         "proxy-groups:\n- {name: g, type: select, proxies: [via, up]}\n"
                         "rules:\n- DOMAIN,example.com,g\n- MATCH,via\n";
  // Fails after its proxies and groups were built: the rule provider's behaviour is unknown.
  const std::string failing = dir + "/core-untouched-failing.yaml";
  std::ofstream(failing)
      << "proxies:\n- {name: up, type: socks5, server: 127.0.0.1, port: 2}\n"
         "proxy-groups:\n- {name: g, type: select, proxies: [up]}\n"
         "rule-providers:\n  set: {type: inline, behavior: bogus, payload: [a.example]}\n"
         "rules:\n- RULE-SET,set,g\n";

  auto parsed = ParseWithPath(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_FALSE(ParseWithPath(failing).ok());

  EXPECT_EQ(tunnel::Default(), core.Tunnel());
  EXPECT_EQ(listener::GetPorts().ToJson(), ports);
  EXPECT_EQ(listener::BindAddress(), bind);
  EXPECT_EQ(listener::AllowLan(), lan);
  EXPECT_EQ(held::Geo().loader, geoLoader);
  EXPECT_EQ(component::profile::StoreSelected().load(), storeSelected);
  EXPECT_EQ(listener::InboundListeners(), listeners);
  EXPECT_EQ(tunnel->ProxyTable(), proxies);
  EXPECT_EQ(tunnel->Rules(), rules);
  EXPECT_EQ(tunnel->Mode(), tunnel::TunnelMode::Rule);
  EXPECT_EQ(tunnel->ProxyByName("up")->Type(), constant::AdapterType::Http);
  EXPECT_EQ(tunnel->ProxyByName("via"), nullptr);
  EXPECT_EQ(rules::provider::GetTunnel(), ruleSetTunnel);
  rules::provider::SetTunnel(tunnel);

  // Not applied, so "via" has no tunnel to find "up" in (neither the running one's nor its own).
  auto m = std::make_shared<constant::Metadata>();
  ASSERT_FALSE(m->SetRemoteAddress("192.0.2.1:80"));
  auto dial = parsed->Proxies.at("via")->DialContext(Background(), m);
  ASSERT_FALSE(dial.ok());
  EXPECT_NE(dial.error().Text().find("tunnel is invalid"), std::string::npos)
      << dial.error().Text();

  // Applied, it is linked to the tunnel it went into.
  ApplyConfig(*parsed, false);
  EXPECT_EQ(parsed->TunnelLink->Get(), constant::TunnelPtr(tunnel));
  EXPECT_EQ(tunnel->ProxyByName("via"), parsed->Proxies.at("via"));
  EXPECT_EQ(rules::provider::GetTunnel(), std::shared_ptr<constant::provider::Tunnel>(tunnel));
  Shutdown();
}

TEST(ExecutorNTP, AddressOfTheTimeServer) {
  EXPECT_EQ(held::NTPAddress("time.example.org", 123), "time.example.org:123");
  EXPECT_EQ(held::NTPAddress("192.0.2.1", 123), "192.0.2.1:123");
  EXPECT_EQ(held::NTPAddress("2001:db8::1", 123), "[2001:db8::1]:123");
}

// A web server on loopback that answers every request with "hello" and closes, until it ends.
struct HelloWeb {
  HelloWeb() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    if (!l.ok()) return;
    listener = *l;
    server = std::thread([l = listener] {
      for (;;) {
        auto c = l->Accept();
        if (!c.ok()) return;
        uint8_t buf[2048];
        (void)(*c)->Read(buf);
        const std::string reply =
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
        (*c)->Write(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        (*c)->Close();
      }
    });
  }
  ~HelloWeb() {
    if (!listener) return;
    listener->Close();
    server.join();
  }
  std::string Url() const { return "http://" + listener->Address().String() + "/"; }
  net::ListenerPtr listener;
  std::thread server;
};

// Writes a certificate and key for a `tuic-server` to HOME/name.crt and HOME/name.key and gives
// HOME/name.
std::string WriteTuicCert(const std::string& name) {
  static const tls::testpki::PKI pki;
  const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  const std::string base = constant::Path().HomeDir() + "/" + name;
  std::ofstream(base + ".crt") << leaf.cert;
  std::ofstream(base + ".key") << leaf.key;
  return base;
}

// Applies the configuration that `text_for` writes for the port of the core's tuic-server,
// picking the port again while the server fails to start on it: nothing holds a UDP port for
// us, so another test's socket may take it between the pick and the bind. Returns the text.
std::string ApplyWithTuicServerPort(const std::function<std::string(uint16_t)>& text_for) {
  std::string text;
  for (int attempt = 0; attempt < 5; ++attempt) {
    text = text_for(testing::UdpPort());
    ApplyConfig(MustParse(text), true);
    if (listener::CurrentSet().tuic.Running() != nullptr) break;
  }
  return text;
}

// A reload of a configuration with a TUIC node served by the core's own `tuic-server`: a node
// is closed as the reload replaces it (one that carried nothing, and one whose connection
// ended, with the QUIC connection of its pool), the same `tuic-server` record keeps its server
// through the reload and, applied again, its clients' connections too, and the new node is
// served.
TEST_F(ExecutorTest, ReloadKeepsTheSameTuicServerAndClosesAnUnusedNode) {
  if (!testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl missing";
  Core core;
  const std::string cert = WriteTuicCert("tuic");
  HelloWeb web;
  ASSERT_NE(web.listener, nullptr);
  const uint16_t mixed = testing::ReservePort();
  const std::string text = ApplyWithTuicServerPort([&](uint16_t port) {
    return "mode: rule\nbind-address: 127.0.0.1\nmixed-port: " + std::to_string(mixed) +
           "\ntuic-server:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
           "\n  users: {b0b1b2b3-b4b5-b6b7-b8b9-babbbcbdbebf: pw}\n  certificate: " + cert +
           ".crt\n  private-key: " + cert +
           ".key\n  authentication-timeout: 15000\n"
           "proxies:\n- {name: t, type: tuic, server: 127.0.0.1, port: " +
           std::to_string(port) +
           ", uuid: b0b1b2b3-b4b5-b6b7-b8b9-babbbcbdbebf, password: pw, sni: localhost, "
           "skip-cert-verify: true}\n"
           "rules:\n- IN-TYPE,TUIC,DIRECT\n- MATCH,t\n";
  });
  const std::string url = web.Url();
  auto fetch = [&] {
    return testing::Run("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" +
                        std::to_string(mixed) + " " + url)
        .out;
  };
  auto running = listener::CurrentSet().tuic.Running();
  ASSERT_NE(running, nullptr);
  {
    std::weak_ptr<constant::ProxyAdapter> unused = tunnel::Default()->Proxies().at("t")->Adapter();
    ApplyConfig(MustParse(text), false);
    EXPECT_TRUE(unused.expired());
  }
  EXPECT_EQ(fetch(), "hello");
  EXPECT_TRUE(testing::Eventually([&] { return running->OpenConnections() == 1; }));

  ApplyConfig(MustParse(text), false);
  EXPECT_EQ(listener::CurrentSet().tuic.Running(), running);
  // The node that carried the fetch is closed as well, once that connection ended: its pool's
  // QUIC connection goes.
  EXPECT_TRUE(testing::Eventually([&] { return running->OpenConnections() == 0; }))
      << running->OpenConnections();
  EXPECT_EQ(fetch(), "hello");
  EXPECT_TRUE(testing::Eventually([&] { return running->OpenConnections() >= 1; }));
  const size_t open = running->OpenConnections();
  listener::ReCreateTuic(held::TuicConf(), tunnel::Default());
  EXPECT_EQ(listener::CurrentSet().tuic.Running(), running);
  EXPECT_EQ(running->OpenConnections(), open);
  EXPECT_EQ(fetch(), "hello");
}

// A node that carried a connection is closed as a reload replaces it, once that connection
// ended: for a TUIC node (its pool's QUIC connection to the core's `tuic-server` closes) and for a
// plain socks5 node (served by the core's own socks port). Each node has a mixed port of its own.
TEST_F(ExecutorTest, ReloadClosesANodeThatCarriedAConnection) {
  if (!testing::HaveProgram("curl")) TORVANE_SKIP_WITHOUT_PEER() << "curl missing";
  Core core;
  const std::string cert = WriteTuicCert("tuic-carried");
  HelloWeb web;
  ASSERT_NE(web.listener, nullptr);
  const uint16_t viaT = testing::ReservePort(), viaS = testing::ReservePort(),
                 socks = testing::ReservePort();
  const std::string text = ApplyWithTuicServerPort([&](uint16_t port) {
    return "mode: rule\nbind-address: 127.0.0.1\nsocks-port: " + std::to_string(socks) +
           "\nlisteners:\n- {name: via-t, type: mixed, listen: 127.0.0.1, port: " +
           std::to_string(viaT) +
           "}\n- {name: via-s, type: mixed, listen: 127.0.0.1, port: " + std::to_string(viaS) +
           "}\ntuic-server:\n  enable: true\n  listen: 127.0.0.1:" + std::to_string(port) +
           "\n  users: {b0b1b2b3-b4b5-b6b7-b8b9-babbbcbdbebf: pw}\n  certificate: " + cert +
           ".crt\n  private-key: " + cert +
           ".key\n"
           "proxies:\n- {name: t, type: tuic, server: 127.0.0.1, port: " +
           std::to_string(port) +
           ", uuid: b0b1b2b3-b4b5-b6b7-b8b9-babbbcbdbebf, password: pw, sni: localhost, "
           "skip-cert-verify: true}\n- {name: s, type: socks5, server: 127.0.0.1, port: " +
           std::to_string(socks) + "}\nrules:\n- IN-TYPE,TUIC,DIRECT\n- IN-PORT," +
           std::to_string(socks) + ",DIRECT\n- IN-PORT," + std::to_string(viaT) + ",t\n- IN-PORT," +
           std::to_string(viaS) + ",s\n- MATCH,REJECT\n";
  });
  const std::string url = web.Url();
  auto fetch = [&](uint16_t via) {
    return testing::Run("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(via) +
                        " " + url)
        .out;
  };
  auto running = listener::CurrentSet().tuic.Running();
  ASSERT_NE(running, nullptr);
  for (const auto& [name, via] : {std::pair<std::string, uint16_t>{"t", viaT}, {"s", viaS}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fetch(via), "hello");
  }
  EXPECT_TRUE(testing::Eventually([&] { return running->OpenConnections() == 1; }));
  // The connections ended: the statistics track none, and the proxy alone holds each node.
  EXPECT_TRUE(testing::Eventually(
      [&] { return tunnel::statistic::DefaultManager().GetSnapshot().Connections.empty(); }));
  std::weak_ptr<constant::ProxyAdapter> t = tunnel::Default()->Proxies().at("t")->Adapter();
  std::weak_ptr<constant::ProxyAdapter> s = tunnel::Default()->Proxies().at("s")->Adapter();
  EXPECT_TRUE(testing::Eventually([&] { return t.use_count() == 1 && s.use_count() == 1; }))
      << "t " << t.use_count() << ", s " << s.use_count();

  ApplyConfig(MustParse(text), false);
  EXPECT_TRUE(testing::Eventually([&] { return t.expired() && s.expired(); }))
      << "t " << t.use_count() << ", s " << s.use_count();
  // The old pool's QUIC connection is closed, and the new node dials one of its own.
  EXPECT_TRUE(testing::Eventually([&] { return running->OpenConnections() == 0; }))
      << running->OpenConnections();
  EXPECT_EQ(fetch(viaT), "hello");
  EXPECT_EQ(fetch(viaS), "hello");
  EXPECT_TRUE(testing::Eventually([&] { return running->OpenConnections() == 1; }));
}

// With the DNS section on, the dial path asks the core's resolver: a name only the configured
// dnsmasq knows is reached through the mixed port. With it off the system resolver is back.
TEST_F(ExecutorTest, DnsSectionResolvesTheDialPath) {
  if (!testing::HaveProgram("dnsmasq") || !testing::HaveProgram("curl"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq or curl missing";
  testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start(dns::testing::Dnsmasq(dnsmasq, {"--address=/web.test/127.0.0.1"})))
      << dnsmasq.Output();
  HelloWeb web;
  ASSERT_NE(web.listener, nullptr);
  const uint16_t mixed = testing::ReservePort();
  const std::string ns = "127.0.0.1:" + std::to_string(dnsmasq.Port());
  ApplyConfig(MustParse("mixed-port: " + std::to_string(mixed) +
                        "\nmode: direct\ndns:\n  enable: true\n"
                        "  enhanced-mode: normal\n  nameserver: [" +
                        ns + "]\n  default-nameserver: [" + ns + "]\n"),
              true);
  ASSERT_NE(resolver::DefaultResolver(), nullptr);
  auto ip = resolver::ResolveIPWithResolver(Background(), "web.test", resolver::DefaultResolver());
  ASSERT_TRUE(ip.ok()) << ip.error().Text();
  EXPECT_EQ(ip->String(), "127.0.0.1");
  const std::string url =
      "http://web.test:" + std::to_string(web.listener->Address().AddrPort().Port()) + "/";
  auto out =
      testing::Run("curl -s --max-time 5 -x http://127.0.0.1:" + std::to_string(mixed) + " " + url);
  EXPECT_EQ(out.out, "hello");

  ApplyConfig(MustParse("dns:\n  enable: false\n"), true);
  EXPECT_EQ(resolver::DefaultResolver(), nullptr);
  EXPECT_EQ(dns::CurrentResolvers().Main, nullptr);
}

// Fixed-target forwards into a "dns" outbound let dig reach the core's DNS service over UDP
// and TCP; the service answers from the hosts table before the resolver.
TEST_F(ExecutorTest, DnsOutboundAnswersForwardedQueries) {
  if (!testing::HaveProgram("dnsmasq") || !testing::HaveProgram("dig"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq or dig missing";
  testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start(dns::testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
  const uint16_t port = testing::ReservePort();
  const std::string p = std::to_string(port);
  const std::string ns = "127.0.0.1:" + std::to_string(dnsmasq.Port());
  ApplyConfig(
      MustParse("mode: rule\nrules: ['MATCH,dns-out']\nproxies: [{name: dns-out, type: dns}]\n"
                "tunnels: ['udp,127.0.0.1:" +
                p + ",127.0.0.2:53,dns-out', 'tcp,127.0.0.1:" + p +
                ",127.0.0.2:53,dns-out']\nhosts: {'h.test': 10.1.2.3}\n"
                "dns:\n  enable: true\n  enhanced-mode: normal\n  nameserver: [" +
                ns + "]\n"),
      true);
  for (const std::string tcp : {"", "+tcp "}) {
    auto out =
        testing::Run("dig +short +time=2 +tries=1 " + tcp + "@127.0.0.1 -p " + p + " a.test A");
    EXPECT_EQ(out.out, "1.2.3.4\n") << tcp;
    out = testing::Run("dig +short +time=2 +tries=1 " + tcp + "@127.0.0.1 -p " + p + " h.test A");
    EXPECT_EQ(out.out, "10.1.2.3\n") << tcp;
  }
  // A name the upstream refuses comes back SERVFAIL with the question.
  auto fail = testing::Run("dig +time=2 +tries=1 @127.0.0.1 -p " + p + " nothing.test A");
  EXPECT_NE(fail.out.find("status: SERVFAIL"), std::string::npos) << fail.out;
  EXPECT_NE(fail.out.find(";nothing.test."), std::string::npos) << fail.out;
}

// An upstream named with a proxy is dialled through that proxy (UDP and TCP); one named with a
// word that is no proxy is bound to the interface of that name, which does not exist here.
TEST_F(ExecutorTest, DnsUpstreamThroughANamedProxy) {
  if (!testing::HaveProgram("dnsmasq")) TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq missing";
  testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start(dns::testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
  const std::string ns = "127.0.0.1:" + std::to_string(dnsmasq.Port());
  for (const std::string& server : {"udp://" + ns + "#out", "tcp://" + ns + "#out"}) {
    ApplyConfig(
        MustParse(
            "proxies: [{name: out, type: direct}]\ndns:\n  enable: true\n  enhanced-mode: normal\n"
            "  nameserver: ['" +
            server + "']\n"),
        true);
    auto ips = resolver::DefaultResolver()->LookupIPv4(Background(), "a.test");
    ASSERT_TRUE(ips.ok()) << server << ": " << ips.error().Text();
    EXPECT_EQ(ips->at(0).String(), "1.2.3.4");
  }
  ApplyConfig(MustParse("dns:\n  enable: true\n  enhanced-mode: normal\n  nameserver: ['udp://" +
                        ns + "#no-such-if']\n"),
              true);
  EXPECT_FALSE(resolver::DefaultResolver()->LookupIPv4(Background(), "a.test").ok());
}

}  // namespace
}  // namespace torvane::hub::executor::executor_test
