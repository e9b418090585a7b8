#pragma once
// The stream mode of the HTTP tunnel, client side, over plain HTTP/1.1 (one request per
// connection): GET "/session" for a session token, then a download loop of GET "/stream"
// requests whose chunked bodies feed the tunnel's reads, one POST "/api/v1/upload" per write
// (512 KiB at most each), and a best-effort close request. Every request carries a fresh token.
#include <functional>
#include <string>

#include "core/common/net/conn.h"

namespace torvane::transport::sudoku::httpmask {

struct TunnelDialOptions {
  std::string mode;
  bool tls_enabled = false;
  std::string host_override;
  std::string path_root;
  std::string auth_key;
  // Opens one TCP connection to the server.
  std::function<Result<net::ConnPtr>()> dial;
};

// A tunnel connection in stream mode to server_address ("host:port").
Result<net::ConnPtr> DialStreamTunnel(const std::string& server_address,
                                      const TunnelDialOptions& o);

}  // namespace torvane::transport::sudoku::httpmask
