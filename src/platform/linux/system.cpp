/*
 * Answers two questions about the running system: the kernel version, taken from uname, and the
 * user's home directory, taken from the environment or else the password database.
 */
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/api/system.h"

namespace torvane::platform {

namespace {

// Reads a leading decimal number from text (advancing it); 0 when there is none.
uint32_t TakeNumber(std::string_view& text) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    // Clamping at each digit keeps n small enough that the next multiplication fits in 64 bits; an
    // oversized number yields UINT32_MAX.
    if (n > UINT32_MAX) n = UINT32_MAX;
  }
  text.remove_prefix(i);
  return static_cast<uint32_t>(n);
}

}  // namespace

OsVersion QueryOsVersion() {
  OsVersion v;
  utsname u{};
  if (uname(&u) != 0) return v;
  // A release such as 6.8.0-45-generic gives 6, 8 and 0, and the rest is ignored. When a dot is
  // missing, the fields not yet read keep their initial values.
  std::string_view release(u.release);
  v.major = TakeNumber(release);
  if (release.empty() || release[0] != '.') return v;
  release.remove_prefix(1);
  v.minor = TakeNumber(release);
  if (release.empty() || release[0] != '.') return v;
  release.remove_prefix(1);
  v.build = TakeNumber(release);
  return v;
}

Result<std::string> UserHomeDir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest, hence the fixed size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives a zero result with found left null, so both are checked. pw_dir
  // points into buf and must be copied before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return std::string(found->pw_dir);
  return Error::New("$HOME is not defined");
}

}  // namespace torvane::platform
