/*
 * Works out where the program's files live and whether a path may be used. The environment yields
 * a home folder and extra allowed roots; Resolve puts relative paths under home, and IsSafePath
 * compares link-resolved forms with those roots through the lexical helpers in pathutil. Data
 * files are found by scanning the home folder without regard to case, and the name found is
 * remembered under names_mu_. The home folder is read and written without that lock, so SetHomeDir
 * must not run while other threads use the record.
 */
#include "core/constant/path.h"

#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/constant/version.h"
#include "platform/api/system.h"

namespace torvane::constant {

const Error ErrNotSafePathKind = Error::Sentinel("path is not safe");

namespace pathutil {

// Works on the text alone and never looks at the disk: "a/../../b" becomes "../b", and "/../a"
// becomes "/a".
std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." that was kept cannot be cancelled by the next one, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb out; a rooted one stops at "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipped so that an empty first element does not turn the result into an absolute path: ""
    // and "a" give "a", not "/a".
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

// Drops the leading elements both paths share, then climbs out of what is left of base. From
// "/a/b/c" to "/a/d" the shared part is "/a/", the rest "b/c" takes two climbs, and the result is
// "../../d".
Result<std::string> Rel(std::string_view basepath, std::string_view targpath) {
  std::string base = Clean(basepath);
  std::string targ = Clean(targpath);
  // The loop below also depends on this return: equal paths would go on comparing empty elements
  // without end.
  if (targ == base) return std::string(".");
  // "." is no element to climb out of, so from "." to "a" the result is plain "a".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed)
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                      std::string(basepath));
  // Skip the common leading elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // What is left of base starts by climbing into a folder whose name is unknown, so no way back
  // can be written.
  if (base.compare(b0, bi - b0, "..") == 0)
    return Error::New("Rel: can't make " + std::string(targpath) + " relative to " +
                      std::string(basepath));
  if (b0 != bl) {
    // Climb out of the rest of base, then descend into the rest of targ.
    std::string out = "..";
    // One climb is already in out; each slash left in base stands for one more.
    for (size_t k = b0; k < bl; ++k)
      if (base[k] == '/') out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

bool IsLocal(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  std::string cleaned = Clean(p);
  // The slash matters: "../x" leaves the folder, while "..x" is an ordinary name.
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

}  // namespace pathutil

namespace {

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The path with the symbolic links of its existing part resolved, then cleaned; the missing tail
// is appended lexically. The lexical form when the existing part cannot be examined.
std::string RealForm(const std::string& path) {
  std::string head = path;
  // Holds the missing elements, last one first. For "/h/new/x" where "/h" exists it collects "x",
  // then "new", and they are appended in reverse.
  std::vector<std::string> tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out = real;
      // realpath allocated this buffer, so it has to be released here.
      std::free(real);
      for (auto it = tail.rbegin(); it != tail.rend(); ++it) out += "/" + *it;
      return pathutil::Clean(out);
    }
    // Only a missing element sends the walk one level up; other failures, such as denied access or
    // a loop of links, end it.
    if (errno != ENOENT && errno != ENOTDIR) break;
    // Neither has a parent to try, so going on would repeat the same step for ever.
    if (head == "/" || head == ".") break;
    while (head.size() > 1 && head.back() == '/') head.pop_back();
    size_t slash = head.rfind('/');
    // A single relative name is left, so its parent is the working folder.
    if (slash == std::string::npos) {
      tail.push_back(head);
      head = ".";
      continue;
    }
    tail.push_back(head.substr(slash + 1));
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
  return pathutil::Clean(path);
}

// Unicode case-folded equality of a file name with an ASCII name: besides ASCII case, the two
// non-ASCII letters that fold onto ASCII (long s and the Kelvin sign) count.
bool EqualFoldAscii(std::string_view name, std::string_view wanted) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Counts bytes of name, which may advance by 1, 2 or 3 for one letter of wanted.
  size_t i = 0;
  for (char w : wanted) {
    if (i >= name.size()) return false;
    const char lw = lower(w);
    auto u = static_cast<unsigned char>(name[i]);
    if (u < 0x80) {
      if (lower(name[i]) != lw) return false;
      ++i;
    } else if (lw == 's' && name.substr(i, 2) == "\xC5\xBF") {  // U+017F
      i += 2;
    } else if (lw == 'k' && name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      i += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean that name is longer than wanted.
  return i == name.size();
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  // Empty when the folder cannot be read; callers then leave their path relative.
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

// Goes through the assignment because the mutex cannot be copied; the new record keeps its own.
PathRecord::PathRecord(const PathRecord& o) { *this = o; }

PathRecord& PathRecord::operator=(const PathRecord& o) {
  // Without this, self-assignment would lock the same mutex twice below.
  if (this == &o) return *this;
  home_dir_ = o.home_dir_;
  config_file_ = o.config_file_;
  allow_unsafe_path_ = o.allow_unsafe_path_;
  safe_paths_ = o.safe_paths_;
  // Takes both locks together, so two records assigned to each other at the same time cannot
  // deadlock.
  std::scoped_lock lock(names_mu_, o.names_mu_);
  geosite_file_ = o.geosite_file_;
  geoip_file_ = o.geoip_file_;
  asn_file_ = o.asn_file_;
  rule_bundle_file_ = o.rule_bundle_file_;
  return *this;
}

PathRecord PathRecord::FromEnvironment(const Environment& env) {
  PathRecord p;
  // Without a getter, each variable counts as unset.
  auto getenv = [&](const char* name) { return env.getenv ? env.getenv(name) : std::nullopt; };
  std::string home = env.user_home.ok() ? env.user_home.value() : env.working_dir;

  // A value that is not a known boolean, such as "yes", leaves the path check on.
  if (auto skip = getenv("SKIP_SAFE_PATH_CHECK"))
    p.allow_unsafe_path_ = pathutil::ParseBool(*skip).value_or(false);

  p.home_dir_ = pathutil::Join({home, ".config", CoreName});
  struct stat st;
  // XDG_CONFIG_HOME is looked at only when the default folder cannot be examined; an existing one
  // wins.
  if (::stat(p.home_dir_.c_str(), &st) != 0) {
    if (auto xdg = getenv("XDG_CONFIG_HOME")) p.home_dir_ = pathutil::Join({*xdg, CoreName});
  }
  // A relative folder (an empty or relative XDG_CONFIG_HOME) is taken from the working folder.
  if (!p.home_dir_.empty() && p.home_dir_[0] != '/' && !env.working_dir.empty())
    p.home_dir_ = pathutil::Join({env.working_dir, p.home_dir_});

  if (auto list = getenv("SAFE_PATHS")) {
    // The platform's path-list separator.
    std::string_view rest = *list;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // The npos case needs its own branch: npos + 1 wraps to 0 and would yield the same text
      // again without end.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      entry = Trim(entry);
      // Blank entries are dropped: " /a : :/b" gives "/a" and "/b".
      if (!entry.empty()) p.safe_paths_.emplace_back(entry);
    }
  }
  return p;
}

PathRecord PathRecord::FromProcess() {
  Environment env;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  env.user_home = platform::UserHomeDir();
  env.working_dir = WorkingDir();
  return FromEnvironment(env);
}

utils::CurrentSlot<PathRecord>& PathSlot() {
  // Never destroyed, nor is the process's record: paths are still resolved while the process
  // ends.
  static auto* slot = new utils::CurrentSlot<PathRecord>(
      [] { return std::make_shared<PathRecord>(PathRecord::FromProcess()); });
  return *slot;
}

// The record lives while its core does, or for the whole process.
PathRecord& Path() { return *PathSlot().Get(); }

std::shared_ptr<PathRecord> NewPathRecord() { return std::make_shared<PathRecord>(Path()); }

void PathRecord::SetHomeDir(std::string folder) {
  // Made absolute at once, so that a later change of working folder does not move the home folder.
  if (!folder.empty() && folder[0] != '/') {
    const std::string cwd = WorkingDir();
    if (!cwd.empty()) folder = pathutil::Join({cwd, folder});
  }
  home_dir_ = std::move(folder);
}

std::string PathRecord::Resolve(std::string_view path) const {
  // An absolute path is returned as given, not even cleaned. A relative one is cleaned after
  // joining, so "../x" ends up beside the home folder and an empty path gives the home folder
  // itself.
  if (!path.empty() && path[0] == '/') return std::string(path);
  return pathutil::Join({home_dir_, path});
}

bool PathRecord::IsSafePath(std::string_view path) const {
  if (allow_unsafe_path_) return true;
  // Target and roots both have their links resolved, so a link inside a root is judged by where it
  // leads.
  const std::string target = RealForm(Resolve(path));
  for (const std::string& root : SafePaths()) {
    auto rel = pathutil::Rel(RealForm(root), target);
    // For root "/h", "/h/a" gives "a" and passes, while "/etc/x" gives "../etc/x" and does not. A
    // failed Rel counts as outside this root.
    if (rel.ok() && pathutil::IsLocal(*rel)) return true;
  }
  return false;
}

std::vector<std::string> PathRecord::SafePaths() const {
  std::vector<std::string> out;
  out.reserve(safe_paths_.size() + 1);
  out.push_back(home_dir_);
  out.insert(out.end(), safe_paths_.begin(), safe_paths_.end());
  return out;
}

Error PathRecord::ErrNotSafePath(std::string_view path) const {
  std::string list = "[";
  bool first = true;
  for (const std::string& root : SafePaths()) {
    if (!first) list += ' ';
    list += root;
    first = false;
  }
  list += ']';
  return Error::Wrap("path is not subpath of home directory or SAFE_PATHS: " + std::string(path) +
                         " \n allowed paths: " + list,
                     ErrNotSafePathKind);
}

std::string PathRecord::GetPathByHash(std::string_view prefix, std::string_view data) const {
  // The same data gives the same 32-digit file name, whatever characters the data holds; prefix
  // keeps different uses in separate folders.
  return pathutil::Join({home_dir_, prefix, Md5Hex(data)});
}

std::string PathRecord::GetAssetLocation(std::string_view file) const {
  return pathutil::Join({home_dir_, file});
}

std::string PathRecord::Cache() const { return pathutil::Join({home_dir_, "cache.db"}); }

std::string PathRecord::FindDataFile(std::initializer_list<std::string_view> wanted,
                                     std::string* variable, std::string_view fallback) {
  DIR* dir = ::opendir(home_dir_.empty() ? "." : home_dir_.c_str());
  // An unreadable folder gives an empty path, not the fallback.
  if (!dir) return {};
  std::vector<std::string> files;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems do not report the type. lstat does not follow links, so a link to a folder
    // counts as a file, as it does with d_type.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((home_dir_ + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!is_dir) files.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the choice repeatable when several files match.
  std::sort(files.begin(), files.end());
  // The first match in file order wins, whatever its place in wanted: "Country.mmdb" comes before
  // "geoip.db" because upper-case letters sort first.
  for (const std::string& name : files) {
    for (std::string_view w : wanted) {
      if (EqualFoldAscii(name, w)) {
        std::lock_guard lock(names_mu_);
        *variable = name;
        return pathutil::Join({home_dir_, name});
      }
    }
  }
  // Nothing matched, so the remembered name is left alone.
  return pathutil::Join({home_dir_, fallback});
}

// Shares geoip_file_ with GeoIP, so GeoIPFileName tells what the latest successful search of
// either one found.
std::string PathRecord::MMDB() {
  return FindDataFile({"Country.mmdb", "geoip.db", "geoip.selvanedb"}, &geoip_file_,
                      "geoip.selvanedb");
}
// The fallback is the remembered name. ASNFileName releases the lock before FindDataFile takes it,
// and its returned string lives until the call ends.
std::string PathRecord::ASN() { return FindDataFile({"ASN.mmdb"}, &asn_file_, ASNFileName()); }
std::string PathRecord::BundleJWN() {
  return FindDataFile({"BundleJWN.7z"}, &rule_bundle_file_, RuleBundleFileName());
}
std::string PathRecord::GeoIP() { return FindDataFile({"GeoIP.dat"}, &geoip_file_, "GeoIP.dat"); }
std::string PathRecord::GeoSite() {
  return FindDataFile({"GeoSite.dat"}, &geosite_file_, "GeoSite.dat");
}

// Returns a copy made under the lock, since a search on another thread may replace the name.
std::string PathRecord::GeoSiteFileName() const {
  std::lock_guard lock(names_mu_);
  return geosite_file_;
}
std::string PathRecord::GeoIPFileName() const {
  std::lock_guard lock(names_mu_);
  return geoip_file_;
}
std::string PathRecord::ASNFileName() const {
  std::lock_guard lock(names_mu_);
  return asn_file_;
}
std::string PathRecord::RuleBundleFileName() const {
  std::lock_guard lock(names_mu_);
  return rule_bundle_file_;
}

}  // namespace torvane::constant
