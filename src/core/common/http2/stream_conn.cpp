/*
 * Presents two body queues as one connection: reads drain the inbound body, and writes and
 * half-closes go to the outbound one. Full close sets an atomic flag first, then ends the outbound
 * body and fails the inbound one, and later reads and writes check that flag.
 */
#include "core/common/http2/stream_conn.h"

namespace torvane::http2 {

StreamConn::StreamConn(std::shared_ptr<Body> in, std::shared_ptr<Body> out, net::Addr local,
                       net::Addr remote)
    : in_(std::move(in)),
      out_(std::move(out)),
      local_(std::move(local)),
      remote_(std::move(remote)) {}

net::IoResult StreamConn::Read(std::span<uint8_t> p) {
  if (closed_.load()) return {0, errors::NetClosing};
  return in_->Read(p);
}

net::IoResult StreamConn::Write(std::span<const uint8_t> p) {
  if (closed_.load()) return {0, errors::NetClosing};
  net::IoResult r = out_->Write(p);
  // A write after our own Close or CloseWrite reads as such, not as the queue's closing.
  if (r.err && Is(r.err, errors::ClosedPipe)) r.err = closed_.load() ? errors::NetClosing : r.err;
  return r;
}

Error StreamConn::Close() {
  // The exchange makes a second Close a no-op, and a write that fails from here on finds the flag
  // set and reports NetClosing.
  if (closed_.exchange(true)) return {};
  out_->CloseWrite();
  in_->Fail(errors::NetClosing);
  return {};
}

Error StreamConn::CloseWrite() {
  out_->CloseWrite();
  return {};
}

Error StreamConn::SetDeadline(TimePoint t) {
  in_->SetReadDeadline(t);
  out_->SetWriteDeadline(t);
  return {};
}

Error StreamConn::SetReadDeadline(TimePoint t) {
  in_->SetReadDeadline(t);
  return {};
}

Error StreamConn::SetWriteDeadline(TimePoint t) {
  out_->SetWriteDeadline(t);
  return {};
}

}  // namespace torvane::http2
