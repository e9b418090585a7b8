#include "core/common/net/netfd.h"

#include "core/common/runtime/runtime.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace torvane::net {

namespace {

struct ThreadWake {
  int fd = -1;
  ~ThreadWake() {
    if (fd >= 0) ::close(fd);
  }
};
thread_local ThreadWake tls_wake;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

timespec ToTimespec(int64_t nanos) {
  timespec ts;
  ts.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return ts;
}

}  // namespace

int ThreadWakeFd() {
  if (tls_wake.fd < 0) tls_wake.fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return tls_wake.fd;
}

void PokeWakeFd(int fd) {
  if (fd < 0) return;
  uint64_t one = 1;
  // EAGAIN means the counter is saturated, which still leaves the descriptor readable.
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void DrainWakeFd(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

int64_t DeadlineNanos(TimePoint t) {
  if (t == kNoDeadline) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;  // keep a real deadline distinct from "none"
}

PollTimeout TimeoutUntil(int64_t deadline_ns) {
  PollTimeout t;
  if (deadline_ns == 0) return t;
  int64_t left = deadline_ns - NowNanos();
  t.infinite = false;
  if (left <= 0) {
    t.expired = true;
    return t;
  }
  t.nanos = left;
  return t;
}

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

NetFD::NetFD(int fd) : fd_(fd), pd_(runtime::NewPollDesc()) { IgnoreSigpipe(); }

NetFD::~NetFD() {
  // Nobody can be in a call any more: callers hold the owning connection while they call.
  if (!(state_.load(std::memory_order_acquire) & kClosedBit)) CloseSystemFd();
  runtime::FreePollDesc(pd_);
}

bool NetFD::Acquire() {
  uint64_t s = state_.load(std::memory_order_acquire);
  do {
    if (s & kClosedBit) return false;
  } while (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel));
  return true;
}

void NetFD::Release() {
  uint64_t prev = state_.fetch_sub(1, std::memory_order_acq_rel);
  // The last call out after Close closes the descriptor; no Acquire can succeed after Close.
  if (prev == (kClosedBit | 1)) CloseSystemFd();
}

bool NetFD::Close() {
  uint64_t s = state_.load(std::memory_order_acquire);
  do {
    if (s & kClosedBit) return false;
  } while (!state_.compare_exchange_weak(s, s | kClosedBit, std::memory_order_acq_rel));
  WakeAll(kRead);
  WakeAll(kWrite);
  if (s == 0) CloseSystemFd();
  return true;
}

bool NetFD::IsClosed() const { return state_.load(std::memory_order_acquire) & kClosedBit; }

void NetFD::CloseSystemFd() {
  if (fd_ >= 0) ::close(fd_);
}

void NetFD::SetDeadline(Dir d, TimePoint t) {
  deadline_[d].store(DeadlineNanos(t), std::memory_order_seq_cst);
  WakeAll(d);
}

void NetFD::WakeAll(Dir d) {
  {
    std::lock_guard lock(mu_);
    WakeLocked(d);
  }
  runtime::WakeWaiters(pd_, d);
}

TimePoint NetFD::Deadline(Dir d) const {
  int64_t ns = deadline_[d].load(std::memory_order_acquire);
  if (ns == 0) return kNoDeadline;
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ns)));
}

void NetFD::WakeLocked(Dir d) {
  for (Waiter* w = waiters_[d]; w; w = w->next) PokeWakeFd(w->wakefd);
}

Error NetFD::Check(Dir d) const {
  if (IsClosed()) return errors::NetClosing;
  if (TimeoutUntil(deadline_[d].load(std::memory_order_acquire)).expired) return errors::Timeout;
  return {};
}

Error NetFD::Wait(Dir d) { return Block(d, true, 0); }

uint32_t NetFD::Edges(Dir d) const { return runtime::EdgeCount(pd_, d); }

Error NetFD::Wait(Dir d, uint32_t edges) { return Block(d, true, 0, &edges); }

Error NetFD::Pause(Dir d, Duration pause) {
  int64_t until = DeadlineNanos(After(pause));
  return Block(d, false, until);
}

Error NetFD::Park(Dir d, bool watch_socket, int64_t until_ns, const uint32_t* edges) {
  for (;;) {
    if (IsClosed()) return errors::NetClosing;
    const int64_t dl = deadline_[d].load(std::memory_order_seq_cst);
    if (TimeoutUntil(dl).expired) return errors::Timeout;
    int64_t until = dl;
    if (!watch_socket) {
      if (TimeoutUntil(until_ns).expired) return {};  // paused long enough
      if (until == 0 || until_ns < until) until = until_ns;
    }
    TimePoint when =
        until == 0
            ? kNoDeadline
            : TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(until)));
    // Re-checked after the waiter is queued: Close and SetDeadline store first, then wake.
    // One pointer of capture, so the std::function holds it without an allocation per wait.
    struct Seen {
      const NetFD* fd;
      Dir d;
      int64_t dl;
    } seen{this, d, dl};
    auto changed = [s = &seen] {
      return s->fd->IsClosed() || s->fd->deadline_[s->d].load(std::memory_order_seq_cst) != s->dl;
    };
    // A descriptor that epoll refuses (not pollable) waits the thread way.
    if (!runtime::WaitReady(pd_, fd_, d, when, changed, watch_socket ? edges : nullptr))
      return BlockThread(d, watch_socket, until_ns);
    if (watch_socket) {
      if (IsClosed()) return errors::NetClosing;
      if (TimeoutUntil(deadline_[d].load(std::memory_order_seq_cst)).expired)
        return errors::Timeout;
      return {};  // ready (or woken early): the caller retries its system call
    }
  }
}

Error NetFD::Block(Dir d, bool watch_socket, int64_t until_ns, const uint32_t* edges) {
  if (runtime::Current()) return Park(d, watch_socket, until_ns, edges);
  return BlockThread(d, watch_socket, until_ns);
}

Error NetFD::BlockThread(Dir d, bool watch_socket, int64_t until_ns) {
  Waiter self{ThreadWakeFd()};
  // Registering before reading the deadline and the closed mark pairs with the setters, which
  // store first and then wake what is registered: one side always sees the other.
  {
    std::lock_guard lock(mu_);
    self.next = waiters_[d];
    if (self.next) self.next->prev = &self;
    waiters_[d] = &self;
  }
  Error err;
  for (;;) {
    if (IsClosed()) {
      err = errors::NetClosing;
      break;
    }
    PollTimeout t = TimeoutUntil(deadline_[d].load(std::memory_order_seq_cst));
    if (t.expired) {
      err = errors::Timeout;
      break;
    }
    if (!watch_socket) {
      PollTimeout rest = TimeoutUntil(until_ns);
      if (rest.expired) break;  // paused long enough
      if (t.infinite || rest.nanos < t.nanos) t = rest;
    }
    if (self.wakefd < 0) {
      t.nanos = t.infinite ? kNoWakeFdRecheckNanos : std::min(t.nanos, kNoWakeFdRecheckNanos);
      t.infinite = false;
    }
    timespec ts = ToTimespec(t.nanos);
    // Without watch_socket the socket's slot is ignored by ppoll (a negative descriptor).
    pollfd fds[2] = {
        {watch_socket ? fd_ : -1, static_cast<short>(d == kRead ? POLLIN : POLLOUT), 0},
        {self.wakefd, POLLIN, 0}};
    int r = ::ppoll(fds, 2, t.infinite ? nullptr : &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError(errno);
      break;
    }
    if (fds[1].revents) {
      DrainWakeFd(self.wakefd);
      continue;  // re-check close and deadline; the socket may be ready too
    }
    if (fds[0].revents) break;  // ready, or an error condition the system call will report
    // Timed out: the loop re-checks the deadline, which may have moved meanwhile.
  }
  {
    std::lock_guard lock(mu_);
    if (self.prev)
      self.prev->next = self.next;
    else
      waiters_[d] = self.next;
    if (self.next) self.next->prev = self.prev;
  }
  return err;
}

}  // namespace torvane::net
