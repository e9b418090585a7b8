#pragma once
// What the WireGuard and Tailscale adapters share: the stack device (component/tunstack) as
// the tunnel of our WireGuard device, and the device made over it with a client bind.
#include <functional>
#include <memory>
#include <string>

#include "core/component/tunstack/device.h"
#include "core/transport/wireguard/bind.h"
#include "core/transport/wireguard/device.h"

namespace torvane::adapter::outbound {

class StackTun final : public transport::wireguard::Tun {
 public:
  explicit StackTun(tunstack::DevicePtr d) : d_(std::move(d)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return d_->ReadPacket(p); }
  Result<size_t> ReadBatch(std::span<transport::wireguard::Datagram> slots) override;
  Error Write(std::span<const uint8_t> packet) override { return d_->WritePacket(packet); }
  Error WriteBatched(std::span<const uint8_t> packet, bool more) override {
    return d_->WritePacket(packet, more);
  }
  Result<size_t> WriteLast(std::span<const uint8_t> packet,
                           std::span<transport::wireguard::Datagram> slots) override;
  Error Close() override { return d_->Close(); }
  uint32_t MTU() const override { return d_->Options().MTU; }

 private:
  tunstack::DevicePtr d_;
};

// The errors of a connection that ended, told apart from real faults in a bind's log.
bool ClosedConnection(const Error& e);

}  // namespace torvane::adapter::outbound
