#pragma once
// The Shadowsocks 2022 methods ("2022-blake3-..."): a base64 pre-shared key of the cipher's key
// size; per-session subkeys BLAKE3-derived from the key and a salt; a request header with the
// header type and a timestamp that must lie within 30 s of the receiver's clock, padding, and a
// response that names the request's salt. Servers refuse a salt they have seen.
#include <functional>
#include <string_view>

#include "core/common/runtime/time.h"
#include "core/transport/shadowsocks/core.h"

namespace torvane::transport::shadowsocks::ss2022 {

extern const Error ErrBadTimestamp;    // "shadowsocks 2022: timestamp out of range"
extern const Error ErrBadHeaderType;   // "shadowsocks 2022: bad header type"
extern const Error ErrBadRequestSalt;  // "shadowsocks 2022: response for another request"
extern const Error ErrNoRequest;  // "shadowsocks 2022: the first write must start with the target"

inline constexpr int64_t kMaxTimeDifference = 30;  // seconds
inline constexpr size_t kMaxPadding = 900;
inline constexpr size_t kMaxPayload = 0xFFFF;

bool IsMethod(std::string_view name);

// The cipher of a 2022 method. clock gives the Unix time in seconds (the system clock when
// empty). Datagrams for every method but 2022-blake3-chacha8-poly1305 (SupportsPackets).
Result<core::CipherPtr> New(std::string_view method, std::string_view password,
                            std::function<int64_t()> clock = nullptr);

}  // namespace torvane::transport::shadowsocks::ss2022
