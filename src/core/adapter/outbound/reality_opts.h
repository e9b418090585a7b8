#pragma once
// "reality-opts" of the VMess, VLESS and Trojan adapters: the REALITY server's public key, the
// short id and the post-quantum key share switch, checked and turned into the settings of the
// TLS engine's REALITY client.
#include <optional>

#include "core/common/encoding/yaml/node.h"
#include "core/component/tls/reality.h"

namespace torvane::adapter::outbound {

// None when the mapping is absent or its "public-key" is empty (the other keys unread). The
// texts: "invalid REALITY public key" (not URL-safe Base64 without padding, or not 32 bytes),
// "invalid REALITY short id" (more than 17 characters) and "invalid REALITY short ID" (not
// hexadecimal, odd, or more than 8 bytes). A mapping without "public-key" fails to decode.
Result<std::optional<tls::RealityConfig>> ParseRealityOptions(const yaml::Node& node);

}  // namespace torvane::adapter::outbound
