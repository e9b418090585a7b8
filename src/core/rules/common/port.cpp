/*
 * Builds and matches the port and DSCP rules over lists of integer ranges. The constructors parse
 * the payload text once and refuse bad lists, so Match only picks a number from the metadata and
 * checks it. PortKinds ties each keyword to its constructor; the params of the rule line are not
 * read here.
 */
#include "core/rules/common/port.h"

#include "core/common/encoding/format.h"
#include "core/constant/metadata.h"
#include "core/rules/common/ipcidr.h"

namespace torvane::rules::common {

constant::RuleMatch Port::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  // The destination port is the default; the two tests below replace it for the other kinds.
  uint16_t port = m.DstPort;
  if (ruleType_ == constant::RuleType::SrcPort) port = m.SrcPort;
  if (ruleType_ == constant::RuleType::InPort) port = m.InPort;
  // An empty range list never matches, whatever Check would answer for it.
  return {!portRanges_.empty() && portRanges_.Check(port), adapter_};
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter,
                                      constant::RuleType type) {
  auto ranges = utils::NewUnsignedRanges<uint16_t>(port);
  if (!ranges.ok()) return Errorf("%w, %w", ErrPayload, ranges.error());
  if (ranges->empty()) return ErrPayload;
  return std::make_shared<Port>(adapter, port, type, std::move(*ranges));
}

constant::RuleMatch DSCP::Match(constant::Metadata& m, const constant::RuleMatchHelper&) {
  return {ranges_.Check(m.DSCP), adapter_};
}

Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter) {
  auto ranges = utils::NewUnsignedRanges<uint8_t>(payload);
  if (!ranges.ok()) return Errorf("parse DSCP rule fail: %w", ranges.error());
  // uint8_t admits values up to 255, so "0-64" parses and is refused here; an empty list passes.
  for (const auto& r : *ranges)
    if (r.End() > 63) return Error::New("DSCP couldn't be negative or exceed 63");
  return std::make_shared<DSCP>(std::move(*ranges), payload, adapter);
}

std::vector<RuleKind> PortKinds() {
  using constant::RuleType;
  return {
      {"SRC-PORT",
       [](const RuleArgs& a) { return Up(NewPort(a.payload, a.target, RuleType::SrcPort)); }},
      {"DST-PORT",
       [](const RuleArgs& a) { return Up(NewPort(a.payload, a.target, RuleType::DstPort)); }},
      {"IN-PORT",
       [](const RuleArgs& a) { return Up(NewPort(a.payload, a.target, RuleType::InPort)); }},
      {"DSCP", [](const RuleArgs& a) { return Up(NewDSCP(a.payload, a.target)); }},
  };
}

}  // namespace torvane::rules::common
