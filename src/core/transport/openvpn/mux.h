#pragma once
// The packet demultiplexer: owns the one transport to the server; a reading task sorts every
// packet by its opcode into the control queue (64 packets) or the data queue (256 packets).
// Writes pass straight through. A full queue holds the reader: nothing is dropped here (the
// control queue is read for the session's whole life).
//
// Once a data handler is served (ServeData), data packets skip their queue: the reading task
// hands each to the handler itself, so a packet goes from the socket to its consumer on one task
// with no hop between.
#include <atomic>
#include <functional>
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
  // A data packet for the consumer, on the reading task (or on ServeData's, for those queued
  // before); never called twice at once. more: the next packet is in hand already; when that
  // one is not a data packet, an empty one with more unset follows. An error from it ends the
  // mux.
  using DataHandler = std::function<Error(pool::Buffer& packet, bool more)>;
  // Every data packet from now on (the queued ones first) goes to handler until the mux ends
  // or ctx does; then the handler is let go (never called after the return). The error that
  // ended it; by_handler tells whether it was the handler's. Not with ReadDataPacket, and one
  // at a time.
  Error ServeData(const ContextPtr& ctx, DataHandler handler, bool* by_handler = nullptr);
  Error WritePacket(const ContextPtr& ctx, ByteView packet) override {
    return io_->WritePacket(ctx, packet);
  }
  Error WritePackets(const ContextPtr& ctx, std::span<const ByteView> packets) override {
    return io_->WritePackets(ctx, packets);
  }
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
  // Hands p to the handler when one is served; false when there is none (p is untouched).
  bool Handle(pool::Buffer& p, bool more);
  // Hands every queued data packet to the handler.
  void DrainToHandler();

  PacketIOPtr io_;
  Chan<pool::Buffer> control_{64};
  Chan<pool::Buffer> data_{256};
  Chan<bool> ended_{0};  // closed with the mux; nothing is ever sent
  std::atomic<bool> closed_{false};
  std::atomic<bool> serving_{false};
  std::mutex handler_mu_;  // held while the handler runs
  DataHandler handler_;
  std::atomic<bool> held_{false};  // the handler's last call said more
  Error handler_failure_;          // under mu_
  mutable std::mutex mu_;
  Error failure_;  // the transport's read error that ended the reading task
};

}  // namespace torvane::transport::openvpn
