#include "core/hub/core.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/utils/uuid.h"
#include "core/component/dialer/dialer.h"
#include "core/component/keepalive/keepalive.h"
#include "core/component/resolver/resolver.h"
#include "core/component/resource/vehicle.h"
#include "core/component/tls/certs.h"
#include "core/config/raw_config.h"
#include "core/constant/path.h"
#include "core/dns/state.h"
#include "core/httpclient/http.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/configs.h"
#include "core/listener/dnsserver/server.h"
#include "core/listener/inbound/ipfilter.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/ntp/ca/ca.h"
#include "core/ntp/ntp.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/provider/rule_set.h"
#include "core/rules/updater/updater.h"
#include "core/tunnel/statistic/tracker.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/pem.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::hub::core_test {
namespace {

// What the accessors show of the running core's pieces.
struct Seen {
  tunnel::TunnelPtr tunnel;
  tunnel::statistic::Manager* manager;
  std::shared_ptr<component::cachefile::CacheFileHolder> cache;
  std::shared_ptr<constant::provider::Tunnel> ruleSetTunnel;
  listener::authstore::AuthStorePtr users;
  constant::TunnelPtr inner;
  std::string bind;
  std::string geoLoader;
  bool storeSelected;

  static Seen Now() {
    return {tunnel::Default(),
            &tunnel::statistic::DefaultManager(),
            component::cachefile::CacheSlot().Get(),
            rules::provider::GetTunnel(),
            listener::authstore::Default(),
            listener::inner::Tunnel(),
            listener::BindAddress(),
            executor::held::Geo().loader,
            component::profile::StoreSelected().load()};
  }
  void ExpectSame(const Seen& o) const {
    EXPECT_EQ(tunnel, o.tunnel);
    EXPECT_EQ(manager, o.manager);
    EXPECT_EQ(cache, o.cache);
    EXPECT_EQ(ruleSetTunnel, o.ruleSetTunnel);
    EXPECT_EQ(users, o.users);
    EXPECT_EQ(inner, o.inner);
    EXPECT_EQ(bind, o.bind);
    EXPECT_EQ(geoLoader, o.geoLoader);
    EXPECT_EQ(storeSelected, o.storeSelected);
  }
};

// Changes every setting Seen reads, in the running core.
void ChangeSettings(const std::string& bind) {
  listener::SetBindAddress(bind);
  listener::inner::New(tunnel::Default());
  executor::held::SetGeodata("mph", "mph", {});
  component::profile::StoreSelected().store(false);
}

TEST(Core, TheAccessorsActOnTheRunningCoreAndComeBackWhenItEnds) {
  const Seen before = Seen::Now();
  EXPECT_EQ(Core::Current(), nullptr);
  {
    Core outer;
    EXPECT_EQ(Core::Current(), &outer);
    EXPECT_EQ(tunnel::Default(), outer.Tunnel());
    EXPECT_EQ(&tunnel::statistic::DefaultManager(), &outer.Manager());
    EXPECT_EQ(&outer.Tunnel()->Manager(), &outer.Manager());
    EXPECT_EQ(rules::provider::GetTunnel(),
              std::shared_ptr<constant::provider::Tunnel>(outer.Tunnel()));
    EXPECT_NE(component::cachefile::CacheSlot().Get(), before.cache);
    EXPECT_EQ(listener::authstore::Default(), outer.Users());
    EXPECT_NE(outer.Users(), before.users);
    // A new core starts from the defaults, not from what the process had set.
    EXPECT_EQ(listener::BindAddress(), "*");
    EXPECT_EQ(executor::held::Geo().loader, "memconservative");
    EXPECT_TRUE(component::profile::StoreSelected().load());

    ChangeSettings("192.0.2.1");
    const Seen outerSeen = Seen::Now();
    {
      Core inner;
      EXPECT_EQ(Core::Current(), &inner);
      EXPECT_NE(tunnel::Default(), outer.Tunnel());
      EXPECT_EQ(listener::BindAddress(), "*");
      EXPECT_EQ(listener::inner::Tunnel(), nullptr);
      ChangeSettings("192.0.2.2");
    }
    EXPECT_EQ(Core::Current(), &outer);
    Seen::Now().ExpectSame(outerSeen);
  }
  EXPECT_EQ(Core::Current(), nullptr);
  Seen::Now().ExpectSame(before);
}

// Cores of one process on the same home folder share the open cache file (a file is opened once
// per process), and a core that ends closes the control API it ran.
TEST(Core, SharesTheCacheFileAndClosesItsControlApi) {
  const std::string home = ::testing::TempDir() + "/core-home-" + std::to_string(::getpid());
  std::filesystem::create_directories(home);
  constant::Path().SetHomeDir(home);
  component::cachefile::CacheFile& outside = component::cachefile::Cache();
  ASSERT_TRUE(outside.HasDB());

  net::Addr api;
  {
    Core core;
    EXPECT_EQ(&core.Cache(), &outside);
    EXPECT_EQ(&component::cachefile::Cache(), &outside);
    route::Config c;
    c.Addr = "127.0.0.1:0";
    route::ReCreateServer(c);
    api = route::PlainServerAddress(seconds(5));
    ASSERT_TRUE(api.IsValid());
    EXPECT_TRUE(net::Dial(Background(), "tcp", api.String()).ok());
    executor::Shutdown();
  }
  // Not the process's own control API, which runs nothing.
  EXPECT_FALSE(route::PlainServerAddress().IsValid());
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return !net::Dial(Background(), "tcp", api.String()).ok(); }));
  EXPECT_TRUE(outside.HasDB());
}

// A core starts in the home folder of the core that ran when it was made; the home folder and
// configuration file it sets are its own.
TEST(Core, EachCoreKeepsItsOwnHomeFolder) {
  const std::string processHome = constant::Path().HomeDir();
  const std::string processConfig = constant::Path().Config();
  {
    Core outer;
    EXPECT_EQ(constant::Path().HomeDir(), processHome);
    constant::Path().SetHomeDir("/var/lib/outer-core");
    constant::Path().SetConfig("outer.yaml");
    {
      Core inner;
      EXPECT_EQ(constant::Path().HomeDir(), "/var/lib/outer-core");
      constant::Path().SetHomeDir("/var/lib/inner-core");
      constant::Path().SetConfig("inner.yaml");
      EXPECT_EQ(constant::Path().Resolve(constant::Path().Config()),
                "/var/lib/inner-core/inner.yaml");
      EXPECT_TRUE(constant::Path().IsSafePath("/var/lib/inner-core/rules.yaml"));
      if (!constant::Path().AllowUnsafePath())
        EXPECT_FALSE(constant::Path().IsSafePath("/var/lib/outer-core/rules.yaml"));
    }
    EXPECT_EQ(constant::Path().Resolve(constant::Path().Config()),
              "/var/lib/outer-core/outer.yaml");
    if (!constant::Path().AllowUnsafePath())
      EXPECT_FALSE(constant::Path().IsSafePath("/var/lib/inner-core/rules.yaml"));
  }
  EXPECT_EQ(constant::Path().HomeDir(), processHome);
  EXPECT_EQ(constant::Path().Config(), processConfig);
}

// A resolver that answers nothing; only its identity matters here.
class NamedResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  bool Invalid() const override { return true; }
  Result<resolver::IPList> LookupIP(const ContextPtr&, std::string_view) override {
    return resolver::IPList{};
  }
  Result<resolver::IPList> LookupIPv4(const ContextPtr&, std::string_view) override {
    return resolver::IPList{};
  }
  Result<resolver::IPList> LookupIPv6(const ContextPtr&, std::string_view) override {
    return resolver::IPList{};
  }
  void ResetConnection() override {}
  Result<std::vector<uint8_t>> ResolveECH(const ContextPtr&, std::string_view) override {
    return std::vector<uint8_t>{};
  }
};

// A download requester that only names who installed it.
struct NamedRequester {
  std::string who;
  Result<component::resource::ResponsePtr> operator()(const ContextPtr&, std::string_view,
                                                      std::string_view,
                                                      const component::resource::Header&,
                                                      std::string_view) const {
    return Error::New(who);
  }
};

// Who installed the running core's requester: "" when none is, "other" for one not named here
// (it is never called, so that no test downloads anything).
std::string RequesterName() {
  const component::resource::Requester requester = component::resource::CurrentRequester();
  if (!requester) return "";
  const NamedRequester* named = requester.target<NamedRequester>();
  return named ? named->who : "other";
}

// What the layers' accessors show of the running core's own settings.
struct Layers {
  resolver::ResolverPtr dns, proxyServer, direct;
  bool ipv6Disabled;
  bool hostsEntry;
  dns::EnhancerPtr enhancer;
  dns::ServicePtr dnsService;
  std::string iface;
  int32_t mark;
  bool tcpConcurrent;
  Duration keepAliveIdle;
  geodata::BackendPtr backend;
  bool autoUpdate;
  int64_t updateHours;
  bool timerArmed;
  std::chrono::nanoseconds clockOffset;
  std::vector<std::string> argv;
  std::string requester;
  bool etag;
  std::string userAgent;
  bool geodataMode;
  bool unifiedDelay;

  static Layers Now() {
    return {resolver::DefaultResolver(),
            resolver::ProxyServerHostResolver(),
            resolver::DirectHostResolver(),
            resolver::DisableIPv6(),
            resolver::SearchHosts("core.example").has_value(),
            dns::CurrentEnhancer(),
            dns::CurrentService(),
            dialer::DefaultInterface(),
            dialer::DefaultRoutingMark(),
            dialer::GetTcpConcurrent(),
            keepalive::KeepAliveIdle(),
            geodata::InstalledBackend(),
            updater::GeoAutoUpdate(),
            updater::GeoUpdateInterval(),
            updater::AutoUpdateRunning(),
            ntp::Offset(),
            route::ProgramArguments(),
            RequesterName(),
            component::resource::ETagSupport(),
            component::http::GlobalUA(),
            config::GeodataMode(),
            adapter::UnifiedDelay()};
  }
  void ExpectSame(const Layers& o) const {
    EXPECT_EQ(dns, o.dns);
    EXPECT_EQ(proxyServer, o.proxyServer);
    EXPECT_EQ(direct, o.direct);
    EXPECT_EQ(ipv6Disabled, o.ipv6Disabled);
    EXPECT_EQ(hostsEntry, o.hostsEntry);
    EXPECT_EQ(enhancer, o.enhancer);
    EXPECT_EQ(dnsService, o.dnsService);
    EXPECT_EQ(iface, o.iface);
    EXPECT_EQ(mark, o.mark);
    EXPECT_EQ(tcpConcurrent, o.tcpConcurrent);
    EXPECT_EQ(keepAliveIdle, o.keepAliveIdle);
    EXPECT_EQ(backend, o.backend);
    EXPECT_EQ(autoUpdate, o.autoUpdate);
    EXPECT_EQ(updateHours, o.updateHours);
    EXPECT_EQ(timerArmed, o.timerArmed);
    EXPECT_EQ(clockOffset, o.clockOffset);
    EXPECT_EQ(argv, o.argv);
    EXPECT_EQ(requester, o.requester);
    EXPECT_EQ(etag, o.etag);
    EXPECT_EQ(userAgent, o.userAgent);
    EXPECT_EQ(geodataMode, o.geodataMode);
    EXPECT_EQ(unifiedDelay, o.unifiedDelay);
  }
  // A core starts from the defaults, whatever the core before it set.
  void ExpectFresh() const {
    EXPECT_EQ(dns, nullptr);
    EXPECT_EQ(proxyServer, nullptr);
    EXPECT_EQ(direct, nullptr);
    EXPECT_TRUE(ipv6Disabled);
    EXPECT_FALSE(hostsEntry);
    EXPECT_EQ(enhancer, nullptr);
    EXPECT_EQ(dnsService, nullptr);
    EXPECT_EQ(iface, "");
    EXPECT_EQ(mark, 0);
    EXPECT_FALSE(tcpConcurrent);
    EXPECT_EQ(keepAliveIdle, Duration::zero());
    EXPECT_EQ(backend, nullptr);
    EXPECT_FALSE(autoUpdate);
    EXPECT_EQ(updateHours, updater::kDefaultUpdateHours);
    EXPECT_FALSE(timerArmed);
    EXPECT_EQ(clockOffset, std::chrono::nanoseconds::zero());
    EXPECT_NE(argv, std::vector<std::string>{"outer-program"});
    EXPECT_NE(argv, std::vector<std::string>{"inner-program"});
    EXPECT_EQ(requester, "");
    EXPECT_FALSE(etag);
    EXPECT_EQ(userAgent, "");
    EXPECT_FALSE(geodataMode);
    EXPECT_FALSE(unifiedDelay);
  }
};

// Sets every setting Layers reads, in the running core, to values named after `who`.
void SetLayers(const std::string& who, int32_t mark) {
  resolver::SetDefaultResolver(std::make_shared<NamedResolver>());
  resolver::SetProxyServerHostResolver(std::make_shared<NamedResolver>());
  resolver::SetDirectHostResolver(std::make_shared<NamedResolver>());
  resolver::SetDisableIPv6(false);
  resolver::SetHostsLookup([](std::string_view host) -> std::optional<resolver::IPList> {
    if (host != "core.example") return std::nullopt;
    return resolver::IPList{net::IP::V4(192, 0, 2, 7)};
  });
  dns::SetEnhancer(std::make_shared<dns::Enhancer>(false, constant::DNSMode::DNSNormal, nullptr,
                                                   nullptr, nullptr, 1, false));
  dns::SetService(dns::NewService({}, false, nullptr, dns::CurrentEnhancer(), nullptr));
  dialer::SetDefaultInterface(who + "0");
  dialer::SetDefaultRoutingMark(mark);
  dialer::SetTcpConcurrent(true);
  keepalive::SetKeepAliveIdle(seconds(mark));
  geodata::Install();
  // The first timed run is a whole interval away (no database is in use): the timer stays armed
  // and never runs within the test.
  updater::SetGeoUpdateInterval(mark);
  updater::SetGeoAutoUpdate(true);
  updater::ApplyAutoUpdate();
  ntp::SetOffset(seconds(mark));
  std::string arg = who + "-program";
  char* argv[] = {arg.data()};
  route::SetProgramArguments(1, argv);
  component::resource::SetRequester(NamedRequester{who});
  component::resource::SetETagSupport(true);
  component::http::SetGlobalUA(who + "-agent");
  config::SetGeodataMode(true);
  adapter::SetUnifiedDelay(true);
}

// The resolvers, dial settings, geo-data backend, auto-update timer, clock and program settings
// of one core are its own: a core made on top starts from the defaults, what it sets never
// reaches the core below, and its timer stops when it ends.
TEST(Core, EachCoreHasItsOwnResolversDialSettingsGeoDataAndTimers) {
  const Layers process = Layers::Now();
  {
    Core outer;
    Layers::Now().ExpectFresh();
    SetLayers("outer", 7);
    const Layers outerSeen = Layers::Now();
    EXPECT_EQ(outerSeen.iface, "outer0");
    EXPECT_TRUE(outerSeen.timerArmed);
    EXPECT_TRUE(outerSeen.hostsEntry);
    EXPECT_NE(outerSeen.backend, nullptr);
    EXPECT_EQ(outerSeen.argv, std::vector<std::string>{"outer-program"});

    std::weak_ptr<updater::Schedule> innerSchedule;
    {
      Core inner;
      Layers::Now().ExpectFresh();
      SetLayers("inner", 9);
      const Layers innerSeen = Layers::Now();
      EXPECT_NE(innerSeen.dns, outerSeen.dns);
      EXPECT_NE(innerSeen.backend, outerSeen.backend);
      EXPECT_TRUE(innerSeen.timerArmed);
      innerSchedule = updater::ScheduleSlot().Installed();
    }
    // The inner core's schedule ended with it, and with it its timer.
    EXPECT_TRUE(innerSchedule.expired());
    Layers::Now().ExpectSame(outerSeen);
    updater::StopAutoUpdate();
  }
  Layers::Now().ExpectSame(process);
}

// An apply holds its own core's lock only: a core applies while another core's apply lock is
// taken, and what it applies stays in that core.
TEST(Core, ApplyingToOneCoreNeverWaitsForAnother) {
  Core first;
  dialer::SetDefaultInterface("first0");
  const std::shared_ptr<executor::ApplyLock> firstLock = executor::ApplyLockSlot().Get();
  std::unique_lock held(firstLock->mu);  // as an apply of the first core under way would
  {
    Core second;
    EXPECT_NE(executor::ApplyLockSlot().Get(), firstLock);
    auto parsed = config::Parse("interface-name: second0\nrouting-mark: 42\nipv6: true\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    auto applied = std::async(std::launch::async, [&] { executor::ApplyConfig(*parsed, false); });
    const bool finished = applied.wait_for(seconds(20)) == std::future_status::ready;
    held.unlock();  // lets a wrongly shared lock go, so a failing test still ends
    ASSERT_TRUE(finished) << "the apply waited for the other core's lock";
    applied.get();
    EXPECT_EQ(dialer::DefaultInterface(), "second0");
    EXPECT_EQ(dialer::DefaultRoutingMark(), 42);
    EXPECT_FALSE(resolver::DisableIPv6());
    executor::Shutdown();
  }
  EXPECT_EQ(dialer::DefaultInterface(), "first0");
  EXPECT_EQ(dialer::DefaultRoutingMark(), 0);
  EXPECT_TRUE(resolver::DisableIPv6());
}

// Whether a TLS client of the running core with no roots of its own trusts the self-signed
// certificate of that host.
bool Trusted(const std::string& pem, const std::string& host) {
  const std::vector<uint8_t> der = torvane::testing::CertDer(pem);
  std::vector<tls::X509Ptr> chain;
  chain.push_back(tls::ParseX509(der));
  return !tls::VerifyChain(chain, *tls::DefaultRoots(), host, tls::DefaultVerifyTime());
}

// Applies a configuration whose only custom certificate is the file at path ("" for none).
void ApplyCustomCertificate(const std::string& path) {
  std::string text = "mixed-port: 0\n";
  if (!path.empty()) text += "tls:\n  custom-certifactes:\n    - " + path + "\n";
  auto parsed = config::Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  executor::ApplyConfig(*parsed, false);
}

// Each core trusts the custom certificates its own configuration names: an apply of another
// core neither drops nor adds to them.
TEST(Core, EachCoreTrustsItsOwnCustomCertificates) {
  torvane::testing::TempDir dir("core-ca");
  for (const char* host : {"outer", "inner"}) {
    const std::string make = "cd " + dir.Path() +
                             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                             "-nodes -days 2 -keyout " +
                             host + ".key -out " + host + ".pem -subj /CN=" + host +
                             ".core.test -addext subjectAltName=DNS:" + host +
                             ".core.test 2>/dev/null";
    ASSERT_EQ(torvane::testing::Run(make).status, 0) << make;
  }
  const std::string outerPem = dir.Read("outer.pem"), innerPem = dir.Read("inner.pem");
  {
    Core outer;
    ApplyCustomCertificate(dir / "outer.pem");
    EXPECT_TRUE(Trusted(outerPem, "outer.core.test"));
    EXPECT_FALSE(Trusted(innerPem, "inner.core.test"));
    const uint64_t outerGeneration = ca::Generation();
    {
      Core inner;
      EXPECT_FALSE(Trusted(outerPem, "outer.core.test"));
      ApplyCustomCertificate(dir / "inner.pem");
      EXPECT_TRUE(Trusted(innerPem, "inner.core.test"));
      EXPECT_FALSE(Trusted(outerPem, "outer.core.test"));
      EXPECT_NE(ca::Generation(), outerGeneration);
      executor::Shutdown();
    }
    EXPECT_EQ(ca::Generation(), outerGeneration);
    EXPECT_TRUE(Trusted(outerPem, "outer.core.test"));
    EXPECT_FALSE(Trusted(innerPem, "inner.core.test"));
    // A later apply of the outer core without the certificate drops it in that core alone.
    ApplyCustomCertificate("");
    EXPECT_FALSE(Trusted(outerPem, "outer.core.test"));
    executor::Shutdown();
  }
}

// A named listener that notes which core the accessors name when it is closed.
class WitnessListener final : public constant::InboundListener {
 public:
  std::string Address() const override { return "127.0.0.1:0"; }
  Error Close() override {
    closedUnder = Core::Current();
    tunnelAtClose = tunnel::Default();
    return {};
  }
  constant::InboundConfigPtr Config() const override { return nullptr; }
  Error Listen(constant::TunnelPtr) override { return {}; }
  std::string Name() const override { return "witness"; }
  std::string RawAddress() const override { return "127.0.0.1:0"; }

  const Core* closedUnder = nullptr;
  tunnel::TunnelPtr tunnelAtClose;
};

// A core that ends closes its listeners, its control API and its connections while the
// accessors still name its own pieces; the core below keeps what it runs.
TEST(Core, AnEndingCoreClosesWhatItRunsBeforeTheCoreBelowRunsAgain) {
  Core outer;
  auto outerWitness = std::make_shared<WitnessListener>();
  listener::PatchInboundListeners({{"witness", outerWitness}}, outer.Tunnel(), false);
  route::Config c;
  c.Addr = "127.0.0.1:0";
  route::ReCreateServer(c);
  const net::Addr outerApi = route::PlainServerAddress(seconds(20));
  ASSERT_TRUE(outerApi.IsValid());

  auto innerWitness = std::make_shared<WitnessListener>();
  const Core* innerCore = nullptr;
  tunnel::TunnelPtr innerTunnel;
  net::Addr innerApi;
  {
    Core inner;
    innerCore = &inner;
    innerTunnel = inner.Tunnel();
    listener::PatchInboundListeners({{"witness", innerWitness}}, inner.Tunnel(), false);
    route::ReCreateServer(c);
    innerApi = route::PlainServerAddress(seconds(20));
    ASSERT_TRUE(innerApi.IsValid());
    EXPECT_NE(innerApi.String(), outerApi.String());
  }
  EXPECT_EQ(innerWitness->closedUnder, innerCore);
  EXPECT_EQ(innerWitness->tunnelAtClose, innerTunnel);
  EXPECT_FALSE(net::Dial(Background(), "tcp", innerApi.String()).ok());

  EXPECT_EQ(outerWitness->closedUnder, nullptr);
  EXPECT_EQ(listener::InboundListeners().count("witness"), 1u);
  EXPECT_EQ(route::PlainServerAddress().String(), outerApi.String());
  EXPECT_TRUE(net::Dial(Background(), "tcp", outerApi.String()).ok());
  executor::Shutdown();
  EXPECT_EQ(outerWitness->closedUnder, &outer);
}

// Each core runs its own DNS server: a core on top starts with none, and its server neither stops
// the one below nor outlives its core.
TEST(Core, EachCoreRunsItsOwnDnsServer) {
  const dns::ServicePtr service = dns::NewService({}, false, nullptr, nullptr, nullptr);
  Core outer;
  listener::dnsserver::ReCreateServer(
      "127.0.0.1:" + std::to_string(torvane::testing::ReservePort()), service);
  const listener::dnsserver::BoundAddresses outerBound = listener::dnsserver::Bound();
  ASSERT_FALSE(outerBound.tcp.empty());
  listener::dnsserver::BoundAddresses innerBound;
  {
    Core inner;
    EXPECT_TRUE(listener::dnsserver::Bound().tcp.empty());
    listener::dnsserver::ReCreateServer(
        "127.0.0.1:" + std::to_string(torvane::testing::ReservePort()), service);
    innerBound = listener::dnsserver::Bound();
    ASSERT_FALSE(innerBound.tcp.empty());
    EXPECT_NE(innerBound.tcp, outerBound.tcp);
    EXPECT_TRUE(net::Dial(Background(), "tcp", outerBound.tcp).ok());
  }
  EXPECT_FALSE(net::Dial(Background(), "tcp", innerBound.tcp).ok());
  EXPECT_EQ(listener::dnsserver::Bound().tcp, outerBound.tcp);
  EXPECT_TRUE(net::Dial(Background(), "tcp", outerBound.tcp).ok());
  executor::Shutdown();
  EXPECT_TRUE(listener::dnsserver::Bound().tcp.empty());
}

// Applies a configuration text to the running core.
void Apply(const std::string& text, bool force) {
  auto parsed = config::Parse(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  executor::ApplyConfig(*parsed, force);
}

// Whether the SOCKS5 service on port admits a client from loopback: it answers the greeting, or
// the gate closes the connection unanswered.
bool AdmitsLoopback(uint16_t port) {
  auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!conn.ok()) return false;
  (*conn)->SetDeadline(After(seconds(20)));
  const uint8_t greeting[] = {5, 1, 0};
  if ((*conn)->Write(greeting).err) return false;
  uint8_t reply[2] = {};
  const bool answered = !net::ReadFull(**conn, reply).err && reply[0] == 5 && reply[1] == 0;
  (*conn)->Close();
  return answered;
}

std::vector<std::string> Texts(const std::vector<net::Prefix>& prefixes) {
  std::vector<std::string> out;
  for (const net::Prefix& p : prefixes) out.push_back(p.String());
  return out;
}

// The inbound listen settings and the LAN and skip-auth lists are each core's own: a core on top
// starts from the defaults, its apply leaves the core below as it was, and the listeners of the
// core below keep admitting by their own core's lists while the other runs.
TEST(Core, EachCoreHasItsOwnListenSettingsAndClientLists) {
  Core outer;
  const uint16_t outerPort = torvane::testing::ReservePort();
  Apply("mixed-port: " + std::to_string(outerPort) +
            "\ninbound-tfo: true\ninbound-mptcp: true\nlan-allowed-ips: [127.0.0.0/8]\n"
            "lan-disallowed-ips: [127.0.0.9/32]\nskip-auth-prefixes: [127.0.0.1/32]\n",
        true);
  const std::vector<std::string> outerAllowed{"127.0.0.0/8"};
  EXPECT_TRUE(adapter::inbound::Tfo());
  EXPECT_TRUE(adapter::inbound::MPTCP());
  ASSERT_EQ(Texts(adapter::inbound::AllowedIPs()), outerAllowed);
  ASSERT_TRUE(AdmitsLoopback(outerPort));
  {
    Core inner;
    EXPECT_FALSE(adapter::inbound::Tfo());
    EXPECT_FALSE(adapter::inbound::MPTCP());
    EXPECT_TRUE(adapter::inbound::AllowedIPs().empty());
    EXPECT_TRUE(adapter::inbound::DisAllowedIPs().empty());
    EXPECT_TRUE(adapter::inbound::SkipAuthPrefixes().empty());
    const uint16_t innerPort = torvane::testing::ReservePort();
    Apply("mixed-port: " + std::to_string(innerPort) +
              "\ninbound-tfo: false\nlan-allowed-ips: [10.0.0.0/8]\n"
              "lan-disallowed-ips: [127.0.0.0/8]\nskip-auth-prefixes: []\n",
          true);
    EXPECT_EQ(Texts(adapter::inbound::AllowedIPs()), std::vector<std::string>{"10.0.0.0/8"});
    ASSERT_EQ(listener::GetPorts().MixedPort, innerPort);
    EXPECT_FALSE(AdmitsLoopback(innerPort));
    EXPECT_TRUE(AdmitsLoopback(outerPort)) << "the outer core's listener took the inner's lists";
    executor::Shutdown();
  }
  EXPECT_TRUE(adapter::inbound::Tfo());
  EXPECT_TRUE(adapter::inbound::MPTCP());
  EXPECT_EQ(Texts(adapter::inbound::AllowedIPs()), outerAllowed);
  EXPECT_EQ(Texts(adapter::inbound::DisAllowedIPs()), std::vector<std::string>{"127.0.0.9/32"});
  EXPECT_EQ(Texts(adapter::inbound::SkipAuthPrefixes()), std::vector<std::string>{"127.0.0.1/32"});
  EXPECT_TRUE(AdmitsLoopback(outerPort));
  // A change of the running core's lists reaches its listeners that run already.
  adapter::inbound::SetDisAllowedIPs({*net::Prefix::Parse("127.0.0.0/8")});
  EXPECT_FALSE(AdmitsLoopback(outerPort));
  executor::Shutdown();
}

// A tracked connection that passed through a proxy of the provider "subs".
class ProviderConnection final : public tunnel::statistic::Tracker {
 public:
  explicit ProviderConnection(tunnel::statistic::Manager& manager)
      : manager_(manager),
        key_(utils::NewFastUUIDV4()),
        info_(std::make_shared<tunnel::statistic::TrackerInfo>()) {
    info_->ProviderChain = {"subs"};
  }
  std::string ID() const override { return key_.String(); }
  const utils::UUID& Key() const override { return key_; }
  std::shared_ptr<tunnel::statistic::TrackerInfo> Info() const override { return info_; }
  Error CloseTracker() override {
    closed = true;
    manager_.Leave(*this);
    return {};
  }
  std::atomic<bool> closed{false};

 private:
  tunnel::statistic::Manager& manager_;
  utils::UUID key_;
  std::shared_ptr<tunnel::statistic::TrackerInfo> info_;
};

std::shared_ptr<ProviderConnection> Track(tunnel::statistic::Manager& manager) {
  auto c = std::make_shared<ProviderConnection>(manager);
  manager.Join(c);
  return c;
}

// The provider connection closer is each core's own and closes that core's connections only,
// whichever core runs when it is called.
TEST(Core, EachCoreClosesOnlyItsOwnProviderConnections) {
  Core outer;
  Apply("mixed-port: 0\n", false);
  const auto outerConn = Track(outer.Manager());
  const adapter::provider::ConnectionCloser outerCloser =
      adapter::provider::CurrentConnectionCloser();
  ASSERT_TRUE(outerCloser);
  {
    Core inner;
    EXPECT_FALSE(adapter::provider::CurrentConnectionCloser());
    Apply("mixed-port: 0\n", false);
    const auto innerConn = Track(inner.Manager());
    adapter::provider::CurrentConnectionCloser()("subs");
    EXPECT_TRUE(innerConn->closed);
    EXPECT_FALSE(outerConn->closed);
    const auto innerLater = Track(inner.Manager());
    outerCloser("subs");
    EXPECT_TRUE(outerConn->closed);
    EXPECT_FALSE(innerLater->closed);
    executor::Shutdown();
  }
  const auto outerLater = Track(outer.Manager());
  const adapter::provider::ConnectionCloser back = adapter::provider::CurrentConnectionCloser();
  ASSERT_TRUE(back);
  back("other");
  EXPECT_FALSE(outerLater->closed);
  back("subs");
  EXPECT_TRUE(outerLater->closed);
  executor::Shutdown();
}

// Downloads of each core keep their own plain TLS configuration with its sessions: a core on
// top starts without the sessions of the core below, and the sessions it makes never replace
// those of the core below, which resumes its own again once the other has ended. The server
// (Python's TLS over OpenSSL) answers whether the handshake resumed a session.
TEST(Core, EachCoreDownloadsWithItsOwnTLSSessions) {
  for (const char* tool : {"openssl", "python3"})
    if (!torvane::testing::HaveProgram(tool)) TORVANE_SKIP_WITHOUT_PEER() << tool << " missing";
  torvane::testing::Peer peer("core-https");
  const std::string d = peer.Dir().Path();
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-keyout ca.key -out ca.pem -subj /CN=core-ca 2>/dev/null && openssl req -newkey ec "
      "-pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in "
      "srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext "
      "2>/dev/null";
  ASSERT_EQ(torvane::testing::Run(make).status, 0);
  ASSERT_TRUE(peer.Start([d](uint16_t port) {
    const std::string script =
        "import http.server, ssl, os\nos.chdir('" + d +
        "')\n"
        "class H(http.server.BaseHTTPRequestHandler):\n"
        "  def do_GET(self):\n"
        "    b = b'resumed' if self.connection.session_reused else b'full'\n"
        "    self.send_response(200)\n"
        "    self.send_header('Content-Length', str(len(b)))\n"
        "    self.end_headers()\n"
        "    self.wfile.write(b)\n"
        "  def log_message(self, *a):\n"
        "    pass\n"
        "s = http.server.HTTPServer(('127.0.0.1', " +
        std::to_string(port) +
        "), H)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\nc.load_cert_chain('srv.pem', 'srv.key')\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\ns.serve_forever()\n";
    return std::vector<std::string>{"python3", "-c", script};
  })) << peer.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/";
  // How the server saw the handshake of one download: "full" or "resumed".
  auto handshake = [&url]() -> std::string {
    auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
    auto r = component::http::HttpRequest(ctx, url, "GET", {});
    std::string seen;
    if (!r.ok()) {
      seen = "error " + r.error().Text();
    } else {
      auto body = component::resource::ReadBody(**r, 64);
      seen = body.ok() ? std::string(body->begin(), body->end()) : "error " + body.error().Text();
    }
    cancel();
    return seen;
  };

  Core outer;
  ASSERT_FALSE(ca::AddCertificate(d + "/ca.pem"));
  ASSERT_EQ(handshake(), "full");
  ASSERT_EQ(handshake(), "resumed");
  {
    Core inner;
    EXPECT_NE(handshake(), "resumed");  // without the root: refused, and nothing resumed
    ASSERT_FALSE(ca::AddCertificate(d + "/ca.pem"));
    EXPECT_EQ(handshake(), "full");
    EXPECT_EQ(handshake(), "resumed");
  }
  EXPECT_EQ(handshake(), "resumed");
}

}  // namespace
}  // namespace torvane::hub::core_test
