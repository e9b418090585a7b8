#pragma once
// The core's clock: the system time corrected by an offset that the time service (or the shell,
// at start) measured, and the time service that refreshes the offset from an NTP server and may
// also set the system clock. Certificate checks and other time-bound protocol checks read Now.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"
#include "core/component/proxydialer/proxydialer.h"

namespace torvane::ntp {

using SystemTime = std::chrono::system_clock::time_point;

// The offset and the time service of one core (see hub::Core); the functions below act on the
// running core's. A clock that ends stops its service. A process without a core gets one made
// at first use.
struct Clock;  // ntp.cpp
std::shared_ptr<Clock> NewClock();
utils::CurrentSlot<Clock>& ClockSlot();

// The system time plus the offset.
SystemTime Now();
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds Offset();

// How the system clock is set (clock_settime by default; tests give their own). The process's,
// not a core's.
using SystemClockSetter = std::function<Error(SystemTime)>;
void SetSystemClockSetter(SystemClockSetter setter);

// Stops the running service, then starts a new one when server ("host:port") is not empty and
// interval_minutes is positive. With a dialer proxy the exchange runs through that proxy over
// the tunnel link.
void ReCreateNTPService(const std::string& server, int64_t interval_minutes,
                        const std::string& dialer_proxy, proxydialer::TunnelLinkPtr link,
                        bool write_to_system);

// Whether a service runs.
bool Running();

}  // namespace torvane::ntp
