#pragma once
// The HTTP tunnel, client side. A tunnel connection is one Sudoku byte stream carried by HTTP:
//
// - "stream": GET "/session" opens a session (its answer holds the session token), chunked
//   GET "/stream" downloads feed the tunnel's reads, and each write goes up as raw POST
//   "/api/v1/upload" bodies of at most 512 KiB; a best-effort close request ends the session.
// - "poll": the same session, with base64 lines in both directions: each download ends after
//   the server's pull time-out and is asked for again at once.
// - "auto": the stream form, given 3 s to open its session, then the poll form.
// - "ws": one WebSocket connection to "/ws", the stream's bytes as binary frames.
//
// Requests of the stream and poll forms go over HTTP/1.1 with keep-alive, or over TLS by the
// server's pick of "h2" and "http/1.1". Uploads are batched (at most one every 25 ms, poll: 50 ms,
// unless 512 KiB wait; the first after a quiet spell at once), and dropped connections and answers
// 408, 429 and 5xx are tried again (12 times, 10 ms doubling to 250 ms). A kept HTTP connection
// unused for 30 s is closed; a request whose answer's head has not come 20 s after it was sent
// fails with "timeout awaiting response headers", a timeout the retry rule tries again; a TLS
// handshake has 10 s. Every request carries a
// fresh token for its mode, method and path. The opening request may carry the early handshake
// ("ed"): when the server answers it, the tunnel connection is wrapped by it at once; otherwise the
// upgrade function runs the ordinary handshake inside.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"

namespace torvane::transport::sudoku::httpmask {

// The client's half of an early handshake, filled by the Sudoku layer.
struct ClientEarlyHandshake {
  std::vector<uint8_t> request_payload;
  std::function<Error(std::span<const uint8_t>)> handle_response;
  std::function<bool()> ready;
  std::function<Result<net::ConnPtr>(net::ConnPtr)> wrap_conn;
};

using UpgradeFunc = std::function<Result<net::ConnPtr>(net::ConnPtr)>;
// Opens one TCP connection to "host:port". The opening request dials under the dial's context;
// the tunnel's later requests under the background context.
using DialFunc =
    std::function<Result<net::ConnPtr>(const ContextPtr& ctx, const std::string& address)>;

struct TunnelDialOptions {
  std::string mode;
  bool tls_enabled = false;
  std::string host_override;
  std::string path_root;
  std::string auth_key;
  std::shared_ptr<ClientEarlyHandshake> early;  // may be null
  UpgradeFunc upgrade;                          // may be empty
  std::string multiplex;                        // carried for the caller
  DialFunc dial;
  ContextPtr ctx;  // bounds the dials and TLS handshakes; null: none
};

// Where requests go: the URL's host and port, the Host header, the address dialled (the
// server's host with the port of the override when it has one) and the TLS server name.
struct HTTPDialTarget {
  std::string scheme, url_host, header_host, dial_address, server_name;
};
Result<HTTPDialTarget> NormalizeHTTPDialTarget(const std::string& server_address, bool tls,
                                               const std::string& host_override);

// The tunnel connection to server_address ("host:port"), after the early handshake or upgrade.
// Nothing is shared with other dials.
Result<net::ConnPtr> DialTunnel(const std::string& server_address, const TunnelDialOptions& o);

// A tunnel client whose HTTP connections (kept alive, at most max_idle idle; or one HTTP/2
// connection) serve every tunnel it dials; safe to use from many tasks. The options' TLS flag,
// host override and dial function are the client's own, given here.
class TunnelClient {
 public:
  // max_idle of zero or less: 32.
  static Result<std::shared_ptr<TunnelClient>> New(const std::string& server_address,
                                                   bool tls_enabled,
                                                   const std::string& host_override, DialFunc dial,
                                                   int max_idle);
  // "stream", "poll" or "auto".
  Result<net::ConnPtr> DialTunnel(const TunnelDialOptions& o);
  void CloseIdleConnections();
  // The HTTP version its connections speak once the first was made ("h2", "http/1.1").
  std::string Protocol() const;

 private:
  TunnelClient() = default;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The early handshake's wrapper when the server answered it, else the upgrade, else c itself.
Result<net::ConnPtr> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, const TunnelDialOptions& o);

// For tests: the limits of the HTTP transports made from now on, in place of 30 s (a kept
// connection unused that long is closed) and 20 s (a request whose answer's head has not come by
// then fails with "timeout awaiting response headers"). Zero restores the default.
void SetTransportLimitsForTesting(Duration idle_conn, Duration response_header);

}  // namespace torvane::transport::sudoku::httpmask
