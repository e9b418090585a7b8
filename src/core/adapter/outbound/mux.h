#pragma once
// `MuxAdapter`: any proxy with an enabled "smux" mapping carries its connections and UDP flows
// as streams of a few long-lived carrier connections made through the wrapped adapter (smux,
// yamux or h2mux framing, optional padding, the Brutal rate exchange).
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/adapter/outbound/base.h"
#include "core/common/encoding/json.h"
#include "core/common/encoding/structure/fields.h"
#include "core/transport/mux/client.h"

namespace torvane::adapter::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static const structure::RecordInfo& Fields();
};

// The "smux" mapping of a proxy entry.
struct MuxAdapterOption {
  bool Enabled = false;
  std::string Protocol;  // "smux", "yamux" or "h2mux" (empty)
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;
  static const structure::RecordInfo& Fields();
};

class MuxAdapter final : public ProxyAdapter, public constant::ProxyUnwrapper {
 public:
  MuxAdapter(ProxyAdapterPtr inner, transport::mux::ClientPtr client, bool only_tcp)
      : inner_(std::move(inner)), client_(std::move(client)), only_tcp_(only_tcp) {}

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUDP() const override { return only_tcp_ ? inner_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? inner_->SupportUOT() : true; }
  constant::ProxyInfo ProxyInfo() const override;
  // Resets the client (its carriers and streams end), then closes the wrapped adapter.
  Error Close() override;

  std::string Addr() const override { return inner_->Addr(); }
  std::vector<dialer::Option> DialOptions() const override { return inner_->DialOptions(); }
  bool IsL3Protocol(const constant::Metadata& m) const override { return inner_->IsL3Protocol(m); }
  Json MarshalJSON() const override { return inner_->MarshalJSON(); }
  std::string Name() const override { return inner_->Name(); }
  Error ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) override {
    return inner_->ResolveUDP(ctx, m);
  }
  constant::AdapterType Type() const override { return inner_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return constant::Unwrap(*inner_, m, touch);
  }

  const transport::mux::ClientPtr& Client() const { return client_; }

 private:
  ProxyAdapterPtr inner_;
  transport::mux::ClientPtr client_;
  bool only_tcp_;
};

// The wrapper around adapter; "unknown protocol: NAME" for a framing other than the three.
Result<std::shared_ptr<MuxAdapter>> NewMuxAdapter(const MuxAdapterOption& option,
                                                  ProxyAdapterPtr adapter);

}  // namespace torvane::adapter::outbound
