#pragma once
// The core's clock: the system time corrected by an offset that the time service (or the shell,
// at start) measured, and the time service that refreshes the offset from an NTP server and may
// also set the system clock. Certificate checks and other time-bound protocol checks read Now.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/common/runtime/error.h"
#include "core/component/proxydialer/proxydialer.h"

namespace torvane::ntp {

using SystemTime = std::chrono::system_clock::time_point;

// The system time plus the offset.
SystemTime Now();
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds Offset();

// How the system clock is set (clock_settime by default; tests give their own).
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
