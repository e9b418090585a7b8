#pragma once
// The usage figures a subscription service reports in the "subscription-userinfo" header of
// its download ("upload=1; download=2; total=3; expire=4"), as the provider's JSON shows them.
#include <cstdint>
#include <string_view>

#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::adapter::provider {

struct SubscriptionInfo {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  // {"Upload", "Download", "Total", "Expire"}, in this order.
  Json ToJson() const;
  bool operator==(const SubscriptionInfo&) const = default;
};

// Parts separated by ";", each key=value; keys in any case, blanks anywhere. A value that is
// not a number costs only its own part (a warning is logged); unknown keys and parts without
// "=" are ignored. Never fails.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

// A decimal signed 64-bit integer, or a floating-point number truncated toward zero (clamped to
// the 64-bit range; not-a-number is 0); "failed to parse value '%s'" otherwise.
Result<int64_t> ParseSubscriptionValue(std::string_view text);

}  // namespace torvane::adapter::provider
