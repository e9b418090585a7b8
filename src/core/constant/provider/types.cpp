/*
 * Turns the provider enumerations into display text and reads rule behaviors and formats from
 * configuration text. The two directions use different spellings: a behavior shown as "IPCIDR" is
 * read as "ipcidr", so displayed text cannot be fed back to the parsers.
 */
#include "core/constant/provider/types.h"

#include <array>
#include <string>

#include "core/constant/enum_text.h"

namespace torvane::constant::provider {

namespace {
// TextOf receives just a table and a number, so entries must keep the order of the enumerators.
constexpr std::array<std::string_view, 2> kProviderTypes = {"Proxy", "Rule"};
constexpr std::array<std::string_view, 4> kVehicleTypes = {"File", "HTTP", "Compatible", "Inline"};
constexpr std::array<std::string_view, 3> kBehaviors = {"Domain", "IPCIDR", "Classical"};
constexpr std::array<std::string_view, 3> kFormats = {"YamlRule", "TextRule", "JwnRule"};
}  // namespace

std::string_view ProviderType::String() const { return TextOf(kProviderTypes, value, "Unknown"); }
std::string_view VehicleType::String() const { return TextOf(kVehicleTypes, value, "Unknown"); }
std::string_view RuleBehavior::String() const { return TextOf(kBehaviors, value, "Unknown"); }
std::string_view RuleFormat::String() const { return TextOf(kFormats, value, "Unknown"); }

// Values outside Domain to Classical give 255.
uint8_t RuleBehavior::Byte() const {
  return value >= Domain && value <= Classical ? static_cast<uint8_t>(value) : 255;
}

// The match is exact and case-sensitive, and empty text is an error.
Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior(RuleBehavior::Domain);
  if (text == "ipcidr") return RuleBehavior(RuleBehavior::IPCIDR);
  if (text == "classical") return RuleBehavior(RuleBehavior::Classical);
  return Error::New("unsupported behavior type: " + std::string(text));
}

// Unlike a behavior, a format may be left empty, which means YAML.
Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat(RuleFormat::YamlRule);
  if (text == "text") return RuleFormat(RuleFormat::TextRule);
  if (text == "jwn") return RuleFormat(RuleFormat::JwnRule);
  return Error::New("unsupported format type: " + std::string(text));
}

}  // namespace torvane::constant::provider
