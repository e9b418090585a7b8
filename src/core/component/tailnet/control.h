#pragma once
// The coordination protocol: JSON over HTTP (README.md has it whole). Two requests, both POST:
// "/tailnet/v1/register" (the node's public key, auth key, host name, ephemeral flag and host
// information) and "/tailnet/v1/map" (a long poll: the service answers once its map is newer
// than the version the node has, or after the wait it was given). Every reply names the
// protocol, so a service that speaks something else is told apart at once.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/component/tailnet/node.h"

namespace torvane::tailnet::control {

inline constexpr std::string_view kProtocol = "tailnet/1";
inline constexpr std::string_view kRegisterPath = "/tailnet/v1/register";
inline constexpr std::string_view kMapPath = "/tailnet/v1/map";
// The longest reply body read.
inline constexpr size_t kMaxReply = 4 << 20;

struct RegisterRequest {
  std::string NodeKey;  // standard Base64 of the X25519 public key
  std::string AuthKey;
  std::string Hostname;
  bool Ephemeral = false;
  HostInfo Host;
};

struct RegisterReply {
  bool Authorized = false;
  std::string AuthURL;  // where a user approves the node, when not authorized
};

struct MapPeer {
  std::string Name;
  std::string Key;       // standard Base64 public key
  std::string Endpoint;  // "ip:port" or "host:port" of its WireGuard socket
  std::vector<net::Prefix> Addresses;
  std::vector<net::Prefix> Routes;  // subnets it advertises
  bool ExitNode = false;            // offers itself as an exit node
};

struct MapReply {
  uint64_t Version = 0;
  bool Authorized = false;
  std::string AuthURL;
  std::string Name;                    // this node's name in the network
  std::vector<net::Prefix> Addresses;  // this node's: one IPv4, one IPv6
  std::string Domain;                  // DNS names are "<name>.<domain>."
  std::vector<MapPeer> Peers;
};

std::string EncodeRegister(const RegisterRequest& r);
std::string EncodeMapRequest(std::string_view nodeKey, uint64_t version, int waitSeconds);
// The replies, refused with a text that names what is wrong ("not a tailnet reply: ...").
Result<RegisterReply> ParseRegisterReply(std::string_view body);
Result<MapReply> ParseMapReply(std::string_view body);

// The parts of a "control-url".
struct ServiceURL {
  bool TLS = false;
  std::string Host;  // without brackets
  uint16_t Port = 0;
  std::string Prefix;  // path before "/tailnet/...", without a trailing '/'
};
Result<ServiceURL> ParseServiceURL(std::string_view url);

// One POST of a JSON body over a connection of dial (then TLS for "https"); the reply body of
// a 200 answer, or an error with the status and what the service said.
Result<std::string> Post(const ContextPtr& ctx, const ServiceURL& url, std::string_view path,
                         const std::string& body, const DialHook& dial);

}  // namespace torvane::tailnet::control
