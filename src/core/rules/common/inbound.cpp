/*
 * Matches a connection by how it came in: listener name, user, inbound kind or network. The
 * factories validate and split the payload once, so Match only compares metadata fields with a
 * ready list or value. A payload with a bad item yields an error and no rule, never a rule with
 * the remaining items. Matching reads the metadata without changing it and needs no address
 * resolution.
 */
#include "core/rules/common/inbound.h"

#include <algorithm>

#include "core/constant/metadata.h"
#include "core/rules/common/payload.h"

namespace torvane::rules::common {

namespace {

// Returns a view into the caller's text, empty when there is nothing but white space.
std::string_view TrimWhite(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The "/"-separated items, trimmed; an empty item is refused with emptyText.
Result<std::vector<std::string>> SplitItems(std::string_view payload, const char* emptyText) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs one step past the end so that the last item, which no "/" follows, is also taken; the end
  // test comes first to keep the index in range. "a/ b" gives "a" and "b", while "a//b", "a/" and
  // an empty payload are refused.
  for (size_t i = 0; i <= payload.size(); ++i) {
    if (i == payload.size() || payload[i] == '/') {
      std::string_view item = TrimWhite(payload.substr(start, i - start));
      if (item.empty()) return Error::New(emptyText);
      out.emplace_back(item);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// One class serves both kinds, so the stored type decides which metadata field is compared.
constant::RuleMatch InText::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  const std::string& value = type_ == constant::RuleType::InName ? m.InName : m.InUser;
  return {std::find(names_.begin(), names_.end(), value) != names_.end(), adapter_};
}

Result<std::shared_ptr<InText>> NewInName(std::string_view payload, std::string_view adapter) {
  auto names = SplitItems(payload, "in name couldn't be empty");
  if (!names.ok()) return names.error();
  // The untouched payload is kept beside the split names, so Payload() reports the text as
  // configured, spaces included.
  return std::make_shared<InText>(constant::RuleType::InName, std::move(*names), adapter, payload);
}

Result<std::shared_ptr<InText>> NewInUser(std::string_view payload, std::string_view adapter) {
  auto users = SplitItems(payload, "in user couldn't be empty");
  if (!users.ok()) return users.error();
  return std::make_shared<InText>(constant::RuleType::InUser, std::move(*users), adapter, payload);
}

constant::RuleMatch InType::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {std::find(types_.begin(), types_.end(), m.Type) != types_.end(), adapter_};
}

Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter) {
  auto items = SplitItems(payload, "in type couldn't be empty");
  if (!items.ok()) return items.error();
  std::vector<constant::Type> types;
  for (const auto& item : *items) {
    // Upper-casing first makes both the "SOCKS" test and ParseType independent of the case used in
    // the payload.
    const std::string name = ToUpperAscii(item);
    // Handled before ParseType because it widens to two kinds: "http/socks" gives a list of three
    // types.
    if (name == "SOCKS") {
      types.emplace_back(constant::Type::SOCKS4);
      types.emplace_back(constant::Type::SOCKS5);
      continue;
    }
    auto t = constant::ParseType(name);
    if (!t.ok()) return t.error();
    types.push_back(*t);
  }
  // The payload shown is the upper-cased original, not the expanded list, so "http/socks" reads
  // "HTTP/SOCKS".
  return std::make_shared<InType>(std::move(types), adapter, ToUpperAscii(payload));
}

constant::RuleMatch NetworkType::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {m.NetWork == network_, adapter_};
}

// Takes a single name, not a list: "tcp/udp" equals neither word and is refused.
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network,
                                                    std::string_view adapter) {
  const std::string name = ToUpperAscii(network);
  if (name == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, adapter);
  if (name == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, adapter);
  return Error::New("unsupported network type, only TCP/UDP");
}

std::vector<RuleKind> InboundKinds() {
  return {
      {"IN-USER", [](const RuleArgs& a) { return Up(NewInUser(a.payload, a.target)); }},
      {"IN-NAME", [](const RuleArgs& a) { return Up(NewInName(a.payload, a.target)); }},
      {"IN-TYPE", [](const RuleArgs& a) { return Up(NewInType(a.payload, a.target)); }},
      {"NETWORK", [](const RuleArgs& a) { return Up(NewNetworkType(a.payload, a.target)); }},
  };
}

}  // namespace torvane::rules::common
