#pragma once
// The KCP tunnel: its settings with their defaults and mode presets, the packet cipher of the
// pre-shared key, and streams carried by smux (version 1 or 2) over KCP sessions, optionally
// through the snappy framing format.
//
// The client keeps Conn sessions and opens each stream on the next one in turn; the server
// accepts sessions on a packet socket and hands every stream of every session to a handler.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/kcp/crypt.h"
#include "core/transport/kcp/fec.h"
#include "core/transport/kcp/session.h"
#include "core/transport/mux/session.h"

namespace torvane::transport::kcp {

struct Config {
  std::string Key;
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;
  int ScavengeTTL = 0;
  int MTU = 0;
  int RateLimit = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int FrameSize = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;

  // Fills every zero field with its default, applies the mode preset, caps SmuxVer at 2 and
  // warns about an expiry shorter than the scavenger's grace time.
  void FillDefaults();
  // FillDefaults for the server end: unset windows are 1024 packets each way (what a server
  // needs to keep a client's stream moving: the client's receive window bounds what is in
  // flight towards it, and a server's receive window of 128 stalls an uploading client),
  // everything else as FillDefaults.
  void FillServerDefaults();
  // The packet cipher of Key and Crypt; nullptr for "null".
  Result<BlockCryptPtr> NewBlock() const;
};

// The multiplexer's settings of a filled configuration: KeepAlive seconds between keep-alive
// frames and a time-out of 30 s (three intervals once the interval reaches 30 s), FrameSize as
// the largest frame, SmuxBuf as the session's buffer and StreamBuf as each stream's window.
mux::SmuxConfig SmuxSettings(const Config& c);

// The key a configuration without one uses; a deployment setting.
std::string DefaultKey();
void SetDefaultKey(std::string key);

// Opens the packet socket towards the server: the socket and the server's address.
using DialFn =
    std::function<Result<std::pair<net::PacketConnPtr, net::Addr>>(const ContextPtr& ctx)>;

class Client {
 public:
  // Completes its own copy of config; fails on settings this client cannot serve.
  static Result<std::shared_ptr<Client>> New(const Config& config);
  ~Client();

  // A new stream to the server's handler, on the next of the Conn sessions in turn (a slot
  // whose session ended or expired gets a new one first).
  Result<net::ConnPtr> OpenStream(const ContextPtr& ctx, const DialFn& dial);
  // Stops the scavenger; open sessions end with their streams' owners or their keep-alive.
  // Sessions replaced afterwards are closed at the next OpenStream once past their grace time.
  // A session that neither a slot nor a stream holds any more is closed.
  void Close();

  const Config& config() const { return config_; }
  // Live sessions (tests).
  size_t Sessions();

  struct Scavenger;

 private:
  // A session lives while its slot, the scavenger or one of its streams holds it; the last
  // of them closes it.
  struct Hold {
    mux::SessionPtr mux;
    std::shared_ptr<Session> kcp;
    ~Hold();
  };
  struct Slot {
    std::shared_ptr<Hold> hold;
    TimePoint expiry{};
  };
  Result<Slot> CreateConn(const ContextPtr& ctx, const DialFn& dial);

  Config config_;
  BlockCryptPtr block_;
  std::mutex conn_mu_;  // guards muxes_ and rr_
  std::vector<Slot> muxes_;
  uint16_t numconn_ = 1;
  uint16_t rr_ = 0;
  std::shared_ptr<Scavenger> scavenger_;
};

// What a server's sessions saw of error correction (parity checks are for tests).
struct ServerOptions {
  bool verify_parity = false;
  size_t max_sessions = 1024;  // sessions beyond this are not admitted
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Completes its own copy of config and builds the packet cipher.
  static Result<std::shared_ptr<Server>> New(const Config& config,
                                             ServerOptions options = ServerOptions{});

  using Handler = std::function<void(net::ConnPtr)>;
  // Serves KCP sessions on pc, each stream of each session going to handler in a task of its
  // own; returns the socket's failure once reading it fails (closing pc ends it). Sessions
  // still open are closed on the way out.
  Error Serve(net::PacketConnPtr pc, Handler handler);

  const Config& config() const { return config_; }
  const std::shared_ptr<FecCounters>& fec_counters() const { return counters_; }
  // Sessions open on every socket served.
  size_t Sessions();

  // One socket's sessions: Serve reads pc and hands each datagram to Input. Public so that
  // the datagram input can be driven without a reader.
  class Front;
  std::shared_ptr<Front> NewFront(net::PacketConnPtr pc, Handler handler);

 private:
  Config config_;
  ServerOptions options_;
  BlockCryptPtr block_;
  std::shared_ptr<FecCounters> counters_ = std::make_shared<FecCounters>();
  std::mutex fronts_mu_;
  std::vector<std::weak_ptr<Front>> fronts_;
};

// The server of config (defaults filled in, the packet cipher built).
inline Result<std::shared_ptr<Server>> NewServer(const Config& config) {
  return Server::New(config);
}

class Server::Front : public std::enable_shared_from_this<Server::Front> {
 public:
  Front(std::shared_ptr<Server> server, net::PacketConnPtr pc, Handler handler)
      : server_(std::move(server)), pc_(std::move(pc)), handler_(std::move(handler)) {}
  // One datagram from from (deciphered in place).
  void Input(const net::Addr& from, std::span<uint8_t> datagram);
  // Closes every session.
  void CloseAll();
  size_t Sessions();

 private:
  void Run(std::shared_ptr<Session> kcp);
  std::shared_ptr<Server> server_;
  net::PacketConnPtr pc_;
  Handler handler_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Session>> sessions_;  // by the peer's address
};

}  // namespace torvane::transport::kcp
