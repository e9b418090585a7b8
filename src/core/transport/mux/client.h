#pragma once
// The client of multiplexed sessions: carriers dialled on demand through a dial function, each
// opened with the session preamble, kept for later streams within the limits below, and closed
// after a minute without streams.
//
// Choosing a session for a new stream: the one with the fewest streams among those that take
// new ones; none, or one already busy beyond the limits, opens a new carrier:
//   max_connections > 0: reuse when that many carriers are open or the session has fewer than
//                        min_streams streams;
//   otherwise:           reuse while the session has fewer than max_streams (or, with
//                        max_streams 0, min_streams) streams.
// Both maxima 0 make min_streams 8.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/mux/paced.h"
#include "core/transport/mux/protocol.h"
#include "core/transport/mux/session.h"

namespace torvane::transport::mux {

struct BrutalSettings {
  bool Enabled = false;
  uint64_t SendBps = 0;     // our sending rate, bytes per second
  uint64_t ReceiveBps = 0;  // our receiving rate, bytes per second
};

using DialFunc = std::function<Result<net::ConnPtr>(const ContextPtr&)>;

struct ClientOptions {
  DialFunc Dial;
  Protocol Proto = Protocol::H2Mux;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  BrutalSettings Brutal;
  Duration OpenTimeout = seconds(5);   // dialling a carrier and opening a stream
  Duration IdleTimeout = seconds(60);  // a session without streams this long is closed
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "unknown protocol: NAME" comes from ParseProtocol before this.
  static std::shared_ptr<Client> New(ClientOptions options);
  ~Client();

  // A stream to destination ("host:port" as a SOCKS address).
  Result<net::ConnPtr> DialStream(const ContextPtr& ctx, const socks5::Addr& destination);
  // A packet flow whose datagrams each carry their destination.
  Result<net::PacketConnPtr> ListenPacket(const ContextPtr& ctx, const socks5::Addr& destination);
  // Closes every session (and with it their streams); later calls open new ones.
  void Reset();

  const ClientOptions& Options() const { return options_; }
  size_t NumSessions() const;

 private:
  explicit Client(ClientOptions options);
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx);
  Result<SessionPtr> NewSessionLocked(const ContextPtr& ctx);
  void ExchangeBrutal(const SessionPtr& session, const std::shared_ptr<PacedConn>& carrier);
  void ReaperTask();

  ClientOptions options_;
  mutable std::mutex mu_;
  CondVar cv_;
  Mutex dial_mu_;  // one carrier dialled at a time, so a burst of streams shares it
  std::vector<SessionPtr> sessions_;
  std::vector<TimePoint> idle_since_;  // beside sessions_: when it last had no stream
  bool reaper_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace torvane::transport::mux
