// torvane: the headless core, run through the core host. Serves a configuration file (or the
// embedded default: mixed port 7890, controller on 127.0.0.1:9090, everything DIRECT) until
// SIGINT, SIGTERM or SIGHUP, and tests configuration files (-t). SIGUSR1 prints the runtime's
// figures (workers, fibers, stacks) on stderr.
//
// The file's own "mixed-port" and "external-controller" (or the flags) are what the host is
// given, so the host's rules apply as in the desktop application: a text without any port gets
// the mixed port 7890, and a controller or mixed port that another program holds moves to a
// free port (the log names the addresses actually used). A file without a controller address
// runs without a control API.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/common/net/addr.h"
#include "core/common/net/hostname.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/task.h"
#include "core/config/raw_config.h"
#include "core/constant/path.h"
#include "core/constant/version.h"
#include "core/hub/executor/executor.h"
#include "core/hub/route/configs.h"
#include "core/listener/inbound/admission.h"
#include "core/log/log.h"
#include "core/parse/config.h"
#include "host/glue.h"
#include "host/home.h"
#include "host/share_links.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: torvane [options]\n"
               "  -d HOME      core home folder; the carried geo databases and rule sets that\n"
               "               it lacks are copied into it (existing files are kept)\n"
               "  --carried DIR  the folder whose .config tree fills the home folder\n"
               "               (default: carried beside the program)\n"
               "  -f CONFIG    configuration file\n"
               "  -t           test the configuration and exit\n"
               "  --convert-links FILE  print the configuration made from a subscription of\n"
               "               share links (FILE, or - for standard input) and exit\n"
               "  --mixed-port PORT   mixed HTTP/SOCKS port (overrides the file)\n"
               "  --controller ADDR   control API address (overrides the file)\n"
               "  -v, --version  print the version and exit\n"
               "  -h, --help   print this help\n"
               "Signals: SIGINT, SIGTERM, SIGHUP stop the core; SIGUSR1 prints the runtime's\n"
               "figures (workers, fibers, stacks) on standard error.\n");
}

// Prints the configuration made from a share-link subscription; 1 with the error otherwise.
int ConvertLinks(const std::string& path) {
  std::string text;
  if (path == "-") {
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  } else {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  auto out = torvane::host::TorvaneConvertShareLinks(text);
  if (!out.ok()) {
    std::fprintf(stderr, "%s\n", out.error().Text().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}

// Reads the configuration file and judges it as a start would; the exit status of -t.
int TestConfig(const std::string& path) {
  auto text = torvane::host::ReadConfig(path);
  std::string verdict = text.ok() ? torvane::host::VerifyTorvaneConfig(*text) : text.error().Text();
  if (verdict != torvane::host::kSuccess) {
    std::fprintf(stderr, "%s\n", verdict.c_str());
    return 1;
  }
  std::string pending;
  for (const std::string& section : torvane::config::SectionsNotApplied())
    pending += (pending.empty() ? "" : ", ") + section;
  if (!pending.empty())
    std::printf("note: not yet parsed by this build, kept as read: %s\n", pending.c_str());
  std::printf("configuration file %s test is successful\n", path.c_str());
  return 0;
}

// Whether a controller address listens on loopback only (an empty host or "*" listens on all).
bool LoopbackOnly(std::string_view address) {
  auto hp = torvane::net::SplitHostPort(address);
  if (!hp.ok()) return true;  // the start itself reports a bad address
  if (hp->first == "localhost") return true;
  auto ip = torvane::net::IP::Parse(hp->first);
  return ip.ok() && ip->IsLoopback();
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
  std::string config;   // empty: the embedded default
  int mixed_port = -1;  // -1: as the configuration says
  std::string controller;
};

// One line on stderr with the runtime's figures.
void PrintRuntimeStats() {
  const torvane::TaskStats t = torvane::GetTaskStats();
  std::fprintf(stderr,
               "runtime: %zu workers (%zu idle), %zu fibers, %zu stacks in use of %zu mapped (%zu "
               "free with their memory), %zu blocking threads\n",
               t.workers, t.idle, t.running, t.stacks_in_use, t.spawned, t.stacks_warm,
               t.blocking_threads);
  std::fflush(stderr);
}

// The signals that end the core (and SIGUSR1, which prints the runtime's figures).
sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);  // a closed terminal or session: the same orderly end
  sigaddset(&stop, SIGUSR1);
  return stop;
}

// Runs the core until SIGINT, SIGTERM or SIGHUP (SIGUSR1 prints the runtime's figures); the
// exit status.
int Run(const RunOptions& options) {
  const sigset_t stop = StopSignals();

  std::string text = kEmbeddedDefault;
  if (!options.config.empty()) {
    auto read = torvane::host::ReadConfig(options.config);
    if (!read.ok()) {
      std::fprintf(stderr, "%s\n", read.error().Text().c_str());
      return 1;
    }
    text = std::move(*read);
  }
  // What the file asks for, handed to the host as the shell hands it the page's choices.
  auto raw = torvane::host::ParseRawConfigContent(text);
  if (!raw.ok()) {
    std::fprintf(stderr, "Parse config error: %s\n", raw.error().Text().c_str());
    return 1;
  }
  const int64_t mixed = options.mixed_port >= 0 ? options.mixed_port : raw->MixedPort;
  const std::string controller =
      options.controller.empty() ? raw->ExternalController : options.controller;

  // The host's address checks give a missing controller a free loopback port. The desktop
  // application always wants its control API; a headless file without one asks for none, and an
  // unasked-for API without a secret would let any local user steer the core. So the checks run
  // only when a controller address is given.
  const bool checks = !controller.empty();
  std::string started = torvane::host::RunWithConfigData(text, checks, raw->AllowLan, raw->IPv6,
                                                         static_cast<uint32_t>(mixed), controller);
  if (started != torvane::host::kSuccess) {
    std::fprintf(stderr, "Parse config error: %s\n", started.c_str());
    return 1;
  }
  if (raw->Secret.empty() && !controller.empty() && (raw->AllowLan || !LoopbackOnly(controller))) {
    torvane::log::Warnln(
        "the control API at %s has no secret while the core is reachable from the LAN: anyone who "
        "reaches it "
        "can change the configuration; set a secret",
        controller);
  }

  // SIGUSR1 prints what the runtime holds (workers, fibers, stacks) and goes on: a soak or a
  // user can see whether fibers come back to their start figures once connections close.
  int sig = 0;
  for (;;) {
    sigwait(&stop, &sig);
    if (sig != SIGUSR1) break;
    PrintRuntimeStats();
  }
  torvane::log::Infoln("received %s, shutting down", sig == SIGINT   ? "SIGINT"
                                                     : sig == SIGHUP ? "SIGHUP"
                                                                     : "SIGTERM");
  torvane::host::TorvaneSuspendCore();
  torvane::hub::executor::Shutdown();
  // Relay tasks of the connections just closed may still be unwinding; end the process here
  // rather than run static destructors under them.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask and the signals
  // wait for the core's sigwait: making the core and reading its home folder may already start
  // the runtime's workers, and a signal sent to one of them would end the process at once.
  // The short modes (-t, --convert-links) take them back on this thread.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  torvane::host::HostCore();  // the core this process runs, before anything touches it
  torvane::hub::route::SetProgramArguments(argc, argv);  // POST /restart starts us again with them
  std::string home, config, carried;
  bool test = false;
  RunOptions run;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-v" || a == "--version") {
      // The core's own version, the one the control API's /version reports.
      std::printf("torvane %.*s\n", static_cast<int>(torvane::constant::CoreVersion.size()),
                  torvane::constant::CoreVersion.data());
      return 0;
    }
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return 0;
    }
    if (a == "--convert-links") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "unknown or incomplete option: %s\n", argv[i]);
        return 2;
      }
      pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
      return ConvertLinks(argv[i + 1]);
    }
    if (a == "-t") {
      test = true;
    } else if ((a == "-d" || a == "-f") && i + 1 < argc) {
      (a == "-d" ? home : config) = argv[++i];
    } else if (a == "--carried" && i + 1 < argc) {
      carried = argv[++i];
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
      auto split = torvane::net::SplitHostPort(run.controller);
      if (!split.ok() || !torvane::net::IsValidPortText(split->second)) {
        std::fprintf(stderr, "invalid controller address: %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "unknown or incomplete option: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  if (!home.empty()) {
    torvane::host::InitTorvaneCore(home);        // also creates the folder (a failure is logged)
    home = torvane::constant::Path().HomeDir();  // made absolute
    // The carried geo databases and rule sets the folder lacks; without them the databases
    // are downloaded at their first use.
    struct stat st {};
    if (::stat(home.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (carried.empty()) carried = torvane::host::CarriedDataDir();
      if (torvane::Error e = torvane::host::InitializeHome(home, carried))
        torvane::log::Errorln("can't copy the carried data into %s: %s", home, e);
    }
  } else if (!test) {
    (void)torvane::host::MakeHomeDir();
  }
  auto& paths = torvane::constant::Path();
  if (test) {
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    if (config.empty()) config = paths.Resolve(paths.Config());
    return TestConfig(config);
  }
  // Every connection costs descriptors; the common soft limit of 1024 would cap the core at a
  // few hundred of them.
  torvane::adapter::inbound::RaiseDescriptorLimit();
  run.config = config;
  return Run(run);
}
