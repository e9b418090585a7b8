#pragma once
// The split of a rule line ("KEYWORD,payload,target,param...") into its fields, and the two
// rule params "src" and "no-resolve".
#include <string>
#include <string_view>
#include <vector>

namespace torvane::rules::common {

struct RulePayload {
  std::string keyword;  // upper case
  std::string payload;
  std::string target;
  std::vector<std::string> params;
};

// Fields are split at every comma and trimmed of spaces (only the space character). MATCH takes
// its target from the second field; the logic kinds and the regex kinds keep the commas of their
// payload; the others take the payload from the second field, then the target (when wanted),
// then params. Without a target wanted (logic members, classical rule-set lines) the trailing
// fields are all params.
RulePayload ParseRulePayload(std::string_view line, bool needTarget);

struct RuleParams {
  bool isSrc = false;      // "src"
  bool noResolve = false;  // "no-resolve", implied by "src"
};
// Params compare exactly (case-sensitive).
RuleParams ParseParams(const std::vector<std::string>& params);

// ASCII upper and lower case of a keyword or code.
std::string ToUpperAscii(std::string_view s);

}  // namespace torvane::rules::common
