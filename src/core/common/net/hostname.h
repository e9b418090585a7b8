#pragma once
// The one check that a host name from outside passes before anything matches, resolves or dials
// it. Rules compare the whole name while resolvers stop at a NUL byte, so a name such as
// "localhost\0.example" would be matched as one host and reach another; control bytes, blanks
// and empty labels likewise mean different things to different readers. IP literals pass.
#include <cstdint>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::net {

extern const Error ErrInvalidHostName;  // "invalid host name"

// Empty when host is usable: not empty, no byte below 0x20, no DEL, no blank, no bracket, and no
// empty label (a leading dot or two dots in a row; one trailing dot ends a fully qualified name).
// Otherwise ErrInvalidHostName with the name quoted (and cut when long).
Error CheckHostName(std::string_view host);
inline bool IsValidHostName(std::string_view host) { return !CheckHostName(host); }

// True for a port setting or a request port: 1-65535, or 0 where zero_means_off.
inline bool IsValidPort(int64_t port, bool zero_means_off = false) {
  return (zero_means_off ? port >= 0 : port >= 1) && port <= 65535;
}

// The same for a port written as text: decimal digits only, 1-65535.
bool IsValidPortText(std::string_view text);

}  // namespace torvane::net
