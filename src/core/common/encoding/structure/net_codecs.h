/*
 * Plugs three network value types into the TextCodec mechanism, one specialisation each, all built
 * to the same pattern. FromText parses into a temporary result and moves it to the output only on
 * success, so a failed read leaves the previous value, such as a default, untouched. ToText goes
 * the other way and checks validity first: an unset or otherwise invalid value is written as empty
 * text and never reaches String().
 */
#pragma once
// Address values as option and configuration fields: each reads itself from its usual text
// ("1.2.3.4", "10.0.0.0/8", "[::1]:53") and fails with the address parser's own error.
#include "core/common/encoding/structure/fields.h"
#include "core/common/net/addr.h"

namespace torvane::structure {

template <>
struct TextCodec<net::IP> {
  static constexpr std::string_view kName = "IP";
  static Error FromText(std::string_view text, net::IP& out) {
    auto r = net::IP::Parse(text);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Error();
  }
  static std::string ToText(const net::IP& v) { return v.IsValid() ? v.String() : std::string(); }
};

template <>
struct TextCodec<net::Prefix> {
  static constexpr std::string_view kName = "Prefix";
  static Error FromText(std::string_view text, net::Prefix& out) {
    auto r = net::Prefix::Parse(text);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Error();
  }
  static std::string ToText(const net::Prefix& v) {
    return v.IsValid() ? v.String() : std::string();
  }
};

template <>
struct TextCodec<net::AddrPort> {
  static constexpr std::string_view kName = "AddrPort";
  static Error FromText(std::string_view text, net::AddrPort& out) {
    auto r = net::AddrPort::Parse(text);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Error();
  }
  static std::string ToText(const net::AddrPort& v) {
    return v.IsValid() ? v.String() : std::string();
  }
};

}  // namespace torvane::structure
