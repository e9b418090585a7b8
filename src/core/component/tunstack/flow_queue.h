#pragma once
// The datagrams of one UDP flow on their way to the relay, as both stacks' flows hold them: a
// bounded queue (a full one drops, as a full socket buffer would) that ReadFrom waits on under a
// read deadline, the time of the flow's last datagram either way, and closing once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/time.h"

namespace torvane::tunstack {

class FlowQueue {
 public:
  // At most `datagrams` waiting, and their payloads at most `bytes` together.
  FlowQueue(size_t datagrams, size_t bytes) : max_datagrams_(datagrams), max_bytes_(bytes) {}

  // Queues a datagram the application sent to dst; false when closed or full.
  bool Deliver(const net::AddrPort& dst, std::span<const uint8_t> payload) {
    std::lock_guard lk(mu_);
    if (closed_ || queue_.size() >= max_datagrams_ || queued_ + payload.size() > max_bytes_)
      return false;
    queue_.push_back({dst, std::vector<uint8_t>(payload.begin(), payload.end())});
    queued_ += payload.size();
    last_ = Now();
    cv_.notify_all();
    return true;
  }

  // The next datagram into p (cut with ShortBuffer when p is smaller), from the address the
  // application sent it to; waits for one until the read deadline.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, errors::NetClosing};
      if (!queue_.empty()) break;
      if (deadline_ != kNoDeadline && Now() >= deadline_) return {0, errors::Timeout};
      cv_.wait_until(lk, deadline_);
    }
    Datagram d = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= d.payload.size();
    from = net::Addr::UDP(d.dst);
    size_t n = std::min(p.size(), d.payload.size());
    std::copy_n(d.payload.begin(), n, p.begin());
    return {n, n < d.payload.size() ? errors::ShortBuffer : Error()};
  }

  // Notes a reply going out; false once closed.
  bool Touch() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    last_ = Now();
    return true;
  }

  // Nothing came or went since t.
  bool IdleSince(TimePoint t) {
    std::lock_guard lk(mu_);
    return last_ < t;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void SetReadDeadline(TimePoint t) {
    std::lock_guard lk(mu_);
    deadline_ = t;
    cv_.notify_all();
  }

  // Drops what waits and wakes the reader; true for the first call only.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    queue_.clear();
    queued_ = 0;
    cv_.notify_all();
    return true;
  }

 private:
  struct Datagram {
    net::AddrPort dst;
    std::vector<uint8_t> payload;
  };
  const size_t max_datagrams_, max_bytes_;
  std::mutex mu_;
  CondVar cv_;
  std::deque<Datagram> queue_;
  size_t queued_ = 0;  // payload bytes in queue_
  TimePoint deadline_ = kNoDeadline;
  TimePoint last_ = Now();
  bool closed_ = false;
};

}  // namespace torvane::tunstack
