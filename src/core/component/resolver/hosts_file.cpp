/*
 * Answers host names from the hosts file through one cache for the whole process. LookupStaticHost
 * locks the cache, lets Refresh decide whether the file has to be read, and then searches the map.
 * The reading runs on the blocking pool, where ParseInto cuts the text into lines and AddLine
 * enters their names. Stored and searched names must be normalized in the same way, or a lookup
 * misses. ParseHostsFile uses the same parser without touching the cache.
 */
#include "core/component/resolver/hosts_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>

#include "core/common/net/addr.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/sync.h"

namespace torvane::resolver {
namespace {

constexpr auto kKeep = std::chrono::seconds(5);
constexpr size_t kMaxLine = 65536;

// Lowers ASCII letters only and ends dotted names with a dot: "Web.LAN" becomes "web.lan.", while
// "localhost" stays as it is. An empty name contains no dot, so back() is not reached for it.
std::string Key(std::string_view name) {
  std::string k(name);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (k.find('.') != std::string::npos && k.back() != '.') k.push_back('.');
  return k;
}

struct Cache {
  Mutex mu;  // held across the file read, which waits on the blocking pool
  std::string path = "/etc/hosts";
  std::string read_path;
  TimePoint expiry{};
  int64_t mtime = 0;
  int64_t size = 0;
  std::map<std::string, StaticHost> names;
  std::string key;  // the key of the lookup in progress, kept to spare an allocation per lookup
};

// Allocated once and not destroyed, so a lookup that runs while the process exits still finds a
// live mutex and map.
Cache& TheCache() {
  static Cache* c = new Cache();
  return *c;
}

void AddLine(std::string_view line, std::map<std::string, StaticHost>& names) {
  if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(" \t\r\n", pos);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t\r\n", start);
    fields.push_back(
        line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    pos = end == std::string_view::npos ? line.size() : end;
  }
  if (fields.size() < 2) return;
  auto ip = net::IP::Parse(fields[0]);
  if (!ip.ok()) return;
  const std::string addr = ip->String();
  const std::string first = Key(fields[1]);
  for (size_t i = 1; i < fields.size(); ++i) {
    auto [it, fresh] = names.try_emplace(Key(fields[i]));
    if (fresh) it->second.canonical = first;
    it->second.addrs.push_back(addr);
  }
}

void ParseInto(std::string_view text, std::map<std::string, StaticHost>& names) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Names from earlier lines are kept. A line of exactly 65536 bytes still passes.
    if (end - pos > kMaxLine) return;  // a line past the buffer ends the reading
    AddLine(text.substr(pos, end - pos), names);
    pos = end + 1;
  }
}

void Refresh(Cache& c) {
  const TimePoint now = Now();
  // An empty map does not count as fresh, so while the file yields no names each lookup goes on to
  // examine it.
  if (now < c.expiry && c.read_path == c.path && !c.names.empty()) return;
  const std::string path = c.path;
  struct Read {
    bool stat_ok = false;
    int64_t mtime = 0, size = 0;
    bool keep_old = false;
    std::map<std::string, StaticHost> names;
  };
  const int64_t old_mtime = c.mtime, old_size = c.size;
  const bool same_path = c.read_path == path;
  // The lambda may refer to locals because this call waits for its result. It fills its own Read
  // and leaves the cache alone until it is back.
  Read r = runtime::RunBlocking([&] {
    Read out;
    struct stat st {};
    // The time and size are taken before the content. If the file changes in between, the older
    // stamp is stored with the newer names, and the next check sees a difference and reads again.
    if (::stat(path.c_str(), &st) == 0) {
      out.stat_ok = true;
      out.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      out.size = st.st_size;
      if (same_path && out.mtime == old_mtime && out.size == old_size) {
        out.keep_old = true;
        return out;
      }
    }
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      // A missing file or one we may not read means no addresses; other failures keep the old.
      out.keep_old = !(errno == ENOENT || errno == EACCES || errno == EPERM || errno == ENOTDIR);
      return out;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ParseInto(text, out.names);
    return out;
  });
  if (r.keep_old) {
    // Without a successful stat the expiry stays put, so the next lookup tries again at once.
    if (r.stat_ok) c.expiry = now + kKeep;
    return;
  }
  c.expiry = now + kKeep;
  c.read_path = path;
  c.names = std::move(r.names);
  c.mtime = r.stat_ok ? r.mtime : 0;
  c.size = r.stat_ok ? r.size : 0;
}

}  // namespace

StaticHost LookupStaticHost(std::string_view host) {
  Cache& c = TheCache();
  std::lock_guard lk(c.mu);
  Refresh(c);
  if (c.names.empty()) return {};
  // Repeats the rule of Key() in the kept buffer, whose capacity assign() can reuse. A change to
  // one has to be made in the other.
  c.key.assign(host);
  for (char& ch : c.key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (c.key.find('.') != std::string::npos && c.key.back() != '.') c.key.push_back('.');
  auto it = c.names.find(c.key);
  return it == c.names.end() ? StaticHost{} : it->second;
}

void SetHostsFilePath(std::string path) {
  Cache& c = TheCache();
  std::lock_guard lk(c.mu);
  c.path = std::move(path);
  c.expiry = {};
  c.names.clear();
}

std::vector<std::pair<std::string, StaticHost>> ParseHostsFile(std::string_view text) {
  std::map<std::string, StaticHost> names;
  ParseInto(text, names);
  return {names.begin(), names.end()};
}

}  // namespace torvane::resolver
