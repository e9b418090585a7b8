#pragma once
// A received datagram in a pooled buffer, as the datagram listeners hand it to the tunnel. The
// payload is the whole buffer or a view into it; Drop gives the buffer back to the pool (from
// any task, once the tunnel is done with it). A listener adds where answers go (WriteBack) and
// the addresses.
#include <mutex>
#include <span>

#include "core/common/pool/pool.h"
#include "core/constant/packet.h"

namespace torvane::listener::serve {

class PooledPacket : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  explicit PooledPacket(pool::Buffer buf) : buf_(std::move(buf)), payload_(buf_.span()) {}
  PooledPacket(pool::Buffer buf, std::span<const uint8_t> payload)
      : buf_(std::move(buf)), payload_(payload) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = {};
    buf_.Reset();
  }

 private:
  std::mutex mu_;
  pool::Buffer buf_;
  std::span<const uint8_t> payload_;
};

}  // namespace torvane::listener::serve
