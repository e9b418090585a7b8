// Rule-set files in their text and YAML forms, read as domain, address and classical sets: any
// content loads or fails without crashing, and a loaded set answers matches.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/constant/metadata.h"
#include "core/log/log.h"
#include "core/rules/parser.h"
#include "core/rules/provider/strategy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvane;
  using namespace torvane::rules::provider;
  static const bool quiet = [] {
    log::SetLevel(log::LogLevel::SILENT);
    return true;
  }();
  (void)quiet;
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  const auto format = (data[0] & 1) ? constant::provider::RuleFormat::YamlRule
                                    : constant::provider::RuleFormat::TextRule;
  constant::Metadata m;
  m.Host = "a.example.test";
  m.DstIP = *net::IP::Parse("192.0.2.1");
  switch ((data[0] >> 1) % 3) {
    case 0: {
      DomainStrategy s;
      if (!RulesParse(in, s, format)) (void)s.Match(m, {});
      break;
    }
    case 1: {
      IpcidrStrategy s;
      if (!RulesParse(in, s, format)) (void)s.Match(m, {});
      break;
    }
    default: {
      ClassicalStrategy s(rules::ParseRuleFn());
      if (!RulesParse(in, s, format)) (void)s.Match(m, {});
      break;
    }
  }
  return 0;
}
