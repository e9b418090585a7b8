/*
 * Gathers facts about the machine from system calls and two small files. The first call of Host
 * runs Read, and later calls return the same stored result, so a changed host name is not seen
 * until the process restarts.
 */
#include "sslvpn/base/host.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace torvane::sslvpn::base {
namespace {

// At most 64 KiB of a small system file; "" when it cannot be read.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string out(64 * 1024, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string Unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); ++i) {
      // A backslash gives way to the character after it, unless that character is the closing
      // quote; then the backslash itself is kept.
      if (v[i] == '\\' && i + 2 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return v;
}

HostFacts Read() {
  HostFacts f;
  char name[256] = {};
  // One byte is held back because a truncated name need not be terminated; the zeroed array
  // supplies the end.
  if (gethostname(name, sizeof name - 1) == 0) f.ComputerName = name;
  f.DeviceType = OsReleaseName(ReadSmallFile("/etc/os-release"));
  if (f.DeviceType.empty()) f.DeviceType = "Linux";
  utsname u{};
  if (uname(&u) == 0) f.PlatformVersion = u.release;
  f.UniqueId = Trim(ReadSmallFile("/etc/machine-id"));
  return f;
}

}  // namespace

// Keys must match exactly, and when a key occurs twice the later line wins.
std::string OsReleaseName(std::string_view text) {
  std::string pretty, plain;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key == "PRETTY_NAME") pretty = Unquote(Trim(line.substr(eq + 1)));
    if (key == "NAME") plain = Unquote(Trim(line.substr(eq + 1)));
  }
  return pretty.empty() ? plain : pretty;
}

const HostFacts& Host() {
  static const HostFacts facts = Read();
  return facts;
}

}  // namespace torvane::sslvpn::base
