#pragma once
// A node of a tailnet: a WireGuard network whose members, addresses, advertised routes, exit
// nodes and names a coordination service hands out (control.h speaks its protocol). The node
// keeps its key in its state folder, registers with the service, follows the network map by
// long-polling it, and turns each map into the configuration of a WireGuard device (one peer
// per network node) over a user-space stack device that owns the node's addresses.
//
//   Node::Start -> register (key, auth key, host name, host information) -> map poll task
//       map -> state, self addresses, peers -> stack device (first map) + WireGuard IpcSet
//   Node::Stack (waits while starting or waiting for login) -> DialTCP / ListenUDP
//   LocalClient: EditPrefs (masked), Status, Watch (state first), QueryDNS (the map's names)
//
// The WireGuard device is lent by the caller (`Settings::NewTunnel`), so that this folder
// stands on the stack device alone; the node's own traffic (the service, the peers'
// datagrams) leaves through the caller's dial and packet-listen hooks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/component/tunstack/device.h"

namespace torvane::tailnet {

namespace control {
struct MapReply;
}

// The node's backend states, as the notification stream and the status name them.
inline constexpr std::string_view kNoState = "NoState";
inline constexpr std::string_view kNeedsLogin = "NeedsLogin";
inline constexpr std::string_view kStarting = "Starting";
inline constexpr std::string_view kRunning = "Running";
inline constexpr std::string_view kStopped = "Stopped";

// What a node reports about its host when it registers.
struct HostInfo {
  std::string App;  // the application and its version, "vostrel 1.10.0"
  std::string OS = "linux";
  std::string Hostname;
};
// Called on every host-information record a node of this process reports (the adapter layer
// sets the application text once at start-up).
void SetHostInfoHook(std::function<void(HostInfo&)> hook);

// The WireGuard device a node drives: configured with the device's configuration text.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual Error IpcSet(std::string_view text) = 0;
  virtual Error Up() = 0;
  virtual void Close() = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

using DialHook = std::function<Result<net::ConnPtr>(const ContextPtr&, std::string_view network,
                                                    std::string_view address)>;
using ListenPacketHook = std::function<Result<net::PacketConnPtr>(
    const ContextPtr&, std::string_view network, std::string_view address)>;
using LookupHook =
    std::function<Result<std::vector<net::IP>>(const ContextPtr&, std::string_view host)>;
using LogSink = std::function<void(const std::string&)>;

struct Settings {
  std::string Dir;  // the state folder (made when missing); holds the node's key
  std::string Hostname;
  std::string AuthKey;
  std::string ControlURL;  // "http://host:port" or with a path prefix
  bool Ephemeral = false;
  DialHook Dial;                  // the node's TCP (the coordination service)
  ListenPacketHook ListenPacket;  // the WireGuard datagrams
  LookupHook Lookup;              // names of the service and of peers' endpoints
  LogSink UserLog, DebugLog;
  // Makes the WireGuard device over the stack device; its datagrams go through the bind the
  // function builds from the packet-listen hook.
  std::function<Result<TunnelPtr>(tunstack::DevicePtr stack, ListenPacketHook listen)> NewTunnel;
};

struct Prefs {
  bool RouteAll = false;              // accept the routes other nodes advertise
  std::string AutoExitNode;           // an expression ("any"); empty: none
  std::optional<net::IP> ExitNodeIP;  // the chosen exit node
  bool ExitNodeAllowLANAccess = false;
};

// A change of preferences: only the marked fields are applied.
struct MaskedPrefs {
  std::optional<bool> RouteAll;
  std::optional<std::string> AutoExitNode;
  std::optional<std::optional<net::IP>> ExitNodeIP;
  std::optional<bool> ExitNodeAllowLANAccess;
  bool Empty() const {
    return !RouteAll && !AutoExitNode && !ExitNodeIP && !ExitNodeAllowLANAccess;
  }
};

struct PeerStatus {
  std::string HostName;
  std::string DNSName;  // "alpha.ts.test."
  std::string PublicKey;
  std::vector<net::IP> TailscaleIPs;
  std::vector<net::Prefix> PrimaryRoutes;
  bool ExitNodeOption = false;
  bool ExitNode = false;  // the one in use
};

struct Status {
  std::string BackendState;
  std::string AuthURL;
  PeerStatus Self;
  std::vector<PeerStatus> Peers;
};

// The exit node named by text in status: an IP address, or a node's host name or DNS name.
// An error names the text when no node matches or the node offers no exit.
Result<net::IP> ExitNodeFromString(std::string_view text, const Status& status);

struct Notify {
  std::string State;  // the backend state; empty when this notification carries none
};

class Node;

// The stream of a node's notifications; each Next waits for a change (the first may be the
// current state). States are coalesced: a reader that falls behind sees the newest.
class Watcher {
 public:
  Result<Notify> Next(const ContextPtr& ctx);
  void Close();

 private:
  friend class LocalClient;
  Watcher(std::shared_ptr<Node> node, bool initial) : node_(std::move(node)), initial_(initial) {}
  std::shared_ptr<Node> node_;
  bool initial_;
  uint64_t seen_ = 0;
  bool closed_ = false;
};

class LocalClient {
 public:
  explicit LocalClient(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  Result<Prefs> EditPrefs(const ContextPtr& ctx, const MaskedPrefs& change);
  Result<Status> StatusFull(const ContextPtr& ctx);
  // With initialState the first notification is the current state.
  Result<std::unique_ptr<Watcher>> WatchNotifications(const ContextPtr& ctx, bool initialState);
  // The raw DNS answer of the node's DNS for a name and a type's mnemonic ("A", "AAAA").
  Result<std::vector<uint8_t>> QueryDNS(const ContextPtr& ctx, std::string_view name,
                                        std::string_view typeName);

 private:
  std::shared_ptr<Node> node_;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  static std::shared_ptr<Node> New(Settings settings);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Loads or makes the key, registers and starts following the map. Fails when there is no
  // service, the service does not speak the protocol, or the state folder cannot hold the key.
  Error Start(const ContextPtr& ctx);
  // Stops the map poll and the device. Idempotent.
  Error Close();
  LocalClient Client() { return LocalClient(shared_from_this()); }
  // The stack device once the node runs; waits while it starts or waits for login, until ctx
  // ends; fails in a state that cannot become running.
  Result<tunstack::DevicePtr> Stack(const ContextPtr& ctx);
  // The node's addresses (invalid ones until the first map gave them).
  std::pair<net::IP, net::IP> TailscaleIPs() const;
  // A UDP socket on one of the node's addresses ("100.64.0.1:0", "[fd7a::1]:0").
  Result<net::PacketConnPtr> ListenPacket(std::string_view network, std::string_view address);

  const Settings& Options() const { return s_; }

 private:
  friend class LocalClient;
  friend class Watcher;
  struct State;
  explicit Node(Settings s);
  void PollLoop(ContextPtr ctx);
  Error ApplyMap(const ContextPtr& ctx, control::MapReply m);
  std::string TunnelConfig() const;  // under mu
  void SetState(std::string state);  // under mu

  Settings s_;
  std::unique_ptr<State> st_;
};

}  // namespace torvane::tailnet
