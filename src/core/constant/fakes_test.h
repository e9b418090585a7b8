#pragma once
// For tests: an outbound that carries nothing and answers every question of the proxy wrapper
// plainly (alive, no history, delay 0), so that a test double overrides only what it scripts.
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/constant/adapters.h"

namespace torvane::constant::fakes {

class QuietProxy : public Proxy {
 public:
  explicit QuietProxy(std::string name) : name_(std::move(name)) {}

  std::string Name() const override { return name_; }
  AdapterType Type() const override { return {}; }
  Json MarshalJSON() const override { return Json::object(); }
  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override {
    return Error::New("not dialable");
  }
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override {
    return Error::New("not dialable");
  }
  ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(std::string_view) const override { return 0; }
  Result<uint16_t> URLTest(const ContextPtr&, std::string_view,
                           const utils::IntRanges<uint16_t>&) override {
    return uint16_t{0};
  }

 private:
  std::string name_;
};

}  // namespace torvane::constant::fakes
