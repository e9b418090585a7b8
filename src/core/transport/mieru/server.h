#pragma once
// The mieru server: listens on every port of its bindings (TCP or UDP) through the factories it
// is given, finds the user of each new underlay by the first segment that opens under one of the
// user's keys (the hinted users first; only them when the hint is mandatory), refuses replayed
// segments, and hands every session's SOCKS5 request to Accept with the session as a stream.
// Whatever does not open is answered with nothing: a TCP connection is read to its end (or the
// idle limit) and closed, a UDP packet is dropped. A TCP connection that sends nothing is closed
// after the idle limit.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/transport/mieru/pattern.h"
#include "core/transport/mieru/protocol.h"
#include "core/transport/mieru/request.h"
#include "core/transport/mieru/underlay.h"

namespace torvane::transport::mieru {

using StreamListenFactory = std::function<Result<net::ListenerPtr>(
    const ContextPtr&, std::string_view network, std::string_view address)>;
using PacketListenFactory = std::function<Result<net::PacketConnPtr>(
    const ContextPtr&, std::string_view network, std::string_view address)>;

struct ServerBinding {
  TransportProtocol Protocol = TransportProtocol::kTCP;
  uint16_t Port = 0;      // or
  std::string PortRange;  // "begin-end"
};
struct ServerUser {
  std::string Name;
  std::string Password;
};

struct ServerConfig {
  std::vector<ServerBinding> Bindings;
  std::vector<ServerUser> Users;
  std::optional<TrafficPattern> Pattern;
  bool UserHintIsMandatory = false;
  std::string ListenHost = "0.0.0.0";  // the address every port is bound on
  StreamListenFactory Listen;
  PacketListenFactory ListenPacket;
  WallClock Clock;  // the system clock when empty
  Duration IdleTimeout = seconds(60);
};

// One session's request, with the session and the user who opened it.
struct Accepted {
  net::ConnPtr Conn;
  ParsedRequest Request;
  std::string User;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  Error Store(ServerConfig config);
  Result<ServerConfig> Load() const;
  bool IsRunning() const;
  // Opens every port; a failure closes what was opened and is returned.
  Error Start();
  Error Stop();
  // The next request; an error once the server is stopped.
  Result<Accepted> Accept();
  // The bound addresses (for tests and logs).
  std::vector<net::Addr> Addresses() const;

  // What a server makes of a first segment: the user and key it opens under (exposed for the
  // fuzz targets and the tests).
  struct Match {
    size_t user = 0;
    Key key{};
  };
  std::optional<Match> Identify(const Nonce& nonce,
                                std::span<const uint8_t, kSealedMetadataSize> sealed,
                                Metadata* out);
  std::optional<Match> IdentifyPacket(std::span<const uint8_t> packet,
                                      std::optional<OpenedPacket>* out);
  // Feeds one TCP connection as accepted (the fuzz target's entry; tests use the listeners).
  void ServeTcp(net::ConnPtr conn);
  // Feeds one UDP datagram as read from pc (the fuzz target's entry).
  void ServeDatagram(const net::PacketConnPtr& pc, const net::Addr& from,
                     std::span<const uint8_t> packet);

 private:
  struct User {
    std::string name;
    Hash hashed;
  };
  struct Flow {
    std::shared_ptr<UdpUnderlay> underlay;
    size_t user = 0;
    Key key{};
  };
  const std::array<Key, 3>& KeysOf(size_t user, int64_t now);  // under keys_mu_
  std::vector<size_t> Candidates(const Nonce& nonce);
  UnderlaySettings SettingsFor(size_t user) const;
  void OnSession(mux::StreamPtr st, std::string user);
  void AcceptLoop(net::ListenerPtr l);
  void PacketLoop(net::PacketConnPtr pc);
  void Track(const UnderlayPtr& u);

  mutable std::mutex mu_;
  std::optional<ServerConfig> config_;
  bool running_ = false;
  std::vector<User> users_;
  std::vector<net::ListenerPtr> listeners_;
  std::vector<net::PacketConnPtr> packets_;
  std::vector<std::weak_ptr<Underlay>> underlays_;
  std::map<std::pair<const net::PacketConn*, net::AddrPort>, Flow> flows_;
  std::shared_ptr<Chan<Accepted>> accepted_;
  ReplayFilter replay_;
  WallClock clock_ = SystemNow;
  Duration idle_ = seconds(60);

  std::mutex keys_mu_;
  int64_t keys_minute_ = INT64_MIN;
  std::vector<std::array<Key, 3>> keys_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace torvane::transport::mieru
