/*
 * Chooses which address of a connection a rule tests and tells local addresses from public ones,
 * using one process-wide test that can be swapped at run time.
 */
#include "core/rules/common/address.h"

#include <memory>

#include "core/common/atomic/atomic.h"

namespace torvane::rules::common {

namespace {
using BroadcastTest = std::shared_ptr<const std::function<bool(const net::IP&)>>;
atomic::TypedValue<BroadcastTest>& FakeBroadcast() {
  // Built on first call, so a caller running during static initialisation still finds it
  // constructed.
  static atomic::TypedValue<BroadcastTest> cell;
  return cell;
}
}  // namespace

const net::IP& RuleAddress(constant::Metadata& m, const constant::RuleMatchHelper& helper,
                           bool isSource, bool noResolve) {
  if (isSource) return m.SrcIP;
  if (!noResolve && helper.ResolveIP) helper.ResolveIP();
  return m.DstIP;
}

bool IsLan(const net::IP& ip) {
  if (!ip.IsValid()) return false;
  if (ip.IsPrivate() || ip.IsUnspecified() || ip.IsLoopback() || ip.IsMulticast() ||
      ip.IsLinkLocalUnicast())
    return true;
  // The local shared_ptr keeps this function alive through the call, even if another one is stored
  // meanwhile.
  BroadcastTest test = FakeBroadcast().Load();
  return test && (*test)(ip);
}

void SetFakeIPBroadcastTest(std::function<bool(const net::IP&)> test) {
  FakeBroadcast().Store(
      test ? std::make_shared<const std::function<bool(const net::IP&)>>(std::move(test))
           : BroadcastTest());
}

}  // namespace torvane::rules::common
