/*
 * Forwards reads, writes, closing, cancellation and deadlines to the connection, passing along the
 * stream's shared state; the handle itself keeps nothing but the two pointers.
 */
#pragma once
// The application's handle of a stream: a Stream (net::Conn) whose calls go to its connection.
// Dropping the last handle closes the stream.
#include <memory>

#include "core/transport/quic/conn_impl.h"

namespace torvane::transport::quic::detail {

class StreamHandle final : public Stream {
 public:
  StreamHandle(std::shared_ptr<ConnectionImpl> c, std::shared_ptr<StreamState> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  // StreamClose returns at once for a stream already closed, so an explicit Close before the
  // handle goes away does no harm.
  ~StreamHandle() override { c_->StreamClose(s_); }

  uint64_t StreamID() const override { return s_->id; }
  void CancelWrite(uint64_t code) override { c_->StreamCancelWrite(s_, code); }
  void CancelRead(uint64_t code) override { c_->StreamCancelRead(s_, code); }

  net::IoResult Read(std::span<uint8_t> p) override { return c_->StreamRead(s_, p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return c_->StreamWrite(s_, p); }
  Error Close() override { return c_->StreamClose(s_); }
  net::Addr LocalAddr() const override { return c_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return c_->StreamSetDeadline(s_, t, true, true); }
  Error SetReadDeadline(TimePoint t) override { return c_->StreamSetDeadline(s_, t, true, false); }
  Error SetWriteDeadline(TimePoint t) override {
    return c_->StreamSetDeadline(s_, t, false, true);
  }
  bool CanCloseWrite() const override { return s_->has_send; }
  Error CloseWrite() override { return c_->StreamCloseWrite(s_); }

 private:
  // Both must be non-null, as no method checks them. Sharing the state keeps it valid here after
  // MaybeRemoveStream has taken the stream out of the connection's map.
  const std::shared_ptr<ConnectionImpl> c_;
  const std::shared_ptr<StreamState> s_;
};

}  // namespace torvane::transport::quic::detail
