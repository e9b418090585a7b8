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

// Where a body's bytes go once they need no queue: its stream, written on the writer's own
// thread (one writer at a time: the body serialises them).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Sends head and then all of p, or fails; the count is of p's bytes.
  virtual net::IoResult Write(std::span<const uint8_t> head, std::span<const uint8_t> p) = 0;
  // The end of the body, after everything written.
  virtual void CloseWrite() = 0;
  // The body failed with err (once): a Write blocked in another thread returns.
  virtual void Abort(const Error& err) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
};

// Where a body's bytes come from once they need no queue: its stream, read on the reader's own
// thread (one reader at a time: the body serialises them).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // At least one byte, errors::EOF_ at the end of the body, or the failure.
  virtual net::IoResult Read(std::span<uint8_t> p) = 0;
  // The body failed with err (once): a Read blocked in another thread returns.
  virtual void Abort(const Error& err) = 0;
  virtual void SetReadDeadline(TimePoint t) = 0;
};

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

  // From now on writes go straight to sink, after the bytes queued so far (and its end, when
  // the writer already closed); a failed body aborts it at once. Once only.
  void Divert(std::shared_ptr<BodySink> sink);
  // From now on reads take the queued bytes, then read source. Once only, on a body whose
  // writer side is not used any more.
  void Attach(std::shared_ptr<BodySource> source);

 private:
  void NotifyData();
  net::IoResult WriteQueue(std::span<const uint8_t> head, std::span<const uint8_t> p,
                           bool& head_out, bool& diverted);
  // Sends what the queue holds to the sink; with wmu_ held.
  Error FlushToSink(BodySink& sink);
  net::IoResult WriteToSink(const std::shared_ptr<BodySink>& sink, std::span<const uint8_t> head,
                            std::span<const uint8_t> p);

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
  // Writers to the sink, one at a time, and the queue's flush into it.
  std::mutex wmu_;
  std::shared_ptr<BodySink> sink_;
  bool sink_closed_ = false;  // the sink was given its end (with wmu_)
  std::mutex rmu_;            // readers of the source, one at a time
  std::shared_ptr<BodySource> source_;
};

}  // namespace torvane::http2
