/*
 * Matches a connection by the name or path of the process that owns it. NewProcess compiles an
 * expression for the regex kinds only, and the constructor lower-cases the pattern once for the
 * other kinds. Match triggers the owner lookup, picks name or path by rule type, and then compares
 * in one of three ways.
 */
#include "core/rules/common/process.h"

#include "core/constant/metadata.h"
#include "core/rules/trie/unicode.h"
#include "core/rules/wildcard/wildcard.h"

namespace torvane::rules::common {

using constant::RuleType;

namespace {
bool IsPathKind(constant::RuleType t) {
  return t == RuleType::ProcessPath || t == RuleType::ProcessPathRegex ||
         t == RuleType::ProcessPathWildcard;
}
}  // namespace

// Simple case folding is approximated by lower-casing every code point on both sides, which is
// what equality ignoring case needs for names and paths.
Process::Process(std::string_view pattern, std::string_view adapter, constant::RuleType type,
                 RegexpPtr regexp)
    : pattern_(pattern),
      folded_(trie::ToLower(pattern)),
      adapter_(adapter),
      ruleType_(type),
      regexp_(std::move(regexp)) {}

constant::RuleMatch Process::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  // The lookup has to come before the comparison, which reads the owner from the metadata. When no
  // lookup function is set, the rule compares what the metadata already holds.
  if (helper.FindProcess) helper.FindProcess();
  const std::string& subject = IsPathKind(ruleType_) ? m.ProcessPath : m.Process;
  bool ok = false;
  switch (ruleType_) {
    case RuleType::ProcessName:
    // "Curl" in the rule and "CURL" in the metadata both become "curl" and are equal.
    case RuleType::ProcessPath: ok = trie::ToLower(subject) == folded_; break;
    case RuleType::ProcessNameRegex:
    // A regex rule constructed without a compiled expression matches nothing instead of
    // dereferencing null.
    case RuleType::ProcessPathRegex: ok = regexp_ && regexp_->Search(subject); break;
    // The two wildcard kinds land here; both sides are lower-cased, so the glob itself can compare
    // exactly.
    default: ok = wildcard::Match(folded_, trie::ToLower(subject)); break;
  }
  return {ok, adapter_};
}

Result<std::shared_ptr<Process>> NewProcess(std::string_view pattern, std::string_view adapter,
                                            constant::RuleType type) {
  RegexpPtr regexp;
  if (type == RuleType::ProcessNameRegex || type == RuleType::ProcessPathRegex) {
    auto re = CompileIgnoreCase(pattern);
    if (!re.ok()) return re.error();
    regexp = std::move(*re);
  }
  return std::make_shared<Process>(pattern, adapter, type, std::move(regexp));
}

// The regex keywords also stand in KeepsCommas in payload.cpp, so a pattern such as "a{1,3}"
// arrives whole. A new regex kind needs an entry in both places.
std::vector<RuleKind> ProcessKinds() {
  using constant::RuleType;
  return {
      {"PROCESS-NAME",
       [](const RuleArgs& a) {
         return Up(NewProcess(a.payload, a.target, RuleType::ProcessName));
       }},
      {"PROCESS-PATH",
       [](const RuleArgs& a) {
         return Up(NewProcess(a.payload, a.target, RuleType::ProcessPath));
       }},
      {"PROCESS-NAME-REGEX",
       [](const RuleArgs& a) {
         return Up(NewProcess(a.payload, a.target, RuleType::ProcessNameRegex));
       }},
      {"PROCESS-PATH-REGEX",
       [](const RuleArgs& a) {
         return Up(NewProcess(a.payload, a.target, RuleType::ProcessPathRegex));
       }},
      {"PROCESS-NAME-WILDCARD",
       [](const RuleArgs& a) {
         return Up(NewProcess(a.payload, a.target, RuleType::ProcessNameWildcard));
       }},
      {"PROCESS-PATH-WILDCARD",
       [](const RuleArgs& a) {
         return Up(NewProcess(a.payload, a.target, RuleType::ProcessPathWildcard));
       }},
  };
}

}  // namespace torvane::rules::common
