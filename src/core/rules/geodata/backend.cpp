/*
 * Keeps the geo databases present and verified on disk, and turns list codes into cached matchers.
 * Each Init call downloads a missing file, verifies it, and replaces a broken one by one further
 * download before giving up. The Load calls read lists through the configured loader, build a
 * matcher and cache it without its negation. Settings, Init state and caches have separate locks,
 * and work runs on a copy of the settings, so a slow download blocks neither Configure nor the
 * caches. The free functions at the end reach the one shared backend through Install.
 */
#include "core/rules/geodata/backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/sync.h"
#include "core/component/resource/vehicle.h"
#include "core/constant/path.h"
#include "core/log/log.h"
#include "core/rules/geodata/geolist.h"
#include "core/rules/geodata/matcher.h"
#include "core/rules/geodata/mmdb.h"
#include "core/rules/geodata/mph.h"

namespace torvane::geodata {

namespace {

constexpr Duration kDownloadTimeout = std::chrono::seconds(90);

// stat follows links, so a link to a regular file counts as present, while a folder at the path
// counts as missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char may hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Removes a database that failed verification so that it can be downloaded again, but only
// when its content is at fault: a file that cannot be read at all (no permission, a folder in
// its way, a wrong path, an I/O error) stays, and the error says why.
Error RemoveInvalid(const std::string& path, const std::string& name, const Error& invalid) {
  if (ErrnoOf(invalid) != 0) return Errorf("can't read %s: %s", name, invalid);
  // The verification error may carry no errno although the file can't be opened, so opening it
  // here tells an unreadable file from one with bad content.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Errorf("can't read %s: %s", name, OpError("open", "", path, ErrnoError(errno)));
  ::close(fd);
  // ENOENT means that the file is already gone, which is the wanted result.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Errorf("can't remove invalid %s: %s", name, ErrnoError(errno));
  // An empty Error tells the caller that the path is free for a new download.
  return Error();
}

}  // namespace

class DefaultBackend final : public Backend {
 public:
  Error InitGeoSite() override;
  Error InitGeoIP() override;
  Error InitASN() override;
  bool GeodataMode() const override { return Get().geodata_mode; }
  Result<SiteMatcherPtr> LoadGeoSiteMatcher(std::string_view code) override;
  Result<IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) override;
  std::vector<std::string> LookupCode(const net::IP& ip) override {
    auto r = mmdb::IPInstance();
    // Without a loaded database the answer is an empty list, not an error.
    return r ? r->LookupCode(ip) : std::vector<std::string>{};
  }
  std::pair<std::string, std::string> LookupASN(const net::IP& ip) override {
    auto r = mmdb::ASNInstance();
    return r ? r->LookupASN(ip) : std::pair<std::string, std::string>{};
  }

  // Returns a copy, so callers can work through a whole download or load without holding
  // settings_mu_ and without seeing a change halfway.
  Settings Get() const {
    std::lock_guard lk(settings_mu_);
    return settings_;
  }
  void Set(const Settings& s) {
    std::lock_guard lk(settings_mu_);
    settings_ = s;
  }
  void ClearSite() {
    std::lock_guard lk(cache_mu_);
    site_cache_.clear();
  }
  void ClearIP() {
    std::lock_guard lk(cache_mu_);
    ip_cache_.clear();
  }

  // Each flag is set at the start of its Init, before anything can fail, so it records that the
  // kind was asked for, not that its database is ready.
  std::atomic<bool> geoip_in_use{false}, geosite_in_use{false}, asn_in_use{false};

 private:
  // Downloads when missing, verifies once, replaces a broken file by one more download that
  // must verify too.
  Error EnsureList(const std::string& path, const std::string& name, const std::string& url,
                   const std::function<Error()>& verify, bool& verified);

  mutable std::mutex settings_mu_;
  Settings settings_;
  Mutex site_mu_, ip_mu_, asn_mu_;  // one Init of each kind at a time (held across downloads)
  bool site_verified_ = false, asn_verified_ = false;
  int ip_state_ = 0;  // 0 not verified, 1 GeoIP.dat verified, 2 MMDB verified
  std::mutex cache_mu_;
  // Keys look like "mph\ncn@ads": matcher setting, newline, list and attributes. Negation is not
  // part of the key.
  std::map<std::string, SiteMatcherPtr, std::less<>> site_cache_;
  std::map<std::string, IPMatcherPtr, std::less<>> ip_cache_;
};

namespace {

Result<std::vector<SiteDomain>> LoadSite(const Settings& s, std::string_view list) {
  auto loader = GetGeoDataLoader(s.loader);
  if (!loader.ok()) return loader.error();
  return (*loader)->LoadGeoSite(list);
}

// The matcher group the site-matcher setting names ("mph", else the succinct one).
Result<SiteMatcherPtr> BuildSite(const Settings& s, const std::vector<SiteDomain>& domains) {
  return s.matcher == "mph" ? NewMphMatcherGroup(domains) : NewSuccinctMatcherGroup(domains);
}

}  // namespace

// The file is written only after the status was checked and the whole body read, so a failed
// request leaves the path as it was.
Error DownloadToPath(const std::string& url, const std::string& path) {
  auto requester = component::resource::CurrentRequester();
  if (!requester) return component::resource::ErrNoRequester;
  auto [ctx, cancel] = WithTimeout(Background(), kDownloadTimeout);
  // Cancels the context on every return path below, early errors included.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  auto resp = requester(ctx, url, "GET", {}, "");
  if (!resp.ok()) return resp.error();
  if ((*resp)->status < 200 || (*resp)->status > 299)
    return Errorf("%s: %s", component::resource::RedactURL(url), (*resp)->status_line);
  auto body = component::resource::ReadBody(**resp, component::resource::kMaxContentBytes);
  if (!body.ok()) return body.error();
  return component::resource::SafeWrite(path, *body);
}

// The caller must hold the mutex that guards verified, which is read and updated here. It becomes
// true only after verify has succeeded, so a failed second check is tried again at the next Init.
// A missing file whose first download is also broken costs two downloads in one call.
Error DefaultBackend::EnsureList(const std::string& path, const std::string& name,
                                 const std::string& url, const std::function<Error()>& verify,
                                 bool& verified) {
  if (!Exists(path)) {
    log::Infoln("Can't find %s, start download", name);
    if (Error e = DownloadToPath(url, path)) return Errorf("can't download %s: %s", name, e);
    log::Infoln("Download %s finish", name);
    // A verification of the earlier file says nothing about the new one.
    verified = false;
  }
  if (verified) return Error();
  if (Error e = verify()) {
    if (Error r = RemoveInvalid(path, name, e)) return r;
    log::Warnln("%s invalid, remove and download: %s", name, e);
    if (Error d = DownloadToPath(url, path)) return Errorf("can't download %s: %s", name, d);
    if (Error again = verify()) return Errorf("can't download %s: %s", name, again);
  }
  verified = true;
  return Error();
}

Error DefaultBackend::InitGeoSite() {
  geosite_in_use.store(true);
  std::lock_guard lk(site_mu_);
  const Settings s = Get();
  const std::string path = constant::Path().GeoSite();
  return EnsureList(
      path, "GeoSite.dat", s.geosite_url,
      [&]() -> Error {
        // Loading one list and building its matcher serves as the check, so it covers the loader,
        // the file and the matcher group together.
        auto d = LoadSite(s, "cn");
        if (!d.ok()) return d.error();
        auto m = BuildSite(s, *d);
        return m.ok() ? Error() : m.error();
      },
      site_verified_);
}

Error DefaultBackend::InitGeoIP() {
  geoip_in_use.store(true);
  std::lock_guard lk(ip_mu_);
  const Settings s = Get();
  if (s.geodata_mode) {
    // ip_state_ is shared by both modes, so changing the mode forces a new check. With state 2 and
    // geodata_mode switched on, verified starts false and GeoIP.dat is checked; switching back
    // finds state 1 and verifies the MMDB again.
    bool verified = ip_state_ == 1;
    const std::string path = constant::Path().GeoIP();
    Error e = EnsureList(
        path, "GeoIP.dat", s.geoip_url,
        [&]() -> Error {
          auto loader = GetGeoDataLoader(s.loader);
          if (!loader.ok()) return loader.error();
          auto c = (*loader)->LoadGeoIP("cn");
          if (!c.ok()) return c.error();
          auto m = NewGeoIPMatcher(*c);
          return m.ok() ? Error() : m.error();
        },
        verified);
    ip_state_ = verified ? 1 : 0;
    return e;
  }
  const std::string path = constant::Path().MMDB();
  if (!Exists(path)) {
    log::Infoln("Can't find MMDB, start download");
    if (Error e = DownloadToPath(s.mmdb_url, path)) return Errorf("can't download MMDB: %s", e);
    ip_state_ = 0;
  }
  if (ip_state_ != 2) {
    if (Error invalid = mmdb::Verify(path)) {
      if (Error r = RemoveInvalid(path, "MMDB", invalid)) return r;
      log::Warnln("MMDB invalid, remove and download: %s", invalid);
      if (Error e = DownloadToPath(s.mmdb_url, path)) return Errorf("can't download MMDB: %s", e);
      if (Error again = mmdb::Verify(path)) return Errorf("can't download MMDB: %s", again);
    }
    // The reload follows a successful check and is skipped while ip_state_ stays 2, so repeated
    // Init calls don't reload the database.
    mmdb::ReloadIP();
    ip_state_ = 2;
  }
  return Error();
}

// Follows the MMDB branch of InitGeoIP, but with its own mutex and flag, so the geodata mode has
// no influence on it.
Error DefaultBackend::InitASN() {
  asn_in_use.store(true);
  std::lock_guard lk(asn_mu_);
  const Settings s = Get();
  const std::string path = constant::Path().ASN();
  if (!Exists(path)) {
    log::Infoln("Can't find ASN.mmdb, start download");
    if (Error e = DownloadToPath(s.asn_url, path)) return Errorf("can't download ASN.mmdb: %s", e);
    log::Infoln("Download ASN.mmdb finish");
    asn_verified_ = false;
  }
  if (!asn_verified_) {
    if (Error invalid = mmdb::Verify(path)) {
      if (Error r = RemoveInvalid(path, "ASN", invalid)) return r;
      log::Warnln("ASN invalid, remove and download: %s", invalid);
      if (Error e = DownloadToPath(s.asn_url, path)) return Errorf("can't download ASN: %s", e);
      if (Error again = mmdb::Verify(path)) return Errorf("can't download ASN: %s", again);
    }
    mmdb::ReloadASN();
    asn_verified_ = true;
  }
  return Error();
}

// Accepts "[!]list[@attr...]". "!CN@Ads@x" gives negate, list "cn", attributes "ads" and "x", and
// the key "cn@ads,x". Attributes keep their written order in the key, so "cn@x@ads" is cached as a
// separate entry with the same domains.
Result<SiteMatcherPtr> DefaultBackend::LoadGeoSiteMatcher(std::string_view code_in) {
  std::string_view code = code_in;
  if (code.empty() || code == "!") return Error::New("country code could not be empty");
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  const std::string lowered = Lower(code);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = lowered.find('@', start);
    parts.emplace_back(
        lowered.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  const std::string list(Trim(parts[0]));
  std::vector<std::string> attrs;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string a = Lower(Trim(parts[i]));
    // Empty attributes are dropped, so "cn@" has the key "cn" and loads the full list, with a
    // warning if it was not cached.
    if (!a.empty()) attrs.push_back(std::move(a));
  }
  if (list.empty()) return Errorf("empty listname in rule: %s", lowered);
  std::string key = list;
  if (!attrs.empty()) {
    key += "@";
    for (size_t i = 0; i < attrs.size(); ++i) key += (i ? "," : "") + attrs[i];
  }
  const Settings settings = Get();
  // Matchers of both groups are cached apart, so a changed setting takes effect at the next
  // load.
  const std::string cache_key = settings.matcher + "\n" + key;
  SiteMatcherPtr matcher;
  {
    // The lock is not held while a list loads. Two threads may therefore build the same matcher;
    // emplace keeps the first one in the cache, and each caller still returns a valid matcher.
    std::lock_guard lk(cache_mu_);
    if (auto it = site_cache_.find(cache_key); it != site_cache_.end()) matcher = it->second;
  }
  if (!matcher) {
    log::Infoln("Load GeoSite rule: %s", key);
    auto domains = LoadSite(settings, list);
    if (!domains.ok()) return domains.error();
    std::vector<SiteDomain> kept;
    if (!attrs.empty()) {
      for (const auto& d : *domains) {
        // A domain is kept only if it carries every requested attribute: with "ads" and "x" asked
        // for, one tagged just "ads" is dropped.
        bool all = true;
        for (const auto& a : attrs) {
          bool has = false;
          for (const auto& k : d.attributes)
            if (Lower(k) == a) has = true;
          if (!has) all = false;
        }
        if (all) kept.push_back(d);
      }
      // No match is only a warning; a matcher is still built from the empty list and cached.
      if (kept.empty()) log::Warnln("attribute match no rule: geosite: %s", lowered);
    } else {
      if (lowered.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lowered);
      kept = std::move(*domains);
    }
    auto built = BuildSite(settings, kept);
    if (!built.ok()) return built.error();
    matcher = *built;
    std::lock_guard lk(cache_mu_);
    site_cache_.emplace(cache_key, matcher);
  }
  // Negation wraps the cached matcher at the end, so "cn" and "!cn" share one entry.
  return negate ? NotSiteMatcher(matcher) : matcher;
}

// Works like LoadGeoSiteMatcher, but without attributes or trimming. The cache key is the
// lower-cased code alone, so an entry outlives a change of settings until ClearGeoIPCache is
// called.
Result<IPMatcherPtr> DefaultBackend::LoadGeoIPMatcher(std::string_view code_in) {
  std::string_view code = code_in;
  if (code.empty()) return Error::New("country code could not be empty");
  const bool negate = code.front() == '!';
  if (negate) code.remove_prefix(1);
  const std::string lowered = Lower(code);
  IPMatcherPtr matcher;
  {
    std::lock_guard lk(cache_mu_);
    if (auto it = ip_cache_.find(lowered); it != ip_cache_.end()) matcher = it->second;
  }
  if (!matcher) {
    log::Infoln("Load GeoIP rule: %s", lowered);
    // The lambda gathers the failures of loader, list and matcher into one result, so the warning
    // is written in one place and nothing failed enters the cache.
    auto built = [&]() -> Result<IPMatcherPtr> {
      auto loader = GetGeoDataLoader(Get().loader);
      if (!loader.ok()) return loader.error();
      auto cidrs = (*loader)->LoadGeoIP(lowered);
      if (!cidrs.ok()) return cidrs.error();
      return NewGeoIPMatcher(*cidrs);
    }();
    if (!built.ok()) {
      log::Warnln("Load GeoIP rule: %s", lowered);
      return built.error();
    }
    matcher = *built;
    std::lock_guard lk(cache_mu_);
    ip_cache_.emplace(lowered, matcher);
  }
  return negate ? NotIPMatcher(matcher) : matcher;
}

std::shared_ptr<DefaultBackend> Install() {
  // OwnBackend holds only what this function made, so the cast back is exact.
  return std::static_pointer_cast<DefaultBackend>(
      OwnBackend([]() -> BackendPtr { return std::make_shared<DefaultBackend>(); }));
}

// Only stores the settings: it neither downloads nor clears a cache, and an Init or load already
// running keeps the copy it took.
void Configure(const Settings& settings) { Install()->Set(settings); }
Settings CurrentSettings() { return Install()->Get(); }
void ClearGeoSiteCache() { Install()->ClearSite(); }
void ClearGeoIPCache() { Install()->ClearIP(); }

// The flags are read one after another, so an Init running at the same time may show in one and
// not yet in another.
InUse KindsInUse() {
  auto b = Install();
  return {b->geoip_in_use.load(), b->geosite_in_use.load(), b->asn_in_use.load()};
}

}  // namespace torvane::geodata
