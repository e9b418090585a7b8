#pragma once
// The GOST relay adapter ("gost-relay"): each TCP connection and each UDP session opens its own
// relay stream to the server (optionally inside TLS and a one-stream smux session) and sends
// one relay request for it. With "forward" the server chooses the target itself.
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/transport/gost/relay.h"

namespace torvane::adapter::outbound {

struct GostRelayOption : ServerOption, AuthOption, TLSOption {
  BasicOption Basic;
  std::string Name;
  bool Forward = false;
  bool UDP = false;
  bool Mux = false;
  std::string SNI;  // empty: the "server" text
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

class GostRelay;
Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

class GostRelay final : public Base {
 public:
  GostRelay(BaseOption base, GostRelayOption option);
  // Makes the relay dialer over the adapter's own dialer; its TLS settings are checked here.
  Error Init();

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // With the multiplex flag when "mux" is on.
  constant::ProxyInfo ProxyInfo() const override;

 private:
  GostRelayOption option_;
  std::shared_ptr<transport::gost::RelayDialer> relay_;  // every dial of the adapter
};

// Builds the adapter: "gost-relay %s requires a valid server and port" without a server or with
// a port outside 1 to 65535.
Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

// The "gost-relay" proxy kind.
ProxyKind GostRelayKind();

}  // namespace torvane::adapter::outbound
