#pragma once
// UUIDs: random ones (version 4), name-based ones (version 5), and the mapping of a user id text
// to a UUID that VLESS accounts use.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"

namespace torvane::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};  // in the order of the canonical text

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower case.
  std::string String() const;
  bool IsNil() const;
  // 32 hex digits or the hyphenated form, either optionally in braces or after "urn:uuid:".
  static Result<UUID> Parse(std::string_view text);
  bool operator==(const UUID&) const = default;
};

// The nil UUID (all zero), the namespace of UUIDMap.
inline constexpr UUID kNilUUID{};

// A random version-4 UUID; an error when the system's random source fails, never a weak id.
Result<UUID> NewUUIDV4();
// A version-4 UUID from a fast user-space generator (xoshiro256**) that each thread seeds once
// from the system's random source: for ids that must be unique but need not be secret, such as
// the ids of connections, where a system call per id would cost more than the rest of the id.
UUID NewFastUUIDV4();
// The name-based version-5 UUID (SHA-1) of name in namespace ns.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The text itself when it is a UUID, else its version-5 UUID in the nil namespace: any text
// maps to the same UUID on every run.
UUID UUIDMap(std::string_view text);

}  // namespace torvane::utils
