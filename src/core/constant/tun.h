#pragma once
// The network stack of the TUN adapter. Printing keeps the mixed case ("LwIP", "System",
// "Mixed"); parsing ignores case. Prints "unknown" outside the table.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::constant {

// "invalid tun stack"
extern const Error ErrInvalidTunStack;

struct TUNStack {
  enum : int64_t {
    TunLwIP = 0,    // the user-space TCP/IP stack
    TunSystem = 1,  // the operating system's own stack
    TunMixed = 2,   // system stack for TCP, user-space stack for UDP
  };
  int64_t value = TunLwIP;

  constexpr TUNStack() = default;
  constexpr TUNStack(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // ErrInvalidTunStack on a miss, leaving the value unchanged.
  Error UnmarshalText(std::string_view text);
};

}  // namespace torvane::constant
