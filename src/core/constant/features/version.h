#pragma once
// The host system's version, read once at process start (on Linux the kernel release). Dialing,
// keep-alive, certificate loading and the TUN listener compare these with fixed thresholds to
// switch platform features; a failed query leaves them 0.
#include <cstdint>

namespace torvane::constant::features {

extern const uint32_t OsMajorVersion;
extern const uint32_t OsMinorVersion;
extern const uint32_t OsBuildNumber;

}  // namespace torvane::constant::features
