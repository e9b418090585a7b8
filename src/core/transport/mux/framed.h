#pragma once
// What the smux and yamux sessions share: the carrier with its buffered reader, the write lock
// that keeps frames whole, the stream table, the accept queue, the reader and keep-alive tasks
// and the orderly end. A framing derives and supplies its frames.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "core/common/runtime/sync.h"
#include "core/transport/mux/session.h"
#include "core/transport/mux/stream.h"

namespace torvane::transport::mux::detail {

extern const Error ErrWindowExceeded;  // "mux: the peer sent beyond the window"

class FramedSession : public Session,
                      public StreamOwner,
                      public std::enable_shared_from_this<FramedSession> {
 public:
  FramedSession(net::ConnPtr carrier, bool client);
  ~FramedSession() override;

  // Starts the reader and keep-alive tasks; the session lives while they run.
  Error Start();

  Result<net::ConnPtr> Open(const ContextPtr& ctx) override;
  Result<net::ConnPtr> Accept() override;
  size_t NumStreams() const override;
  bool CanTakeNewRequest() const override;
  bool IsClosed() const override;
  void Close() override;

  net::Addr LocalAddr() const override { return carrier_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return carrier_->RemoteAddr(); }

 protected:
  // Per-stream counters the framing keeps beside the stream.
  struct Entry {
    std::weak_ptr<Stream> stream;
    uint64_t recv_window = 0;  // bytes the peer may still send (yamux) / buffer limit (smux)
    uint64_t consumed = 0;     // bytes read by the application so far
    uint64_t announced = 0;    // consumed count last told to the peer
    bool remote_fin = false;
  };

  // --- the framing's part ---
  virtual Error ReadFrames() = 0;           // runs in the reader task until the carrier fails
  virtual Error SendOpen(uint32_t id) = 0;  // announce a stream this side opened
  virtual void SendKeepAlive() = 0;
  virtual void SendGoAway() {}
  virtual int64_t InitialCredit() const = 0;  // send credit of a new stream (under mu_)
  virtual uint64_t InitialRecvWindow() const = 0;
  virtual Duration KeepAliveInterval() const = 0;
  virtual Duration KeepAliveTimeout() const = 0;  // zero: the peer's silence is not timed

  void WakeWriters() override;

  // --- helpers for the framing ---
  // Queues a control frame (header and payload) for the writer task; never waits. A peer that
  // makes us queue more than a megabyte of them while the carrier stalls ends the session.
  Error WriteFrame(std::span<const uint8_t> header, std::span<const uint8_t> payload = {});
  // Queues a data frame, waiting while the send queue is full and gate lets the write wait.
  Error WriteData(std::span<const uint8_t> header, std::span<const uint8_t> payload,
                  const WriteGate& gate);
  // Exactly p.size() bytes from the carrier.
  Error ReadExact(std::span<uint8_t> p);
  // Discards n bytes of the carrier.
  Error Skip(size_t n);
  // Hands n payload bytes of the carrier to stream (in pieces as they arrive) and gives how
  // many it kept (a closed stream drops them). ErrWindowExceeded when they would take its
  // buffer past limit: the peer broke the window and the session ends.
  Result<size_t> ReadInto(const StreamPtr& stream, size_t n, size_t limit);
  // A stream the peer opened: queued for Accept, or false when the session refuses it (too
  // many streams, a full backlog, a client session).
  bool AddIncoming(uint32_t id);
  StreamPtr Find(uint32_t id, Entry* copy = nullptr);
  void Forget(uint32_t id);
  void Shutdown(const Error& err);
  void MarkGoAway();

  const net::ConnPtr carrier_;
  CondVar space_cv_;  // with mu_: buffer space freed, or the session ended
  const bool client_;
  mutable std::mutex mu_;  // guards what follows, never held across I/O
  std::map<uint32_t, Entry> streams_;
  uint32_t next_id_;
  bool go_away_ = false;
  bool ids_exhausted_ = false;
  bool closed_ = false;
  // The reader waits for buffer space: the peer's silence meanwhile is no sign of a dead link.
  std::atomic<bool> stalled_{false};
  std::atomic<int64_t> last_recv_{0};

 private:
  void ReaderTask();
  void KeepAliveTask();
  void WriterTask();

  CondVar accept_cv_;
  std::deque<StreamPtr> backlog_;
  Error err_;

  // The send queue (under mu_), drained by the writer task: many frames go out per carrier
  // write, and a stalled carrier holds up the writer task, never a stream's Close.
  CondVar send_cv_;    // queue space freed, a stream changed, or the session ended
  CondVar writer_cv_;  // frames queued, or the session ended
  std::deque<std::vector<uint8_t>> queue_;
  size_t queued_data_ = 0, queued_control_ = 0;

  std::vector<uint8_t> in_;  // read-ahead of the carrier (reader task only)
  size_t in_pos_ = 0, in_end_ = 0;
};

}  // namespace torvane::transport::mux::detail
