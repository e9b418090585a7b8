#pragma once
// The enumerations of providers: provider kind, content source, rule-set behaviour and rule-set
// file format. The behaviour and format parsers compare exactly (case-sensitive).
#include <cstdint>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::constant::provider {

// Prints "Unknown" outside the table.
struct ProviderType {
  enum : int64_t { Proxy = 0, Rule = 1 };
  int64_t value = Proxy;

  constexpr ProviderType() = default;
  constexpr ProviderType(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }
  std::string_view String() const;
};

// Where a provider's content comes from. Prints "Unknown" outside the table.
struct VehicleType {
  enum : int64_t { File = 0, HTTP = 1, Compatible = 2, Inline = 3 };
  int64_t value = File;

  constexpr VehicleType() = default;
  constexpr VehicleType(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }
  std::string_view String() const;
};

// What a rule set holds. Prints "Unknown" outside the table.
struct RuleBehavior {
  enum : int64_t { Domain = 0, IPCIDR = 1, Classical = 2 };
  int64_t value = Domain;

  constexpr RuleBehavior() = default;
  constexpr RuleBehavior(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }
  std::string_view String() const;
  // The one-byte code of binary rule-set files: 0, 1, 2, and 255 for anything else.
  uint8_t Byte() const;
};

// How a rule set is written. Prints "Unknown" outside the table.
struct RuleFormat {
  enum : int64_t { YamlRule = 0, TextRule = 1, JwnRule = 2 };
  int64_t value = YamlRule;

  constexpr RuleFormat() = default;
  constexpr RuleFormat(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }
  std::string_view String() const;
};

// "domain", "ipcidr" or "classical"; "unsupported behavior type: <text>" otherwise.
Result<RuleBehavior> ParseBehavior(std::string_view text);
// "" or "yaml", "text", "jwn"; "unsupported format type: <text>" otherwise.
Result<RuleFormat> ParseRuleFormat(std::string_view text);

}  // namespace torvane::constant::provider
