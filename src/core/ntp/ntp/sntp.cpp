#include "core/ntp/ntp/sntp.h"

#include <memory>
#include <mutex>

#include <openssl/rand.h>

#include "core/common/encoding/format.h"

namespace torvane::ntp::sntp {

namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 2208988800ull;

uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t ToNtp(SystemTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const uint64_t secs = static_cast<uint64_t>(ns / 1000000000) + kEpochDelta;
  const uint64_t frac = (static_cast<uint64_t>(ns % 1000000000) << 32) / 1000000000;
  return (secs << 32) | frac;
}

SystemTime FromNtp(uint64_t ts) {
  const int64_t secs = static_cast<int64_t>(ts >> 32) - static_cast<int64_t>(kEpochDelta);
  const int64_t nanos = static_cast<int64_t>(((ts & 0xffffffffull) * 1000000000ull) >> 32);
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

std::array<uint8_t, 48> Request(uint64_t transmit) {
  std::array<uint8_t, 48> b{};
  b[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  for (int i = 0; i < 8; ++i) b[40 + i] = static_cast<uint8_t>(transmit >> (8 * (7 - i)));
  return b;
}

Result<Response> ParseReply(std::span<const uint8_t> r, uint64_t sent, SystemTime t1,
                            SystemTime t4) {
  if (r.size() < 48) return Error::New("invalid NTP reply: too short");
  const int leap = r[0] >> 6;
  const int mode = r[0] & 7;
  const int stratum = r[1];
  if (mode != 4) return Errorf("invalid NTP reply: mode %d", mode);
  if (stratum == 0 || stratum > 15) return Errorf("invalid NTP reply: stratum %d", stratum);
  if (leap == 3) return Error::New("invalid NTP reply: server clock is not synchronised");
  const uint64_t origin = Get64(r.data() + 24);
  const uint64_t receive = Get64(r.data() + 32);
  const uint64_t transmit = Get64(r.data() + 40);
  if (origin != sent)
    return Error::New("invalid NTP reply: origin timestamp does not match the request");
  if (transmit == 0 || receive == 0) return Error::New("invalid NTP reply: no server time");
  const auto t2 = FromNtp(receive);
  const auto t3 = FromNtp(transmit);
  Response out;
  out.offset = std::chrono::duration_cast<std::chrono::nanoseconds>(((t2 - t1) + (t3 - t4)) / 2);
  out.server_time = t4 + out.offset;
  return out;
}

Result<Response> Query(const ContextPtr& ctx, net::PacketConn& conn, const net::AddrPort& server,
                       Duration timeout) {
  const TimePoint deadline =
      std::min(ctx->Deadline().value_or(torvane::Now() + timeout), torvane::Now() + timeout);
  (void)conn.SetDeadline(deadline);
  // The cancellation may fire while this call returns (a deadline of ctx equal to ours does):
  // the guard makes the end wait for a running callback and keeps a late one off the
  // connection, which the caller may free as soon as we return.
  struct Guard {
    std::mutex mu;
    bool done = false;
  };
  auto guard = std::make_shared<Guard>();
  auto stop = AfterFunc(ctx, [&conn, guard] {
    std::lock_guard lk(guard->mu);
    if (!guard->done) (void)conn.SetDeadline(torvane::Now());
  });
  struct Stop {
    std::function<bool()>& f;
    Guard& g;
    ~Stop() {
      f();
      std::lock_guard lk(g.mu);
      g.done = true;
    }
  } stop_at_end{stop, *guard};

  const SystemTime t1 = std::chrono::system_clock::now();
  // The low bits of the transmit time are random, so a forged reply cannot guess the origin.
  uint64_t sent = ToNtp(t1);
  uint32_t noise = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&noise), sizeof noise);
  sent = (sent & ~0xffffull) | (noise & 0xffff);
  auto req = Request(sent);
  const net::Addr to = net::Addr::UDP(server);
  if (auto w = conn.WriteTo(req, to); w.err) return w.err;
  uint8_t buf[512];
  Error last_error;
  for (;;) {
    net::Addr from;
    auto r = conn.ReadFrom(buf, from);
    if (r.err) {
      if (ctx->Err()) return ctx->Err();
      return last_error ? Errorf("%s (%s)", r.err, last_error) : r.err;
    }
    const SystemTime t4 = std::chrono::system_clock::now();
    if (from.AddrPort().Port() != server.Port()) continue;
    // A reply that does not check out is ignored; the deadline bounds the wait.
    auto reply = ParseReply({buf, r.n}, sent, t1, t4);
    if (reply.ok()) return reply;
    last_error = reply.error();
  }
}

}  // namespace torvane::ntp::sntp
