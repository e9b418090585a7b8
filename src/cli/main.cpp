// torvane: the headless core host. Until the core can run, it prints its version and usage.
#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-v") || !std::strcmp(argv[i], "--version")) {
      std::printf("torvane %s\n", TORVANE_VERSION);
      return 0;
    }
    if (!std::strcmp(argv[i], "-h") || !std::strcmp(argv[i], "--help")) {
      Usage(stdout);
      return 0;
    }
  }
  std::printf("torvane %s\n", TORVANE_VERSION);
  Usage(stdout);
  return 0;
}
