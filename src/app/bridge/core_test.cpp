// Core control through the method table: the home folder's carried files, the stored-text rule,
// node selection across groups, the control API's address, the mode, the clock offset against a
// loopback time server, and the per-user system proxy read back by another process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/bridge/fixture_test.h"
#include "core/adapter/outboundgroup/group.h"
#include "core/component/cachefile/cachefile.h"
#include "core/ntp/ntp.h"
#include "core/tunnel/tunnel.h"
#include "testing/command.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::app::bridge::core_test {
namespace {

using testutil::AppTest;
using testutil::J;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first, it->second->c_str(), 1);
      else
        unsetenv(it->first);
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A loopback SNTP server on a thread: answers every request with its clock `ahead` of ours, or
// stays silent.
class FakeTimeServer {
 public:
  explicit FakeTimeServer(std::chrono::seconds ahead, bool silent = false)
      : ahead_(ahead), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTimeServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  static void PutNtp(uint8_t* p, std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + 2208988800ULL;
    uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000;
    uint64_t v = secs << 32 | frac;
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
  }
  void Serve() {
    uint8_t req[512];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 48) continue;
      requests_++;
      if (silent_) continue;
      uint8_t reply[48] = {};
      reply[0] = 0x24;  // no leap warning, version 4, server
      reply[1] = 1;     // stratum 1
      const auto now = std::chrono::system_clock::now() + ahead_;
      std::memcpy(reply + 24, req + 40, 8);  // origin = the client's transmit time
      PutNtp(reply + 16, now);
      PutNtp(reply + 32, now);
      PutNtp(reply + 40, now);
      sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::chrono::seconds ahead_;
  bool silent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Every test gets its own configuration folder, so that the home folder and the GSettings
// keyfile land in scratch space.
class CoreTest : public AppTest {
 protected:
  CoreTest() {
    env_.Set("XDG_CONFIG_HOME", dir_ / "cfg");
    env_.Set("GSETTINGS_BACKEND", "keyfile");
  }
  ~CoreTest() override { ntp::SetOffset(std::chrono::nanoseconds::zero()); }
  std::string Home(const std::string& name = "") {
    return dir_ / ("cfg/vpn.for.tarnwell" + (name.empty() ? "" : "/" + name));
  }
  ScopedEnv env_;
};

TEST_F(CoreTest, InitializeCoreCopiesOnlyMissingCarriedFiles) {
  FakeTimeServer time(std::chrono::seconds(3600));
  app_->SetTimeServer(time.Address());
  app_->SetCarriedDataDir(dir_ / "carried");
  Put("carried/.config/ASN.mmdb", "asn");
  Put("carried/.config/ruleset/gfw.yaml", "payload: [carried]\n");
  Put("carried/.config/ruleset/private.yaml", "payload: [private]\n");

  EXPECT_TRUE(Call("InitializeCore").is_null());
  EXPECT_EQ(dir_.Read("cfg/vpn.for.tarnwell/ASN.mmdb"), "asn");
  EXPECT_EQ(dir_.Read("cfg/vpn.for.tarnwell/ruleset/gfw.yaml"), "payload: [carried]\n");
  // The clock query runs in the background against our server: the core's clock comes to be an
  // hour ahead.
  EXPECT_TRUE(torvane::testing::Eventually([] {
    return std::abs(std::chrono::duration_cast<std::chrono::seconds>(ntp::Offset()).count() -
                    3600) <= 2;
  }));

  // A user's edit stays, a removed file comes back.
  dir_.Write("cfg/vpn.for.tarnwell/ruleset/gfw.yaml", "payload: [mine]\n");
  ASSERT_EQ(unlink(Home("ASN.mmdb").c_str()), 0);
  EXPECT_TRUE(Call("InitializeCore").is_null());
  EXPECT_EQ(dir_.Read("cfg/vpn.for.tarnwell/ruleset/gfw.yaml"), "payload: [mine]\n");
  EXPECT_EQ(dir_.Read("cfg/vpn.for.tarnwell/ASN.mmdb"), "asn");

  // A folder where a carried file belongs fails the initialisation by name.
  ASSERT_EQ(unlink(Home("ruleset/private.yaml").c_str()), 0);
  ASSERT_EQ(mkdir(Home("ruleset/private.yaml").c_str(), 0755), 0);
  EXPECT_EQ(CallError("InitializeCore", "[]"),
            "target path is a directory: " + Home("ruleset/private.yaml"));
}

// A time server that never answers keeps the clock query busy for its whole 5 s: the
// initialisation does not wait for it, so the page can offer Start at once.
TEST_F(CoreTest, InitializeCoreDoesNotWaitForTheClockQuery) {
  FakeTimeServer silent(std::chrono::seconds(0), true);
  app_->SetTimeServer(silent.Address());
  app_->SetCarriedDataDir(dir_ / "carried");
  Put("carried/.config/ASN.mmdb", "asn");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Call("InitializeCore").is_null());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(torvane::testing::Eventually([&] { return silent.requests() >= 1; }));
  // Well short of the query's 5 s, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::milliseconds(4000));
  std::printf(
      "InitializeCore took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The query ends on its own, within its 5 s, before the server goes away.
  EXPECT_TRUE(torvane::testing::Eventually([] { return !App::ClockQueryRunning(); }));
}

TEST_F(CoreTest, ClockOffsetComesFromTheServerAndASilentOneLeavesItWithinFiveSeconds) {
  ntp::SetOffset(std::chrono::nanoseconds(12345));
  FakeTimeServer silent(std::chrono::seconds(0), true);
  app_->SetTimeServer(silent.Address());
  auto start = std::chrono::steady_clock::now();
  Call("SyncClockOffset");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(5600));
  EXPECT_GE(silent.requests(), 1);
  EXPECT_EQ(ntp::Offset(), std::chrono::nanoseconds(12345));

  FakeTimeServer behind(std::chrono::seconds(-90));
  app_->SetTimeServer(behind.Address());
  Call("SyncClockOffset");
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(ntp::Offset()).count(), -90, 2);
}

std::string TwoGroupConfig(uint16_t mixed, uint16_t a, uint16_t b) {
  return "mixed-port: " + std::to_string(mixed) +
         "\nmode: rule\nproxies:\n"
         "  - {name: a, type: socks5, server: 127.0.0.1, port: " +
         std::to_string(a) +
         "}\n"
         "  - {name: b, type: socks5, server: 127.0.0.1, port: " +
         std::to_string(b) +
         "}\n"
         "proxy-groups:\n"
         "  - {name: g1, type: select, proxies: [a, b]}\n"
         "  - {name: g2, type: select, proxies: [a, b]}\n"
         "  - {name: lb, type: load-balance, proxies: [a, b], url: 'http://127.0.0.1:9/'}\n"
         "rules:\n  - MATCH,g1\n";
}

std::string GroupNow(const std::string& name) {
  auto table = tunnel::Default()->ProxyTable();
  auto it = table->proxies.find(name);
  if (it == table->proxies.end()) return "<missing>";
  auto g = std::dynamic_pointer_cast<adapter::outboundgroup::ProxyGroup>(it->second->Adapter());
  return g ? g->Now() : "<not a group>";
}

TEST_F(CoreTest, StoredTextSelectionControllerAndMode) {
  // Without any text yet, the host's answer for an empty configuration.
  EXPECT_EQ(Flag("TorvaneRunWithConfigData", R"(["", 0, false, ""])"),
            "false:config content is empty");
  torvane::testing::ClosedPort a, b;
  const uint16_t mixed = torvane::testing::ReservePort();
  // The controller's port is taken: the core moves it and tells us where.
  int busy = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  Json args = Json::array({TwoGroupConfig(mixed, a.Port(), b.Port()), 0, false, taken});
  auto run = app_->Call("TorvaneRunWithConfigData", args);
  ASSERT_TRUE(run.ok());
  ASSERT_EQ((*run)["data"], "success") << run->dump();
  Json addr = Call("TorvaneGetControllerAddress");
  EXPECT_TRUE(addr["flag"].get<bool>()) << addr.dump();
  EXPECT_NE(addr["data"], taken);
  EXPECT_EQ(addr["data"].get<std::string>().rfind("127.0.0.1:", 0), 0u) << addr.dump();
  // The stored text starts the core again.
  EXPECT_EQ(Flag("TorvaneRunWithConfigData", Json::array({"", 0, false, ""}).dump()),
            "true:success");

  EXPECT_EQ(GroupNow("g1"), "a");
  // With the cache file closed a choice could not be kept: refused, no group changes.
  (void)component::cachefile::Cache().Close();
  EXPECT_EQ(Flag("SelectNode", J("b")).rfind("false:choice not saved: cache file ", 0), 0u);
  EXPECT_EQ(GroupNow("g1"), "a");
  // The page reopens it before every start (its folder is the home folder InitializeCore makes).
  std::filesystem::create_directories(
      std::filesystem::path(component::cachefile::Cache().Path()).parent_path());
  Call("TorvaneReopenCacheDB");
  ASSERT_TRUE(component::cachefile::Cache().HasDB());
  EXPECT_EQ(Flag("SelectNode", J("b")), "true:success");
  EXPECT_EQ(GroupNow("g1"), "b");
  EXPECT_EQ(GroupNow("g2"), "b");
  // The choice is in the cache file for the next start, in every group that took it.
  auto kept = component::cachefile::Cache().SelectedMap();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)["g1"], "b");
  EXPECT_EQ((*kept)["g2"], "b");
  EXPECT_EQ(Flag("SelectNode", J("B")), "false:node not found");
  // Groups are members of the built-in GLOBAL selector, so a group can be chosen there.
  EXPECT_EQ(Flag("SelectNode", J("g2")), "true:success");
  EXPECT_EQ(GroupNow("GLOBAL"), "g2");
  EXPECT_EQ(GroupNow("g1"), "b");
  EXPECT_EQ((*component::cachefile::Cache().SelectedMap())["GLOBAL"], "g2");

  Call("TorvaneSwitchMode", "[2]");
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Direct);
  Call("TorvaneSwitchMode", "[7]");
  EXPECT_EQ(tunnel::Default()->Mode().String(), "Unknown");
  Call("TorvaneSwitchMode", "[1]");
  Call("TorvanePresetTunEnabled", "[true]");
  EXPECT_EQ(Call("TorvaneGetTunEnabled"), true);
  Call("TorvanePresetTunEnabled", "[false]");
  EXPECT_EQ(Call("TorvaneGetTunEnabled"), false);
  EXPECT_EQ(Flag("VerifyTorvaneConfig", J("mode: [")).rfind("false:", 0), 0u);
  EXPECT_EQ(Flag("TorvaneSetSuperRules", R"([["NOT-A-RULE"]])"), "true:success");
  Call("TorvaneSetSuperRules", "[[]]");

  Call("ShutdownCore");
  EXPECT_TRUE(torvane::testing::Eventually([&] {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in m{};
    m.sin_family = AF_INET;
    m.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m.sin_port = htons(mixed);
    bool refused = connect(s, reinterpret_cast<sockaddr*>(&m), sizeof m) != 0;
    close(s);
    return refused;
  }));
  EXPECT_EQ(Flag("TorvaneGetControllerAddress", "[]"), "false:controller is not running");
  close(busy);
}

bool HaveProxySchema() {
  return torvane::testing::Run("gsettings list-keys org.gnome.system.proxy >/dev/null 2>&1")
             .status == 0;
}

std::string Settings(const std::string& schema, const std::string& key) {
  std::string out = torvane::testing::RunOutput("gsettings get " + schema + " " + key);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(CoreTest, SystemProxyGoesThroughGSettingsAndAnotherProcessReadsIt) {
  if (!HaveProxySchema())
    TORVANE_SKIP_WITHOUT_PEER() << "gsettings or the org.gnome.system.proxy schema missing";
  // The user's own ignored hosts, which must come back when the proxy goes off.
  const std::string mine = "['localhost', '127.0.0.0/8', '::1']";
  ASSERT_EQ(
      torvane::testing::Run("gsettings set org.gnome.system.proxy ignore-hosts \"" + mine + "\"")
          .status,
      0);
  EXPECT_EQ(Flag("SetSystemProxy", R"([true, "127.0.0.1:7890"])"), "true:success");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* kind : {"http", "https", "socks"}) {
    std::string schema = std::string("org.gnome.system.proxy.") + kind;
    EXPECT_EQ(Settings(schema, "host"), "'127.0.0.1'") << kind;
    EXPECT_EQ(Settings(schema, "port"), "7890") << kind;
  }
  EXPECT_EQ(Settings("org.gnome.system.proxy", "ignore-hosts"), "['127.0.0.1', 'localhost']");
  EXPECT_EQ(Flag("GetSystemProxy", "[]"), "true:127.0.0.1:7890");

  // Hosts reach the settings as they are, quotes and backslashes included; IPv6 in brackets.
  EXPECT_EQ(Flag("SetSystemProxy", R"([true, "pro'xy\\lan:3128"])"), "true:success");
  EXPECT_EQ(Flag("GetSystemProxy", "[]"), "true:pro'xy\\lan:3128");
  EXPECT_EQ(Flag("SetSystemProxy", R"([true, "[::1]:7890"])"), "true:success");
  EXPECT_EQ(Settings("org.gnome.system.proxy.socks", "host"), "'::1'");
  EXPECT_EQ(Flag("GetSystemProxy", "[]"), "true:[::1]:7890");

  // Bad addresses change nothing.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "a b:80", "host:80\n",
                          ":7890", "127.0.0.1:-1", "user@host:80", "h:8x"}) {
    Json r = Call("SetSystemProxy", Json::array({true, bad}).dump());
    EXPECT_FALSE(r["flag"].get<bool>()) << bad;
    EXPECT_NE(r["data"].get<std::string>().find("invalid proxy address"), std::string::npos)
        << r.dump();
  }
  EXPECT_EQ(Settings("org.gnome.system.proxy.http", "host"), "'::1'");

  EXPECT_EQ(Flag("SetSystemProxy", R"([false, "ignored"])"), "true:success");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(Flag("GetSystemProxy", "[]"), "false:[::1]:7890");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "ignore-hosts"), mine);
  // Off again: the user's list stays.
  EXPECT_EQ(Flag("SetSystemProxy", R"([false, ""])"), "true:success");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "ignore-hosts"), mine);

  // The core shutdown switches it off too, and gives the list back.
  EXPECT_EQ(Flag("SetSystemProxy", R"([true, "127.0.0.1:7890"])"), "true:success");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "ignore-hosts"), "['127.0.0.1', 'localhost']");
  Call("ShutdownCore");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(Settings("org.gnome.system.proxy", "ignore-hosts"), mine);
}

TEST_F(CoreTest, WithoutTheSchemaTheProxyMethodsFailClearly) {
  env_.Set("XDG_DATA_DIRS", dir_ / "no-data");
  env_.Set("XDG_DATA_HOME", dir_ / "no-data");
  env_.Set("GSETTINGS_SCHEMA_DIR", dir_ / "no-data");
  for (const char* method : {"GetSystemProxy"}) {
    Json r = Call(method, "[]");
    EXPECT_FALSE(r["flag"].get<bool>());
    EXPECT_NE(r["data"].get<std::string>().find("org.gnome.system.proxy"), std::string::npos)
        << r.dump();
  }
  Json r = Call("SetSystemProxy", R"([true, "127.0.0.1:7890"])");
  EXPECT_FALSE(r["flag"].get<bool>());
  EXPECT_NE(r["data"].get<std::string>().find("unavailable"), std::string::npos) << r.dump();
  // The reset has nothing to undo and says nothing.
  Call("ShutdownCore");
}

TEST_F(CoreTest, ShareLinksBecomeAConfigurationOrTheConvertersError) {
  Json links = Json::array({"ss://YWVzLTEyOC1nY206cGFzcw@127.0.0.1:8388#node-a\n"});
  Json r = Call("TorvaneConvertShareLinks", links.dump());
  ASSERT_TRUE(r["flag"].get<bool>()) << r.dump();
  EXPECT_NE(r["data"].get<std::string>().find("node-a"), std::string::npos) << r.dump();
  // A bare YAML node list gets the generated groups and rules around its nodes.
  r = Call(
      "TorvaneConvertShareLinks",
      Json::array({"proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 9}\n"}).dump());
  ASSERT_TRUE(r["flag"].get<bool>()) << r.dump();
  EXPECT_NE(r["data"].get<std::string>().find("MATCH,Proxy"), std::string::npos) << r.dump();
  EXPECT_EQ(Flag("VerifyTorvaneConfig", Json::array({r["data"]}).dump()), "true:success");
  r = Call("TorvaneConvertShareLinks", R"(["not a link"])");
  EXPECT_FALSE(r["flag"].get<bool>());
  EXPECT_FALSE(r["data"].get<std::string>().empty());
}

TEST_F(CoreTest, PermissionMatchesTheProcessRights) {
  auto r = app_->Call("EnsureCorePermission", Json::array());
  auto priv = IsPrivileged();
  ASSERT_TRUE(priv.ok());
  if (*priv) {
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(Env().IsPrivileged);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("builtin acceleration requires administrator privileges, "
                                     "please restart Tarnwell as administrator",
                                     0),
              0u);
    EXPECT_NE(r.error().Text().find("setcap cap_net_admin"), std::string::npos);
  }
}

}  // namespace
}  // namespace torvane::app::bridge::core_test
