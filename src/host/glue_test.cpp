/*
 * Checks the host's rules on plain records (ports, addresses, file reading, TUN overrides) and
 * then drives a running core through start, re-apply, TUN switch, suspend and resume. The
 * fixture's cases call the host as the shell would and then read the result back from the
 * listeners, the control API, the tunnel and the cache file. One temporary home folder serves the
 * whole run, so the configuration file and "cache.db" written by one test are still there for the
 * next. Between tests the fixture clears the super rules and the TUN wish and suspends the core;
 * TUN and other process-wide settings stay as the test left them. The last part follows group
 * choices by hand through every kind of re-apply.
 */
#include "host/glue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "core/adapter/outboundgroup/group.h"
#include "core/adapter/outboundgroup/urltest.h"
#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/component/cachefile/cachefile.h"
#include "core/component/dialer/dialer.h"
#include "core/component/profile/profile.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/hub/core.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/server.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/rules/geodata/geodata.h"
#include "core/rules/updater/updater.h"
#include "core/tunnel/tunnel.h"
#include "testing/command.h"
#include "testing/netns.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::host::glue_test {
namespace {

// The TUN switch brings a real adapter up with automatic routes: as root that happens in a
// network namespace of this process's own, never on the machine's interfaces.
const bool kOwnNetns = torvane::testing::EnterOwnNetns();

// The whole binary runs with a home folder of its own, so "cache.db" lands there.
class TempHome : public ::testing::Environment {
 public:
  // Runs once before the first test, so every later path lookup already finds the temporary
  // folder.
  void SetUp() override {
    dir_ = std::make_unique<testing::TempDir>("host-test");
    InitTorvaneCore(dir_->Path());
  }
  void TearDown() override { dir_.reset(); }

 private:
  // Held by pointer so that the folder is created in SetUp and released after the last test, not
  // during static initialisation and destruction.
  std::unique_ptr<testing::TempDir> dir_;
};
// Registered while statics initialise, before the tests run. googletest takes ownership and
// deletes the object, so nothing here may delete it.
[[maybe_unused]] const auto* const kHome = ::testing::AddGlobalTestEnvironment(new TempHome);

// Tests compare the result with the port they asked for, or with 0 where it matters only that some
// control API listens.
int ApiPort() { return hub::route::PlainServerAddress(seconds(2)).AddrPort().Port(); }

// The smallest text a start accepts with both ports fixed; the single rule sends everything
// direct, so no proxies are needed. It ends in a newline because tests append further sections to
// it.
std::string Text(int mixed, int api) {
  return Format("mixed-port: %d\nexternal-controller: 127.0.0.1:%d\nrules:\n  - MATCH,DIRECT\n",
                mixed, api);
}

// Every test leaves the core stopped and the host's variables as they were.
class HostTest : public ::testing::Test {
 protected:
  // googletest also calls this after a failed ASSERT, so a broken test does not leak its listeners
  // into the next. Suspending leaves TUN up, so a test that switches TUN on has to switch it off
  // itself.
  void TearDown() override {
    SuperRuleList.clear();
    TunWanted = false;
    TorvaneSuspendCore();
  }
};

TEST(MixedPortRule, Table) {
  // One row: the mixedPort argument, the three ports as written in the text, and the three ports
  // expected afterwards; 0 stands for "not set".
  struct Case {
    const char* name;
    uint32_t argument;
    int64_t port, socks, mixed;  // as the text has them
    int64_t wantPort, wantSocks, wantMixed;
  };
  // In "port before socks" the argument is 0 and no mixed port is set, so 8080 is taken from
  // "port", "port" drops to 0 as its equal, and 1080 stays. In "argument drops equal port" 7891
  // replaces the text's 5000 and clears the equal "port". The row with 7000 three times shows that
  // nothing is dropped when the text's own mixed port is used.
  const Case cases[] = {
      {"port only", 0, 8080, 0, 0, 0, 0, 8080},
      {"socks only", 0, 0, 1080, 0, 0, 0, 1080},
      {"port before socks", 0, 8080, 1080, 0, 0, 1080, 8080},
      {"no ports", 0, 0, 0, 0, 0, 0, kDefaultMixedPort},
      {"text mixed kept with equal ports", 0, 7000, 7000, 7000, 7000, 7000, 7000},
      {"argument drops equal socks", 7891, 0, 7891, 0, 0, 0, 7891},
      {"argument drops equal port", 7891, 7891, 1080, 5000, 0, 1080, 7891},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, with all three ports overwritten, so neither the defaults nor
    // the previous row influence the result.
    config::RawConfig raw = config::DefaultRawConfig();
    raw.Port = c.port;
    raw.SocksPort = c.socks;
    raw.MixedPort = c.mixed;
    ApplyMixedPort(raw, c.argument);
    EXPECT_EQ(raw.Port, c.wantPort) << c.name;
    EXPECT_EQ(raw.SocksPort, c.wantSocks) << c.name;
    EXPECT_EQ(raw.MixedPort, c.wantMixed) << c.name;
  }
}

TEST(AddressCheck, RefusesEmptyPortlessOutOfRangeAndBusy) {
  // Port 0 lets the system pick a free port. The listener stays open to the end of the test, which
  // keeps that port busy for the checks below.
  auto busy = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  const int held = (*busy)->Address().AddrPort().Port();
  EXPECT_FALSE(IsAddrValid(""));
  // Without a colon the last piece is the whole text, which is not a port.
  EXPECT_FALSE(IsAddrValid("127.0.0.1"));
  // 65535 lies just above kMaxCheckedPort and 0 just below kMinCheckedPort, so both are refused
  // whether or not anything listens there.
  EXPECT_FALSE(IsAddrValid("127.0.0.1:65535"));
  EXPECT_FALSE(IsAddrValid("127.0.0.1:0"));
  EXPECT_FALSE(IsAddrValid(Format("127.0.0.1:%d", held)));
  EXPECT_FALSE(CheckPortAvailable(held));
  EXPECT_TRUE(IsAddrValid(Format("127.0.0.1:%d", torvane::testing::ReservePort())));
  {
    // An empty host needs the port on all interfaces, so a port known to be free on loopback would
    // not do. The listener is closed before the check because it would itself make the port busy.
    auto wildcard = net::Listen("tcp", ":0");  // a port free on every interface
    ASSERT_TRUE(wildcard.ok());
    const int port = (*wildcard)->Address().AddrPort().Port();
    (void)(*wildcard)->Close();
    EXPECT_TRUE(IsAddrValid(Format(":%d", port)));
  }
  // The host is where the core will listen: one it cannot listen on is no good.
  EXPECT_FALSE(IsAddrValid(Format("host.invalid:%d", torvane::testing::ReservePort())));
}

TEST(AddressCheck, ASocketOnAnotherAddressLeavesLoopbackFree) {
  auto v6 = net::Listen("tcp6", "[::1]:0");
  // A machine without IPv6 loopback cannot set up the conflict, so the test is skipped there, not
  // failed.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().Text();
  const int port = (*v6)->Address().AddrPort().Port();
  // The loopback listener of the core can open; a listener on all interfaces cannot.
  EXPECT_TRUE(IsAddrValid(Format("127.0.0.1:%d", port)));
  // The same question as the line above, asked with host and port already split.
  EXPECT_TRUE(CheckListenAvailable("127.0.0.1", port));
  // An empty host stands for all interfaces, and that includes the ::1 address held here.
  EXPECT_FALSE(CheckListenAvailable("", port));
  EXPECT_FALSE(CheckPortAvailable(port));
}

TEST(ReadConfig, MissingEmptyAndFolder) {
  const std::string dir = constant::Path().HomeDir();
  // The texts are compared whole, path included, because the host hands them on to its caller as
  // they are.
  EXPECT_EQ(ReadConfig(dir + "/missing.yaml").error().Text(),
            "stat " + dir + "/missing.yaml: no such file or directory");
  const std::string empty = dir + "/empty.yaml";
  { std::ofstream file(empty); }
  EXPECT_EQ(ReadConfig(empty).error().Text(), "Configuration file " + empty + " is empty");
  // A folder exists, so it passes the step that fails for a missing file; the error comes from
  // reading and starts with "read", not "stat".
  EXPECT_EQ(ReadConfig(dir).error().Text(), "read " + dir + ": is a directory");
  EXPECT_EQ(ParseRawConfigContent(" \r\n").error().Text(), "config content is empty");
}

TEST(TunOverrides, ForcedSettingsAndKeptEnhancedMode) {
  config::RawConfig raw = config::DefaultRawConfig();
  // A mode other than normal must survive the overrides; the second half of the test sets the
  // normal mode and expects fake-IP in its place.
  raw.DNS.EnhancedMode = constant::DNSMode::DNSMapping;
  // Emptied so that the two servers counted below can only have come from the overrides.
  raw.DNS.NameServer.clear();
  ApplyTunConfig(raw);
  EXPECT_TRUE(raw.Tun.Enable);
  EXPECT_EQ(raw.Tun.Device, "KesTun");
  EXPECT_EQ(raw.Tun.Stack, constant::TUNStack::TunMixed);
  EXPECT_EQ(raw.Tun.DNSHijack, (std::vector<std::string>{"any:53", "tcp://any:53"}));
  EXPECT_EQ(raw.Tun.MTU, 9000u);
  EXPECT_TRUE(raw.Tun.StrictRoute && raw.Tun.AutoRoute && raw.Tun.AutoDetectInterface);
  EXPECT_TRUE(raw.DNS.Enable);
  EXPECT_EQ(raw.DNS.EnhancedMode, constant::DNSMode::DNSMapping);
  EXPECT_EQ(raw.DNS.FakeIPRange, "198.19.0.1/16");
  EXPECT_EQ(raw.DNS.NameServer.size(), 2u);

  // Applied again to the same record, so the overrides also have to cope with their own earlier
  // result.
  raw.DNS.EnhancedMode = constant::DNSMode::DNSNormal;
  ApplyTunConfig(raw);
  EXPECT_EQ(raw.DNS.EnhancedMode, constant::DNSMode::DNSFakeIP);
}

TEST(TunOverrides, RouteExclusions) {
  // The exclusions are a process-wide variable that later starts with TUN would read, and this
  // test has no fixture to reset it. A destructor also runs when an ASSERT returns early.
  struct Restore {
    ~Restore() { TunRouteExclusions.clear(); }
  } restore;
  config::RawConfig raw = config::DefaultRawConfig();
  // Already present, to show that an entry of the list equal to it is not added twice.
  raw.Tun.RouteExcludeAddress = {net::Prefix::Parse("10.0.0.0/8").value()};
  raw.DNS.FakeIPFilter = {" a.example ", "b.example"};

  TunRouteExclusions =
      "10.1.2.3/8, 192.168.1.7, fe80::1%eth0, , *.lan.example, b.example,a.example";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the call
  // succeeded.
  ASSERT_FALSE(ApplyTunRouteExclusions(raw));
  std::vector<std::string> prefixes;
  for (const auto& p : raw.Tun.RouteExcludeAddress) prefixes.push_back(p.String());
  EXPECT_EQ(prefixes, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.7/32", "fe80::1/128"}));
  // The record's own " a.example " is trimmed as well; otherwise the list's a.example would have
  // been added beside it.
  EXPECT_EQ(raw.DNS.FakeIPFilter,
            (std::vector<std::string>{"a.example", "b.example", "*.lan.example"}));

  config::RawConfig untouched = config::DefaultRawConfig();
  TunRouteExclusions = "1.1.1.1, localhost, bad";
  Error e = ApplyTunRouteExclusions(untouched);
  EXPECT_EQ(e.Text(), "invalid TUN route exclude entries: localhost, bad");
  EXPECT_TRUE(untouched.Tun.RouteExcludeAddress.empty());
}

TEST_F(HostTest, StartTakesTextPortAsMixedAndMovesBusyController) {
  const int port = torvane::testing::ReservePort();
  auto busy = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  const int held = (*busy)->Address().AddrPort().Port();
  // Has "port" but no mixed port, so the start must turn that number into the mixed port and clear
  // "port".
  const std::string text = Format("port: %d\nrules:\n  - MATCH,DIRECT\n", port);
  // Four controller addresses that cannot be used as given: held by another socket, out of range,
  // without a port, and empty. From the second round on, the core of the round before still runs
  // and holds the mixed port, which must nevertheless be kept.
  for (const std::string& controller :
       {Format("127.0.0.1:%d", held), std::string("127.0.0.1:65535"), std::string("127.0.0.1"),
        std::string()}) {
    auto cfg = ParseDefaultConfigThenStart(text, true, false, false, 0, controller);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    const int api = ApiPort();
    EXPECT_NE(api, 0) << controller;
    EXPECT_NE(api, held);
    // The returned configuration must name the address in use, not the one asked for, because the
    // caller has no other way in this result to learn where the API went.
    EXPECT_EQ(cfg->Controller->ExternalController, Format("127.0.0.1:%d", api)) << controller;
    listener::Ports ports = listener::GetPorts();
    EXPECT_EQ(ports.MixedPort, port);
    EXPECT_EQ(ports.Port, 0);
    // The text says nothing about saved selections; the start switches them on.
    EXPECT_TRUE(cfg->Profile->StoreSelected);
  }
}

TEST_F(HostTest, RestartKeepsItsOwnPortsButLeavesOthersPorts) {
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  // The mixed port is given both in the text and as the argument, so the argument's rule decides.
  ASSERT_EQ(
      RunWithConfigData(Text(mixed, api), true, false, false, mixed, Format("127.0.0.1:%d", api)),
      "success");
  ASSERT_EQ(listener::GetPorts().MixedPort, mixed);
  ASSERT_EQ(ApiPort(), api);
  // Started again while its own mixed listener and control API hold the ports: both stay.
  ASSERT_EQ(
      RunWithConfigData(Text(mixed, api), true, false, false, mixed, Format("127.0.0.1:%d", api)),
      "success");
  EXPECT_EQ(listener::GetPorts().MixedPort, mixed);
  EXPECT_EQ(ApiPort(), api);

  // A mixed port that another program holds moves to a free one, with the checks on only.
  TorvaneSuspendCore();
  // Opened after the suspend, so the port belongs to a socket the core does not know as its own.
  auto other = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(other.ok());
  const int taken = (*other)->Address().AddrPort().Port();
  ASSERT_EQ(
      RunWithConfigData(Text(taken, api), true, false, false, taken, Format("127.0.0.1:%d", api)),
      "success");
  EXPECT_NE(listener::GetPorts().MixedPort, taken);
  EXPECT_NE(listener::GetPorts().MixedPort, 0);
  // With the address checks off both values pass through as given, though the mixed port is still
  // held by the socket above. For that reason the checks below look at the configuration and not
  // at the listeners.
  auto cfg =
      ParseDefaultConfigThenStart(Text(taken, api), false, false, false, taken, "127.0.0.1:1");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->General->MixedPort, taken);
  EXPECT_EQ(cfg->Controller->ExternalController, "127.0.0.1:1");
}

TEST_F(HostTest, EmptyTextLeavesTheCoreAsItWas) {
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  // Started with IPv6 on, so that IPv6Enabled is seen to follow the argument.
  ASSERT_EQ(RunWithConfigData(Text(mixed, api), true, false, true, 0, Format("127.0.0.1:%d", api)),
            "success");
  EXPECT_TRUE(IPv6Enabled);
  EXPECT_EQ(RunWithConfigData(" \n\t ", true, false, false, 0, ""), "config content is empty");
  EXPECT_EQ(RunWithConfigData("rules: [", true, false, false, 0, "").empty(), false);
  // The listeners of the first start still answer after both failed starts, since neither text got
  // past parsing.
  EXPECT_EQ(listener::GetPorts().MixedPort, mixed);
  EXPECT_EQ(ApiPort(), api);
  EXPECT_EQ(TorvaneUpdateConfigData(""), "config content is empty");
  // The verification judges an empty text as an empty configuration.
  EXPECT_EQ(VerifyTorvaneConfig(""), "success");
  // The expected text is taken from the parser itself: the verification must hand its error on
  // unchanged.
  EXPECT_EQ(VerifyTorvaneConfig("rules:\n  - NOPE,x,DIRECT\n"),
            Format("%s", config::Parse("rules:\n  - NOPE,x,DIRECT\n").error().Text()));
}

// What `torvane -t` runs, done while a core runs in the same process: the verified text's
// ports, mode, proxies, rules and settings reach none of the running core's pieces.
TEST_F(HostTest, VerifyLeavesTheRunningCoreUntouched) {
  // The snapshots below are read from this core's tunnel; the later comparison with
  // tunnel::Default() ties it to the tunnel the rest of the process uses.
  hub::Core core;
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  ASSERT_EQ(RunWithConfigData(Text(mixed, api), true, false, false, 0, Format("127.0.0.1:%d", api)),
            "success");
  // Kept as handles and later compared by identity, so a table rebuilt with equal contents would
  // also be noticed.
  const auto proxies = core.Tunnel()->ProxyTable();
  const auto rules = core.Tunnel()->Rules();
  const auto mode = core.Tunnel()->Mode();
  const Json ports = listener::GetPorts().ToJson();
  const bool storeSelected = component::profile::StoreSelected().load();
  const auto dns = resolver::DefaultResolver();
  const bool ipv6Off = resolver::DisableIPv6();
  const std::string iface = dialer::DefaultInterface();
  const auto geoBackend = geodata::InstalledBackend();
  const bool geoAuto = updater::GeoAutoUpdate();

  // Each setting is chosen to differ from the running one, so that a leak shows. "ipv6" gets the
  // value of ipv6Off: if IPv6 is disabled now (true), the text says "ipv6: true" and would enable
  // it. "geo-auto-update" is likewise the opposite of the current value.
  const std::string other = Format(
      "mixed-port: %d\nexternal-controller: 127.0.0.1:%d\nmode: global\n"
      "bind-address: 127.0.0.1\nprofile: {store-selected: false}\n"
      "interface-name: verify0\nrouting-mark: 5\nipv6: %t\ngeo-auto-update: %t\n"
      "dns: {enable: true, nameserver: [192.0.2.53]}\n"
      "proxies:\n- {name: up, type: socks5, server: 127.0.0.1, port: 2}\n"
      "rules:\n  - MATCH,up\n",
      torvane::testing::ReservePort(), torvane::testing::ReservePort(), ipv6Off, !geoAuto);
  EXPECT_EQ(VerifyTorvaneConfig(other), "success");
  // A verification that fails part way must leave no traces either, so one runs before the
  // comparisons.
  EXPECT_NE(VerifyTorvaneConfig("proxies:\n- {name: up, type: nope}\n"), "success");

  EXPECT_EQ(tunnel::Default(), core.Tunnel());
  EXPECT_EQ(core.Tunnel()->ProxyTable(), proxies);
  EXPECT_EQ(core.Tunnel()->Rules(), rules);
  EXPECT_EQ(core.Tunnel()->Mode(), mode);
  EXPECT_EQ(core.Tunnel()->ProxyByName("up"), nullptr);
  EXPECT_EQ(listener::GetPorts().ToJson(), ports);
  // The running text sets no bind address and so has "*"; the verified one asked for 127.0.0.1.
  EXPECT_EQ(listener::BindAddress(), "*");
  EXPECT_EQ(ApiPort(), api);
  EXPECT_EQ(component::profile::StoreSelected().load(), storeSelected);
  EXPECT_EQ(resolver::DefaultResolver(), dns);
  EXPECT_EQ(resolver::DisableIPv6(), ipv6Off);
  EXPECT_EQ(dialer::DefaultInterface(), iface);
  EXPECT_EQ(dialer::DefaultRoutingMark(), 0);
  EXPECT_EQ(geodata::InstalledBackend(), geoBackend);
  EXPECT_EQ(updater::GeoAutoUpdate(), geoAuto);
  // The local core is destroyed when this body ends, before the fixture's TearDown runs, so
  // everything is stopped here first. TearDown then suspends a second time.
  TorvaneSuspendCore();
  hub::executor::Shutdown();
}

TEST_F(HostTest, TunSwitchBringsTheAdapterUpOrReportsTheFailure) {
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  // Enables TUN in the text itself, so that switching it off below has something to override.
  const std::string text = Text(mixed, api) + "tun:\n  enable: true\n";
  const bool root = geteuid() == 0;
  // Stops before the first switch: as root without a namespace of its own, the test would change
  // the machine's routes.
  ASSERT_TRUE(!root || kOwnNetns) << "as root the adapter would come up on the machine";
  // As root (in this process's own namespace) the adapter comes up; without the right to
  // create one the page's failure text comes back and the wish is cleared.
  EXPECT_EQ(
      TorvaneSetTunEnabledWithConfigData(text, true, Format("127.0.0.1:%d", api)),
      root ? "success" : "TUN failed: operation not permitted (requires elevated privileges)");
  EXPECT_EQ(TunWanted, root);
  EXPECT_EQ(!listener::TunAddress().empty(), root);
  // The rest of the configuration is in force, control API included.
  EXPECT_EQ(ApiPort(), api);
  // A TUN failure does not undo the apply: rules and control API of the new text are in force in
  // both cases.
  EXPECT_FALSE(tunnel::Default()->Rules()->rules.empty());
  // Off with a text that enables TUN itself: "enable" is forced off.
  EXPECT_EQ(TorvaneSetTunEnabledWithConfigData(text, false, Format("127.0.0.1:%d", api)),
            "success");
  // A text error after the wish was recorded.
  EXPECT_EQ(TorvaneSetTunEnabledWithConfigData("", true, ""), "config content is empty");
  // The wish is stored before the text is parsed, so a text error leaves it set, while a TUN that
  // fails to come up clears it.
  EXPECT_TRUE(TunWanted);
  // The same switch on the configuration file's text.
  {
    // The inner block closes the stream, so the text is on disk before the switch reads it.
    std::ofstream file(constant::Path().Resolve(constant::Path().Config()));
    file << text;
  }
  EXPECT_EQ(TorvaneSetTunEnabled(true, Format("127.0.0.1:%d", api)),
            root ? std::string(kSuccess) : std::string(kTunFailedText));
  // Needed for clean-up too, because the suspend in TearDown does not close TUN.
  EXPECT_EQ(TorvaneSetTunEnabledWithConfigData(text, false, Format("127.0.0.1:%d", api)),
            "success");
  EXPECT_TRUE(listener::TunAddress().empty());
  EXPECT_FALSE(TunWanted);
}

TEST_F(HostTest, SuperRulesStoredEvenWhenTheyFail) {
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  const std::string controller = Format("127.0.0.1:%d", api);
  ASSERT_EQ(RunWithConfigData(Text(mixed, api), true, false, false, 0, controller), "success");
  auto before = tunnel::Default()->Rules();

  // "nowhere" is neither a proxy nor a group of the running text, so the rule cannot be resolved.
  Error e = TorvaneSetSuperRules({"DOMAIN,a.example,nowhere"});
  ASSERT_TRUE(e);
  EXPECT_EQ(SuperRuleList, (std::vector<std::string>{"DOMAIN,a.example,nowhere"}));
  EXPECT_EQ(tunnel::Default()->Rules(), before);  // running rules unchanged
  // Every parse appends the stored list, so the bad rule now fails starts and verifications with
  // the same text until the list is replaced.
  EXPECT_EQ(RunWithConfigData(Text(mixed, api), true, false, false, 0, controller), e.Text());
  EXPECT_EQ(VerifyTorvaneConfig(Text(mixed, api)), e.Text());

  ASSERT_FALSE(TorvaneSetSuperRules({"DOMAIN,blocked.example,REJECT"}));
  auto now = tunnel::Default()->Rules();
  ASSERT_EQ(now->superRules.size(), 1u);
  // Installing super rules leaves the ordinary rules as they were.
  EXPECT_EQ(now->rules, before->rules);
  ASSERT_EQ(RunWithConfigData(Text(mixed, api), true, false, false, 0, controller), "success");
  // The text holds no super rules; after the restart this one can only come from SuperRuleList.
  EXPECT_EQ(tunnel::Default()->Rules()->superRules.size(), 1u);
}

TEST_F(HostTest, SuspendAndResume) {
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  const std::string text = Text(mixed, api);
  {
    // Written for the last step, which resumes without a text and therefore reads the
    // configuration file.
    std::ofstream file(constant::Path().Resolve(constant::Path().Config()));
    file << text;
  }
  ASSERT_EQ(RunWithConfigData(text, true, false, false, 0, Format("127.0.0.1:%d", api)), "success");
  TorvaneSuspendCore();
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  EXPECT_FALSE(hub::route::PlainServerAddress().AddrPort().IsValid());
  // Looks from the client's side as well: the port must refuse connections, not merely be reported
  // as 0.
  EXPECT_FALSE(net::Dial(Background(), "tcp", Format("127.0.0.1:%d", mixed)).ok());

  // A reference to the process's one cache object, so the same variable shows the database closing
  // and reopening.
  auto& cache = component::cachefile::Cache();
  EXPECT_FALSE(cache.HasDB());

  // Resume reopens the cache file and starts the listeners again but no control API.
  EXPECT_EQ(TorvaneResumeCoreWithConfigData(text), "success");
  EXPECT_TRUE(cache.HasDB());
  EXPECT_EQ(cache.Path(), constant::Path().HomeDir() + "/cache.db");
  TorvaneReopenCacheDB();  // open already: nothing happens
  EXPECT_TRUE(cache.HasDB());
  EXPECT_EQ(listener::GetPorts().MixedPort, mixed);
  EXPECT_FALSE(hub::route::PlainServerAddress().AddrPort().IsValid());
  EXPECT_TRUE(net::Dial(Background(), "tcp", Format("127.0.0.1:%d", mixed)).ok());

  // Re-apply keeps the control API as it is (stopped here) and the port listeners unforced.
  EXPECT_EQ(TorvaneUpdateConfigData(Text(mixed, api) + "mode: direct\n"), "success");
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode(tunnel::TunnelMode::Direct));
  EXPECT_FALSE(hub::route::PlainServerAddress().AddrPort().IsValid());
  // Suspended again so that the resume from the file starts with a closed database and no
  // listeners.
  TorvaneSuspendCore();
  EXPECT_FALSE(cache.HasDB());
  EXPECT_EQ(TorvaneResumeCore(), "success");  // the home folder's file, written below
}

// "external-controller-tls" with the "tls" section's certificate starts the HTTPS control API
// beside the plain one; a certificate path that does not load is logged with the path and
// leaves the plain API serving.
TEST_F(HostTest, ControllerOverTLSBesideThePlainOne) {
  if (!torvane::testing::HaveProgram("curl") || !torvane::testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "curl or openssl missing";
  const std::string home = constant::Path().HomeDir();
  ASSERT_EQ(torvane::testing::Run(
                "cd " + home +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                "-keyout api.key -out api.pem -days 2 -subj /CN=127.0.0.1 "
                "-addext subjectAltName=IP:127.0.0.1 2>/dev/null")
                .status,
            0);
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  const int tls = torvane::testing::ReservePort();
  // Varies only the certificate name; the secret makes every request need the bearer token.
  auto text = [&](const std::string& cert) {
    return Text(mixed, api) + Format(
                                  "secret: s3\nexternal-controller-tls: 127.0.0.1:%d\n"
                                  "tls:\n  certificate: %s\n  private-key: api.key\n",
                                  tls, cert);
  };
  auto cfg = ParseDefaultConfigThenStart(text("api.pem"), true, false, false, 0,
                                         Format("127.0.0.1:%d", api));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  const std::string curl = "curl -s --max-time 5 -H 'Authorization: Bearer s3' ";
  // Format turns "%%" into "%", which leaves curl its own variable. The HTTP version is printed
  // after the body; without a connection it is 0, which the last HTTPS check relies on.
  const std::string https = Format(
      "--http2 --cacert %s/api.pem -w ' %%{http_version}' https://127.0.0.1:%d/version", home, tls);
  std::string out;
  EXPECT_TRUE(torvane::testing::Eventually([&] {
    out = torvane::testing::RunOutput(curl + https);
    return out.find("\"version\"") != std::string::npos;
  })) << out;
  EXPECT_TRUE(out.ends_with(" 2")) << out;  // the client chose h2
  // Without the token the HTTPS side must refuse just as the plain one does. The curl variable has
  // a single "%" because this piece does not pass through Format.
  EXPECT_EQ(
      torvane::testing::RunOutput("curl -s --max-time 5 -o /dev/null -w '%{http_code}' --cacert " +
                                  home + Format("/api.pem https://127.0.0.1:%d/version", tls)),
      "401");
  const std::string plain = curl + Format("http://127.0.0.1:%d/version", ApiPort());
  EXPECT_NE(torvane::testing::RunOutput(plain).find("\"version\""), std::string::npos);

  // Subscribed before the restart, so the error cannot be logged before anyone listens.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  cfg = ParseDefaultConfigThenStart(text("missing.pem"), true, false, false, 0,
                                    Format("127.0.0.1:%d", api));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  std::string logged;
  // The deadline is renewed on every pass: the loop gives up ten seconds after the last event, and
  // other log lines are passed over.
  while (auto ev = (*sub)->RecvUntil(After(seconds(10)))) {
    if (ev->Payload.starts_with("External controller tls listen error: ")) {
      logged = ev->Payload;
      break;
    }
  }
  log::UnSubscribe(*sub);
  EXPECT_EQ(logged, "External controller tls listen error: open " + home +
                        "/missing.pem: no such file or directory");
  // The HTTPS server of the earlier start was closed before the new one failed.
  EXPECT_EQ(torvane::testing::RunOutput(curl + https), " 0") << "HTTPS still served";
  EXPECT_NE(torvane::testing::RunOutput(curl + Format("http://127.0.0.1:%d/version", ApiPort()))
                .find("\"version\""),
            std::string::npos);
}

}  // namespace
}  // namespace torvane::host::glue_test

namespace torvane::host::glue_test {
namespace {

// Looks the name up in the current table each time, because an apply builds new groups and an
// adapter kept from before would show old state. A missing name and an empty entry both give null.
std::shared_ptr<constant::ProxyAdapter> GroupAdapter(const std::string& name) {
  auto table = tunnel::Default()->ProxyTable();
  auto it = table->proxies.find(name);
  return it == table->proxies.end() || !it->second ? nullptr : it->second->Adapter();
}

// Returns a marker text for a missing group, so a failed comparison shows which group was absent
// and the test goes on.
std::string NowOf(const std::string& name) {
  auto g = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(GroupAdapter(name));
  return g ? g->Now() : "<no group " + name + ">";
}

// The member fixed by hand in a URL-test group (used while it is alive; these nodes are dead).
std::string FixedOf(const std::string& name) {
  auto g = std::dynamic_pointer_cast<adapter::outboundgroup::URLTestGroup>(GroupAdapter(name));
  return g ? g->Fixed() : "<no group " + name + ">";
}

// An ASSERT here ends this helper only, not the calling test, which then fails at its next
// comparison as well.
void Choose(const std::string& group, const std::string& member) {
  auto s = std::dynamic_pointer_cast<adapter::outboundgroup::SelectAble>(GroupAdapter(group));
  ASSERT_NE(s, nullptr) << group;
  ASSERT_FALSE(s->Set(member)) << group << " " << member;
  // As the control API's choice does: saved when the cache file keeps selections.
  (void)component::cachefile::Cache().SetSelected(group, member);
}

// A choice made by hand stays in force through every operation that re-applies a text: the TUN
// switch both ways, a re-apply of the same text, a suspend and resume, a restart; and the cache
// file holds the same choice afterwards, also one made while TUN ran.
TEST_F(HostTest, ChoicesSurviveEveryReapply) {
  const int mixed = torvane::testing::ReservePort(), api = torvane::testing::ReservePort();
  const std::string controller = Format("127.0.0.1:%d", api);
  // "Proxy" starts at its first member, Auto, and the choice made below is b, the last; a choice
  // that got lost would therefore be visible.
  const std::string text =
      Text(mixed, api) +
      "proxies:\n"
      "- {name: a, type: socks5, server: 127.0.0.1, port: 2}\n"
      "- {name: b, type: socks5, server: 127.0.0.1, port: 3}\n"
      "proxy-groups:\n"
      "- {name: Proxy, type: select, proxies: [Auto, a, b]}\n"
      "- {name: Auto, type: url-test, proxies: [a, b], url: 'http://127.0.0.1:9/', lazy: true}\n";
  ASSERT_EQ(RunWithConfigData(text, true, false, false, 0, controller), "success");
  ASSERT_EQ(NowOf("Proxy"), "Auto");
  Choose("Proxy", "b");
  Choose("Auto", "b");
  const bool root = geteuid() == 0;
  ASSERT_TRUE(!root || kOwnNetns);

  struct Step {
    const char* what;
    std::function<std::string()> run;
  };
  // The order matters: each step starts from the state its predecessor left, so TUN is switched
  // off from on, and the restart follows a resume without a control API.
  const std::vector<Step> steps = {
      {"TUN on", [&] { return TorvaneSetTunEnabledWithConfigData(text, true, controller); }},
      {"TUN off", [&] { return TorvaneSetTunEnabledWithConfigData(text, false, controller); }},
      {"re-apply", [&] { return TorvaneUpdateConfigData(text); }},
      {"resume",
       [&] {
         TorvaneSuspendCore();
         return TorvaneResumeCoreWithConfigData(text);
       }},
      {"restart", [&] { return RunWithConfigData(text, true, false, false, 0, controller); }},
  };
  for (const auto& step : steps) {
    const std::string r = step.run();
    // Without root, "TUN on" ends in the failure text; the choices must hold after that outcome
    // too.
    EXPECT_TRUE(r == "success" || (!root && r == kTunFailedText)) << step.what << ": " << r;
    EXPECT_EQ(NowOf("Proxy"), "b") << step.what;
    EXPECT_EQ(FixedOf("Auto"), "b") << step.what;
  }

  // A choice made while TUN runs reaches the cache file, so the next launch agrees.
  (void)TorvaneSetTunEnabledWithConfigData(text, true, controller);
  // Changes "Proxy" from b to a, so the saved map has to be rewritten, while "Auto" must keep b.
  Choose("Proxy", "a");
  EXPECT_EQ(TorvaneSetTunEnabledWithConfigData(text, false, controller), "success");
  EXPECT_EQ(NowOf("Proxy"), "a");
  auto saved = component::cachefile::Cache().SelectedMap();
  ASSERT_TRUE(saved.has_value());
  // Indexing a missing key yields an empty string, so an entry that was never saved fails the
  // comparison.
  EXPECT_EQ((*saved)["Proxy"], "a");
  EXPECT_EQ((*saved)["Auto"], "b");

  // A member the new text no longer has leaves the group at its first member.
  const std::string fewer = Text(mixed, api) +
                            "proxies:\n- {name: b, type: socks5, server: 127.0.0.1, port: 3}\n"
                            "proxy-groups:\n- {name: Proxy, type: select, proxies: [b]}\n";
  // "a" is the current choice but is gone from the new text; with the members now just [b], the
  // group falls back to b.
  EXPECT_EQ(TorvaneUpdateConfigData(fewer), "success");
  EXPECT_EQ(NowOf("Proxy"), "b");
  hub::executor::Shutdown();
}

}  // namespace
}  // namespace torvane::host::glue_test
