/*
 * Matches hosts and addresses by looking up their list, country or autonomous-system number in the
 * geo databases. The factories make the database ready before they hand out a rule, except for
 * "lan", which needs none. Rules hold only their code and fetch the matcher or backend at each
 * use. Country lookups share a per-side code list in the connection's metadata, so Match on one
 * GEOIP rule can spare a later one the work. GEOIP takes one of two paths, a matcher per country
 * or a backend that returns codes, depending on the geodata mode at the time of the call.
 */
#include "core/rules/common/geo.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/log/log.h"
#include "core/rules/common/address.h"
#include "core/rules/common/payload.h"
#include "core/rules/trie/unicode.h"

namespace torvane::rules::common {

namespace {
bool Contains(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}
}  // namespace

// ---- GEOSITE ----

Result<geodata::SiteMatcherPtr> GEOSITE::GetDomainMatcher() const {
  auto m = geodata::LoadGeoSiteMatcher(country_);
  if (!m.ok()) return Errorf("load GeoSite data error, %w", m.error());
  return m;
}

// A list that fails to load counts as no match, since the bool result cannot carry the error.
bool GEOSITE::MatchDomain(std::string_view host) const {
  if (host.empty()) return false;
  auto m = GetDomainMatcher();
  return m.ok() && (*m)->MatchDomain(host);
}

constant::RuleMatch GEOSITE::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {MatchDomain(m.RuleHost()), adapter_};
}

int64_t GEOSITE::GetRecodeSize() const {
  auto m = GetDomainMatcher();
  return m.ok() ? (*m)->Count() : 0;
}

// The database must be ready before the list is requested. Loading the list once here makes a bad
// code fail at construction instead of silently never matching later.
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter) {
  if (Error err = geodata::InitGeoSite()) {
    log::Errorln("can't initial GeoSite: %s", err);
    return err;
  }
  auto rule = std::make_shared<GEOSITE>(country, adapter);
  auto matcher = rule->GetDomainMatcher();
  if (!matcher.ok()) return matcher.error();
  log::Infoln("Finished initial GeoSite rule %s => %s, records: %d", country, adapter,
              (*matcher)->Count());
  return rule;
}

// ---- GEOIP ----

GEOIP::GEOIP(std::string_view country, std::string_view adapter, bool isSourceIP, bool noResolveIP)
    : country_(trie::ToLower(country)),
      adapter_(adapter),
      noResolveIP_(noResolveIP),
      isSourceIP_(isSourceIP) {}

// Does not check the mode itself; Match and MatchIp call it only after finding geodata mode on,
// while outside callers go through GetIPMatcher.
Result<geodata::IPMatcherPtr> GEOIP::LoadMatcher() const {
  auto m = geodata::LoadGeoIPMatcher(country_);
  if (!m.ok()) return Errorf("[GeoIP] %w", m.error());
  return m;
}

Result<geodata::IPMatcherPtr> GEOIP::GetIPMatcher() const {
  if (!geodata::GeodataMode()) return Error::New("not geodata mode");
  return LoadMatcher();
}

constant::RuleMatch GEOIP::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const net::IP& ip = RuleAddress(m, helper, isSourceIP_, noResolveIP_ || isSourceIP_);
  if (!ip.IsValid()) return {false, adapter_};
  // Answered before the code list is touched, so "lan" neither needs a database nor leaves a trace
  // in the metadata.
  if (country_ == "lan") return {IsLan(ip), adapter_};
  // A reference into the metadata: what is stored below is seen by later GEOIP rules that test the
  // same side of this connection.
  auto& codes = isSourceIP_ ? m.SrcGeoIP : m.DstGeoIP;
  if (geodata::GeodataMode()) {
    // Only positive answers are remembered: another code asks its own matcher.
    if (codes && Contains(*codes, country_)) return {true, adapter_};
    // With rules "us", "de", "de" and an address in "de" only, the first misses and stores
    // nothing, the second asks its matcher and stores "de", and the third answers from the list.
    auto matcher = LoadMatcher();
    if (!matcher.ok() || !(*matcher)->MatchIp(ip)) return {false, adapter_};
    if (!codes) codes.emplace();
    codes->push_back(country_);
    return {true, adapter_};
  }
  // One lookup per connection and side, whatever it found.
  if (!codes) codes = geodata::CurrentBackend()->LookupCode(ip);
  return {Contains(*codes, country_), adapter_};
}

// Takes the same decisions as Match, but with no metadata at hand it repeats the lookup on each
// call.
bool GEOIP::MatchIp(const net::IP& ip) const {
  if (!ip.IsValid()) return false;
  if (country_ == "lan") return IsLan(ip);
  if (geodata::GeodataMode()) {
    auto matcher = LoadMatcher();
    return matcher.ok() && (*matcher)->MatchIp(ip);
  }
  return Contains(geodata::CurrentBackend()->LookupCode(ip), country_);
}

// Outside geodata mode GetIPMatcher fails, so the size is 0 there too, as it is when the list
// cannot be loaded.
int64_t GEOIP::GetRecodeSize() const {
  if (country_ == "lan") return 0;
  auto m = GetIPMatcher();
  return m.ok() ? (*m)->Count() : 0;
}

namespace {
// Holds its own copy of the country code, so it stays usable after the GEOIP rule that made it is
// gone.
class FallbackFilter final : public constant::IpMatcher {
 public:
  explicit FallbackFilter(std::string country) : country_(std::move(country)) {}
  bool MatchIp(const net::IP& ip) const override {
    // Must come before the negated lookups: a local address found in no country list would
    // otherwise count as foreign.
    if (!ip.IsValid() || IsLan(ip)) return false;
    // Local addresses have already left above, so whatever remains is outside "lan".
    if (country_ == "lan") return true;
    if (geodata::GeodataMode()) {
      auto m = geodata::LoadGeoIPMatcher(country_);
      // A failed load gives false, not the inverse of "no match"; otherwise a missing list would
      // mark each public address as foreign.
      return m.ok() && !(*m)->MatchIp(ip);
    }
    return !Contains(geodata::CurrentBackend()->LookupCode(ip), country_);
  }

 private:
  std::string country_;
};
}  // namespace

constant::IpMatcherPtr GEOIP::DnsFallbackFilter() const {
  return std::make_shared<FallbackFilter>(country_);
}

Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter,
                                        bool isSrc, bool noResolveIP) {
  // Built before any database work because the constructor lower-cases the code, so "LAN" also
  // takes the early return and skips InitGeoIP.
  auto rule = std::make_shared<GEOIP>(country, adapter, isSrc, noResolveIP);
  if (rule->GetCountry() == "lan") return rule;
  if (Error err = geodata::InitGeoIP()) {
    log::Errorln("can't initial GeoIP: %s", err);
    return err;
  }
  // Only this mode has a matcher per country, so only here does a code that cannot be loaded
  // refuse the rule.
  if (geodata::GeodataMode()) {
    auto matcher = rule->GetIPMatcher();
    if (!matcher.ok()) return matcher.error();
    log::Infoln("Finished initial GeoIP rule %s => %s, records: %d", rule->GetCountry(), adapter,
                (*matcher)->Count());
  }
  return rule;
}

// ---- IP-ASN ----

constant::RuleMatch ASN::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  const net::IP& ip = RuleAddress(m, helper, isSourceIP_, noResolveIP_ || isSourceIP_);
  if (!ip.IsValid()) return {false, adapter_};
  // The result is written to the metadata whether or not the rule matches: number "64500" with
  // organisation "Example" is stored as "64500 Example". The number alone is then compared, as
  // text, with the payload.
  auto [number, org] = geodata::CurrentBackend()->LookupASN(ip);
  (isSourceIP_ ? m.SrcIPASN : m.DstIPASN) = number + " " + org;
  return {number == asn_, adapter_};
}

Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc,
                                      bool noResolveIP) {
  if (Error err = geodata::InitASN()) {
    log::Errorln("can't initial ASN: %s", err);
    return err;
  }
  return std::make_shared<ASN>(asn, adapter, isSrc, noResolveIP);
}

// The SRC- keywords fix both flags to true and ignore the line's parameters; plain GEOIP and
// IP-ASN read them, so a parameter can turn those into source rules as well.
std::vector<RuleKind> GeoKinds() {
  return {
      {"GEOSITE", [](const RuleArgs& a) { return Up(NewGEOSITE(a.payload, a.target)); }},
      {"GEOIP",
       [](const RuleArgs& a) {
         auto p = ParseParams(a.params);
         return Up(NewGEOIP(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SRC-GEOIP",
       [](const RuleArgs& a) { return Up(NewGEOIP(a.payload, a.target, true, true)); }},
      {"IP-ASN",
       [](const RuleArgs& a) {
         auto p = ParseParams(a.params);
         return Up(NewIPASN(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SRC-IP-ASN",
       [](const RuleArgs& a) { return Up(NewIPASN(a.payload, a.target, true, true)); }},
  };
}

}  // namespace torvane::rules::common
