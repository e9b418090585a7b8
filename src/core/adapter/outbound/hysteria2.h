#pragma once
// The Hysteria2 adapter ("hysteria2"): TCP connections as streams and UDP sessions as datagram
// flows of one QUIC connection to the server, authenticated by password over HTTP/3; the
// socket goes through the adapter's dialer, optionally under Salamander and port hopping, and
// the connection runs Brutal at the agreed rate or BBR.
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/hysteria2/client.h"

namespace torvane::adapter::outbound {

struct Hysteria2Option : ServerOption, QUICTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  int64_t ObfsMinPacketSize = 0;
  int64_t ObfsMaxPacketSize = 0;
  int64_t CWND = 0;
  std::string BBRProfile;
  int64_t UdpMTU = 0;
  yaml::Node RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static const structure::RecordInfo& Fields();
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(BaseOption base, Hysteria2Option option);
  ~Hysteria2() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // Ends the connection ("proxy removed"); later dials fail.
  Error Close() override;

  transport::hysteria2::Client& Client() { return *client_; }
  const Hysteria2Option& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
  Hysteria2Option option_;
  std::unique_ptr<transport::hysteria2::Client> client_;
};

// Errors: "missing obfs password", "unknown obfs type: %s", "gecko: invalid packet size range",
// the TLS and "ech-opts" errors, the port-list and hop-interval errors, "invalid port".
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

// The "hysteria2" proxy kind.
ProxyKind Hysteria2Kind();

}  // namespace torvane::adapter::outbound
