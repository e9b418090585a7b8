#pragma once
// simple-obfs: an encrypted proxy stream dressed as an HTTP WebSocket upgrade or as a TLS 1.2
// session, byte for byte as the simple-obfs plug-in speaks it. The disguise carries no secret
// and checks nothing; after the first exchange the data travels in thin framing (none for HTTP,
// application-data records for TLS). Closing, addresses and deadlines go to the carrier.
#include <memory>
#include <string>

#include "core/common/net/conn.h"

namespace torvane::transport::simpleobfs {

// The most a server reads of the fake request's body; a longer one fails the first read.
inline constexpr size_t kMaxRequestBody = 1 << 20;
// The most a client reads of the fake response's header before giving up.
inline constexpr size_t kMaxResponseHead = 32768;

// Client, HTTP mode: the first write goes out as the body of a GET upgrade request for host
// (Host "host:port" unless port is "80"); the first read skips the response header.
net::ConnPtr NewHTTPObfs(net::ConnPtr carrier, std::string host, std::string port);
// Client, TLS mode: the first write rides in a client hello's session ticket for server name
// `server`; the first read skips the server hello.
net::ConnPtr NewTLSObfs(net::ConnPtr carrier, std::string server);

net::ConnPtr NewHTTPObfsServer(net::ConnPtr carrier);
net::ConnPtr NewTLSObfsServer(net::ConnPtr carrier);

// The client hello around a first chunk (exposed for tests).
std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> chunk, std::string_view server);

}  // namespace torvane::transport::simpleobfs
