/*
 * Reads the transport in one loop and passes each packet to a queue or, for data, straight to a
 * handler. The handler can be called from two tasks, the one in Run and the one in ServeData, and
 * handler_mu_ keeps their calls apart. Closing the queues and ended_ signals the end; errors met
 * here are stored under mu_ before that, so whoever wakes up finds the reason.
 */
#include "core/transport/openvpn/mux.h"

#include "core/transport/openvpn/packet.h"

namespace torvane::transport::openvpn {

PacketMux::PacketMux(PacketIOPtr io) : io_(std::move(io)) {}

void PacketMux::Run(const ContextPtr& ctx) {
  while (!ctx->Err()) {
    auto p = io_->ReadPacket(ctx);
    if (!p.ok()) {
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = p.error();
      break;
    }
    if (p->empty()) continue;
    if (IsControl(OpcodeOf((*p)[0]))) {
      if (held_.load()) {
        // The data packet before said another was in hand: this one ends its batch.
        pool::Buffer none;
        Handle(none, false);
      }
      if (control_.Send(std::move(*p), ctx) != ChanStatus::kOk) break;
      continue;
    }
    if (serving_.load() && Handle(*p, io_->ReadAhead())) continue;
    if (data_.Send(std::move(*p), ctx) != ChanStatus::kOk) break;
    // ServeData may have begun while this packet went into the queue, after its drain: either
    // its drain saw the packet or this sees it serving.
    if (serving_.load()) DrainToHandler();
  }
  Close();
}

bool PacketMux::Handle(pool::Buffer& p, bool more) {
  Error e;
  {
    std::lock_guard lk(handler_mu_);
    if (!handler_) return false;
    // Recorded before the call, so that Run knows whether a batch is still open when a control
    // packet comes next.
    held_.store(more);
    e = handler_(p, more);
  }
  if (!e) return true;
  {
    std::lock_guard lk(mu_);
    if (!handler_failure_ && !failure_) handler_failure_ = e;
  }
  // Runs with both locks released and after the failure is stored, since closing ended_ wakes
  // ServeData, which takes both locks and reads it.
  Close();
  return true;
}

void PacketMux::DrainToHandler() {
  while (auto p = data_.TryRecv()) {
    if (!Handle(*p, data_.Len() > 0)) {
      // The handler went meanwhile: the packet waits for a reader again.
      data_.TrySend(std::move(*p));
      return;
    }
  }
}

Error PacketMux::ServeData(const ContextPtr& ctx, DataHandler handler, bool* by_handler) {
  if (by_handler) *by_handler = false;
  {
    std::lock_guard lk(handler_mu_);
    if (handler_) return Error::New("openvpn data packets are served already");
    handler_ = std::move(handler);
  }
  // Must come before the drain. Set after it, a packet queued in between could be missed by the
  // drain and by the reader's own check, and would sit in the queue.
  serving_.store(true);
  DrainToHandler();
  ChanStatus st;
  // Nothing is sent on ended_, so this returns only when the mux closes or ctx ends.
  ended_.Recv(ctx, &st);
  serving_.store(false);
  {
    // Waits for a call in progress on the reading task.
    std::lock_guard lk(handler_mu_);
    handler_ = nullptr;
  }
  std::lock_guard lk(mu_);
  if (handler_failure_) {
    if (by_handler) *by_handler = true;
    return handler_failure_;
  }
  if (st == ChanStatus::kCanceled && ctx->Err()) return ctx->Err();
  return failure_ ? failure_ : errors::NetClosing;
}

Error PacketMux::Ended() const {
  std::lock_guard lk(mu_);
  return failure_ ? failure_ : errors::NetClosing;
}

Result<pool::Buffer> PacketMux::Take(std::optional<pool::Buffer> p, ChanStatus st,
                                     const ContextPtr* ctx) {
  // A packet in hand wins over the status; a closed queue falls through to the stored failure.
  if (p) return std::move(*p);
  if (st == ChanStatus::kTimeout) return errors::Timeout;
  if (st == ChanStatus::kCanceled && ctx) return (*ctx)->Err();
  return Ended();
}

Result<pool::Buffer> PacketMux::ReadPacket(const ContextPtr& ctx) {
  ChanStatus st;
  auto p = control_.Recv(ctx, &st);
  return Take(std::move(p), st, &ctx);
}

Result<pool::Buffer> PacketMux::ReadPacketUntil(TimePoint deadline) {
  ChanStatus st;
  auto p = control_.RecvUntil(deadline, &st);
  return Take(std::move(p), st, nullptr);
}

Result<pool::Buffer> PacketMux::ReadDataPacket(const ContextPtr& ctx) {
  ChanStatus st;
  auto p = data_.Recv(ctx, &st);
  return Take(std::move(p), st, &ctx);
}

Error PacketMux::Close() {
  // The exchange lets one caller through, so a Close from Run after one from Handle does nothing.
  if (closed_.exchange(true)) return {};
  control_.Close();
  data_.Close();
  ended_.Close();
  io_->Close();
  return {};
}

}  // namespace torvane::transport::openvpn
