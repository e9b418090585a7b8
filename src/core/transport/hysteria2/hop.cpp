/*
 * Presents a changing series of UDP sockets as one packet connection. Each socket has a reader
 * task that puts its datagrams in one shared queue, from which ReadFrom takes them, while a hop
 * task replaces the current socket and destination after each interval. The sockets, destination,
 * queue, read deadline and closed flag are shared under one mutex, and Close ends the tasks by
 * setting the flag and closing the sockets.
 */
#include "core/transport/hysteria2/hop.h"

#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"

namespace torvane::transport::hysteria2 {

namespace {

uint64_t Random64() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

class HopConn final : public net::PacketConn, public std::enable_shared_from_this<HopConn> {
 public:
  // Needs a non-empty address list, which NewHopPacketConn checks. fixed_ is built from c_, so c_
  // must stay declared before it.
  explicit HopConn(HopConfig c) : c_(std::move(c)), fixed_(net::Addr::UDP(c_.addrs.front())) {}

  // Separate from the constructor because the tasks need shared_from_this, which works only once a
  // shared_ptr owns the object. The hop task holds a strong reference, so the object lives until
  // Close stops that task.
  Error Start() {
    auto pc = c_.listen();
    if (!pc.ok()) return pc.error();
    cur_ = *pc;
    to_ = Pick();
    if (Error e = Reader(cur_)) return e;
    auto self = shared_from_this();
    return TryStartTask("hysteria2-hop", [self] { self->HopLoop(); });
  }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::unique_lock lk(mu_);
    for (;;) {
      // Checked on every wake-up and before the queue, so a closed connection delivers nothing
      // more. Queued data in turn goes before an expired deadline.
      if (closed_) return {0, errors::NetClosing};
      if (!queue_.empty()) break;
      if (read_deadline_ != kNoDeadline && Now() >= read_deadline_) return {0, errors::Timeout};
      cv_.wait_until(lk, read_deadline_);
    }
    std::vector<uint8_t> d = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    from = fixed_;
    // The datagram has already left the queue, so one too large for p is lost whole rather than
    // cut.
    if (d.size() > p.size()) return {0, errors::ShortBuffer};
    if (!d.empty()) std::memcpy(p.data(), d.data(), d.size());
    return {d.size(), Error()};
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    net::PacketConnPtr pc;
    net::Addr to;
    {
      std::lock_guard lk(mu_);
      // Socket and destination are copied together, so a packet never pairs an old socket with a
      // new port; the send then runs without the lock.
      if (closed_) return {0, errors::NetClosing};
      pc = cur_;
      to = net::Addr::UDP(to_);
    }
    return pc->WriteTo(p, to);
  }

  Error Close() override {
    net::PacketConnPtr a, b;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Error();
      closed_ = true;
      a = std::move(cur_);
      b = std::move(prev_);
      queue_.clear();
    }
    cv_.notify_all();
    if (a) a->Close();
    if (b) b->Close();
    return Error();
  }
  net::Addr LocalAddr() const override {
    std::lock_guard lk(mu_);
    return cur_ ? cur_->LocalAddr() : net::Addr();
  }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      read_deadline_ = t;
    }
    cv_.notify_all();
    return Error();
  }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  net::AddrPort Pick() const { return c_.addrs[Random64() % c_.addrs.size()]; }

  Duration Interval() const {
    auto lo = c_.min_interval, hi = std::max(c_.max_interval, c_.min_interval);
    if (hi <= lo) return lo;
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(hi - lo).count();
    // Bounds of 800 and 1200 ms give a span of 400, so the remainder modulo 401 is 0 to 400 and
    // the result 800 to 1200 ms, both ends included.
    return lo + std::chrono::milliseconds(Random64() % static_cast<uint64_t>(span + 1));
  }

  // The task holds the connection weakly and locks it just for each datagram, so a reader blocked
  // on its socket does not keep the connection alive.
  Error Reader(net::PacketConnPtr pc) {
    std::weak_ptr<HopConn> weak = weak_from_this();
    return TryStartTask("hysteria2-hop-read", [weak, pc] {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        net::Addr from;
        auto r = pc->ReadFrom(buf, from);
        if (r.err) {
          if (Is(r.err, errors::ShortBuffer)) continue;
          return;
        }
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lk(self->mu_);
          if (self->closed_) return;
          // A full queue drops the new datagram, as UDP may, so a slow reader cannot make memory
          // grow without bound.
          if (self->queue_.size() >= kQueueLimit) continue;
          self->queue_.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
        }
        self->cv_.notify_one();
      }
    });
  }

  // A failed listen or reader start leaves the current socket and port in use, and the next try
  // comes after another full interval.
  void HopLoop() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        const TimePoint wake = After(Interval());
        cv_.wait_until(lk, wake, [&] { return closed_; });
        if (closed_) return;
      }
      auto pc = c_.listen();
      if (!pc.ok()) {
        log::Warnln("[Hysteria] port hopping: %s", pc.error());
        continue;
      }
      if (Reader(*pc)) {
        (*pc)->Close();
        continue;
      }
      net::PacketConnPtr old;
      {
        std::lock_guard lk(mu_);
        // Close may have run while the new socket was being opened and could not have seen it, so
        // it is closed here.
        if (closed_) {
          (*pc)->Close();
          return;
        }
        // The sockets move one place along: previous to old, current to previous, new to current.
        // Closing old then makes its reader's ReadFrom fail, which ends that task.
        old = std::move(prev_);
        prev_ = std::move(cur_);
        cur_ = *pc;
        to_ = Pick();
        log::Debugln("[Hysteria] hopped to %s", to_.String());
      }
      if (old) old->Close();
    }
  }

  static constexpr size_t kQueueLimit = 1024;
  const HopConfig c_;
  const net::Addr fixed_;
  mutable std::mutex mu_;
  CondVar cv_;
  net::PacketConnPtr cur_, prev_;
  net::AddrPort to_;
  std::deque<std::vector<uint8_t>> queue_;
  TimePoint read_deadline_ = kNoDeadline;
  bool closed_ = false;
};

}  // namespace

Result<net::PacketConnPtr> NewHopPacketConn(HopConfig config) {
  if (config.addrs.empty()) return Error::New("hysteria: no ports to hop between");
  if (config.min_interval <= Duration::zero()) config.min_interval = std::chrono::seconds(10);
  if (config.max_interval < config.min_interval) config.max_interval = config.min_interval;
  auto c = std::make_shared<HopConn>(std::move(config));
  if (Error e = c->Start()) {
    // Closes the first socket if it was already open when a task failed to start.
    c->Close();
    return e;
  }
  return net::PacketConnPtr(c);
}

}  // namespace torvane::transport::hysteria2
