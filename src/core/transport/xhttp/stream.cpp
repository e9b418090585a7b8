/*
 * Joins a separately opened reading half and writing half into one connection. A reading half may
 * exist before its body does: reads block on a signal until a body or an error is stored, then go
 * straight to the body. The mutex guards only the stored state and the blocking read runs outside
 * it, so a close or a new deadline can get in meanwhile.
 */
#include "core/transport/xhttp/stream.h"

namespace torvane::transport::xhttp {

Error BodyReadCloser::Close() {
  std::call_once(once_, [&] {
    body_->Fail(errors::NetClosing);
    if (on_close_) on_close_();
  });
  return Error();
}

net::IoResult BodyWriteCloser::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  return body_->Write(p);
}

void WaitReadCloser::Setup(ReadCloserPtr body, Error err) {
  {
    std::lock_guard lk(mu_);
    if (set_) {
      // A response that arrives after the reader was closed is not kept.
      if (body && err_) {
        body->Close();
      }
      return;
    }
    // The first outcome wins. The signal fires after the state is stored, so a woken reader finds
    // rc_ or err_ set.
    set_ = true;
    rc_ = std::move(body);
    err_ = std::move(err);
    // A deadline set while there was no body yet is carried over to it.
    if (rc_ && deadline_ != kNoDeadline) rc_->SetReadDeadline(deadline_);
  }
  wait_.Fire();
}

net::IoResult WaitReadCloser::Read(std::span<uint8_t> p) {
  TimePoint deadline;
  {
    std::lock_guard lk(mu_);
    deadline = deadline_;
  }
  if (!wait_.Fired()) {
    if (deadline != kNoDeadline && Now() >= deadline) return {0, errors::Timeout};
    // Waits in steps so that a deadline moved meanwhile is seen.
    while (!wait_.WaitUntil(deadline == kNoDeadline
                                ? After(std::chrono::milliseconds(200))
                                : std::min(deadline, After(std::chrono::milliseconds(200))))) {
      std::lock_guard lk(mu_);
      deadline = deadline_;
      if (deadline != kNoDeadline && Now() >= deadline) return {0, errors::Timeout};
    }
  }
  ReadCloserPtr rc;
  Error err;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
    err = err_;
  }
  if (!rc) return {0, err};
  return rc->Read(p);
}

Error WaitReadCloser::Close() {
  // Before a body arrives this stores the closing error and wakes the readers; afterwards it
  // changes nothing and the body itself is closed below.
  Setup(nullptr, errors::NetClosing);
  ReadCloserPtr rc;
  {
    std::lock_guard lk(mu_);
    rc = rc_;
  }
  return rc ? rc->Close() : Error();
}

Error WaitReadCloser::SetReadDeadline(TimePoint t) {
  ReadCloserPtr rc;
  {
    std::lock_guard lk(mu_);
    deadline_ = t;
    rc = rc_;
  }
  if (rc) return rc->SetReadDeadline(t);
  return Error();
}

SplitConn::~SplitConn() { Close(); }

net::IoResult SplitConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  return reader_->Read(p);
}

net::IoResult SplitConn::Write(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  return writer_->Write(p);
}

Error SplitConn::Close() {
  // The destructor closes too, so this keeps on_close_ from running twice.
  std::call_once(once_, [&] {
    Error w = writer_->Close();
    Error r = reader_->Close();
    if (on_close_) on_close_();
    close_err_ = Error::Join({w, r});
  });
  return Error();
}

Error SplitConn::SetDeadline(TimePoint t) {
  Error r = reader_->SetReadDeadline(t);
  Error w = writer_->SetWriteDeadline(t);
  return r ? r : w;
}

}  // namespace torvane::transport::xhttp
