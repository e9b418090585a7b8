#pragma once
// One SNTP exchange (the client side of NTP version 4 in its simple form): a request datagram to
// the server, and a reply that counts only when it is a server answer (mode 4) from a
// synchronised server (stratum 1 to 15, leap indicator not 3) that echoes our transmit time as
// its origin time. Anything else, from anyone, is ignored until the deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"

namespace torvane::ntp::sntp {

using SystemTime = std::chrono::system_clock::time_point;

struct Response {
  std::chrono::nanoseconds offset{0};  // server time minus local time
  SystemTime server_time{};            // the server's clock at the moment the reply arrived
};

// The checks of a reply to a request sent with transmit timestamp `sent` (NTP format), received
// at local time t4 after being sent at t1. "invalid NTP reply: ..." when it does not count.
Result<Response> ParseReply(std::span<const uint8_t> reply, uint64_t sent, SystemTime t1,
                            SystemTime t4);

// The request datagram for a transmit timestamp.
std::array<uint8_t, 48> Request(uint64_t transmit);

// NTP timestamps (seconds since 1900 in the high 32 bits, fraction in the low 32).
uint64_t ToNtp(SystemTime t);
SystemTime FromNtp(uint64_t ts);

// One exchange with server over conn, bounded by ctx and by timeout.
Result<Response> Query(const ContextPtr& ctx, net::PacketConn& conn, const net::AddrPort& server,
                       Duration timeout = std::chrono::seconds(5));

}  // namespace torvane::ntp::sntp
