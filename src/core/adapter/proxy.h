#pragma once
// `Proxy`: what the rules, groups and the control API see of every outbound. It wraps one
// adapter or group and adds an alive flag and a short delay history, overall and per test URL,
// filled by URL tests (an HTTP HEAD request sent through the outbound).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/containers/queue/queue.h"
#include "core/common/containers/xsync/map.h"
#include "core/common/utils/current.h"
#include "core/common/utils/ranges.h"
#include "core/constant/adapters.h"

namespace torvane::adapter {

// The delay that stands for "unknown".
inline constexpr uint16_t kUnknownDelay = 0xFFFF;
// How many measurements each history keeps.
inline constexpr size_t kHistoryLength = 10;

// The unified-delay switch (off when a core starts): a URL test then sends its request twice on
// the same connection and times only the second, leaving out the connection set-up. It belongs
// to one core (see hub::Core): the functions act on the running core's; a process without a core
// gets one made at first use.
struct UnifiedDelaySwitch;  // proxy.cpp
std::shared_ptr<UnifiedDelaySwitch> NewUnifiedDelaySwitch();
utils::CurrentSlot<UnifiedDelaySwitch>& UnifiedDelaySlot();
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

class Proxy final : public constant::Proxy, public constant::ProxyUnwrapper {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::vector<constant::DelayHistory> DelayHistoryForTestUrl(std::string_view url) const;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  // The newest delay of url when its last test passed; kUnknownDelay otherwise.
  uint16_t LastDelayForTestUrl(std::string_view url) const override;
  // Sends a HEAD request for url through the adapter and records the result. Returns the delay
  // in milliseconds (at least 1 on success, 65535 at most) whenever a response arrived, also
  // when its status is outside `expected` (an empty list accepts every status).
  Result<uint16_t> URLTest(const ContextPtr& ctx, std::string_view url,
                           const utils::IntRanges<uint16_t>& expected) override;
  // The adapter's JSON with the state of this wrapper, keys sorted.
  Json MarshalJSON() const override;

  // Forwarded to the adapter unchanged; dialing does not touch the alive state.
  std::string Addr() const override { return adapter_->Addr(); }
  Error Close() override { return adapter_->Close(); }
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& m) override {
    return adapter_->DialContext(ctx, m);
  }
  bool IsL3Protocol(const constant::Metadata& m) const override {
    return adapter_->IsL3Protocol(m);
  }
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx,
                                                      const constant::MetadataPtr& m) override {
    return adapter_->ListenPacketContext(ctx, m);
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return constant::Unwrap(*adapter_, m, touch);
  }

 private:
  struct UrlState {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{kHistoryLength};
  };
  using UrlStatePtr = std::shared_ptr<UrlState>;

  void Record(const std::string& url, bool ok, bool satisfied, uint16_t delay);
  UrlStatePtr StateOf(std::string_view url) const;

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{kHistoryLength};
  xsync::Map<std::string, UrlStatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// A measured time as a delay: whole milliseconds, at least 1 (a success never reads as the
// failure value 0) and at most 65535 instead of wrapping.
uint16_t SaturatedDelay(Duration elapsed);

// The destination of a test URL: its host and port (80 for http, 443 for https when the URL
// names none); "%s scheme not Support" for another scheme without a port.
Result<constant::MetadataPtr> UrlToMetadata(std::string_view url);

}  // namespace torvane::adapter
