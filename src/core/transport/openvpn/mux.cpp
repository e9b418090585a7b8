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
    Chan<pool::Buffer>& q = IsControl(OpcodeOf((*p)[0])) ? control_ : data_;
    if (q.Send(std::move(*p), ctx) != ChanStatus::kOk) break;
  }
  Close();
}

Error PacketMux::Ended() const {
  std::lock_guard lk(mu_);
  return failure_ ? failure_ : errors::NetClosing;
}

Result<pool::Buffer> PacketMux::Take(std::optional<pool::Buffer> p, ChanStatus st,
                                     const ContextPtr* ctx) {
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
  if (closed_.exchange(true)) return {};
  control_.Close();
  data_.Close();
  io_->Close();
  return {};
}

}  // namespace torvane::transport::openvpn
