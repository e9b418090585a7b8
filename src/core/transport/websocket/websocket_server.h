#pragma once
// The server's end of the WebSocket carrier: answers an opening request taken from the HTTP
// server (a WebSocket upgrade, or the plain HTTP upgrade that carries raw bytes after the 101
// answer) and hands back the stream, with the early data of "Sec-WebSocket-Protocol" in front
// of its first reads.
#include <optional>
#include <string_view>
#include <vector>

#include "core/common/http/server/http.h"
#include "core/common/net/conn.h"

namespace torvane::transport::websocket {

// The plain HTTP upgrade: "Upgrade" is exactly "websocket" (letter case counts) and the
// request has no "Sec-WebSocket-Key".
bool IsV2rayHttpUpdate(const httpserver::Request& r);

// Early data as a client puts it into "Sec-WebSocket-Protocol": Base64 of either alphabet,
// padded or not. nullopt when the text does not decode.
std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view text);

// Takes the request's connection from the HTTP server and writes the 101 answer. The WebSocket
// form returns the server side of the framing (client frames must be masked); the HTTP-upgrade
// form returns the stream itself. Bytes the server had read past the request head come first
// (after the early data). path_early_data is early data a client appended to the path (the
// caller knows where the path ends); it counts when the request carries none in the header.
// The caller answers 500 with the error text on failure.
// Errors: "hijack failed: %w", "flush response: %w".
Result<net::ConnPtr> StreamUpgradedWebsocketConn(httpserver::ResponseWriter& w,
                                                 const httpserver::Request& r,
                                                 std::string_view path_early_data = {});

}  // namespace torvane::transport::websocket
