#pragma once
// For tests: a tunnel that sends every connection through one adapter (a client a test made),
// so that a real client (curl through a mixed port) reaches a server by way of that adapter.
// Datagrams are dropped.
#include <gtest/gtest.h>

#include <memory>

#include "core/common/net/relay.h"
#include "core/common/runtime/context.h"
#include "core/constant/adapters.h"
#include "core/constant/tunnel.h"
#include "core/listener/direct_tunnel_test.h"

namespace torvane::testing {

class AdapterTunnel final : public constant::Tunnel {
 public:
  // With `refusals_fail` a dial the adapter refuses fails the running test; without, the
  // client's connection is only closed (for tests that expect refusals).
  explicit AdapterTunnel(std::shared_ptr<constant::ProxyConnector> adapter,
                         bool refusals_fail = true)
      : adapter_(std::move(adapter)), refusals_fail_(refusals_fail) {}

  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    auto remote = adapter_->DialContext(Background(), m);
    if (!remote.ok()) {
      if (refusals_fail_)
        ADD_FAILURE() << "dial " << m->RemoteAddress() << ": " << remote.error().Text();
      conn->Close();
      return;
    }
    net::Relay(conn, *remote);
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override {
    packet->Drop();
  }
  constant::NatTable& NatTable() override { return nat_; }

 private:
  std::shared_ptr<constant::ProxyConnector> adapter_;
  bool refusals_fail_;
  NoNatTable nat_;
};

}  // namespace torvane::testing
