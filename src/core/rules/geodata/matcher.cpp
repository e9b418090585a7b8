/*
 * Turns decoded list entries into matchers that answer for one host or one address. The two
 * builders check every entry and give up on the first bad one, so a matcher comes only from a
 * fully accepted list. Full and domain patterns go into one set and address ranges into another,
 * while substrings and expressions stay in a vector that is tried one by one. The negating
 * matchers wrap another matcher and flip its answer.
 */
#include "core/rules/geodata/matcher.h"

#include <re2/re2.h>

#include "core/common/encoding/format.h"
#include "core/rules/cidr/ipcidr_set.h"
#include "core/rules/trie/domain_set.h"
#include "core/rules/trie/domain_trie.h"

namespace torvane::geodata {

namespace {

class SuccinctSiteMatcher final : public SiteMatcher {
 public:
  // re is set only for an expression and stays null for a substring, so regex must be tested
  // before re is used.
  struct Other {
    bool regex = false;
    std::string pattern;
    std::unique_ptr<re2::RE2> re;
  };
  SuccinctSiteMatcher(std::unique_ptr<trie::DomainSet> set, std::vector<Other> others,
                      int64_t count)
      : set_(std::move(set)), others_(std::move(others)), count_(count) {}
  // The set is asked first, as one lookup there can spare the walk over others_. A null set simply
  // holds nothing.
  bool MatchDomain(std::string_view host) const override {
    if (set_ && set_->Has(host)) return true;
    for (const auto& o : others_) {
      // Both kinds match anywhere in the host: the substring "mail" hits "webmail.example". An
      // empty substring would match every host.
      if (o.regex ? re2::RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *o.re)
                  : host.find(o.pattern) != std::string_view::npos)
        return true;
    }
    return false;
  }
  // The number of list entries given to the builder, duplicates included, not the number of
  // distinct patterns.
  int64_t Count() const override { return count_; }

 private:
  std::unique_ptr<trie::DomainSet> set_;
  std::vector<Other> others_;
  int64_t count_;
};

class ListIPMatcher final : public IPMatcher {
 public:
  ListIPMatcher(std::unique_ptr<cidr::IpCidrSet> set, int64_t count)
      : set_(std::move(set)), count_(count) {}
  bool MatchIp(const net::IP& ip) const override { return set_->IsContain(ip); }
  int64_t Count() const override { return count_; }

 private:
  std::unique_ptr<cidr::IpCidrSet> set_;
  int64_t count_;
};

// Dereferences inner without a check, so inner must not be null. Count passes through unchanged
// because negation adds no entries.
class NotSite final : public SiteMatcher {
 public:
  explicit NotSite(SiteMatcherPtr inner) : inner_(std::move(inner)) {}
  bool MatchDomain(std::string_view host) const override { return !inner_->MatchDomain(host); }
  int64_t Count() const override { return inner_->Count(); }

 private:
  SiteMatcherPtr inner_;
};

// The address counterpart of NotSite, with the same need for a non-null inner matcher.
class NotIP final : public IPMatcher {
 public:
  explicit NotIP(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  bool MatchIp(const net::IP& ip) const override { return !inner_->MatchIp(ip); }
  int64_t Count() const override { return inner_->Count(); }

 private:
  IPMatcherPtr inner_;
};

}  // namespace

Result<SiteMatcherPtr> NewSuccinctMatcherGroup(const std::vector<SiteDomain>& domains) {
  trie::DomainTrie<> tree;
  std::vector<SuccinctSiteMatcher::Other> others;
  for (const auto& d : domains) {
    switch (d.type) {
      case SiteDomain::Plain: others.push_back({false, d.value, nullptr}); break;
      case SiteDomain::Regex: {
        re2::RE2::Options opts;
        // RE2 would otherwise log a bad expression itself; the error is returned to the caller
        // instead.
        opts.set_log_errors(false);
        auto re = std::make_unique<re2::RE2>(d.value, opts);
        // Checked here, once, so that MatchDomain can use the expression without asking again.
        if (!re->ok()) return Errorf("error parsing regexp: %s: `%s`", re->error(), d.value);
        others.push_back({true, d.value, std::move(re)});
        break;
      }
      case SiteDomain::Domain:
        // The "+." prefix is what sets a domain pattern apart from a full one in the shared tree:
        // "example.com" goes in as "+.example.com" here and unchanged for Full.
        if (Error e = tree.Insert("+." + d.value)) return e;
        break;
      case SiteDomain::Full:
        if (Error e = tree.Insert(d.value)) return e;
        break;
      // Reached by the -1 that DecodeGeoSite stores for an unknown kind.
      default: return Errorf("unsupported domain type %v", d.type);
    }
  }
  return SiteMatcherPtr(std::make_shared<SuccinctSiteMatcher>(
      tree.NewDomainSet(), std::move(others), static_cast<int64_t>(domains.size())));
}

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<Cidr>& cidrs) {
  auto set = cidr::NewIpCidrSet();
  for (const auto& c : cidrs) {
    net::IP ip;
    // The fixed-size spans demand exactly this many bytes, so the size test has to come before
    // them.
    if (c.ip.size() == 4) {
      ip = net::IP::V4(std::span<const uint8_t, 4>(c.ip.data(), 4));
    } else if (c.ip.size() == 16) {
      ip = net::IP::V6(std::span<const uint8_t, 16>(c.ip.data(), 16));
    } else {
      return Errorf("error when loading GeoIP: invalid IP: %x",
                    std::string(c.ip.begin(), c.ip.end()));
    }
    // Taken from the stored byte count, so an address written in 16 bytes is measured against 128
    // whatever its value.
    const uint32_t bits = c.ip.size() == 4 ? 32 : 128;
    // A /33 on four bytes stops here. The check also keeps the cast to int below from seeing a
    // value too large for it.
    if (c.prefix > bits) return Errorf("error when loading GeoIP: invalid prefix /%d", c.prefix);
    if (Error e = set->AddIpCidr(net::Prefix(ip, static_cast<int>(c.prefix))))
      return Errorf("error when loading GeoIP: %w", e);
  }
  // Done once, after the last range is added and before the set is given to the matcher.
  if (Error e = set->Merge()) return e;
  return IPMatcherPtr(
      std::make_shared<ListIPMatcher>(std::move(set), static_cast<int64_t>(cidrs.size())));
}

SiteMatcherPtr NotSiteMatcher(SiteMatcherPtr inner) {
  return std::make_shared<NotSite>(std::move(inner));
}
IPMatcherPtr NotIPMatcher(IPMatcherPtr inner) { return std::make_shared<NotIP>(std::move(inner)); }

}  // namespace torvane::geodata
