/*
 * Accepts QUIC connections on a thread that starts in the constructor and gives each its own task,
 * so a long-lived peer does not hold up the next. addr is read from the socket before wrap can
 * replace it, so clients dial the real local address.
 */
#pragma once
// For tests: the wire server of wire_peer.h on a loopback port of its own.
#include <functional>
#include <thread>

#include "core/common/runtime/task.h"
#include "core/transport/hysteria/wire_peer.h"
#include "core/transport/quic/fixture_test.h"

namespace torvane::transport::hysteria::testing_wire {

namespace fixture = quic::fixture;

// The password is "secret".
struct WireServer {
  explicit WireServer(std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap = nullptr,
                      wire_peer::Options options = {})
      : options(std::move(options)) {
    auto pc = fixture::Udp();
    addr = pc->LocalAddr();
    quic::Config cfg;
    cfg.EnableDatagrams = true;
    ln = *quic::Listen(wrap ? wrap(pc) : pc, fixture::ServerTls({"hysteria"}), cfg);
    loop = std::thread([this] {
      for (;;) {
        auto c = ln->Accept(Background());
        if (!c.ok()) return;
        (void)TryStartTask("wire-conn", [this, c = *c] { Serve(c); });
      }
    });
  }
  ~WireServer() {
    // Closing the listener makes Accept return an error, which is the loop's only exit; joining
    // first would wait on it.
    ln->Close();
    loop.join();
  }

  void Serve(const quic::ConnectionPtr& c) { wire_peer::Serve(c, options); }

  wire_peer::Options options;
  net::Addr addr;
  quic::ListenerPtr ln;
  std::thread loop;
};

}  // namespace torvane::transport::hysteria::testing_wire
