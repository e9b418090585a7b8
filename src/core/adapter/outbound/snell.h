#pragma once
// The Snell adapter ("snell"): TCP streams and, from version 3 on, UDP sessions to a Snell
// server. Versions 1 to 3 speak the Snell AEAD stream, 4 (and 5, taken as 4) the version 4
// framing; version 2 always, and version 4 on request, hands finished connections back to a
// small pool for the next request. The stream may wear the simple-obfs disguise ("obfs-opts").
#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/snell/snell.h"

namespace torvane::adapter::outbound {

struct SnellOption : ServerOption {
  BasicOption Basic;
  std::string Name;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  yaml::Node ObfsOpts;
  static const structure::RecordInfo& Fields();
};

// "obfs-opts": the simple-obfs disguise, `mode` empty, "tls" or "http", and `host`.
struct SnellObfsOption {
  std::string Mode;
  std::string Host = "bing.com";
  static const structure::RecordInfo& Fields();
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, SnellObfsOption obfs, int version, bool reuse);

  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& metadata) override;
  // The Snell layers over a connection the caller opened and the request for metadata sent;
  // the layered connection comes back with the request's error (the caller closes it then).
  Result<transport::snell::SnellPtr> StreamConnContext(const ContextPtr& ctx,
                                                       const net::ConnPtr& conn,
                                                       const constant::Metadata& metadata);
  Result<constant::PacketConnPtr> ListenPacketContext(
      const ContextPtr& ctx, const constant::MetadataPtr& metadata) override;
  bool SupportUOT() const override { return true; }

  int Version() const { return version_; }
  bool Reuse() const { return reuse_; }

 private:
  SnellOption option_;
  std::string psk_;
  SnellObfsOption obfs_;
  int version_;
  bool reuse_;
  std::shared_ptr<transport::snell::Pool> pool_;
};

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

// The "snell" proxy kind.
ProxyKind SnellKind();

}  // namespace torvane::adapter::outbound
