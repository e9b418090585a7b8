#pragma once
// The AnyTLS client. `Client` opens TLS connections to the server, authenticates each with the
// preface (SHA-256 of the password, a 2-byte padding length P and P zero bytes, P from the
// scheme's line for packet 0) and hands out streams whose first bytes are the destination in
// SOCKS form. `SessionClient` keeps the sessions: a stream takes the most recently idled session
// (or a new one), and its session goes back to the idle store when the stream ends; sessions
// idle longer than the timeout are closed at each check, except the newest `min idle` ones.
#include <map>
#include <memory>
#include <mutex>

#include "core/common/runtime/context.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/anytls/session.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::anytls {

// Makes one authenticated connection (preface written).
using DialOutFunc = std::function<Result<net::ConnPtr>(const ContextPtr& ctx)>;

// Idle timeouts and check intervals of 5 s or less become 30 s.
inline constexpr Duration kIdleFloor = std::chrono::seconds(5);
inline constexpr Duration kIdleDefault = std::chrono::seconds(30);

class SessionClient : public std::enable_shared_from_this<SessionClient> {
 public:
  static std::shared_ptr<SessionClient> New(const ContextPtr& ctx, DialOutFunc dial_out,
                                            PaddingCellPtr padding, Duration check_interval,
                                            Duration idle_timeout, int min_idle);
  ~SessionClient();

  // "io: read/write on closed pipe" after Close; "failed to create session: %w",
  // "failed to create stream: %w".
  Result<StreamPtr> CreateStream(const ContextPtr& ctx);
  // Ends the client: no more streams, every session closed.
  Error Close();

  // Closes the idle sessions idle since before expiry beyond the newest min_idle (those kept
  // have their idle time restarted).
  void IdleCleanupExpTime(TimePoint expiry);
  size_t IdleSessions() const;
  size_t Sessions() const;
  Duration IdleTimeout() const { return idle_timeout_; }
  Duration CheckInterval() const { return check_interval_; }

 private:
  SessionClient() = default;
  SessionPtr GetIdleSession();
  Result<SessionPtr> CreateSession(const ContextPtr& ctx);
  void ReturnToIdle(const SessionPtr& s);

  ContextPtr die_;
  CancelFunc die_cancel_;
  DialOutFunc dial_out_;
  PaddingCellPtr padding_;
  Duration check_interval_{};
  Duration idle_timeout_{};
  int min_idle_ = 0;
  std::atomic<uint64_t> session_counter_{0};
  mutable std::mutex idle_mu_;
  std::map<uint64_t, SessionPtr> idle_;  // key ~seq: the newest first
  mutable std::mutex sessions_mu_;
  std::map<uint64_t, SessionPtr> sessions_;
};

struct ClientConfig {
  std::string Password;
  Duration IdleSessionCheckInterval{};
  Duration IdleSessionTimeout{};
  int MinIdleSession = 0;
  // The TCP connection to the server (the adapter's dialer).
  std::function<Result<net::ConnPtr>(const ContextPtr& ctx)> Dial;
  tls::TLSClientConfigPtr TLS;
};

class Client {
 public:
  explicit Client(const ContextPtr& ctx, ClientConfig config);
  ~Client();

  // A stream whose first bytes are dest (written, so a failed write closes it).
  Result<net::ConnPtr> CreateProxy(const ContextPtr& ctx, const socks5::Addr& dest);
  Error Close();

  const PaddingCellPtr& Padding() const { return padding_; }
  const std::shared_ptr<SessionClient>& Sessions() const { return sessions_; }

 private:
  ClientConfig config_;
  PaddingCellPtr padding_;
  std::shared_ptr<SessionClient> sessions_;
};

// The preface for a password digest and a padding factory: digest, P, P zero bytes.
std::vector<uint8_t> BuildPreface(std::span<const uint8_t, 32> digest, const PaddingFactory* f);

}  // namespace torvane::transport::anytls
