#pragma once
// The mieru adapter ("mieru"): TCP streams and UDP sessions through a mieru server, over TCP or
// UDP, to one port or a random port of a range for each underlay. The mieru client is made at
// construction with the profile and started on the first dial; Close stops it and the next dial
// starts it again.
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/sync.h"
#include "core/transport/mieru/client.h"

namespace torvane::adapter::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  static const structure::RecordInfo& Fields();
};

class Mieru;
Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

class Mieru final : public Base {
 public:
  Mieru(BaseOption base, MieruOption option);

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUOT() const override { return true; }
  Error Close() override;

  transport::mieru::Client& Client() { return client_; }

 private:
  Error EnsureClientIsRunning();

  MieruOption option_;
  transport::mieru::Client client_;
  Mutex mu_;
};

// The destination record the client is handed for a connection's metadata.
transport::mieru::NetAddrSpec MetadataToMieruNetAddrSpec(const constant::Metadata& metadata);
// The checks of the option record, in order; the first failure.
Error ValidateMieruOption(const MieruOption& option);
// The client profile of the option record ("failed to validate mieru option: %w").
Result<transport::mieru::ClientProfile> BuildMieruClientConfig(const MieruOption& option);

// The "mieru" proxy kind.
ProxyKind MieruKind();

}  // namespace torvane::adapter::outbound
