#pragma once
// WebSocket helpers of RFC 6455 shared by the WebSocket transports and the control API streams.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace torvane::net {

// XORs payload in place with the masking key; mask octet i mod 4 is byte i of key counted from
// the least significant end (frames carry the key least significant byte first).
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: base64 of SHA-1 over the key (cut or
// zero-padded to 24 bytes) followed by the protocol's GUID.
std::string GetWebSocketSecAccept(std::string_view key);

}  // namespace torvane::net
