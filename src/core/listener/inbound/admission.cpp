#include "core/listener/inbound/admission.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/common/runtime/signal.h"
#include "core/log/log.h"

namespace torvane::adapter::inbound {

namespace {

// While descriptors are short there is nothing to wake a waiter when they are freed: it probes.
constexpr Duration kDescriptorProbeInterval = std::chrono::milliseconds(100);
// Waiting for a connection to end; an end wakes the waiters at once, this only bounds a wait.
constexpr Duration kCountWaitLimit = std::chrono::seconds(1);

std::atomic<int64_t> g_max_open{0};
std::atomic<int64_t> g_high_water{0};  // 0: not computed yet

struct Gate {
  std::mutex mu;
  int64_t open = 0;
  int64_t waiting = 0;
  bool descriptors_short = false;
  bool paused = false;  // a pause was logged and its end not yet
  std::shared_ptr<Signal> room = std::make_shared<Signal>();

  // Wakes the waiters; under mu.
  void WakeLocked() {
    if (waiting == 0) return;
    room->Fire();
    room = std::make_shared<Signal>();
  }
};

Gate& TheGate() {
  static Gate* gate = new Gate();  // outlives every accept loop
  return *gate;
}

int64_t CurrentSoftLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<int64_t>(rl.rlim_cur);
}

int64_t ComputeHighWater() {
  const int64_t soft = CurrentSoftLimit();
  if (soft < 0) return INT64_MAX;
  return soft / 4 * 3;
}

// The lowest free descriptor number, as the next socket would get it; INT64_MAX when none is free.
int64_t LowestFreeDescriptor() {
  const int fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return INT64_MAX;
  ::close(fd);
  return fd;
}

// Accepting has resumed for good only with room to spare: a listener that hovers at the limit
// (one in as one ends) logs its pause once, not twice per connection.
bool HasRoomToSpare(int64_t open, int64_t max) {
  return max == 0 || open < max - std::max<int64_t>(1, max / 10);
}

void LogResumed(int64_t open) {
  log::Infoln("[Inbound] accepting connections again (%d open)", open);
}

std::string LimitText(int64_t v) { return v < 0 ? "unlimited" : std::to_string(v); }

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
  static const DescriptorLimit result = [] {
    DescriptorLimit out;
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
      log::Warnln("[Limits] cannot read the open files limit: %s", std::strerror(errno));
      return out;
    }
    auto value = [](rlim_t v) {
      return v == RLIM_INFINITY ? int64_t{-1} : static_cast<int64_t>(v);
    };
    out.before = value(rl.rlim_cur);
    rlim_t target = rl.rlim_max;
    if (target == RLIM_INFINITY) {
      // The kernel refuses an unlimited soft limit for descriptors; its own ceiling is nr_open.
      std::ifstream f("/proc/sys/fs/nr_open");
      long long nr_open = 0;
      target = (f >> nr_open) && nr_open > 0 ? static_cast<rlim_t>(nr_open) : rl.rlim_cur;
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < target) {
      rlimit raised = rl;
      raised.rlim_cur = target;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        rl = raised;
      } else {
        log::Warnln("[Limits] cannot raise the open files limit from %d to %d: %s", out.before,
                    static_cast<int64_t>(target), std::strerror(errno));
      }
    }
    out.soft = value(rl.rlim_cur);
    out.hard = value(rl.rlim_max);
    g_high_water.store(ComputeHighWater());
    if (out.soft != out.before) {
      log::Infoln("[Limits] open files: soft limit raised from %s to %s (hard limit %s)",
                  LimitText(out.before), LimitText(out.soft), LimitText(out.hard));
    } else {
      log::Infoln("[Limits] open files: soft limit %s, hard limit %s", LimitText(out.soft),
                  LimitText(out.hard));
    }
    return out;
  }();
  return result;
}

void SetMaxOpenConnections(int64_t n) {
  g_max_open.store(n > 0 ? n : 0);
  Gate& g = TheGate();
  std::lock_guard lk(g.mu);
  g.WakeLocked();  // a higher limit may admit at once
}

int64_t MaxOpenConnections() { return g_max_open.load(); }

int64_t DescriptorHighWater() {
  int64_t hw = g_high_water.load();
  if (hw == 0) {
    hw = ComputeHighWater();
    g_high_water.store(hw);
  }
  return hw;
}

int64_t OpenInboundConnections() {
  Gate& g = TheGate();
  std::lock_guard lk(g.mu);
  return g.open;
}

AdmissionTicket& AdmissionTicket::operator=(AdmissionTicket&& o) noexcept {
  if (this != &o) {
    AdmissionTicket old(std::move(*this));
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

AdmissionTicket::~AdmissionTicket() {
  if (!held_) return;
  Gate& g = TheGate();
  int64_t resumed_at = -1;
  {
    std::lock_guard lk(g.mu);
    --g.open;
    const int64_t max = g_max_open.load();
    if (max == 0 || g.open < max) g.WakeLocked();
    if (g.paused && !g.descriptors_short && HasRoomToSpare(g.open, max)) {
      g.paused = false;
      resumed_at = g.open;
    }
  }
  if (resumed_at >= 0) LogResumed(resumed_at);
}

bool WaitForAdmission(const std::function<bool()>& closed) {
  Gate& g = TheGate();
  for (;;) {
    if (closed && closed()) return false;
    std::shared_ptr<Signal> room;
    bool short_of_descriptors = false;
    {
      std::unique_lock lk(g.mu);
      if (g.descriptors_short) {
        lk.unlock();
        const bool still = LowestFreeDescriptor() >= DescriptorHighWater();
        lk.lock();
        if (!still) g.descriptors_short = false;
      }
      const int64_t max = g_max_open.load();
      const bool too_many = max > 0 && g.open >= max;
      short_of_descriptors = g.descriptors_short;
      if (!too_many && !short_of_descriptors) {
        if (g.paused && HasRoomToSpare(g.open, max)) {
          g.paused = false;
          const int64_t open = g.open;
          lk.unlock();
          LogResumed(open);
        }
        return true;
      }
      if (!g.paused) {
        g.paused = true;
        if (too_many) {
          log::Warnln(
              "[Inbound] %d connections open, the most allowed (max-open-connections): accepts "
              "pause "
              "until one ends",
              g.open);
        } else {
          log::Warnln(
              "[Inbound] descriptors run short (%d open connections, high-water mark %d of the "
              "limit "
              "%d): accepts pause until some are free",
              g.open, DescriptorHighWater(), CurrentSoftLimit());
        }
      }
      room = g.room;
      ++g.waiting;
    }
    room->WaitFor(short_of_descriptors ? kDescriptorProbeInterval : kCountWaitLimit);
    std::lock_guard lk(g.mu);
    --g.waiting;
  }
}

AdmissionTicket Admit(int fd) {
  Gate& g = TheGate();
  std::lock_guard lk(g.mu);
  ++g.open;
  if (fd >= 0 && fd >= DescriptorHighWater()) g.descriptors_short = true;
  AdmissionTicket t;
  t.held_ = true;
  return t;
}

void WakeAdmissionWaiters() {
  Gate& g = TheGate();
  std::lock_guard lk(g.mu);
  g.WakeLocked();
}

}  // namespace torvane::adapter::inbound
