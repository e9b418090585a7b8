// The system DNS through resolv.conf (systemd-resolved out of reach), the control API's restart
// order, and the SSL VPN methods' checks that need no gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/bridge/fixture_test.h"
#include "app/utils/dns/dns.h"
#include "testing/ports.h"
#include "testing/wait.h"

namespace torvane::app::bridge::network_test {
namespace {

using testutil::AppTest;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// resolv.conf and the saved state in scratch space, and a system bus that leads nowhere, so the
// DNS methods take the resolv.conf road.
class NetworkTest : public AppTest {
 protected:
  NetworkTest() {
    const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (bus) saved_bus_ = bus;
    had_bus_ = bus != nullptr;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tarnwell-test-bus", 1);
    // The resets switch the system proxy off too: in memory; the core's home in scratch space.
    for (const char* name : {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "cfg").c_str(), 1);
    resolv_ = Put("etc/resolv.conf", kOriginal);
    state_ = dir_ / "state";
    app_->SetDnsPaths(resolv_, state_);
  }
  ~NetworkTest() override {
    if (had_bus_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_bus_.c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    dns::SetPaths({});
    for (const auto& [name, value] : saved_env_) {
      if (value)
        setenv(name, value->c_str(), 1);
      else
        unsetenv(name);
    }
  }
  static constexpr const char* kOriginal = "# the machine's own\nnameserver 192.0.2.53\n";
  std::string resolv_, state_, saved_bus_;
  bool had_bus_ = false;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_env_;
};

TEST_F(NetworkTest, AddressAndPortChecksChangeNothing) {
  struct Case {
    std::string address;
    uint16_t port;
    std::string want;
  } cases[] = {
      {"127.0.0.1", 5353, "set dns: non 53 port not supported on this platform"},
      {"localhost", 53, "set dns: invalid address \"localhost\": "},
      {"127.0.0.1:53", 53, "set dns: invalid address \"127.0.0.1:53\": "},
      {"[::1]", 53, "set dns: invalid address \"[::1]\": "},
      {"fe80::1%eth0", 53, "set dns: invalid address \"fe80::1%eth0\": "},
      {"", 53, "set dns: invalid address \"\": "},
  };
  for (const auto& c : cases) {
    Error e = dns::SetDNS(c.address, c.port);
    EXPECT_EQ(e.Text().rfind(c.want, 0), 0u) << c.address << ": " << e.Text();
  }
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "localhost"])").rfind("false:set dns: invalid", 0), 0u);
  EXPECT_EQ(Slurp(resolv_), kOriginal);
}

TEST_F(NetworkTest, ResolvConfIsRewrittenAndTheFirstCopyComesBack) {
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "127.0.0.1"])"), "true:success");
  EXPECT_NE(Slurp(resolv_).find("\nnameserver 127.0.0.1\n"), std::string::npos) << Slurp(resolv_);
  // A second change keeps the machine's own file as the copy; IPv6 servers are written as given.
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "::1"])"), "true:success");
  EXPECT_NE(Slurp(resolv_).find("\nnameserver ::1\n"), std::string::npos) << Slurp(resolv_);
  EXPECT_EQ(Flag("SetSystemDNS", R"([false, "ignored"])"), "true:success");
  EXPECT_EQ(Slurp(resolv_), kOriginal);
  // Off again, and the shell's resets, change nothing more.
  EXPECT_EQ(Flag("SetSystemDNS", R"([false, ""])"), "true:success");
  app_->ResetSystemNetwork();
  EXPECT_EQ(Slurp(resolv_), kOriginal);

  // What a killed process left is undone by the next one's start-up reset.
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "10.0.0.53"])"), "true:success");
  app_.reset();
  app_ = std::make_unique<App>(window_);
  app_->SetDnsPaths(resolv_, state_);
  app_->ResetSystemNetwork();
  EXPECT_EQ(Slurp(resolv_), kOriginal);

  // A file another program rewrote in between is newer than the copy: it stays.
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "10.0.0.53"])"), "true:success");
  dir_.Write("etc/resolv.conf", "nameserver 198.51.100.1\n");
  EXPECT_EQ(Flag("SetSystemDNS", R"([false, ""])"), "true:success");
  EXPECT_EQ(Slurp(resolv_), "nameserver 198.51.100.1\n");
}

TEST_F(NetworkTest, OffUnderTheSslVpnsServersHandsItTheMachinesFile) {
  // Our DNS on, then the SSL VPN's servers on top (it keeps our file as its copy).
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "127.0.0.1"])"), "true:success");
  const std::string ours = Slurp(resolv_);
  const std::string tunnel_copy = state_ + "/lantrel-resolv.conf.backup";
  dir_.Write("state/lantrel-resolv.conf.backup", ours);
  const std::string vpn = "# written by lantrel while the VPN is up\nnameserver 10.77.0.53\n";
  dir_.Write("etc/resolv.conf", vpn);
  // Off while the VPN is up: its servers stay, and its disconnect brings back the original.
  EXPECT_EQ(Flag("SetSystemDNS", R"([false, ""])"), "true:success");
  EXPECT_EQ(Slurp(resolv_), vpn);
  EXPECT_EQ(Slurp(tunnel_copy), kOriginal);
  // A start after a kill gives the VPN's copy back first, then ours (nothing left of ours).
  app_->ResetSystemNetwork();
  EXPECT_EQ(Slurp(resolv_), kOriginal);
}

TEST_F(NetworkTest, AMissingResolvConfFailsClearly) {
  app_->SetDnsPaths(dir_ / "nowhere/resolv.conf", state_);
  EXPECT_EQ(Flag("SetSystemDNS", R"([true, "127.0.0.1"])")
                .rfind("false:set dns: read " + dir_ / "nowhere/resolv.conf", 0),
            0u);
}

TEST_F(NetworkTest, TheControlApisRestartResetsTheSystemFirst) {
  std::mutex mu;
  std::string seen;
  std::vector<std::string> seen_argv;
  std::atomic<bool> restarted{false};
  app_->InstallRestartRoute([&](const std::string&, const std::vector<std::string>& argv) {
    std::lock_guard lock(mu);
    seen = Slurp(resolv_);
    seen_argv = argv;
    restarted = true;
    return Error();
  });
  const uint16_t mixed = testing::ReservePort(), api = testing::ReservePort();
  const std::string controller = "127.0.0.1:" + std::to_string(api);
  Json run = app_->Call("TorvaneRunWithConfigData",
                        Json::array({"mixed-port: " + std::to_string(mixed) +
                                         "\nmode: rule\nrules:\n  - MATCH,DIRECT\n",
                                     0, false, controller}))
                 .value();
  ASSERT_EQ(run["data"], "success") << run.dump();
  ASSERT_EQ(Flag("SetSystemDNS", R"([true, "127.0.0.1"])"), "true:success");
  Json reply =
      Call("Requests",
           Json::array({"POST", "http://" + controller + "/restart", Json::object(), "", nullptr})
               .dump());
  EXPECT_EQ(reply["status"], 200) << reply.dump();
  ASSERT_TRUE(testing::Eventually([&] { return restarted.load(); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, kOriginal);  // the DNS was given back before the program was replaced
  EXPECT_FALSE(seen_argv.empty());
  Call("ShutdownCore");
}

TEST_F(NetworkTest, SslVpnMethodsWithoutAGateway) {
  EXPECT_EQ(Flag("LantrelDisconnectAnyConnect", "[]"), "true:already disconnected");
  EXPECT_EQ(Call("LantrelGetAnyConnectEnabled"), false);
  // Nothing listens there: the client's error, and still not connected.
  testing::ClosedPort closed;
  const std::string gw = "127.0.0.1:" + std::to_string(closed.Port());
  for (const std::string& extra : {std::string(), std::string(", null"),
                                   std::string(R"(, {"cafile": "/nonexistent/ca.pem"})")}) {
    std::string flag =
        Flag("LantrelConnectAnyConnect", "[\"" + gw + "\", \"alice\", \"pw\", \"\"" + extra + "]");
    EXPECT_EQ(flag.rfind("false:", 0), 0u) << extra << ": " << flag;
    EXPECT_EQ(flag.find("\"pw\""), std::string::npos);
  }
  EXPECT_EQ(Call("LantrelGetAnyConnectEnabled"), false);
  EXPECT_EQ(Flag("LantrelDisconnectAnyConnect", "[]"), "true:already disconnected");
  // The argument list: four texts and an optional record.
  EXPECT_EQ(CallError("LantrelConnectAnyConnect", R"(["h", "u", "p"])"),
            "LantrelConnectAnyConnect: takes 4 or 5 arguments, received 3");
  EXPECT_EQ(CallError("LantrelConnectAnyConnect", R"(["h", "u", "p", "", {}, 1])"),
            "LantrelConnectAnyConnect: takes 4 or 5 arguments, received 6");
  EXPECT_EQ(CallError("LantrelConnectAnyConnect", R"(["h", "u", "p", "", "cert.pem"])"),
            "LantrelConnectAnyConnect: argument 5: cannot use a text as an option record");
  EXPECT_EQ(Flag("LantrelConnectAnyConnect", R"(["h", "u", "p", "", {"CertFile": 3}])")
                .rfind("false:field CertFile: ", 0),
            0u);
  EXPECT_EQ(Flag("LantrelMeasureSpeed", "[\"http://" + gw + "/\", 500, 1]")
                .rfind("false:speed test failed: ", 0),
            0u);
}

}  // namespace
}  // namespace torvane::app::bridge::network_test
