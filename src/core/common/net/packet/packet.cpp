/*
 * Gives any packet connection a read that hands back a pooled buffer, and builds two wrappers on
 * top of that. Both wrapper factories first pass their connection through NewEnhancePacketConn, so
 * a connection that already has such a read keeps its own and any other gets the generic adapter.
 * That adapter's reads all go through WaitReadFromWith.
 */
#include "core/common/net/packet/packet.h"

namespace torvane::net::packet {

namespace {

class GenericEnhance final : public EnhancePacketConn {
 public:
  explicit GenericEnhance(PacketConnPtr pc) : pc_(std::move(pc)) {}
  IoResult ReadFrom(std::span<uint8_t> p, Addr& from) override { return pc_->ReadFrom(p, from); }
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) override {
    return pc_->WriteTo(p, to);
  }
  Error Close() override { return pc_->Close(); }
  Addr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }
  WaitReadResult WaitReadFrom() override { return WaitReadFromWith(*pc_); }
  PacketConnPtr Upstream() const override { return pc_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  int SystemFd() const override { return pc_->SystemFd(); }

 private:
  PacketConnPtr pc_;
};

class RefPacketConn final : public EnhanceWrapper {
 public:
  RefPacketConn(EnhancePacketConnPtr pc, std::shared_ptr<const void> ref)
      : EnhanceWrapper(std::move(pc)), ref_(std::move(ref)) {}

 private:
  // Destroyed before inner_, which lives in the base class.
  std::shared_ptr<const void> ref_;
};

class ThreadSafePacketConn final : public EnhanceWrapper {
 public:
  using EnhanceWrapper::EnhanceWrapper;
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) override {
    // Held for the whole inner write, so a write that blocks holds up the other writers. Close and
    // the deadline setters take no lock and can still run meanwhile.
    std::lock_guard lk(access_);
    return inner_->WriteTo(p, to);
  }
  // Writes must go through the lock: never bypassed.
  bool WriterReplaceable() const override { return false; }

 private:
  std::mutex access_;
};

}  // namespace

WaitReadResult WaitReadFromWith(PacketConn& pc) {
  WaitReadResult out;
  out.data = pool::Get(pool::kPacketSize);
  IoResult r = pc.ReadFrom(out.data.span(), out.addr);
  // Shrinks the view to what arrived: a 3-byte datagram leaves size 3 in a buffer of kPacketSize
  // capacity. A count of zero takes the other branch, even without an error.
  if (r.n > 0) {
    out.data.resize(r.n);
  } else {
    out.data.Reset();  // nothing read: the buffer goes back at once
  }
  // Passed on whatever the count, so a caller must look at data even when err is set.
  out.err = std::move(r.err);
  return out;
}

EnhancePacketConnPtr NewEnhancePacketConn(PacketConnPtr pc) {
  if (auto e = std::dynamic_pointer_cast<EnhancePacketConn>(pc)) return e;
  return std::make_shared<GenericEnhance>(std::move(pc));
}

EnhancePacketConnPtr NewRefPacketConn(PacketConnPtr pc, std::shared_ptr<const void> ref) {
  return std::make_shared<RefPacketConn>(NewEnhancePacketConn(std::move(pc)), std::move(ref));
}

EnhancePacketConnPtr NewThreadSafePacketConn(PacketConnPtr pc) {
  return std::make_shared<ThreadSafePacketConn>(NewEnhancePacketConn(std::move(pc)));
}

}  // namespace torvane::net::packet
