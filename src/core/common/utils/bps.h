#pragma once
// Bandwidth texts: "100" (megabits per second), "1 Gbps", "10MBps", "8 Kbps".
#include <cstdint>
#include <string_view>

namespace torvane::utils {

// The rate in bytes per second; 0 when the text is empty or not a bandwidth. Decimal units
// (K, M, G, T); "b" counts bits, "B" bytes. A rate too large for 64 bits saturates.
uint64_t StringToBps(std::string_view text);

}  // namespace torvane::utils
