// Rule lines as they come from configurations and classical rule-set files: parsing must never
// crash, hang or recurse without bound, and a rule that parses must be safe to print and to
// match against a connection with every field set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/constant/metadata.h"
#include "core/log/log.h"
#include "core/rules/common/payload.h"
#include "core/rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::SILENT);
    return true;
  }();
  (void)quiet;
  if (size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first byte chooses between a configured line (with target) and a rule-set line.
  const bool withTarget = size > 0 && (data[0] & 1);
  rules::common::RulePayload p = rules::common::ParseRulePayload(text, withTarget);
  auto subs = std::make_shared<rules::common::SubRulesMap>();
  auto rule = rules::ParseRule(p.keyword, p.payload, p.target, p.params, subs);
  if (!rule.ok()) return 0;
  (*subs)[p.target].push_back(*rule);  // a SUB-RULE that names its own list must still end

  (void)(*rule)->Payload();
  (void)(*rule)->ProviderNames();
  constant::Metadata m;
  m.Host = "www.example.com";
  m.SniffHost = "sniffed.example.org";
  m.DstIP = *net::IP::Parse("10.1.2.3");
  m.SrcIP = *net::IP::Parse("192.168.1.7");
  m.SrcPort = 50000;
  m.DstPort = 443;
  m.InPort = 7890;
  m.InName = "mixed";
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.Uid = 1000;
  m.DSCP = 46;
  constant::RuleMatchHelper helper;
  helper.CheckPassRule = [](std::string_view name) { return name == "pass"; };
  (void)(*rule)->Match(m, helper);
  return 0;
}
