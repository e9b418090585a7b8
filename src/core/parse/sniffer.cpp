// The sniffer section: the kinds to sniff (current "sniff" form or the older "sniffing" and
// "port-whitelist" pair) and the domain and address lists that force or skip sniffing.
#include "core/common/encoding/format.h"
#include "core/constant/sniffer/type.h"
#include "core/log/log.h"
#include "core/parse/config.h"
#include "core/rules/common/payload.h"

namespace torvane::config {

namespace {

using constant::sniffer::Type;

// Every kind whose name equals the upper-cased configured name gets the settings.
Error AssignKind(const std::string& configured, const SnifferConfig& settings,
                 SnifferSettings& out) {
  // Configured names match in any ASCII case, so "tls" and "TLS" both select the same kind. The
  // error below quotes the name as it was written.
  const std::string upper = rules::common::ToUpperAscii(configured);
  bool found = false;
  for (int64_t kind : {Type::TLS, Type::HTTP, Type::QUIC}) {
    if (Type(kind).String() == upper) {
      out.Sniffers[kind] = settings;
      found = true;
    }
  }
  return found ? Error() : Errorf("not find the sniffer[%s]", CutForError(configured));
}

}  // namespace

// The kinds are settled first, then the four address and domain lists; the first error ends the
// parse. Everything is parsed even with Enable off, so a disabled section can still fail on a bad
// value.
Result<SnifferSettings> ParseSniffer(const RawSniffer& raw,
                                     const RuleProviderTable& ruleProviders) {
  SnifferSettings out;
  out.Enable = raw.Enable;
  out.ForceDnsMapping = raw.ForceDnsMapping;
  out.ParsePureIp = raw.ParsePureIp;

  // One entry in the current form is enough to leave the older kinds and ports unread; the two
  // forms are never combined.
  if (!raw.Sniff.empty()) {
    for (const auto& [name, entry] : raw.Sniff) {
      auto ports =
          utils::NewUnsignedRangesFromList<uint16_t>(std::span<const std::string>(entry.Ports));
      if (!ports.ok()) return ports.error();
      // A kind without its own override setting takes the one of the whole section. The ports
      // belong to this entry alone and can be moved.
      SnifferConfig settings{entry.OverrideDest.value_or(raw.OverrideDest), std::move(*ports)};
      if (Error err = AssignKind(name, settings, out)) return err;
    }
  } else {
    if (raw.Enable && !raw.Sniffing.empty()) log::Warnln("Deprecated: Use Sniff instead");
    // The older form has one port list for all kinds, so it is parsed once and copied into the
    // settings of each. A malformed list fails even when no kind is named.
    auto ports =
        utils::NewUnsignedRangesFromList<uint16_t>(std::span<const std::string>(raw.Ports));
    if (!ports.ok()) return ports.error();
    for (const std::string& name : raw.Sniffing) {
      if (Error err = AssignKind(name, SnifferConfig{raw.OverrideDest, *ports}, out)) return err;
    }
  }

  // The lists may refer to rule providers, so the provider table has to be built before this call.
  // Each error is prefixed with the setting it came from.
  auto force = ParseDomain(raw.ForceDomain, nullptr, "sniffer.force-domain", ruleProviders);
  if (!force.ok()) return Errorf("error in force-domain, error:%w", force.error());
  out.ForceDomain = std::move(*force);
  auto src = ParseIPCIDR(raw.SkipSrcAddress, nullptr, "sniffer.skip-src-address", ruleProviders);
  if (!src.ok()) return Errorf("error in skip-src-address, error:%w", src.error());
  out.SkipSrcAddress = std::move(*src);
  auto dst = ParseIPCIDR(raw.SkipDstAddress, nullptr, "sniffer.skip-dst-address", ruleProviders);
  if (!dst.ok()) return Errorf("error in skip-dst-address, error:%w", dst.error());
  out.SkipDstAddress = std::move(*dst);
  auto skip = ParseDomain(raw.SkipDomain, nullptr, "sniffer.skip-domain", ruleProviders);
  if (!skip.ok()) return Errorf("error in skip-domain, error:%w", skip.error());
  out.SkipDomain = std::move(*skip);
  return out;
}

}  // namespace torvane::config
