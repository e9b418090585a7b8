/*
 * Turns a provider's content, a YAML document or a list of share links, into proxies.
 * NewProxiesParser checks the options once and returns a function that keeps the compiled patterns
 * and a read-only copy of the options, ready for each new content. A call decrypts armored
 * content, parses it, and passes each entry through the type, name and kind checks before Apply
 * rewrites a copy and ParseProxy builds the proxy. An entry that is filtered out costs only
 * itself, but one that fails to be rewritten or built fails the whole content.
 */
#include "core/adapter/provider/proxies_parser.h"

#include <set>

#include "core/adapter/convert/convert.h"
#include "core/adapter/parser.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/decoder.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/component/age/age.h"
#include "core/log/log.h"

namespace torvane::adapter::provider {

namespace {

// Blank or empty content gives npos and false. The parser relies on this: after a true result it
// can strip the leading blanks without checking the position again.
bool StartsWithArmor(std::span<const uint8_t> content) {
  std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && text.substr(start).starts_with(kAgeArmorHeader);
}

// Both sides are folded, so an excluded type "Socks5" also drops entries written "socks5".
bool EqualFold(std::string_view a, std::string_view b) {
  return structure::FoldCase(a) == structure::FoldCase(b);
}

}  // namespace

const structure::RecordInfo& OverrideProxyNameSchema::Fields() {
  using S = OverrideProxyNameSchema;
  // Built at the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const structure::RecordInfo info{
      structure::Field<&S::Pattern>("Pattern", R"(provider:"pattern")"),
      structure::Field<&S::Target>("Target", R"(provider:"target")"),
  };
  return info;
}

// Apart from the prefix, suffix and rename options, which reshape "name", each key here is the one
// Apply writes into the entry. A new override needs a line in both places.
const structure::RecordInfo& OverrideSchema::Fields() {
  using S = OverrideSchema;
  static const structure::RecordInfo info{
      structure::Field<&S::TFO>("TFO", R"(provider:"tfo,omitempty")"),
      structure::Field<&S::MPTCP>("MPTCP", R"(provider:"mptcp,omitempty")"),
      structure::Field<&S::UDP>("UDP", R"(provider:"udp,omitempty")"),
      structure::Field<&S::UDPOverTCP>("UDPOverTCP", R"(provider:"udp-over-tcp,omitempty")"),
      structure::Field<&S::Up>("Up", R"(provider:"up,omitempty")"),
      structure::Field<&S::Down>("Down", R"(provider:"down,omitempty")"),
      structure::Field<&S::DialerProxy>("DialerProxy", R"(provider:"dialer-proxy,omitempty")"),
      structure::Field<&S::SkipCertVerify>("SkipCertVerify",
                                           R"(provider:"skip-cert-verify,omitempty")"),
      structure::Field<&S::Interface>("Interface", R"(provider:"interface-name,omitempty")"),
      structure::Field<&S::RoutingMark>("RoutingMark", R"(provider:"routing-mark,omitempty")"),
      structure::Field<&S::IPVersion>("IPVersion", R"(provider:"ip-version,omitempty")"),
      structure::Field<&S::AdditionalPrefix>("AdditionalPrefix",
                                             R"(provider:"additional-prefix,omitempty")"),
      structure::Field<&S::AdditionalSuffix>("AdditionalSuffix",
                                             R"(provider:"additional-suffix,omitempty")"),
      structure::Field<&S::ProxyName>("ProxyName", R"(provider:"proxy-name,omitempty")"),
  };
  return info;
}

// Overrides replace what the entry says. A failed rename returns with the earlier keys already
// written, so the caller passes a copy it can throw away.
Error Apply(const OverrideSchema& o, yaml::Node& entry) {
  // An unset option leaves the entry's own value, while one set to false is written: an override
  // can turn a feature off.
  auto set_bool = [&](std::string_view key, const std::optional<bool>& v) {
    if (v) entry.Set(key, yaml::Node::Bool(*v));
  };
  auto set_text = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) entry.Set(key, yaml::Node::String(*v));
  };
  set_bool("tfo", o.TFO);
  set_bool("mptcp", o.MPTCP);
  set_bool("udp", o.UDP);
  set_bool("udp-over-tcp", o.UDPOverTCP);
  set_text("up", o.Up);
  set_text("down", o.Down);
  set_text("dialer-proxy", o.DialerProxy);
  set_bool("skip-cert-verify", o.SkipCertVerify);
  set_text("interface-name", o.Interface);
  if (o.RoutingMark) entry.Set("routing-mark", yaml::Node::Int(*o.RoutingMark));
  set_text("ip-version", o.IPVersion);

  const yaml::Node* name_node = entry.Find("name");
  std::string name = name_node != nullptr ? name_node->Text() : std::string();
  // Each rewrite works on the result of the one before, so their order matters: with HK to JP
  // followed by JP to US, "HK 01" ends as "US 01".
  for (const auto& rewrite : o.ProxyName) {
    if (!rewrite.Pattern) continue;
    auto replaced = rewrite.Pattern->ReplaceAll(name, rewrite.Target);
    if (!replaced.ok()) return Errorf("proxy name replace error: %w", replaced.error());
    name = std::move(*replaced);
  }
  // Added after the rewrites, so no pattern sees the added text: prefix "A-" and suffix "-x" turn
  // "HK" into "A-HK-x".
  if (o.AdditionalPrefix) name = *o.AdditionalPrefix + name;
  if (o.AdditionalSuffix) name += *o.AdditionalSuffix;
  if (!o.ProxyName.empty() || o.AdditionalPrefix || o.AdditionalSuffix)
    entry.Set("name", yaml::Node::String(name));
  return Error();
}

// Bad patterns and keys are reported here, before any content is read. option is moved into the
// shared copy near the end, so everything taken from it has to be taken before that.
Result<ProxiesParser> NewProxiesParser(ProxiesParserOption option) {
  std::vector<std::string> exclude_types;
  if (!option.ExcludeType.empty()) {
    size_t start = 0;
    // Runs one step past the end so that the last piece is cut as if a bar followed: "ss|vmess" is
    // cut at 2 and at 8. Pieces keep any blanks around the bar.
    for (size_t i = 0; i <= option.ExcludeType.size(); ++i) {
      if (i != option.ExcludeType.size() && option.ExcludeType[i] != '|') continue;
      exclude_types.push_back(option.ExcludeType.substr(start, i - start));
      start = i + 1;
    }
  }
  auto exclude = CompilePatterns(option.ExcludeFilter);
  if (!exclude.ok()) return Errorf("invalid excludeFilter regex: %w", exclude.error());
  // An empty filter is one empty pattern, which matches every name.
  Result<std::vector<RegexpPtr>> filters = std::vector<RegexpPtr>();
  // CompilePatterns gives an empty list for an empty text, and the parser loops over the patterns,
  // so without this case no entry would be visited.
  if (option.Filter.empty()) {
    auto all = CompilePattern("");
    if (all.ok()) filters = std::vector<RegexpPtr>{*all};
  } else {
    filters = CompilePatterns(option.Filter);
  }
  if (!filters.ok()) return Errorf("invalid filter regex: %w", filters.error());
  if (!option.AgeSecretKey.empty()) {
    // Every non-comment line of the option must be an identity.
    std::string_view keys = option.AgeSecretKey;
    // pos moves to one past the size after a last line without a newline, which ends the loop. For
    // "a\n" the lines are "a" and an empty one, which is skipped.
    for (size_t pos = 0; pos <= keys.size();) {
      size_t nl = keys.find('\n', pos);
      std::string_view line =
          keys.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      pos = nl == std::string_view::npos ? keys.size() + 1 : nl + 1;
      while (!line.empty() && std::string_view(" \t\r").find(line.back()) != std::string_view::npos)
        line.remove_suffix(1);
      while (!line.empty() && std::string_view(" \t").find(line.front()) != std::string_view::npos)
        line.remove_prefix(1);
      if (line.empty() || line.front() == '#') continue;
      // Only the validity counts here: the parsed identity is dropped, and DecryptBytes gets the
      // option's whole text on each call.
      if (auto k = age::ParseX25519Identity(line); !k.ok())
        return Errorf("invalid age-secret-key: %w", k.error());
    }
  }

  auto o = std::make_shared<const ProxiesParserOption>(std::move(option));
  return ProxiesParser(
      [o, exclude_types, exclude = *exclude, filters = *filters](
          std::span<const uint8_t> content) -> Result<std::vector<constant::ProxyPtr>> {
        // Declared outside the branch because content is made to point into it after decryption,
        // and the parsing below reads from there.
        std::vector<uint8_t> decrypted;
        if (StartsWithArmor(content)) {
          std::string_view raw(reinterpret_cast<const char*>(content.data()), content.size());
          raw.remove_prefix(raw.find_first_not_of(" \t\r\n"));
          std::vector<std::string> identities;
          if (!o->AgeSecretKey.empty()) identities.push_back(o->AgeSecretKey);
          auto plain = age::DecryptBytes({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()},
                                         identities);
          if (!plain.ok()) return Errorf("decrypt config error: %w", plain.error());
          decrypted = std::move(*plain);
          content = decrypted;
        }
        std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
        // A provider's document is the server's to write: its tree is bounded (a million nodes
        // is some 50,000 proxies; a 200 MiB body of short lines would be 3 million, about 4x
        // the body's size in memory).
        yaml::ParseLimits limits;
        limits.max_nodes = 1'000'000;
        auto doc = yaml::Parse(text, limits);
        Error yaml_error;
        if (!doc.ok())
          yaml_error = doc.error();
        else if (!doc->IsMapping() && !doc->IsNull())
          yaml_error = Errorf("yaml: cannot unmarshal %s into the proxies schema",
                              doc->IsSequence() ? "!!seq" : "!!str");
        // Content that is not a YAML mapping may be a subscription of share links.
        std::vector<yaml::Node> converted;
        // Reached for a syntax error and for a top-level list or plain value. A mapping or a null
        // document is never tried as links; it goes on to the check for "proxies". When the links
        // fail too, both errors are reported.
        if (yaml_error) {
          auto links = convert::ConvertsV2Ray(text);
          if (!links.ok()) return Errorf("%w, %w", yaml_error, links.error());
          converted = std::move(*links);
        }
        const yaml::Node* list = yaml_error ? nullptr : doc->Find("proxies");
        // A "proxies" key without a value is refused here, while an empty list passes and ends in
        // the error for no proxies below.
        if (!yaml_error && (list == nullptr || list->IsNull() || !list->IsSequence()))
          return Error::New("file must have a `proxies` field");

        std::vector<constant::ProxyPtr> out;
        std::set<std::string> taken;
        std::set<size_t> skipped_at;
        std::vector<std::string> skipped;  // "name (type)" of each entry skipped for its kind
        // A view only: the document and converted both outlive the loops.
        const std::span<const yaml::Node> items =
            list != nullptr ? list->Items() : std::span<const yaml::Node>(converted);
        // With the patterns outside, the result follows the filter's order first and the
        // document's second: "JP`HK" puts every JP entry before the HK ones, wherever they stand
        // in the document.
        for (const auto& pattern : filters) {
          for (size_t i = 0; i < items.size(); ++i) {
            const yaml::Node& original = items[i];
            if (!exclude_types.empty()) {
              const yaml::Node* type = original.Find("type");
              // Once types are excluded, an entry without a text type is dropped too, as it cannot
              // be compared.
              if (type == nullptr || !type->IsString()) continue;
              bool excluded = false;
              for (const auto& t : exclude_types) excluded |= EqualFold(t, type->Text());
              if (excluded) continue;
            }
            const yaml::Node* name_node = original.Find("name");
            if (name_node == nullptr || !name_node->IsString()) continue;
            const std::string name = name_node->Text();
            // The exclude patterns and the filter see the name as the document gives it, before
            // any rename or prefix.
            if (MatchAny(exclude, name)) continue;
            if (!o->Filter.empty() && !pattern->Search(name)) continue;
            // A kind this build has no adapter for costs only its own entry; it is named in
            // one warning once the content has been read.
            if (const yaml::Node* type = original.Find("type");
                type != nullptr && type->IsString() && IsKindNotBuilt(type->Text())) {
              // insert fails for an index met under an earlier pattern, so an entry matching two
              // patterns is named once. Coming after the name checks, this reports no entry that
              // the options drop anyway.
              if (skipped_at.insert(i).second) skipped.push_back(name + " (" + type->Text() + ")");
              continue;
            }
            // The first entry of a name wins. This also keeps an entry that matches two patterns
            // from being added twice. The set holds names from before the overrides.
            if (taken.count(name)) continue;

            // The original stays unchanged because later patterns read it again.
            yaml::Node entry = original;
            // Set before Apply, so a "dialer-proxy" among the overrides wins over this option.
            if (!o->DialerProxy.empty())
              entry.Set("dialer-proxy", yaml::Node::String(o->DialerProxy));
            // i counts from 0 over all entries, including those filtered out: "proxy 2" is the
            // document's third.
            if (Error err = Apply(o->Override, entry))
              return Errorf("proxy %d override error: %w", static_cast<int64_t>(i), err);
            auto proxy =
                ParseProxy(entry, {WithTunnelForAPI(o->Tunnel), WithProviderName(o->ProviderName)});
            if (!proxy.ok())
              return Errorf("proxy %d error: %w", static_cast<int64_t>(i), proxy.error());
            taken.insert(name);
            out.push_back(*proxy);
          }
        }
        std::string skipped_text;
        if (!skipped.empty()) {
          constexpr size_t kNamed = 20;  // a subscription of thousands is not listed whole
          for (size_t k = 0; k < skipped.size() && k < kNamed; ++k)
            skipped_text += (k ? ", " : "") + skipped[k];
          // With 23 skipped entries, 20 are named and " and 3 more" follows.
          if (skipped.size() > kNamed)
            skipped_text += Format(" and %d more", skipped.size() - kNamed);
          log::Warnln("[Provider] %s skipped, kinds not available in this build: %s",
                      o->ProviderName, skipped_text);
        }
        // An empty result is an error, so a refresh keeps the earlier list. With a filter set the
        // message points to the filter even if kinds were skipped; the warning above has already
        // named those.
        if (out.empty()) {
          if (!o->Filter.empty())
            return Error::New("doesn't match any proxy, please check your filter");
          if (!skipped.empty())
            return Errorf(
                "file doesn't have any proxy (skipped, kinds not available in this build: %s)",
                skipped_text);
          return Error::New("file doesn't have any proxy");
        }
        return out;
      });
}

}  // namespace torvane::adapter::provider
