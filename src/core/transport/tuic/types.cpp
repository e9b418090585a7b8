/*
 * Keeps writes on a QUIC stream apart from its closing, and sends one-shot messages on streams of
 * their own.
 */
#include "core/transport/tuic/types.h"

#include <mutex>

namespace torvane::transport::tuic {

const Error ErrClientClosed = Error::Sentinel("tuic: client closed");
const Error ErrTooManyOpenStreams = Error::Sentinel("tuic: too many open streams");

net::IoResult QuicStreamConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lock(lock_);
  return stream_->Write(p);
}

Error QuicStreamConn::Close() {
  // Later calls, the destructor's included, skip this block and return the first call's result.
  close_once_.Do([&] {
    // A write blocked on flow control gives up, so the lock below is free soon.
    stream_->SetWriteDeadline(Now());
    {
      std::lock_guard lock(lock_);
      stream_->CancelRead(0);
      close_err_ = stream_->CloseWrite();
    }
    if (close_defer_) close_defer_();
  });
  return close_err_;
}

Error SendUni(quic::Connection& conn, std::span<const uint8_t> b) {
  auto s = conn.OpenUniStream();
  if (!s) return s.error();
  // A failed write resets the stream instead of ending it, so the peer cannot take a cut message
  // for a whole one.
  auto w = (*s)->Write(b);
  if (w.err) {
    (*s)->CancelWrite(0);
    return w.err;
  }
  return (*s)->CloseWrite();
}

}  // namespace torvane::transport::tuic
