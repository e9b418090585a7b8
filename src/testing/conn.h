#pragma once
// Reading a whole answer from a connection, and dialing a loopback port, for tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/net/conn.h"
#include "core/common/runtime/time.h"

namespace torvane::testing {

// Everything until the peer ends the stream or `limit` passes (a read deadline bounds it).
std::string ReadAll(net::Conn& c, Duration limit = std::chrono::seconds(5));

// Reads until the text read holds `until`, or the stream ends; no deadline of its own.
std::string ReadUntil(net::Conn& c, std::string_view until);

// Reads into `pending` until it holds `what` (or the peer ends, or `limit` passes); returns the
// text up to and including `what` and leaves the rest in `pending` for the next call.
std::string ReadUntil(net::Conn& c, std::string_view what, std::string& pending,
                      Duration limit = std::chrono::seconds(5));

// Writes `text` and reads until as many bytes came back or the stream ends: what came back
// ("write failed" when the write did).
std::string RoundTrip(net::Conn& c, const std::string& text);

// A TCP connection to 127.0.0.1:port, or null.
net::ConnPtr Connect(uint16_t port);

// Both ends of one loopback TCP connection (dialed end first), or two nulls.
std::pair<net::ConnPtr, net::ConnPtr> TcpPair();

}  // namespace torvane::testing
