#pragma once
// The TUIC adapter ("tuic"): TCP connections and UDP associations through a TUIC server over
// QUIC, version 4 when a token is configured and version 5 (UUID and password) otherwise, spread
// over the pool's QUIC connections; UDP travels in TUIC packets or, with udp-over-stream, as UDP
// over TCP inside one TUIC stream.
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/quic/config.h"
#include "core/transport/tuic/pool.h"

namespace torvane::adapter::outbound {

struct TuicOption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string Ip;
  std::string Token;
  std::string UUID;
  std::string Password;
  int64_t HeartbeatInterval = 0;  // ms; below 1: 10000
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int64_t RequestTimeout = 0;  // ms; 0: 8000
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int64_t MaxUdpRelayPacketSize = 0;  // 0: 1252
  bool FastOpen = false;
  int64_t MaxOpenStreams = 0;  // 0: 100
  int64_t CWND = 0;            // 0: 32
  std::string BbrProfile;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int64_t ReceiveWindowConn = 0;
  int64_t ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int64_t MaxDatagramFrameSize = 0;
  std::string SNI;
  yaml::Node ECHOpts;
  bool UDPOverStream = false;
  int64_t UDPOverStreamVersion = 0;  // 0: 1
  static const structure::RecordInfo& Fields();
};

class Tuic final : public Base {
 public:
  Tuic(BaseOption base, TuicOption option);
  ~Tuic() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  // Ends the pool's clients, so a reload that drops the node leaves no QUIC connection behind.
  Error Close() override;

  const TuicOption& Option() const { return option_; }
  const transport::quic::Config& QuicConfig() const { return quic_; }
  transport::tuic::PoolClient& Pool() { return *pool_; }
  const transport::tuic::ClientOption& ClientOption() const { return *client_opt_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
  TuicOption option_;
  transport::quic::Config quic_;
  std::shared_ptr<const transport::tuic::ClientOption> client_opt_;
  std::shared_ptr<transport::tuic::PoolClient> pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

ProxyKind TuicKind();

}  // namespace torvane::adapter::outbound
