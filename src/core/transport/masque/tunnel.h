#pragma once
// CONNECT-IP tunnels (RFC 9484) to a MASQUE service, the client side, in two forms:
//
//   HTTP/3  extended CONNECT ":protocol" "cf-connect-ip" with "Capsule-Protocol: ?1" on a QUIC
//           connection; packets in HTTP datagrams (context 0) of the request stream; the
//           client advertises every route; a packet over the datagram room gets an ICMP answer
//   HTTP/2  classic CONNECT with "cf-connect-proto: cf-connect-ip" and "pq-enabled: false" over
//           TLS; packets in DATAGRAM capsules of the stream's bodies, other capsules skipped
//
// Both forms lower the TTL or hop limit of what they send and drop (with a debug line) packets
// that cannot be proxied, without ending the tunnel.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::masque {

// One proxied IP connection. One reader and one writer may use it at once.
class IpConn {
 public:
  virtual ~IpConn() = default;
  // The next IP packet into p (a longer one is cut to p's length); errors::NetClosing after
  // Close, else the failure that ended the tunnel.
  virtual net::IoResult ReadPacket(std::span<uint8_t> p) = 0;
  // Sends packet. icmp receives a packet for the local stack when the tunnel answers itself (a
  // packet too large for a datagram), else it is left empty.
  virtual Error WritePacket(std::span<const uint8_t> packet, std::vector<uint8_t>& icmp) = 0;
  virtual Error Close() = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// The CONNECT-IP URI: a URI template without variables. Errors: "connect-ip: IP flow
// forwarding not supported" for a template with variables, "connect-ip: failed to parse URI:
// %w", "connect-ip: invalid URI template: %s" for unbalanced braces.
struct ConnectIpTarget {
  std::string host;       // the URI's host (HTTP/3 authority)
  std::string authority;  // host:port, port 443 when the URI names none (HTTP/2 authority)
  std::string path;       // path and query, "/" when empty
};
Result<ConnectIpTarget> ParseConnectIpURI(const std::string& uri);

// The login-failed text of a refused client certificate.
extern const char kLoginFailed[];

struct H3Tunnel {
  http3::ClientConnectionPtr client;  // the caller closes it when done
  IpConnPtr conn;
};

// Opens the tunnel on conn (owned from here on; closed on failure). Errors: kLoginFailed for
// the service's access_denied alert (QUIC crypto error 0x131), "failed to dial connect-ip: %v".
Result<H3Tunnel> ConnectTunnel(const ContextPtr& ctx, quic::ConnectionPtr conn,
                               const std::string& uri);

// The request of the HTTP/3 form on an HTTP/3 client connection: waits for the server's
// SETTINGS, checks extended CONNECT (unless skipped) and datagrams, sends the request with
// "Capsule-Protocol: ?1" and the caller's fields and reads the response. A 2xx status gives the
// tunnel with its status; another gives "connect-ip: server responded with %d".
struct H3Dialed {
  IpConnPtr conn;
  int status = 0;
};
Result<H3Dialed> DialH3(const ContextPtr& ctx, const http3::ClientConnectionPtr& client,
                        const std::string& uri, const http2::Fields& fields,
                        bool skip_extended_connect_check);

// The HTTP/2 transport: where its TLS connections come from (the handshake done, "h2" agreed)
// and the session's settings.
struct H2Transport {
  std::function<Result<net::ConnPtr>(const ContextPtr& ctx)> dial_tls;
  http2::DuplexOptions options;
};

struct H2Tunnel {
  http2::ClientConnectionPtr client;  // the caller closes it when done
  IpConnPtr conn;
};

// The HTTP/2 form's packets on an open stream: DATAGRAM capsules written to request (the
// stream's request body) and read from the stream's response body.
IpConnPtr NewH2IpConn(http2::ClientStreamPtr stream, std::shared_ptr<http2::Body> request);

// Opens a new HTTP/2 connection through transport and the tunnel on it. Errors: kLoginFailed
// when the failure names "tls: access denied", "connect-ip: failed to create client
// connection: %w", "failed to dial connect-ip over HTTP/2: %w", "failed to dial connect-ip: %v".
Result<H2Tunnel> ConnectTunnelH2(const ContextPtr& ctx, const H2Transport& transport,
                                 const std::string& uri);

}  // namespace torvane::transport::masque
