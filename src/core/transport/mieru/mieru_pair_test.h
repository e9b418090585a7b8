#pragma once
// For tests: a mieru server on loopback ports and clients of it, with clocks the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/task.h"
#include "core/transport/mieru/client.h"
#include "core/transport/mieru/server.h"
#include "testing/ports.h"

namespace torvane::transport::mieru::testing {

// A clock that runs with the system clock, shifted by a settable offset.
struct ShiftedClock {
  std::shared_ptr<std::atomic<int64_t>> offset_s = std::make_shared<std::atomic<int64_t>>(0);
  WallClock Clock() const {
    return [o = offset_s] { return SystemNow() + std::chrono::seconds(o->load()); };
  }
};

inline StreamListenFactory LoopbackListen() {
  return [](const ContextPtr&, std::string_view network, std::string_view address) {
    return net::Listen(network, address);
  };
}
inline PacketListenFactory LoopbackListenPacket() {
  return [](const ContextPtr&, std::string_view network, std::string_view address) {
    return net::ListenPacket(network, address);
  };
}

inline ServerConfig LoopbackServerConfig(TransportProtocol protocol, uint16_t port,
                                         std::vector<ServerUser> users = {{"alice", "secret"}}) {
  ServerConfig c;
  c.Bindings = {{protocol, port, ""}};
  c.Users = std::move(users);
  c.ListenHost = "127.0.0.1";
  c.Listen = LoopbackListen();
  c.ListenPacket = LoopbackListenPacket();
  return c;
}

inline ClientConfig LoopbackClientConfig(TransportProtocol protocol, uint16_t port,
                                         std::string user = "alice",
                                         std::string password = "secret") {
  ClientConfig c;
  c.Profile.ProfileName = "test";
  c.Profile.User = std::move(user);
  c.Profile.Password = std::move(password);
  c.Profile.IPAddress = "127.0.0.1";
  c.Profile.Protocol = protocol;
  c.Profile.Port = port;
  c.Dialer = [](const ContextPtr& ctx, std::string_view network, std::string_view address) {
    return net::Dial(ctx, network, address);
  };
  c.PacketDialer = [](const ContextPtr&, std::string_view, std::string_view,
                      std::string_view) -> Result<net::PacketConnPtr> {
    return net::ListenPacket("udp", "127.0.0.1:0");
  };
  return c;
}

// A free port of the protocol on loopback.
inline uint16_t FreePort(TransportProtocol protocol) {
  return protocol == TransportProtocol::kTCP ? torvane::testing::ReservePort()
                                             : torvane::testing::UdpPort();
}

// A started server on a free loopback port (another port when one is taken meanwhile); adjust
// changes the configuration first.
inline std::pair<ServerPtr, uint16_t> StartLoopbackServer(
    TransportProtocol protocol, const std::function<void(ServerConfig&)>& adjust = nullptr) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = FreePort(protocol);
    auto c = LoopbackServerConfig(protocol, port);
    if (adjust) adjust(c);
    auto s = std::make_shared<Server>();
    if (Error e = s->Store(c)) {
      ADD_FAILURE() << e.Text();
      return {};
    }
    if (!s->Start()) return {s, port};
  }
  ADD_FAILURE() << "no free port for the mieru server";
  return {};
}

// Serves every request by replying and then echoing the stream (connect) or the datagrams
// (UDP associate: each frame back as it came).
inline void ServeEcho(const ServerPtr& server) {
  StartTask("mieru-test-echo", [server] {
    for (;;) {
      auto a = server->Accept();
      if (!a.ok()) return;
      net::ConnPtr c = a->Conn;
      StartTask("mieru-test-echo-conn", [c] {
        const auto reply = SuccessReply();
        if (c->Write(reply).err) return c->Close().ok() ? void() : void();
        uint8_t buf[32 * 1024];
        for (;;) {
          auto r = c->Read(buf);
          if (r.n && c->Write(std::span(buf, r.n)).err) break;
          if (r.err) break;
        }
        c->CloseWrite();
        c->Close();
      });
    }
  });
}

}  // namespace torvane::transport::mieru::testing
