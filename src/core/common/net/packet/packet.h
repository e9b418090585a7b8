#pragma once
// Packet connections with one extra read, `WaitReadFrom`, that reads a datagram into a 16384-byte
// buffer taken from the pool and hands the buffer to the caller, so that UDP paths do not
// allocate per datagram. The buffer goes back to the pool when the caller drops it (or calls
// Reset on it): it cannot be given back twice or forgotten.
//
// Wrappers: `NewRefPacketConn` keeps an owner alive while the connection is used;
// `NewThreadSafePacketConn` serialises writes (and is never bypassed for writes).
#include <memory>
#include <mutex>

#include "core/common/net/conn.h"
#include "core/common/pool/pool.h"

namespace torvane::net::packet {

struct WaitReadResult {
  pool::Buffer data;  // the datagram; empty (holding no storage) when there is no data
  Addr addr;          // the sender
  Error err;          // may come together with data
};

class EnhancePacketConn : public PacketConn {
 public:
  virtual WaitReadResult WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// pc itself when it already is an EnhancePacketConn; otherwise a wrapper whose WaitReadFrom reads
// into a pooled buffer with pc's ReadFrom. (A system UDP socket receives straight into the
// pooled buffer that way.)
EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc);

// A wrapper that holds ref for its whole life, so the owner outlives every call.
EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref);

// A wrapper whose WriteTo calls never overlap; reads take no lock.
EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc);

// The generic WaitReadFrom over any packet connection's ReadFrom.
WaitReadResult WaitReadFromWith(PacketConn& pc);

// The base of packet wrappers: forwards everything to an EnhancePacketConn.
class EnhanceWrapper : public EnhancePacketConn {
 public:
  explicit EnhanceWrapper(EnhancePacketConnPtr inner) : inner_(std::move(inner)) {}
  IoResult ReadFrom(std::span<uint8_t> p, Addr& from) override { return inner_->ReadFrom(p, from); }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  Error Close() override { return inner_->Close(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  WaitReadResult WaitReadFrom() override { return inner_->WaitReadFrom(); }
  PacketConnPtr Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 protected:
  EnhancePacketConnPtr inner_;
};

}  // namespace torvane::net::packet
