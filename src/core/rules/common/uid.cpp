/*
 * Matches a connection by the user id of its owner, and registers the UID and MATCH keywords.
 * Match runs the process lookup before reading the metadata, because the id counts only together
 * with a found process path.
 */
#include "core/rules/common/uid.h"

#include "core/common/encoding/format.h"
#include "core/constant/metadata.h"
#include "core/rules/common/ipcidr.h"

namespace torvane::rules::common {

constant::RuleMatch Uid::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) {
  if (helper.FindProcess) helper.FindProcess();
  // Uid 0 is also "unknown" in the record: only an owner that was found counts.
  if (m.ProcessPath.empty()) return {false, adapter_};
  return {uids_.Check(m.Uid), adapter_};
}

Result<std::shared_ptr<Uid>> NewUid(std::string_view payload, std::string_view adapter) {
  auto ranges = utils::NewUnsignedRanges<uint32_t>(payload);
  if (!ranges.ok()) return Errorf("%w, %w", ErrPayload, ranges.error());
  // "*" parses to an empty list and is refused, leaving catch-all rules to MATCH.
  if (ranges->empty()) return ErrPayload;
  return std::make_shared<Uid>(std::move(*ranges), payload, adapter);
}

std::vector<RuleKind> UidKinds() {
  return {
      {"UID", [](const RuleArgs& a) { return Up(NewUid(a.payload, a.target)); }},
      {"MATCH", [](const RuleArgs& a) { return Up(NewMatch(a.target)); }},
  };
}

}  // namespace torvane::rules::common
