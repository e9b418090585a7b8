// The list of rule families: a family lists its kinds in its own folder and joins with one line
// here; a kind added to a family touches its folder only.
#include "core/rules/kinds.h"

#include "core/rules/common/domain.h"
#include "core/rules/common/geo.h"
#include "core/rules/common/inbound.h"
#include "core/rules/common/ipcidr.h"
#include "core/rules/common/port.h"
#include "core/rules/common/process.h"
#include "core/rules/common/uid.h"
#include "core/rules/logic/logic.h"
#include "core/rules/provider/rule_set.h"

namespace torvane::rules {

const std::vector<common::RuleKind>& RuleKinds() {
  static const std::vector<common::RuleKind> kinds = [] {
    std::vector<common::RuleKind> all;
    for (auto family : {
             common::DomainKinds(),
             common::GeoKinds(),
             common::IPCIDRKinds(),
             common::PortKinds(),
             common::InboundKinds(),
             common::ProcessKinds(),
             common::UidKinds(),
             provider::RuleSetKinds(),
             logic::LogicKinds(),
         }) {
      all.insert(all.end(), family.begin(), family.end());
    }
    return all;
  }();
  return kinds;
}

}  // namespace torvane::rules
