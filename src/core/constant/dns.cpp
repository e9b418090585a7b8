/*
 * Converts the resolver's enumerations to and from text through one table per type, in which an
 * entry's index is its enum value. String() indexes the table with a fallback for values outside
 * it; UnmarshalText searches it ignoring ASCII case and stores the index found.
 */
#include "core/constant/dns.h"

#include <array>

#include "core/constant/enum_text.h"

namespace torvane::constant {

const Error ErrInvalidMode = Error::Sentinel("invalid mode");

namespace {
constexpr std::array<std::string_view, 4> kDNSModeTexts = {"normal", "fake-ip", "redir-host",
                                                           "hosts"};
// "hosts" is set by the hosts table, never read from configuration.
constexpr size_t kDNSModeParsable = 3;
constexpr std::array<std::string_view, 5> kDNSPreferTexts = {"dual", "ipv4", "ipv6", "ipv4-prefer",
                                                             "ipv6-prefer"};
constexpr std::array<std::string_view, 3> kFilterModeTexts = {"blacklist", "whitelist", "rule"};
}  // namespace

std::string_view DNSMode::String() const { return TextOf(kDNSModeTexts, value, "unknown"); }

Error DNSMode::UnmarshalText(std::string_view text) {
  // The search sees the first three entries only, so "hosts" misses here although String() prints
  // it.
  auto found = LookupFolded(std::span(kDNSModeTexts).first(kDNSModeParsable), text);
  if (!found) return ErrInvalidMode;
  value = *found;
  return {};
}

std::string_view DNSPrefer::String() const { return TextOf(kDNSPreferTexts, value, "dual"); }

Error DNSPrefer::UnmarshalText(std::string_view text) {
  // A miss, including an empty text, overwrites the earlier value with DualStack, whereas the two
  // mode parsers keep theirs.
  value = LookupFolded(std::span(kDNSPreferTexts), text).value_or(DualStack);
  return {};
}

std::string_view FilterMode::String() const { return TextOf(kFilterModeTexts, value, "unknown"); }

Error FilterMode::UnmarshalText(std::string_view text) {
  auto found = LookupFolded(std::span(kFilterModeTexts), text);
  if (!found) return ErrInvalidMode;
  value = *found;
  return {};
}

}  // namespace torvane::constant
