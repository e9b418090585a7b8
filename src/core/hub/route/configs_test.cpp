/*
 * Drives the configuration routes end to end: a test sends requests through the curl program to an
 * API server on a loopback port, then checks both the reply and the state of the core. Server and
 * test share one process, so the effect of a request can be read straight from the tunnel,
 * listener, resolver and executor once the call returns. That state outlives a test, so the
 * fixture puts a rule-mode configuration in place before and after each one. The geo updater and
 * the restart hook are global too, and the tests that set them clear them at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/common/net/socket.h"
#include "core/common/runtime/signal.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/path.h"
#include "core/hub/executor/executor.h"
#include "core/hub/executor/held.h"
#include "core/hub/route/configs.h"
#include "core/hub/route/server.h"
#include "core/listener/listener.h"
#include "core/tunnel/tunnel.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace torvane::hub::route::configs_test {
namespace {

// One HTTP answer cut into its parts. The status stays 0 when curl delivered no status line, so a
// refused or timed-out request fails a comparison with a real code.
struct Reply {
  int status = 0;
  std::string head, body;
  Json json() const {
    // Text that does not parse becomes a default-constructed value, so the caller sees a mismatch
    // and not a parse error.
    auto j = ParseJson(body);
    return j.ok() ? *j : Json();
  }
  std::string message() const {
    Json j = json();
    return j.is_object() && j.contains("message") ? j["message"].get<std::string>() : "";
  }
};

// The single quotes of a shell word.
std::string Quote(const std::string& s) {
  // Between single quotes the shell takes everything literally except the quote itself. Each quote
  // therefore closes the word, adds an escaped quote and opens the word again: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A real API server on a loopback port with the configuration routes, spoken to with curl; the
// core's home folder is a fresh temporary folder for each test.
class ConfigRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = constant::Path().HomeDir();
    home_ = home_dir_.Path();
    constant::Path().SetHomeDir(home_);
    // Port 0 lets the system choose a free port, so base_ has to be built from the address the
    // server reports.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    server_ = std::make_unique<ApiServer>(*l, NewRouter(RouterOptions{}).AsHandler(), "");
    base_ = "http://" + server_->Address().String();
    // Forced, because an unforced apply leaves the listening ports as they were.
    Apply("mode: rule\n", true);
  }
  void TearDown() override {
    // The server goes before the core is reset and shut down; the saved home folder comes back
    // last, after the final configuration was applied under the temporary one.
    server_.reset();
    Apply("mode: rule\n", true);
    executor::Shutdown();
    constant::Path().SetHomeDir(saved_home_);
  }

  static void Apply(const std::string& text, bool force) {
    auto cfg = config::Parse(text);
    // ASSERT_TRUE leaves only this helper. After a text that does not parse, the failure is
    // recorded but the calling test carries on with the previous configuration.
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    executor::ApplyConfig(*cfg, force);
  }

  // Without a body neither data nor a content type is sent, while an empty string sends an
  // explicitly empty body. The time limit turns a request that hangs into a status of 0 after five
  // seconds.
  Reply Call(const std::string& method, const std::string& path,
             const std::optional<std::string>& body = {}) {
    std::string cmd = "curl -s -i --max-time 5 -X " + method + " ";
    // curl reads data that begins with "@" as a file name, so a test body must not start with that
    // character.
    if (body) cmd += "-H 'Content-Type: application/json' --data-binary " + Quote(*body) + " ";
    cmd += Quote(base_ + path);
    std::string raw;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) raw.append(buf, n);
      pclose(p);
    }
    Reply r;
    // The first blank line ends the head. If there is none, the whole output counts as head and
    // the body stays empty.
    size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    // In "HTTP/1.1 200 OK" the code occupies offsets 9 to 11. The length check keeps substr from
    // throwing on output that is too short.
    if (raw.size() > 12) r.status = std::atoi(raw.substr(9, 3).c_str());
    return r;
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = home_ + "/" + name;
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the path is handed out.
    std::ofstream(path) << text;
    return path;
  }

  // Declared first and so destroyed last: the folder outlasts the server.
  torvane::testing::TempDir home_dir_{"configs-home"};
  std::string saved_home_, home_, base_;
  std::unique_ptr<ApiServer> server_;
};

TEST_F(ConfigRoutes, GetShowsTheRunningSettingsInOrderWithoutSecrets) {
  Apply(
      "mode: global\nauthentication: [\"alice:pa55word\", \"bob:hunter2\"]\ngeosite-matcher: "
      "hybrid\n",
      false);
  Reply r = Call("GET", "/configs");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.json();
  // Holds only while the JSON keeps insertion order; sorted by name, "allow-lan" would come before
  // "port".
  EXPECT_EQ(j.begin().key(), "port");
  EXPECT_EQ((--j.end()).key(), "disable-keep-alive");
  EXPECT_EQ(j["mode"], "global");
  // The input said "hybrid": the matcher is accepted under that name and reported as "mph".
  EXPECT_EQ(j["geosite-matcher"], "mph");
  // Only the part before the colon is listed. The searches below cover the raw body, so a password
  // under some other key would be found as well.
  EXPECT_EQ(j["authentication"], (Json{"alice", "bob"}));
  EXPECT_EQ(r.body.find("pa55word"), std::string::npos);
  EXPECT_EQ(r.body.find("hunter2"), std::string::npos);
  // Comparing the whole object also catches an extra key, which checks of single keys would miss.
  EXPECT_EQ(j["tuic-server"], (Json{{"enable", false},
                                    {"listen", ""},
                                    {"certificate", ""},
                                    {"private-key", ""},
                                    {"ech-key", ""},
                                    {"mux-option", {{"brutal", {{"enabled", false}}}}}}));

  Apply("mode: rule\n", false);
  // With no users configured the value is null, not an empty array.
  EXPECT_TRUE(Call("GET", "/configs").json()["authentication"].is_null());

  // The TUIC server's credentials never reach the JSON, whatever runs.
  config::General g;
  g.Tuic.Enable = true;
  g.Tuic.Token = {"t0ken"};
  g.Tuic.Users = {{"carol", "s3cret"}};
  // The JSON is built directly from a hand-made record, so no TUIC server has to be running with
  // these credentials.
  Json pub = PublicGeneralJson(g);
  EXPECT_FALSE(pub["tuic-server"].contains("token"));
  EXPECT_FALSE(pub["tuic-server"].contains("users"));
  EXPECT_EQ(DumpJson(pub).find("s3cret"), std::string::npos);
  EXPECT_EQ(DumpJson(pub).find("t0ken"), std::string::npos);
}

// The refused bodies run first, while the mode is still the Rule from SetUp; each accepted reload
// afterwards moves the mode to a new value that proves which source was used.
TEST_F(ConfigRoutes, ReloadPathRules) {
  const std::string good = WriteFile("good.yaml", "mode: direct\n");
  const std::string outside = "/etc/hostname";
  struct Case {
    std::optional<std::string> body;
    int status;
    std::string message;
  } cases[] = {
      {std::nullopt, 400, "Body invalid"},
      {"[1]", 400, "Body invalid"},
      {"{\"path\": 7}", 400, "Body invalid"},
      {"{\"path\": \"good.yaml\"}", 400, "path is not a absolute path"},
      {"{\"path\": \"" + outside + "\"}", 400,
       "path is not subpath of home directory or SAFE_PATHS: " + outside + " \n allowed paths: [" +
           constant::Path().SafePaths().front() + "]"},
      {"{\"path\": \"" + home_ + "/missing.yaml\"}", 400,
       "stat " + home_ + "/missing.yaml: no such file or directory"},
      {"{\"payload\": \"mode: fast\\n\"}", 400, ""},  // the parser's own text
  };
  for (const auto& c : cases) {
    Reply r = Call("PUT", "/configs", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.value_or("(none)");
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.body.value_or("(none)");
    }
    // An empty expected message stands for wording that belongs to the parser; here it only has to
    // be present.
    if (c.message.empty()) {
      EXPECT_FALSE(r.message().empty());
    }
  }
  // The expected "allowed paths" text was built from the first entry alone, so it matches only
  // when there is exactly one. This check explains a mismatch reported by the loop above.
  ASSERT_TRUE(constant::Path().SafePaths().size() == 1) << "SAFE_PATHS is set in this environment";
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Rule)
      << "no failed reload changed anything";

  EXPECT_EQ(Call("PUT", "/configs", "{\"path\": \"" + good + "\"}").status, 204);
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Direct);

  // The payload wins and the path, even a relative one, is not looked at.
  EXPECT_EQ(
      Call("PUT", "/configs", "{\"path\": \"x.yaml\", \"payload\": \"mode: global\\n\"}").status,
      204);
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Global);

  // An empty object reloads the core's configuration file.
  WriteFile(constant::Path().Config(), "mode: rule\nlog-level: debug\n");
  EXPECT_EQ(Call("PUT", "/configs", "{}").status, 204);
  EXPECT_EQ(executor::GetGeneral().LogLevel, log::LogLevel::DEBUG);
}

// Ways out of the home folder: climbing with "..", a link inside the folder to a file outside it,
// a payload that names a file outside. None of them reads the file or changes the core.
TEST_F(ConfigRoutes, ReloadCannotEscapeTheSafeRoots) {
  // weakly_canonical resolves the ".." although the file does not exist yet, giving a plain path
  // beside the home folder.
  const std::string outside =
      std::filesystem::weakly_canonical(home_ + "/../configs-outside.yaml").string();
  // The content would switch the mode to Global, so the Rule check at the end shows that no
  // variant was applied.
  std::ofstream(outside) << "mode: global\n";
  std::filesystem::create_symlink(outside, home_ + "/link.yaml");
  std::filesystem::create_directory(home_ + "/sub");
  // The link leads to the parent of the home folder, so sub/up/configs-outside.yaml names the
  // outside file without any ".." in it.
  std::filesystem::create_directory_symlink(std::filesystem::path(outside).parent_path(),
                                            home_ + "/sub/up");
  const std::string prefix = "path is not subpath of home directory or SAFE_PATHS: ";
  for (const std::string& path :
       {home_ + "/../configs-outside.yaml", home_ + "/sub/../../configs-outside.yaml",
        home_ + "/link.yaml", home_ + "/sub/up/configs-outside.yaml"}) {
    Reply r = Call("PUT", "/configs", "{\"path\": \"" + path + "\"}");
    EXPECT_EQ(r.status, 400) << path;
    // rfind with position 0 is a starts-with test; the list of allowed paths after the line break
    // is not compared.
    EXPECT_EQ(r.message().rfind(prefix + path + " \n", 0), 0u) << path << ": " << r.message();
  }
  // Built with dump so that the line break inside the payload is escaped as JSON requires.
  Reply r = Call("PUT", "/configs", Json{{"payload", "external-ui: " + outside + "\n"}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.message().find("path is not subpath of home directory"), std::string::npos)
      << r.message();
  EXPECT_EQ(tunnel::Default()->Mode(), tunnel::TunnelMode::Rule);
  // The file lies beside the temporary folder, so removing that folder would leave it behind.
  std::filesystem::remove(outside);
}

// A path that is no regular file is refused at once: a FIFO would otherwise hold the request, and
// the configuration lock with it, until some writer opened it.
TEST_F(ConfigRoutes, ReloadRefusesAFifoWithoutWaiting) {
  const std::string fifo = home_ + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the open did block, curl would give up after five seconds and the status would be 0, not
  // 400.
  Reply r = Call("PUT", "/configs", "{\"path\": \"" + fifo + "\"}");
  // Frees a request that is stuck in the open, so that the tests after this one can go on.
  if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.message(), "read " + fifo + ": not a regular file");
  // Gets through only if the refused request has let go of the configuration lock.
  EXPECT_EQ(Call("PUT", "/configs", "{\"payload\": \"mode: rule\\n\"}").status, 204);
}

TEST_F(ConfigRoutes, ReloadIsForcedOnlyByTheExactWordTrue) {
  const int port = torvane::testing::ReservePort();
  const std::string body = "{\"payload\": \"mixed-port: " + std::to_string(port) + "\\n\"}";
  // Any other spelling is no error: the reload succeeds unforced and leaves the ports alone, so
  // the port and not the status tells the two cases apart.
  EXPECT_EQ(Call("PUT", "/configs?force=TRUE", body).status, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  EXPECT_EQ(Call("PUT", "/configs?force=true", body).status, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
}

TEST_F(ConfigRoutes, PatchAppliesPresentKeys) {
  // Input in mixed case is accepted, and the settings are reported back in lower case.
  EXPECT_EQ(Call("PATCH", "/configs", "{\"mode\": \"Global\", \"log-level\": \"ERROR\"}").status,
            204);
  Json j = Call("GET", "/configs").json();
  EXPECT_EQ(j["mode"], "global");
  EXPECT_EQ(j["log-level"], "error");

  const int port = torvane::testing::ReservePort();
  EXPECT_EQ(
      Call("PATCH", "/configs", "{\"mixed-port\": " + std::to_string(port) + ", \"ipv6\": false}")
          .status,
      204);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  // The resolver keeps the opposite sense: "ipv6": false reads back as true here.
  EXPECT_TRUE(resolver::DisableIPv6());
  // {} re-creates every listener with its current settings: the port stays open.
  EXPECT_EQ(Call("PATCH", "/configs", "{}").status, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, port);
  // A port of 0 is a value like any other and closes the listener, whereas leaving the key out
  // keeps it open.
  EXPECT_EQ(Call("PATCH", "/configs",
                 "{\"mixed-port\": 0, \"ipv6\": true, \"allow-lan\": true, "
                 "\"lan-allowed-ips\": [\"10.0.0.0/8\"], \"find-process-mode\": \"off\"}")
                .status,
            204);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
  j = Call("GET", "/configs").json();
  EXPECT_EQ(j["ipv6"], true);
  EXPECT_EQ(j["allow-lan"], true);
  EXPECT_EQ(j["lan-allowed-ips"], (Json{"10.0.0.0/8"}));
  EXPECT_EQ(j["find-process-mode"], "off");

  // A present "tun" object without "enable" switches TUN off; listed keys replace, others stay.
  EXPECT_EQ(Call("PATCH", "/configs",
                 "{\"tun\": {\"stack\": \"mixed\", \"dns-hijack\": [\"any:53\"], \"mtu\": 1400}}")
                .status,
            204);
  config::TunRecord tun = listener::GetTunConf();
  EXPECT_FALSE(tun.Raw.Enable);
  EXPECT_EQ(tun.Raw.Stack, constant::TUNStack::TunMixed);
  EXPECT_EQ(tun.Raw.DNSHijack, (std::vector<std::string>{"any:53"}));
  EXPECT_EQ(tun.Raw.MTU, 1400u);
  // The name has 20 characters and Linux takes at most 15 for an interface, so the start fails on
  // any machine. The reply is still 204; the failure shows only in the Enable flag read back
  // below.
  EXPECT_EQ(Call("PATCH", "/configs",
                 "{\"tun\": {\"enable\": true, \"device\": \"no-such-adapter-name\"}}")
                .status,
            204);
  tun = listener::GetTunConf();
  EXPECT_FALSE(tun.Raw.Enable) << "a name no adapter can take fails the start";
  EXPECT_EQ(tun.Raw.Device, "no-such-adapter-name");
  // Carried over from the earlier patch, as this body had no "mtu".
  EXPECT_EQ(tun.Raw.MTU, 1400u);

  EXPECT_EQ(Call("PATCH", "/configs",
                 "{\"tuic-server\": {\"listen\": \"127.0.0.1:0\", \"token\": [\"x\"]}}")
                .status,
            204);
  EXPECT_EQ(executor::held::TuicConf().Listen, "127.0.0.1:0");
  EXPECT_EQ(executor::held::TuicConf().Token, (std::vector<std::string>{"x"}));
  // The object had no "enable", so the settings are stored but the server stays off.
  EXPECT_FALSE(executor::held::TuicConf().Enable);
}

// A port outside 0-65535 is refused and the running listener stays: 70000 and -1 once closed it,
// and 2^32 + p must not open p.
TEST_F(ConfigRoutes, PatchPortOutOfRangeKeepsTheListener) {
  const int port = torvane::testing::ReservePort();
  ASSERT_EQ(Call("PATCH", "/configs", "{\"mixed-port\": " + std::to_string(port) + "}").status,
            204);
  ASSERT_EQ(listener::GetPorts().MixedPort, port);
  // Each value would look harmless if cut down before the range check. 70000 in 16 bits is 4464
  // and 65536 is 0, which means closed; 2^32 + 20000 in 32 bits is 20000, and so is -2^32 + 20000.
  for (int64_t given : {int64_t{70000}, int64_t{-1}, int64_t{65536},
                        (int64_t{1} << 32) + torvane::testing::ReservePort(),
                        -(int64_t{1} << 32) + torvane::testing::ReservePort()}) {
    for (const char* key : {"mixed-port", "port", "socks-port"}) {
      Reply r = Call("PATCH", "/configs",
                     "{\"" + std::string(key) + "\": " + std::to_string(given) + "}");
      EXPECT_EQ(r.status, 400) << key << " " << given;
      EXPECT_EQ(r.message(), "Body invalid") << key << " " << given;
    }
    // Checked after each value, so a failure names the number that disturbed the listener.
    EXPECT_EQ(listener::GetPorts().MixedPort, port) << given;
  }
  EXPECT_EQ(Call("PATCH", "/configs", "{\"mixed-port\": 0}").status, 204);
  EXPECT_EQ(listener::GetPorts().MixedPort, 0);
}

TEST_F(ConfigRoutes, InvalidPatchChangesNothing) {
  const config::General before = executor::GetGeneral();
  // Each object here puts a valid "allow-lan" ahead of one bad value. A decoder that applied keys
  // as it read them would have set it before meeting the error.
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      "{\"allow-lan\": true, \"mode\": \"fast\"}",
      "{\"allow-lan\": true, \"port\": \"7890\"}",
      "{\"allow-lan\": true, \"port\": 78.5}",
      "{\"allow-lan\": true, \"lan-allowed-ips\": [\"10.0.0.0/33\"]}",
      "{\"allow-lan\": true, \"log-level\": \"loud\"}",
      "{\"allow-lan\": true, \"find-process-mode\": 1}",
      "{\"allow-lan\": true, \"tun\": {\"stack\": \"quantum\"}}",
      "{\"allow-lan\": true, \"tun\": {\"device\": 5}}",
      "{\"allow-lan\": true, \"tun\": {\"mtu\": -1}}",
      "{\"allow-lan\": true, \"tuic-server\": {\"users\": [\"a\"]}}",
  };
  for (const char* body : bodies) {
    // The conversion to a string makes the first case an explicitly empty body and not a request
    // without one.
    Reply r = Call("PATCH", "/configs", std::string(body));
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.message(), "Body invalid") << body;
  }
  const config::General after = executor::GetGeneral();
  EXPECT_EQ(after.AllowLan, before.AllowLan);
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.LogLevel, before.LogLevel);
  EXPECT_EQ(after.Tun.Raw.Stack, before.Tun.Raw.Stack);
}

TEST_F(ConfigRoutes, GeoUpdateReportsTheUpdatersAnswer) {
  SetGeoUpdater(nullptr);
  Reply r = Call("POST", "/configs/geo");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "the geo database updater is not available in this build");
  // The first call succeeds and the second fails. As the counter is shared, the failure on
  // /upgrade/geo also shows that both routes reach the same updater.
  int calls = 0;
  SetGeoUpdater([&calls] {
    ++calls;
    return calls == 1 ? Error() : Error::New("download failed");
  });
  EXPECT_EQ(Call("POST", "/configs/geo").status, 204);
  r = Call("POST", "/upgrade/geo");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.message(), "download failed");
  // The updater holds a reference to the local counter, so it has to be gone before the test
  // returns.
  SetGeoUpdater(nullptr);
}

TEST_F(ConfigRoutes, RestartAnswersThenShutsDownAndStartsTheProgramAgain) {
  const int port = torvane::testing::ReservePort();
  // An open port gives the hook something to observe: it must read 0 by the time the new start is
  // requested.
  Apply("mixed-port: " + std::to_string(port) + "\n", true);
  ASSERT_EQ(listener::GetPorts().MixedPort, port);

  char a0[] = "torvane", a1[] = "-d", a2[] = "/var/lib/core";
  char* argv[] = {a0, a1, a2};
  SetProgramArguments(3, argv);
  auto called = std::make_shared<Signal>();
  std::string exec_path;
  std::vector<std::string> exec_argv;
  int listening_at_exec = -1;
  // Takes the place of execve, which would replace the test process itself. It runs on the restart
  // task, so the results are written before the signal fires and read only after the wait.
  // Returning an empty Error keeps the restart from ending in log::Fatalln.
  SetRestartExec([&](const std::string& path, const std::vector<std::string>& args) {
    exec_path = path;
    exec_argv = args;
    listening_at_exec = listener::GetPorts().MixedPort;
    called->Fire();
    return Error();
  });

  Reply r = Call("POST", "/restart");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  // An assertion, because without the signal the task could still be writing the variables read
  // below.
  ASSERT_TRUE(called->WaitFor(std::chrono::seconds(5)));
  EXPECT_EQ(exec_argv, (std::vector<std::string>{"torvane", "-d", "/var/lib/core"}));
  // The path is the resolved link of the running binary, not the "torvane" given as the first
  // argument.
  EXPECT_EQ(exec_path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(listening_at_exec, 0) << "the core was shut down before the new start";
  // The hook refers to locals of this test and must not outlive them.
  SetRestartExec(nullptr);
}

}  // namespace
}  // namespace torvane::hub::route::configs_test
