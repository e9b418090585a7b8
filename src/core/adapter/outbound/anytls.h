#pragma once
// The AnyTLS adapter ("anytls"): each TCP connection is one stream of an AnyTLS session, a TLS
// connection to the server that is reused stream after stream through the client's idle pool;
// UDP travels as UDP over TCP version 2 inside one stream.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/kind.h"
#include "core/adapter/outbound/options.h"
#include "core/common/encoding/yaml/node.h"
#include "core/transport/anytls/client.h"

namespace torvane::adapter::outbound {

struct AnyTLSOption : ServerOption, StreamTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Password;
  bool UDP = false;
  int64_t IdleSessionCheckInterval = 0;  // seconds; 5 or less: 30
  int64_t IdleSessionTimeout = 0;        // seconds; 5 or less: 30
  int64_t MinIdleSession = 0;
  static const structure::RecordInfo& Fields();
};

class AnyTLS final : public Base {
 public:
  AnyTLS(BaseOption base, AnyTLSOption option);
  ~AnyTLS() override;

  Result<ConnPtr> DialContext(const ContextPtr&, const MetadataPtr&) override;
  Result<PacketConnPtr> ListenPacketContext(const ContextPtr&, const MetadataPtr&) override;
  bool SupportUOT() const override { return true; }
  // Closes the sessions; later dials fail.
  Error Close() override;

  transport::anytls::Client& Client() { return *client_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);
  AnyTLSOption option_;
  std::unique_ptr<transport::anytls::Client> client_;
};

// Fails only on bad "ech-opts" and TLS settings (fingerprint, client key pair).
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

// The "anytls" proxy kind.
ProxyKind AnyTLSKind();

}  // namespace torvane::adapter::outbound
