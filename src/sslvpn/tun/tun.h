#pragma once
// The tunnel's virtual adapter: a TUN link of the given name with a forced MTU.
#include <memory>
#include <string>

#include "core/common/runtime/sync.h"
#include "platform/api/netif.h"

namespace torvane::sslvpn::tun {

inline constexpr int kDefaultMTU = 1420;

class NativeTun {
 public:
  NativeTun(platform::TunDevicePtr backend, int mtu) : backend_(std::move(backend)), mtu_(mtu) {}
  ~NativeTun() { Close(); }

  // Once: closes the adapter (it disappears from the system); a blocked Read ends.
  Error Close();
  int MTU() const { return mtu_; }
  const std::string& Name() const { return backend_->Name(); }
  int Index() const { return backend_->Index(); }
  net::IoResult Read(std::span<uint8_t> packet) { return backend_->Read(packet); }
  net::IoResult Write(std::span<const uint8_t> packet) { return backend_->Write(packet); }

 private:
  platform::TunDevicePtr backend_;
  int mtu_;
  Once close_once_;
  Error close_err_;
};
using NativeTunPtr = std::shared_ptr<NativeTun>;

// The adapter with this name; an MTU of 0 or less becomes 1420, one above what a packet buffer
// carries after the frame header is clamped to it. Fails with "Error creating interface: %w".
Result<NativeTunPtr> CreateTUN(const std::string& name, int mtu);

}  // namespace torvane::sslvpn::tun
