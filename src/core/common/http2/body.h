#pragma once
// One direction of an HTTP/2 stream's body as a bounded byte queue between a task and the
// session that frames it. The writing side blocks while the queue holds its capacity, so a fast
// writer is held back by the peer's flow control; the reading side blocks until bytes, the end
// of the body or a failure are there. Both sides honour deadlines (errors::Timeout, cleared by
// the zero time) that may be moved from any thread while a call waits.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/time.h"

namespace torvane::http2 {

class Body {
 public:
  explicit Body(size_t capacity = 256 * 1024) : capacity_(capacity) {}
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // Writer side: copies all of p, waiting for room as needed. errors::ClosedPipe once the writer
  // side was closed; the failure given to Fail once that happened.
  net::IoResult Write(std::span<const uint8_t> p);
  // As Write, with head (a few bytes, e.g. a message prefix) in front of p: head enters the
  // queue together with the first bytes of p (it may take the queue past its capacity by its
  // size). The count returned is of p's bytes.
  net::IoResult Write(std::span<const uint8_t> head, std::span<const uint8_t> p);
  // Reader side: at least one byte, or the end (errors::EOF_ once the writer closed and every
  // byte was read) or the failure.
  net::IoResult Read(std::span<uint8_t> p);
  // The writer is done: the reader gets the rest, then the end of the body.
  void CloseWrite();
  // Both sides fail with err from now on (the first failure stays); bytes not read are dropped
  // (and reported to on_consumed, so that their credit goes back). Returns how many.
  size_t Fail(Error err);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Session side, never waiting: appends p whatever the capacity (the peer's flow-control window
  // bounds what arrives).
  void Push(std::span<const uint8_t> p);
  struct Take {
    size_t n = 0;
    bool eof = false;   // the writer closed and nothing is left after these n bytes
    bool wait = false;  // nothing now: call again after on_data
    Error err;          // failed
  };
  Take TryRead(std::span<uint8_t> p);

  // Called, outside the queue's lock, after Write, CloseWrite or Fail gave the reader
  // something new. May be set while the queue is in use.
  void SetOnData(std::function<void()> fn);
  // Called, outside the queue's lock, after Read or TryRead took n bytes.
  void SetOnConsumed(std::function<void(size_t n)> fn);

  size_t Buffered() const;
  bool Failed() const;

 private:
  void NotifyData();

  const size_t capacity_;
  std::shared_ptr<const std::function<void()>> on_data_;
  std::shared_ptr<const std::function<void(size_t)>> on_consumed_;
  mutable std::mutex mu_;
  CondVar cv_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;  // bytes of buf_ already read
  bool write_closed_ = false;
  Error err_;
  TimePoint read_deadline_ = kNoDeadline;
  TimePoint write_deadline_ = kNoDeadline;
};

}  // namespace torvane::http2
