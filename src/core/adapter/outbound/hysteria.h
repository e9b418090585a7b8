#pragma once
// The Hysteria adapter ("hysteria", wire version 3): TCP connections as QUIC streams and UDP
// sessions as datagram flows of one QUIC connection to the server, authenticated in the control
// hello, sent at the rate the server grants (Brutal); the socket goes through the adapter's
// dialer, under XPlus, the WeChat-video disguise or port hopping.
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/hysteria/client.h"

namespace torvane::adapter::outbound {

struct HysteriaOption : ServerOption, QUICTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  int64_t UpSpeed = 0;
  std::string Down;
  int64_t DownSpeed = 0;
  std::string Auth;
  std::string AuthString;
  std::string Obfs;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int64_t HopInterval = 0;
  static const structure::RecordInfo& Fields();

  // The upload and download rates of up and down in bytes per second: "invaild upload speed:
  // %s" or "invaild download speed: %s" for a text that gives none.
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public Base {
 public:
  Hysteria(BaseOption base, HysteriaOption option);
  ~Hysteria() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  Error Close() override;

  const HysteriaOption& Option() const { return option_; }
  const transport::quic::Config& QuicConfig() const { return quic_; }

 private:
  friend Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);
  HysteriaOption option_;
  transport::quic::Config quic_;
  std::unique_ptr<transport::hysteria::Client> client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

// The "hysteria" proxy kind.
ProxyKind HysteriaKind();

}  // namespace torvane::adapter::outbound
