#pragma once
// The AnyTLS server: TLS (or, with AllowInsecure, plain TCP) on every listen address; a client
// proves a user's password with its SHA-256 digest in the preface that opens the connection,
// then runs an AnyTLS session whose streams each begin with a destination in SOCKS form and go
// to the listener bridge as one connection of that user. A preface that is short or names no
// user is closed without an answer.
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/protocol/server.h"
#include "core/transport/anytls/padding.h"

namespace torvane::transport::anytls {
class Stream;
}  // namespace torvane::transport::anytls

namespace torvane::listener::anytls {

// How long a client may take for its preface (after TLS); lifted before the session.
using protocol::kHandshakeTimeout;
// The preface must come in the first read of at most this many bytes.
inline constexpr size_t kFirstReadSize = 16384;

using UserMap = std::map<std::array<uint8_t, 32>, std::string>;
UserMap BuildUsers(const std::map<std::string, std::string>& users);

// The preface at the start of first: the user and the offset of the session's first byte;
// nullopt when it is short or names no user.
struct Preface {
  std::string user;
  size_t end = 0;
};
std::optional<Preface> ParsePreface(std::span<const uint8_t> first, const UserMap& users);

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

// With no additions, the inbound name "DEFAULT-ANYTLS" and empty sub-rules. Errors: the TLS
// block's, "incorrect padding scheme format", "disallow using AnyTLS without
// certificates/allow-insecure config", the bridge's and a listen error.
Result<ListenerPtr> New(const config::AnyTLSServer& settings, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions = {});

// Serves each connection (after TLS) until its session ends: the preface, then the session
// whose streams each go to the bridge.
class Listener final : public protocol::Server {
 public:
  Listener() = default;
  const transport::anytls::PaddingCellPtr& Padding() const { return padding_; }
  // Connections whose client hello came encrypted (ECH) and was opened with the server's keys.
  uint64_t EchConnections() const { return ech_.load(); }

 private:
  void Serve(net::ConnPtr conn) const override;
  void ServeStream(const ContextPtr& ctx, const net::Addr& remote,
                   const std::shared_ptr<transport::anytls::Stream>& stream) const;
  friend Result<ListenerPtr> New(const config::AnyTLSServer&, constant::TunnelPtr,
                                 adapter::inbound::Additions);

  UserMap users_;
  transport::anytls::PaddingCellPtr padding_;
  mutable std::atomic<uint64_t> ech_{0};
};

}  // namespace torvane::listener::anytls
