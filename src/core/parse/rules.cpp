// Rule providers, sub-rules, super rules and the main rule list against the proxy table.
#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/parse/config.h"
#include "core/rules/common/payload.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/rules/provider/rule_set.h"
#include "core/rules/wrapper/wrapper.h"

namespace torvane::config {

// Builds each entry with the section builders' own function when they supply one, and otherwise
// with the default builder. The first entry that fails ends the parse, so the caller gets either a
// full table or an error.
Result<RuleProviderTable> ParseRuleProviders(const RawConfig& raw) {
  RuleProviderTable table;
  if (raw.RuleProvider.empty()) return table;
  const SectionBuilders builders = GetSectionBuilders();
  for (const auto& [name, mapping] : raw.RuleProvider) {
    auto provider = builders.ParseRuleProvider
                        ? builders.ParseRuleProvider(name, mapping)
                        : rules::provider::ParseRuleProvider(name, mapping, rules::ParseRuleFn(),
                                                             rules::provider::MakeBundleFile);
    if (!provider.ok()) return provider.error();
    table[name] = *provider;
  }
  return table;
}

// Works in three passes over one shared table: enter the names, parse the lists, then check the
// references. The same table goes to ParseRules as a shared pointer while it is still being
// filled.
Result<SubRuleTablePtr> ParseSubRules(const RawConfig& raw, const ProxyTable& proxies,
                                      const RuleProviderTable& ruleProviders) {
  auto shared = std::make_shared<SubRuleTable>();
  SubRuleTable& table = *shared;
  // ParseRules rejects a SUB-RULE target that is neither a proxy nor in the table, so each name
  // needs an entry, still empty, before any list is parsed. Without this pass a list could not
  // refer to one that comes later in the iteration.
  for (const auto& [name, unused] : raw.SubRules) table[name];
  for (const auto& [name, lines] : raw.SubRules) {
    if (name.empty()) return Error::New("sub-rule name is empty");
    // The label leads the error texts, as in "sub-rules[a][0] [...] error". As it differs from
    // "rules", the parsed rules also stay unwrapped.
    auto rules = ParseRules(lines, proxies, ruleProviders, shared, Format("sub-rules[%s]", name));
    if (!rules.ok()) return rules.error();
    table[name] = std::move(*rules);
  }
  // Has to wait until all lists are filled, since an empty list would hide its references. Each
  // name serves as a start.
  for (const auto& [name, unused] : table) {
    if (Error err = VerifySubRuleCircularReferences(name, table, {})) return err;
  }
  return shared;
}

// Walks depth first along the SUB-RULE references. The path is taken by value, so each branch sees
// just its own ancestors: two rules that lead to the same list are no cycle, but a list that leads
// back to an ancestor is.
Error VerifySubRuleCircularReferences(const std::string& name, const SubRuleTable& table,
                                      std::vector<std::string> path) {
  path.push_back(name);
  const auto& rules = table.at(name);
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i]->RuleType() != constant::RuleType::SubRules) continue;
    std::string target = rules[i]->Adapter();
    // ParseRules lets a SUB-RULE through when its target names a proxy, so the name may be absent
    // here. The test also guards the recursion, where at() would throw for an unknown name.
    if (table.find(target) == table.end())
      return Errorf("sub-rule[%d:%s] error: [%s] not found", static_cast<int64_t>(i), name, target);
    if (std::find(path.begin(), path.end(), target) != path.end()) {
      // The repeated name closes the chain in the message: with path a, b and target a the text
      // shows [a->b->a].
      path.push_back(target);
      std::string joined;
      for (size_t k = 0; k < path.size(); ++k) joined += (k ? "->" : "") + path[k];
      return Errorf("sub-rule error: circular references [%s]", joined);
    }
    if (Error err = VerifySubRuleCircularReferences(target, table, path)) return err;
  }
  return Error();
}

// Keeps the rules in the order of their lines, and the first bad line fails the whole list.
Result<std::vector<constant::RulePtr>> ParseRules(const std::vector<std::string>& lines,
                                                  const ProxyTable& proxies,
                                                  const RuleProviderTable& ruleProviders,
                                                  const SubRuleTablePtr& subRules,
                                                  std::string_view listName) {
  std::vector<constant::RulePtr> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Errors quote the rule cut short: a rule line can be hundreds of kilobytes long.
    const std::string line = CutForError(lines[i]);
    const auto idx = static_cast<int64_t>(i);
    rules::common::RulePayload p = rules::common::ParseRulePayload(lines[i], true);
    if (p.target.empty()) return Errorf("%s[%d] [%s] error: format invalid", listName, idx, line);
    if (proxies.find(p.target) == proxies.end()) {
      // Proxies are looked up first; a target unknown there is accepted just for the keyword
      // SUB-RULE, and then has to name a list in the table. A null table counts as not found.
      if (p.keyword != "SUB-RULE")
        return Errorf("%s[%d] [%s] error: proxy [%s] not found", listName, idx, line,
                      CutForError(p.target));
      if (subRules == nullptr || subRules->find(p.target) == subRules->end())
        return Errorf("%s[%d] [%s] error: sub-rule [%s] not found", listName, idx, line,
                      CutForError(p.target));
    }
    auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, subRules);
    if (!rule.ok())
      return Errorf("%s[%d] [%s] error: %s", listName, idx, line, CutForError(rule.error().Text()));
    // A rule can name several rule sets, and one missing provider is enough to fail the line.
    for (const std::string& provider : (*rule)->ProviderNames()) {
      if (ruleProviders.find(provider) == ruleProviders.end())
        return Errorf("%s[%d] [%s] error: rule set [%s] not found", listName, idx, line,
                      CutForError(provider));
    }
    // The list name is more than a label: the exact text "rules" selects the wrapper.
    if (listName == "rules") {
      out.push_back(rules::wrapper::NewRuleWrapper(*rule));
    } else {
      out.push_back(std::move(*rule));
    }
  }
  return out;
}

}  // namespace torvane::config
