#include "core/rules/parser.h"

#include <unordered_map>

#include "core/common/encoding/format.h"
#include "core/rules/common/domain.h"
#include "core/rules/common/geo.h"
#include "core/rules/common/inbound.h"
#include "core/rules/common/ipcidr.h"
#include "core/rules/common/payload.h"
#include "core/rules/common/port.h"
#include "core/rules/common/process.h"
#include "core/rules/common/uid.h"
#include "core/rules/logic/logic.h"
#include "core/rules/provider/rule_set.h"

namespace torvane::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

struct Args {
  std::string_view payload;
  std::string_view target;
  const std::vector<std::string>& params;
  const common::SubRulesPtr& subRules;
};

using Builder = Result<RulePtr> (*)(const Args&);

// Lifts the Result of any rule constructor to a Result of the rule interface.
template <typename T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r.ok()) return r.error();
  return RulePtr(std::move(*r));
}
template <typename T>
Result<RulePtr> Up(std::shared_ptr<T> r) {
  return RulePtr(std::move(r));
}

Result<RulePtr> Cidr(const Args& a, bool forceSrc) {
  auto p = common::ParseParams(a.params);
  common::IPCIDROption opt;
  opt.isSourceIP = forceSrc || p.isSrc;
  opt.noResolveIP = forceSrc || p.noResolve;
  return Up(common::NewIPCIDR(a.payload, a.target, opt));
}

// The registry of rule kinds: adding a kind is one line here.
const std::unordered_map<std::string_view, Builder>& Builders() {
  static const std::unordered_map<std::string_view, Builder> table = {
      {"DOMAIN", [](const Args& a) { return Up(common::NewDomain(a.payload, a.target)); }},
      {"DOMAIN-SUFFIX", [](const Args& a) { return Up(common::NewDomainSuffix(a.payload, a.target)); }},
      {"DOMAIN-KEYWORD", [](const Args& a) { return Up(common::NewDomainKeyword(a.payload, a.target)); }},
      {"DOMAIN-WILDCARD", [](const Args& a) { return Up(common::NewDomainWildcard(a.payload, a.target)); }},
      {"DOMAIN-REGEX", [](const Args& a) { return common::NewDomainRegex(a.payload, a.target); }},
      {"GEOSITE", [](const Args& a) { return Up(common::NewGEOSITE(a.payload, a.target)); }},
      {"GEOIP",
       [](const Args& a) {
         auto p = common::ParseParams(a.params);
         return Up(common::NewGEOIP(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SRC-GEOIP", [](const Args& a) { return Up(common::NewGEOIP(a.payload, a.target, true, true)); }},
      {"IP-ASN",
       [](const Args& a) {
         auto p = common::ParseParams(a.params);
         return Up(common::NewIPASN(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SRC-IP-ASN", [](const Args& a) { return Up(common::NewIPASN(a.payload, a.target, true, true)); }},
      {"IP-CIDR", [](const Args& a) { return Cidr(a, false); }},
      {"IP-CIDR6", [](const Args& a) { return Cidr(a, false); }},
      {"SRC-IP-CIDR", [](const Args& a) { return Cidr(a, true); }},
      {"IP-SUFFIX",
       [](const Args& a) {
         auto p = common::ParseParams(a.params);
         return Up(common::NewIPSuffix(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SRC-IP-SUFFIX", [](const Args& a) { return Up(common::NewIPSuffix(a.payload, a.target, true, true)); }},
      {"SRC-PORT", [](const Args& a) { return Up(common::NewPort(a.payload, a.target, RuleType::SrcPort)); }},
      {"DST-PORT", [](const Args& a) { return Up(common::NewPort(a.payload, a.target, RuleType::DstPort)); }},
      {"IN-PORT", [](const Args& a) { return Up(common::NewPort(a.payload, a.target, RuleType::InPort)); }},
      {"DSCP", [](const Args& a) { return Up(common::NewDSCP(a.payload, a.target)); }},
      {"IN-USER", [](const Args& a) { return Up(common::NewInUser(a.payload, a.target)); }},
      {"IN-NAME", [](const Args& a) { return Up(common::NewInName(a.payload, a.target)); }},
      {"IN-TYPE", [](const Args& a) { return Up(common::NewInType(a.payload, a.target)); }},
      {"PROCESS-NAME",
       [](const Args& a) { return Up(common::NewProcess(a.payload, a.target, RuleType::ProcessName)); }},
      {"PROCESS-PATH",
       [](const Args& a) { return Up(common::NewProcess(a.payload, a.target, RuleType::ProcessPath)); }},
      {"PROCESS-NAME-REGEX",
       [](const Args& a) { return Up(common::NewProcess(a.payload, a.target, RuleType::ProcessNameRegex)); }},
      {"PROCESS-PATH-REGEX",
       [](const Args& a) { return Up(common::NewProcess(a.payload, a.target, RuleType::ProcessPathRegex)); }},
      {"PROCESS-NAME-WILDCARD",
       [](const Args& a) { return Up(common::NewProcess(a.payload, a.target, RuleType::ProcessNameWildcard)); }},
      {"PROCESS-PATH-WILDCARD",
       [](const Args& a) { return Up(common::NewProcess(a.payload, a.target, RuleType::ProcessPathWildcard)); }},
      {"NETWORK", [](const Args& a) { return Up(common::NewNetworkType(a.payload, a.target)); }},
      {"UID", [](const Args& a) { return Up(common::NewUid(a.payload, a.target)); }},
      {"RULE-SET",
       [](const Args& a) {
         auto p = common::ParseParams(a.params);
         return Up(provider::NewRuleSet(a.payload, a.target, p.isSrc, p.noResolve));
       }},
      {"SUB-RULE",
       [](const Args& a) { return Up(logic::NewSubRule(a.payload, a.target, a.subRules, ParseRuleFn())); }},
      {"AND", [](const Args& a) { return Up(logic::NewAND(a.payload, a.target, ParseRuleFn())); }},
      {"OR", [](const Args& a) { return Up(logic::NewOR(a.payload, a.target, ParseRuleFn())); }},
      {"NOT", [](const Args& a) { return Up(logic::NewNOT(a.payload, a.target, ParseRuleFn())); }},
      {"MATCH", [](const Args& a) { return Up(common::NewMatch(a.target)); }},
  };
  return table;
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view keyword, std::string_view payload, std::string_view target,
                          const std::vector<std::string>& params, const common::SubRulesPtr& subRules) {
  if (keyword != "MATCH" && payload.empty()) return Errorf("missing subsequent parameters: %s", CutForError(keyword));
  const auto& table = Builders();
  auto it = table.find(keyword);
  if (it == table.end()) return Errorf("unsupported rule type: %s", CutForError(keyword));
  return it->second(Args{payload, target, params, subRules});
}

const common::ParseRuleFunc& ParseRuleFn() {
  static const common::ParseRuleFunc fn = ParseRule;
  return fn;
}

Result<RulePtr> ParseRuleLine(std::string_view line, const common::SubRulesPtr& subRules) {
  common::RulePayload p = common::ParseRulePayload(line, true);
  return ParseRule(p.keyword, p.payload, p.target, p.params, subRules);
}

}  // namespace torvane::rules
