#pragma once
// The TrustTunnel server side for one listen address: every connection (after TLS) speaks
// HTTP/2, chosen by ALPN "h2" or told by its preface, or else HTTP/1.1. Every request passes
// proxy authorization first (407 without a challenge), then must be a CONNECT (405); its
// authority picks the stream: "_check" is answered 200 and ended, "_icmp" goes to the echo
// handler (501 without one), "_udp2" carries datagrams (the first one is read to learn the
// association's destination), and anything else is a host:port target, answered 200 before it
// is dialled. Over HTTP/1.1 a CONNECT owns its connection after the 200, full duplex.
//
// The users are one immutable table published whole, so `UpdateUsers` never races a check,
// and passwords are compared in constant time.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/trusttunnel/frames.h"

namespace torvane::httpserver {
class Server;
}
namespace torvane::transport::http3 {
class Server;
}

namespace torvane::transport::trusttunnel {

struct Metadata {
  std::string Protocol = "trusttunnel";
  std::string User;  // the authenticated user
  net::AddrPort Source;
  // The destination: a domain name, or an IP (IPv4-mapped addresses turned into IPv4).
  std::string DestinationHost;
  net::IP DestinationIP;
  uint16_t DestinationPort = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Both return once the connection or association has ended.
  virtual Error NewConnection(const ContextPtr& ctx, net::ConnPtr conn, const Metadata& m) = 0;
  virtual Error NewPacketConnection(const ContextPtr& ctx, net::PacketConnPtr conn,
                                    const Metadata& m) = 0;
};

class ICMPHandler {
 public:
  virtual ~ICMPHandler() = default;
  virtual void NewICMPConnection(const ContextPtr& ctx, std::shared_ptr<IcmpConn> conn,
                                 const Metadata& m) = 0;
};

using UserMap = std::map<std::string, std::string>;  // user name to password

struct ServiceOptions {
  ContextPtr Ctx = Background();
  UserMap Users;
  std::shared_ptr<trusttunnel::Handler> Handler;
  std::shared_ptr<trusttunnel::ICMPHandler> ICMPHandler;  // may be absent
  // The congestion controller of every accepted QUIC connection, by name, with its initial
  // window in packets (0: 32) and BBR profile; an unknown or empty name keeps NewReno.
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
};

// How long a connection without ALPN "h2" may take for its HTTP/2 preface or HTTP/1.1 request.
inline constexpr Duration kRequestHeadTimeout = std::chrono::seconds(30);
// How long an HTTP/2 connection may stay without an open stream.
inline constexpr Duration kServerIdleTimeout = std::chrono::seconds(30);
// The QUIC settings of the HTTP/3 side: 74 s idle, no practical stream limit, 0-RTT taken.
quic::Config ServerQUICConfig();

// What a request brings, whichever HTTP carried it.
struct IncomingRequest {
  std::string method;
  std::string authority;
  std::string authorization;  // the first "Proxy-Authorization" value
  net::Addr remote;
  net::Addr local;
};

// The answer side of a request: a status, then (after 200) the stream.
class Responder {
 public:
  virtual ~Responder() = default;
  // Sends the status (and, for every status but 200, ends the response).
  virtual Error Respond(int status) = 0;
  // After Respond(200): the stream both ways.
  virtual Result<net::ConnPtr> Stream() = 0;
};

// Made with std::make_shared: a stream's handler holds the service while it runs.
class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions options);
  ~Service();

  // Serves one connection (after TLS) until it ends.
  void ServeConn(const net::ConnPtr& conn);
  // Serves HTTP/3 on the listener (an early one takes 0-RTT requests) in a task of its own,
  // until Close; "HTTP3 server close: " is logged when serving ends otherwise.
  Error ServeQUIC(quic::ListenerPtr listener);
  // One request (both HTTP versions end here).
  void ServeRequest(const IncomingRequest& req, Responder& res);
  // The HTTP/2 handler, for callers that run the HTTP/2 server themselves. The HTTP/2 and
  // HTTP/3 servers do not wait for their handlers when a connection ends, so each handler holds
  // the service until its request is done; one that starts after the service was let go is
  // answered 503.
  http2::ServerHandler H2Handler();

  // The user of a valid "Basic" value; nullopt otherwise.
  std::optional<std::string> Verify(std::string_view authorization) const;
  void UpdateUsers(UserMap users);
  // The settings the service was made with; the users live apart (Verify, UpdateUsers).
  const ServiceOptions& Options() const { return options_; }
  // How many "_check" requests were answered.
  uint64_t HealthChecks() const { return health_checks_.load(); }
  // Ends every connection being served; later connections are closed at once.
  Error Close();

 private:
  void BadRequest(const IncomingRequest& req, const Error& err) const;
  ServiceOptions options_;
  std::shared_ptr<const UserMap> users_;  // replaced whole (atomic loads and stores)
  std::unique_ptr<httpserver::Server> h1_;
  std::shared_ptr<http3::Server> h3_;
  std::atomic<uint64_t> health_checks_{0};
  std::mutex mu_;
  bool closed_ = false;
  std::set<net::ConnPtr> conns_;
};

}  // namespace torvane::transport::trusttunnel
