#pragma once
// The TrustTunnel client: one HTTP/2 connection over TLS, or one HTTP/3 connection over QUIC,
// toward one server (opened on demand, reopened when it broke or idled 30 s or 74 s), one CONNECT
// stream per TCP connection, per UDP association and per echo exchange, and an optional health
// check that keeps the connection busy. `Dial`, `ListenPacket` and `ListenICMP` return at once: the
// request runs in a task of its own, and every failure of the stream (dial, TLS, refusal by status,
// a response later than 5 s) shows at the first read and at every write.
//
// `PoolClient` holds several clients with the same settings and spreads new streams over them:
// the least busy client first (the earlier one on a tie), a new client only as the limits say.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/http2/session.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/quic/config.h"
#include "core/transport/quic/connection.h"
#include "core/transport/trusttunnel/frames.h"
#include "core/transport/trusttunnel/protocol.h"

namespace torvane::transport::trusttunnel {

inline constexpr Duration kHealthCheckInterval = std::chrono::seconds(7);
inline constexpr Duration kHealthCheckTimeout = std::chrono::seconds(7);
inline constexpr Duration kResponseTimeout = std::chrono::seconds(5);
inline constexpr Duration kH2IdleTimeout = std::chrono::seconds(30);
inline constexpr Duration kQUICIdleTimeout = std::chrono::seconds(74);
inline constexpr uint64_t kQUICStreamWindow = 131072;

// Opens the TCP connection (or, through a dialer proxy, the stream) toward the server.
using StreamDialer = std::function<Result<net::ConnPtr>(const ContextPtr& ctx)>;
// Dials the QUIC connection toward the server with these settings and TLS (0-RTT allowed).
using QUICDialer = std::function<Result<transport::quic::ConnectionPtr>(
    const ContextPtr& ctx, const transport::quic::Config& config,
    const tls::TLSClientConfigPtr& tls)>;

struct ClientOptions {
  StreamDialer Dial;
  QUICDialer DialQUIC;  // for QUIC
  std::string Server;   // host:port
  std::string Username;
  std::string Password;
  // The TLS settings; an empty ALPN list becomes "h2" here (the caller's copy sees it).
  std::shared_ptr<tls::TLSClientOptions> TLS;
  bool QUIC = false;  // HTTP/3 over QUIC in place of HTTP/2 over TLS
  // The congestion controller each QUIC connection runs, by name, with its initial window in
  // packets (0: 32) and BBR profile; an unknown or empty name keeps the stack's NewReno.
  std::string QUICCongestionControl;
  int64_t QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int64_t MaxConnections = 0;
  int64_t MinStreams = 0;
  int64_t MaxStreams = 0;
  // For tests: how long between health checks and before an unanswered CONNECT gives up.
  Duration HealthCheckInterval = kHealthCheckInterval;
  Duration ResponseTimeout = kResponseTimeout;
};

// "unexpected status code: %d"
Error UnexpectedStatus(int status);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // No network traffic: errors are "require alpn h2" / "require alpn h3" and a bad TLS setting.
  static Result<std::shared_ptr<Client>> New(const ContextPtr& ctx, ClientOptions options);
  ~Client();

  // A stream to a host:port target.
  net::ConnPtr Dial(const std::string& address);
  // Datagrams through one "_udp2" stream.
  std::shared_ptr<DatagramConn> ListenPacket();
  // Echo requests through one "_icmp" stream.
  std::shared_ptr<IcmpConn> ListenICMP();
  // One "_check" request within ctx.
  Error HealthCheck(const ContextPtr& ctx);
  // Closes the connection and re-arms the health check.
  void ResetConnections();
  // Closes the connection and ends the health-check task; streams fail.
  void Close();

  int64_t Count() const { return count_.load(std::memory_order_acquire); }
  size_t HealthChecks() const { return health_checks_.load(); }

  struct State;

 private:
  Client(const ContextPtr& ctx, ClientOptions options, tls::TLSClientConfigPtr tls);
  net::ConnPtr RoundTrip(std::string authority, StreamKind kind);
  Result<http2::ClientConnectionPtr> Connection(const ContextPtr& ctx);
  void Start();
  void HealthLoop();
  void RearmHealthCheck();

  const ClientOptions options_;
  const tls::TLSClientConfigPtr tls_;
  const std::string auth_;
  ContextPtr ctx_;
  CancelFunc cancel_;  // ends ctx_: Close stops the health check and every pending request
  std::once_flag start_once_;
  std::atomic<int64_t> count_{0};
  std::atomic<size_t> health_checks_{0};
  std::atomic<int64_t> next_check_ns_{0};
  std::shared_ptr<Signal> check_moved_ = std::make_shared<Signal>();

  struct Dialing;
  std::mutex mu_;
  http2::ClientConnectionPtr conn_;
  TimePoint last_used_{};
  std::shared_ptr<Dialing> dialing_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // All three limits 0: at most 8 clients, each shared once it has 5 streams. The first client
  // is made at once; its error is the pool's.
  static Result<std::unique_ptr<PoolClient>> New(const ContextPtr& ctx, ClientOptions options);

  Result<net::ConnPtr> Dial(const std::string& address);
  Result<std::shared_ptr<DatagramConn>> ListenPacket();
  Result<std::shared_ptr<IcmpConn>> ListenICMP();
  // Closes every client; a later Dial starts afresh.
  Error Close();

  // The client a new stream goes to (made when the rule says so).
  Result<ClientPtr> GetClient();
  std::vector<ClientPtr> Clients();
  // The settings every client of the pool is made with.
  const ClientOptions& Options() const { return options_; }

 private:
  PoolClient(const ContextPtr& ctx, ClientOptions options);
  Result<ClientPtr> NewClientLocked();
  std::mutex mu_;
  int64_t max_connections_, min_streams_, max_streams_;
  ContextPtr ctx_;
  ClientOptions options_;
  std::vector<ClientPtr> clients_;
};

}  // namespace torvane::transport::trusttunnel
