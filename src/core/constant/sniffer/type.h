#pragma once
// The kinds of protocol sniffer. Prints "Unknown" outside the table.
#include <cstdint>
#include <string_view>

namespace torvane::constant::sniffer {

struct Type {
  enum : int64_t { TLS = 0, HTTP = 1, QUIC = 2 };
  int64_t value = TLS;

  constexpr Type() = default;
  constexpr Type(int64_t v) : value(v) {}  // NOLINT
  constexpr operator int64_t() const { return value; }
  std::string_view String() const;
};

}  // namespace torvane::constant::sniffer
