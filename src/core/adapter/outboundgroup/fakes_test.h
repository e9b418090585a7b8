/*
 * Lets a group run without a network. FakeProxy forwards dials and packet sessions to the
 * FakeAdapter it owns, while its alive state and delay come from atomics on the proxy itself. The
 * two are set apart from each other: Fail leaves the proxy alive, and Set(false, ...) leaves its
 * dials working. ListProvider hands such proxies to a group, and List and Names convert between
 * fakes, member lists and names a test can compare.
 */
#pragma once
// Test doubles of the group tests: a proxy whose alive state, delay and kind the test sets, and
// whose dials give an in-memory connection (or fail with a chosen error), counted.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/conn.h"
#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/json.h"
#include "core/common/net/deadline/pipe.h"
#include "testing/wait.h"

namespace torvane::adapter::outboundgroup::testing {

class FakeAdapter final : public outbound::Base {
 public:
  FakeAdapter(std::string name, constant::AdapterType type, bool udp = true)
      : Base(outbound::BaseOption{.Name = std::move(name), .Type = type, .UDP = udp}) {}
  Result<constant::ConnPtr> DialContext(const ContextPtr&, const constant::MetadataPtr&) override {
    // Counted before the error is looked at, so dials includes the failed attempts.
    dials.fetch_add(1);
    {
      // The group may dial on another thread than the one calling Fail, so the error is copied out
      // under the lock; the lock is gone before the pipe is made.
      std::lock_guard lk(mu);
      if (fail) return fail;
    }
    auto [a, b] = net::deadline::Pipe();
    b->Close();  // nothing reads the far end; the near end still carries the chain
    return outbound::NewConn(a, *this);
  }
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx,
                                                      const constant::MetadataPtr& m) override {
    {
      std::lock_guard lk(mu);
      if (packet_fail) return packet_fail;
    }
    // Without a set error the base class answers. Unlike DialContext, nothing is built in memory
    // here and nothing is counted.
    return Base::ListenPacketContext(ctx, m);
  }
  void FailPackets(Error err) {
    std::lock_guard lk(mu);
    packet_fail = std::move(err);
  }
  // An empty Error makes dials succeed again, since DialContext fails just when the stored error
  // is set.
  void Fail(Error err) {
    std::lock_guard lk(mu);
    fail = std::move(err);
  }
  std::atomic<int> dials{0};
  std::mutex mu;
  Error fail;
  Error packet_fail;
};

// A proxy whose test state the test sets directly.
class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, constant::AdapterType type = constant::AdapterType::Socks5,
            bool udp = true)
      : adapter_(std::make_shared<FakeAdapter>(std::move(name), type, udp)) {}

  void Set(bool alive, uint16_t delay) {
    alive_.store(alive);
    delay_.store(delay);
  }
  FakeAdapter& Fake() { return *adapter_; }
  std::atomic<int> tests{0};

  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view) const override { return alive_.load(); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  // A dead proxy reports kUnknownDelay whatever was stored, so after Set(false, 0) the 0 does not
  // read as a very fast member.
  uint16_t LastDelayForTestUrl(std::string_view) const override {
    return alive_.load() ? delay_.load() : kUnknownDelay;
  }
  Result<uint16_t> URLTest(const ContextPtr&, std::string_view,
                           const utils::IntRanges<uint16_t>&) override {
    // Raised before the alive check, so a test of a dead proxy counts too. The failure-window
    // tests read this to tell whether a health check ran.
    tests.fetch_add(1);
    if (!alive_.load()) return Error::New("dead");
    return delay_.load();
  }
  std::string Addr() const override { return ""; }
  Error Close() override { return Error(); }
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& m) override {
    return adapter_->DialContext(ctx, m);
  }
  bool IsL3Protocol(const constant::Metadata&) const override { return false; }
  Result<constant::PacketConnPtr> ListenPacketContext(const ContextPtr& ctx,
                                                      const constant::MetadataPtr& m) override {
    return adapter_->ListenPacketContext(ctx, m);
  }
  Json MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return false; }
  constant::AdapterType Type() const override { return adapter_->Type(); }

 private:
  std::shared_ptr<FakeAdapter> adapter_;
  // A new fake is alive with a delay of 100 until Set is called; tests that expect 100 rely on
  // this.
  std::atomic<bool> alive_{true};
  std::atomic<uint16_t> delay_{100};
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

inline FakeProxyPtr Fake(std::string name,
                         constant::AdapterType type = constant::AdapterType::Socks5) {
  return std::make_shared<FakeProxy>(std::move(name), type);
}

// A provider whose list the test replaces, raising the version as a download would.
class ListProvider final : public provider::BaseProvider {
 public:
  // proxies is passed twice and not moved: the base and the health check both need it, and the
  // order in which arguments are evaluated is unspecified.
  ListProvider(std::string name, std::vector<constant::ProxyPtr> proxies)
      : BaseProvider(std::move(name), proxies,
                     provider::NewHealthCheck(proxies, "", 0, 0, true, {})) {}
  void Replace(std::vector<constant::ProxyPtr> proxies) { SetProxies(std::move(proxies)); }
  Error Update() override { return Error(); }
  // File rather than Compatible, so that Collect applies the name filter to this list and DepthOf
  // does not search it for groups.
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::File;
  }
};

// A vector of FakeProxyPtr does not convert to a vector of ProxyPtr, so the range constructor
// converts pointer by pointer.
inline std::vector<constant::ProxyPtr> List(std::initializer_list<FakeProxyPtr> proxies) {
  return {proxies.begin(), proxies.end()};
}

using torvane::testing::Eventually;

inline std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& proxies) {
  std::vector<std::string> out;
  for (const auto& p : proxies) out.push_back(p->Name());
  return out;
}

}  // namespace torvane::adapter::outboundgroup::testing
