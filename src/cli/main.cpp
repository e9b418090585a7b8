// torvane: the headless core host. Until the core can run, it prints its version and usage and
// tests configuration files (-t).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

#include "core/common/error.h"
#include "core/config/parse/config.h"
#include "core/constant/path.h"

namespace {

void Usage(std::FILE* out) {
  std::fprintf(out,
               "Usage: torvane [options]\n"
               "  -d HOME      core home folder\n"
               "  -f CONFIG    configuration file\n"
               "  -t           test the configuration and exit\n"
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

}  // namespace

int main(int argc, char** argv) {
  std::string home, config;
  bool test = false;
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
    } else {
      std::fprintf(stderr, "unknown or incomplete option: %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  if (test) {
    auto& paths = torvane::constant::Path();
    if (!home.empty()) paths.SetHomeDir(home);
    if (config.empty()) config = paths.Resolve(paths.Config());
    return TestConfig(config);
  }
  std::printf("torvane %s\n", TORVANE_VERSION);
  Usage(stdout);
  return 0;
}
