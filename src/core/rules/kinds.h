#pragma once
// The list of rule kinds.
#include <vector>

#include "core/rules/common/kind.h"

namespace torvane::rules {

// Every rule kind, family by family.
const std::vector<common::RuleKind>& RuleKinds();

}  // namespace torvane::rules
