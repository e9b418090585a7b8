#pragma once
// The core home folder and the paths of its files. One record per core, `Path()`, holds the home
// folder, the configuration file and the extra roots (environment "SAFE_PATHS") from which
// configuration and the control API may read files. It resolves relative paths against the home
// folder, decides whether a path is allowed, names provider cache files and finds the geo
// databases whatever the letter case of their file names.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"

namespace torvane::constant {

// The identity of every error made by `PathRecord::ErrNotSafePath` (compare with `Is`).
extern const Error ErrNotSafePathKind;

class PathRecord {
 public:
  // Where the start-up values come from; a test passes its own.
  struct Environment {
    std::function<std::optional<std::string>(const char*)> getenv;  // nullopt when unset
    Result<std::string> user_home = Error::New("no home");
    std::string working_dir;
  };
  // The record as the process builds it at start, from the real environment.
  static PathRecord FromProcess();
  static PathRecord FromEnvironment(const Environment& env);

  PathRecord(const PathRecord& o);
  PathRecord& operator=(const PathRecord& o);

  const std::string& HomeDir() const { return home_dir_; }
  const std::string& Config() const { return config_file_; }
  // A relative folder is made absolute against the working directory of this moment, so that
  // the paths made from it never change meaning, nor get the folder joined twice by Resolve.
  void SetHomeDir(std::string folder);
  void SetConfig(std::string file) { config_file_ = std::move(file); }
  bool AllowUnsafePath() const { return allow_unsafe_path_; }

  // An absolute path unchanged; a relative one joined to the home folder.
  std::string Resolve(std::string_view path) const;
  // Whether the path lies in the home folder or a root of SAFE_PATHS (the root itself counts).
  // Symbolic links in the existing part of the path and of each root are resolved first, so a
  // link inside a root that points outside it does not make a path safe.
  bool IsSafePath(std::string_view path) const;
  // The home folder followed by the roots of SAFE_PATHS.
  std::vector<std::string> SafePaths() const;
  // "path is not subpath of home directory or SAFE_PATHS: <path> \n allowed paths: [a b]".
  Error ErrNotSafePath(std::string_view path) const;

  // home/prefix/<md5 of data in 32 lower-case hex digits>: the cache file of a provider.
  std::string GetPathByHash(std::string_view prefix, std::string_view data) const;
  std::string GetAssetLocation(std::string_view file) const;
  std::string Cache() const;

  // The data files, found in the home folder under any letter case; each remembers the name it
  // found. The empty text when the home folder cannot be listed.
  std::string MMDB();
  std::string ASN();
  std::string BundleJWN();
  std::string GeoIP();
  std::string GeoSite();

  // The data-file names as last found on disk.
  std::string GeoSiteFileName() const;
  std::string GeoIPFileName() const;
  std::string ASNFileName() const;
  std::string RuleBundleFileName() const;

 private:
  PathRecord() = default;
  std::string FindDataFile(std::initializer_list<std::string_view> wanted, std::string* variable,
                           std::string_view fallback);

  std::string home_dir_;
  std::string config_file_ = "config.yaml";
  bool allow_unsafe_path_ = false;
  std::vector<std::string> safe_paths_;

  // Lookups on any task may rename these while loaders read them.
  mutable std::mutex names_mu_;
  std::string geosite_file_ = "GeoSite.dat";
  std::string geoip_file_ = "GeoIP.dat";
  std::string asn_file_ = "ASN.mmdb";
  std::string rule_bundle_file_ = "BundleJWN.7z";
};

// The running core's record (see hub::Core). A core starts with a copy of the record that ran
// when it was made (the host's or the test's home folder), and what it changes stays its own. A
// process without a core has one record, built from the environment on first use.
PathRecord& Path();
// A copy of the running record, for a new core.
std::shared_ptr<PathRecord> NewPathRecord();
utils::CurrentSlot<PathRecord>& PathSlot();

// Lexical path helpers with the usual slash-separated rules.
namespace pathutil {
// Shortest equivalent path: "." for empty, no "//", no "./", ".." folded where possible.
std::string Clean(std::string_view p);
// Non-empty elements joined with '/' and cleaned ("" when all are empty).
std::string Join(std::initializer_list<std::string_view> elems);
// The lexical relative path from base to target; an error when none exists.
Result<std::string> Rel(std::string_view base, std::string_view target);
// Not empty, not absolute, and not climbing out with "..".
bool IsLocal(std::string_view p);
// "1", "t", "T", "TRUE", "true", "True" and the false forms; nullopt for anything else.
std::optional<bool> ParseBool(std::string_view s);
}  // namespace pathutil

}  // namespace torvane::constant
