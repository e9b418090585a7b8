#pragma once
// The resolver's enumerations: how a destination name was obtained (also the enhanced mode of
// the resolver), the address-family preference, and how the fake-IP filter list is read.
// Parsing from configuration lower-cases the text first.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::constant {

// "invalid mode": the text is not a DNS mode or filter mode.
extern const Error ErrInvalidMode;

// How a destination name was obtained. Prints "unknown" outside the table.
struct DNSMode {
  enum : int64_t { DNSNormal = 0, DNSFakeIP = 1, DNSMapping = 2, DNSHosts = 3 };
  int64_t value = DNSNormal;

  constexpr DNSMode() = default;
  constexpr DNSMode(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // "normal", "fake-ip" or "redir-host" in any case; "hosts" is only ever set by the core.
  // ErrInvalidMode otherwise, leaving the value unchanged.
  Error UnmarshalText(std::string_view text);
};

// The address-family preference. Every value outside the table prints "dual".
struct DNSPrefer {
  enum : int64_t { DualStack = 0, IPv4Only = 1, IPv6Only = 2, IPv4Prefer = 3, IPv6Prefer = 4 };
  int64_t value = DualStack;

  constexpr DNSPrefer() = default;
  constexpr DNSPrefer(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // Never fails: a text outside the table sets DualStack.
  Error UnmarshalText(std::string_view text);
};

// How the fake-IP filter list is read. Prints "unknown" outside the table.
struct FilterMode {
  enum : int64_t { FilterBlackList = 0, FilterWhiteList = 1, FilterRule = 2 };
  int64_t value = FilterBlackList;

  constexpr FilterMode() = default;
  constexpr FilterMode(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }

  std::string_view String() const;
  std::string MarshalText() const { return std::string(String()); }
  // ErrInvalidMode on a miss, leaving the value unchanged.
  Error UnmarshalText(std::string_view text);
};

// An HTTP protocol version named by its application-layer protocol name ("h2", "h3", ...).
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

}  // namespace torvane::constant
