/*
 * Keeps a clock offset measured over SNTP and adds it to the system time that Now() returns.
 * ReCreateNTPService cancels the service in place, zeroes the offset and starts a task running
 * Loop, where each round goes through UpdateOnce and Exchange and stores the result once OwnClock
 * has matched the service's generation with the clock's. The clock owns its service while the
 * service refers back weakly, so the two form no cycle. The system clock setter is shared by the
 * whole process.
 */
#include "core/ntp/ntp.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/current.h"
#include "core/component/dialer/dialer.h"
#include "core/component/resolver/resolver.h"
#include "core/log/log.h"
#include "core/ntp/ntp/sntp.h"

namespace torvane::ntp {

struct Service;

// The clock offset and the time service of one core (see ClockSlot).
struct Clock {
  // Defined below Service, because it calls a member of that type, which is still incomplete here.
  ~Clock();
  std::atomic<int64_t> offset{0};
  std::mutex mu;  // serialises ReCreateNTPService
  std::shared_ptr<Service> service;
  // Moves on at every stop and every start of a service, so a service carrying an older number has
  // been replaced.
  std::atomic<uint64_t> generation{0};
};

std::shared_ptr<Clock> NewClock() { return std::make_shared<Clock>(); }

utils::CurrentSlot<Clock>& ClockSlot() {
  // Never destroyed: certificate checks may still read the time while the process ends.
  static auto* slot = new utils::CurrentSlot<Clock>(NewClock);
  return *slot;
}

namespace {

// How the system clock is set belongs to the process (the host installs it once).
std::mutex g_setter_mu;
SystemClockSetter g_setter;

Error SetSystemClock(SystemTime t) {
  // Called from a copy, so that g_setter_mu is not held while the host's code runs.
  SystemClockSetter setter;
  {
    std::lock_guard lk(g_setter_mu);
    setter = g_setter;
  }
  if (setter) return setter(t);
  // Without a host setter the time goes to clock_settime, split into whole seconds and the rest:
  // 1500000000 ns becomes 1 s and 500000000 ns.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  if (::clock_settime(CLOCK_REALTIME, &ts) != 0) return ErrnoError(errno);
  return Error();
}

std::string LocalTimeText(SystemTime t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  tm local{};
  ::localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return buf;
}

}  // namespace

struct Service {
  // The clock the service corrects; weak, so that a core's clock that ends stops its service.
  std::weak_ptr<Clock> clock;
  std::string server;
  Duration interval;
  std::string dialer_proxy;
  proxydialer::TunnelLinkPtr link;
  // Cleared after the first failed write, so a refused permission is logged once and not at every
  // interval.
  std::atomic<bool> write_to_system{false};
  ContextPtr ctx;
  CancelFunc cancel;
  // The clock's generation at the start of this service, compared by OwnClock.
  uint64_t generation = 0;
};

Clock::~Clock() {
  if (service) service->cancel();
}

namespace {

void StoreOffset(Clock& c, std::chrono::nanoseconds offset) {
  c.offset.store(offset.count(), std::memory_order_relaxed);
}

// The service's clock while this service is still the one that clock runs.
std::shared_ptr<Clock> OwnClock(const Service& s) {
  // Null once the clock has been destroyed, which callers treat like having been replaced.
  std::shared_ptr<Clock> c = s.clock.lock();
  if (c && s.generation == c->generation.load()) return c;
  return nullptr;
}

Result<sntp::Response> Exchange(const Service& s) {
  auto hp = net::SplitHostPort(s.server);
  if (!hp.ok()) return hp.error();
  auto port = std::stoi(hp->second.empty() ? "123" : hp->second);
  auto ip = net::IP::Parse(hp->first);
  net::IP addr;
  if (ip.ok()) {
    addr = *ip;
  } else {
    auto resolved =
        resolver::ResolveIPWithResolver(s.ctx, hp->first, resolver::DirectHostResolver());
    if (!resolved.ok()) return resolved.error();
    addr = *resolved;
  }
  const net::AddrPort server(addr, static_cast<uint16_t>(port));
  Result<net::PacketConnPtr> pc = Error();
  if (!s.dialer_proxy.empty()) {
    auto d = proxydialer::NewByName(s.dialer_proxy, s.link);
    pc = d->ListenPacket(s.ctx, "udp", "", server);
  } else {
    pc = dialer::ListenPacket(s.ctx, "udp", "", server);
  }
  if (!pc.ok()) return pc.error();
  // Closes the connection on every way out, after Query has finished with it.
  struct Closer {
    net::PacketConnPtr c;
    ~Closer() { c->Close(); }
  } closer{*pc};
  return sntp::Query(s.ctx, **pc, server);
}

// One update: up to three attempts in a row.
Error UpdateOnce(Service& s) {
  Result<sntp::Response> r = Error();
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = Exchange(s);
    if (r.ok()) break;
    // A cancelled service reports no error, so stopping it in mid-attempt logs no warning.
    if (s.ctx->Err()) return Error();
  }
  if (!r.ok()) return r.error();
  const auto offset = r->offset;
  // The offset is what must be added to the local clock: at +2 s, a local 12:00:00 is really
  // 12:00:02.
  if (offset > std::chrono::nanoseconds::zero())
    log::Infoln("System clock is behind NTP time by %s", FormatDuration(offset.count()));
  else if (offset < std::chrono::nanoseconds::zero())
    log::Infoln("System clock is ahead of NTP time by %s", FormatDuration(-offset.count()));
  if (std::shared_ptr<Clock> c = OwnClock(s)) StoreOffset(*c, offset);
  if (s.write_to_system.load()) {
    const SystemTime now = std::chrono::system_clock::now() + offset;
    if (Error e = SetSystemClock(now)) {
      log::Errorln("Write time to system: %s", e);
      s.write_to_system.store(false);
    } else {
      log::Infoln("Sync system time success: %s", LocalTimeText(now));
    }
  }
  return Error();
}

void Loop(std::shared_ptr<Service> s) {
  for (;;) {
    if (Error e = UpdateOnce(*s)) log::Warnln("Sync time failed: %s", e);
    // Both the pause between updates and the stop signal: cancelling ends the wait early and
    // leaves the loop.
    if (s->ctx->Done()->WaitFor(s->interval)) break;
  }
  // Reset only when no newer service has taken over.
  if (std::shared_ptr<Clock> c = OwnClock(*s)) StoreOffset(*c, std::chrono::nanoseconds::zero());
}

}  // namespace

SystemTime Now() {
  // Relaxed is enough, as no other data is published through the offset.
  const int64_t off = ClockSlot().Get()->offset.load(std::memory_order_relaxed);
  const auto now = std::chrono::system_clock::now();
  return off == 0
             ? now
             : now +
                   std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(off));
}

void SetOffset(std::chrono::nanoseconds offset) { StoreOffset(*ClockSlot().Get(), offset); }
std::chrono::nanoseconds Offset() {
  return std::chrono::nanoseconds(ClockSlot().Get()->offset.load());
}

void SetSystemClockSetter(SystemClockSetter setter) {
  std::lock_guard lk(g_setter_mu);
  g_setter = std::move(setter);
}

void ReCreateNTPService(const std::string& server, int64_t interval_minutes,
                        const std::string& dialer_proxy, proxydialer::TunnelLinkPtr link,
                        bool write_to_system) {
  const std::shared_ptr<Clock> clock = ClockSlot().Get();
  // Held to the end, so that concurrent calls cannot each start a service and Running() sees no
  // half-made change.
  std::lock_guard lk(clock->mu);
  if (clock->service) {
    log::Infoln("NTP service stop");
    // Only signals the old task and does not wait for it, so it may still be running when its
    // successor starts.
    clock->service->cancel();
    clock->service.reset();
    // Comes before the offset is zeroed, so that an ownership check made by the old task from here
    // on fails, even if no new service follows.
    clock->generation.fetch_add(1);
    StoreOffset(*clock, std::chrono::nanoseconds::zero());
  }
  // An empty server or an interval of zero or less is how the service is switched off.
  if (server.empty() || interval_minutes <= 0) return;
  auto s = std::make_shared<Service>();
  s->clock = clock;
  s->server = server;
  s->interval = std::chrono::minutes(interval_minutes);
  s->dialer_proxy = dialer_proxy;
  s->link = std::move(link);
  s->write_to_system.store(write_to_system);
  auto [ctx, cancel] = WithCancel(Background());
  s->ctx = ctx;
  s->cancel = cancel;
  // fetch_add returns the earlier value, hence the + 1: the first service gets 1, a restart moves
  // the clock to 2 and gives the next service 3.
  s->generation = clock->generation.fetch_add(1) + 1;
  clock->service = s;
  log::Infoln("NTP service start, sync system time is %t", write_to_system);
  // The task shares ownership, so the service outlives its removal from the clock until Loop
  // returns.
  StartTask("ntp service", [s] { Loop(s); });
}

bool Running() {
  const std::shared_ptr<Clock> clock = ClockSlot().Get();
  std::lock_guard lk(clock->mu);
  return clock->service != nullptr;
}

}  // namespace torvane::ntp
