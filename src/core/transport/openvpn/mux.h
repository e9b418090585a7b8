#pragma once
// The packet demultiplexer: owns the one transport to the server; a reading task sorts every
// packet by its opcode into the control queue (64 packets) or the data queue (256 packets).
// Writes pass straight through. A full queue holds the reader: nothing is dropped here (the
// control queue is read for the session's whole life).
#include <atomic>
#include <mutex>

#include "core/common/runtime/chan.h"
#include "core/transport/openvpn/packet_io.h"

namespace torvane::transport::openvpn {

class PacketMux final : public PacketIO {
 public:
  explicit PacketMux(PacketIOPtr io);

  // The reading task: until ctx ends, the transport fails or Close. Closes the mux on its way
  // out.
  void Run(const ContextPtr& ctx);

  // The next control packet.
  Result<pool::Buffer> ReadPacket(const ContextPtr& ctx) override;
  // The same with a point in time in place of a context (the control channel's timers).
  Result<pool::Buffer> ReadPacketUntil(TimePoint deadline);
  // The next data packet.
  Result<pool::Buffer> ReadDataPacket(const ContextPtr& ctx);
  Error WritePacket(const ContextPtr& ctx, ByteView packet) override { return io_->WritePacket(ctx, packet); }
  // Closes the transport once; always no error.
  Error Close() override;
  net::Addr LocalAddr() const override { return io_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return io_->RemoteAddr(); }

  const PacketIOPtr& Transport() const { return io_; }

 private:
  // What a reader sees once the queues are closed: the transport's failure, or the closed
  // connection.
  Error Ended() const;
  Result<pool::Buffer> Take(std::optional<pool::Buffer> p, ChanStatus st, const ContextPtr* ctx);

  PacketIOPtr io_;
  Chan<pool::Buffer> control_{64};
  Chan<pool::Buffer> data_{256};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  Error failure_;  // the transport's read error that ended the reading task
};

}  // namespace torvane::transport::openvpn
