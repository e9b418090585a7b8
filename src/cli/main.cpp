// torvane: the headless core. Runs the core from a configuration file (or the embedded default:
// mixed port 7890, controller on 127.0.0.1:9090, everything DIRECT) until SIGINT or SIGTERM, and
// tests configuration files (-t).
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "core/common/error.h"
#include "core/config/parse/config.h"
#include "core/constant/path.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/server.h"
#include "core/log/log.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: torvane [options]\n"
               "  -d HOME      core home folder\n"
               "  -f CONFIG    configuration file\n"
               "  -t           test the configuration and exit\n"
               "  --mixed-port PORT   mixed HTTP/SOCKS port (overrides the file)\n"
               "  --controller ADDR   control API address (overrides the file)\n"
               "  -v, --version  print the version and exit\n"
               "  -h, --help   print this help\n");
}

// The file's text: a missing or unreadable file gives the system's error, an empty one
// "configuration file %s is empty".
torvane::Result<std::string> ReadConfigFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return torvane::OpError("stat", "", path, torvane::ErrnoError(errno));
  std::ifstream in(path, std::ios::binary);
  if (!in) return torvane::OpError("open", "", path, torvane::ErrnoError(errno ? errno : EACCES));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return torvane::OpError("read", "", path, torvane::ErrnoError(EIO));
  if (text.str().empty()) return torvane::Error::New("configuration file " + path + " is empty");
  return text.str();
}

// Reads the configuration file and runs the whole parse pipeline over it; the exit status of -t.
int TestConfig(const std::string& path) {
  auto text = ReadConfigFile(path);
  torvane::Error err = text.error();
  if (text.ok()) err = torvane::config::Parse(*text).error();
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  std::string pending;
  for (const std::string& section : torvane::config::SectionsNotApplied())
    pending += (pending.empty() ? "" : ", ") + section;
  std::printf("note: not yet parsed by this build, kept as read: %s\n", pending.c_str());
  std::printf("configuration file %s test is successful\n", path.c_str());
  return 0;
}

// The configuration a first run gets: a local mixed port and the control API, all DIRECT.
constexpr const char* kEmbeddedDefault =
    "mixed-port: 7890\n"
    "external-controller: 127.0.0.1:9090\n"
    "mode: rule\n"
    "log-level: info\n"
    "rules:\n"
    "  - MATCH,DIRECT\n";

struct RunOptions {
  std::string config;  // empty: the embedded default
  int mixed_port = -1;  // -1: as the configuration says
  std::string controller;
};

// Runs the core until SIGINT or SIGTERM; the exit status.
int Run(const RunOptions& options) {
  std::string text = kEmbeddedDefault;
  if (!options.config.empty()) {
    auto read = ReadConfigFile(options.config);
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.error().Text().c_str());
      return 1;
    }
    text = std::move(*read);
  }
  auto cfg = torvane::config::Parse(text);
  if (!cfg.ok()) {
    std::fprintf(stderr, "Parse config error: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  if (options.mixed_port >= 0) cfg->General->MixedPort = options.mixed_port;
  if (!options.controller.empty()) cfg->Controller->ExternalController = options.controller;

  // Every thread started from here on inherits the blocked mask, so sigwait below is the one
  // place these signals arrive.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  {
    std::lock_guard lock(torvane::config::ConfigMutex());
    torvane::hub::executor::ApplyConfig(*cfg, true);
  }
  const auto& ctl = *cfg->Controller;
  torvane::hub::route::Config api;
  api.Addr = ctl.ExternalController;
  api.UnixAddr = ctl.ExternalControllerUnix;
  api.Secret = ctl.Secret;
  api.Cors.AllowOrigins = ctl.Cors.AllowOrigins;
  api.Cors.AllowPrivateNetwork = ctl.Cors.AllowPrivateNetwork;
  torvane::hub::route::ReCreateServer(api);

  int sig = 0;
  sigwait(&stop, &sig);
  torvane::log::Infoln("received %s, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
  torvane::hub::route::ReCreateServer(torvane::hub::route::Config{});
  torvane::hub::executor::Shutdown();
  // Relay tasks of the connections just closed may still be unwinding; end the process here
  // rather than run static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string home, config;
  bool test = false;
  RunOptions run;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v" || a == "--version") {
      std::printf("torvane %s\n", TORVANE_VERSION);
      return 0;
    }
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    }
    if (a == "-t") {
      test = true;
    } else if ((a == "-d" || a == "-f") && i + 1 < argc) {
      (a == "-d" ? home : config) = argv[++i];
    } else if (a == "--mixed-port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end || port < 0 || port > 65535) {
        std::fprintf(stderr, "invalid port: %s\n", argv[i]);
        return 2;
      }
      run.mixed_port = static_cast<int>(port);
    } else if (a == "--controller" && i + 1 < argc) {
      run.controller = argv[++i];
    } else {
      std::fprintf(stderr, "unknown or incomplete option: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  auto& paths = torvane::constant::Path();
  if (!home.empty()) paths.SetHomeDir(home);
  if (test) {
    if (config.empty()) config = paths.Resolve(paths.Config());
    return TestConfig(config);
  }
  run.config = config;
  return Run(run);
}
