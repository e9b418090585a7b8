#pragma once
// For the front's tests: the shared test leaf, the listeners' TLS settings with it, the settings
// of the servers behind a front, a front that echoes every carried stream and the echo check they
// run through it.
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/component/tls/testpki_test.h"
#include "core/listener/config/protocol_servers.h"
#include "core/listener/httpfront/httpfront.h"
#include "testing/echo.h"
#include "testing/server.h"

namespace torvane::listener::httpfront::echo_front_test {

inline const tls::testpki::Issued& Leaf() { return tls::testpki::SharedLeaf(); }

// The settings of a listener on addr: TLS with the shared leaf, or in the clear.
inline config::AuthServer Listening(const std::string& addr, bool tls) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  if (tls) {
    s.Certificate = Leaf().cert;
    s.PrivateKey = Leaf().key;
  }
  return s;
}

// A server kind's settings (Trojan, VMess, VLESS) on a port the kernel picks, with its users and
// the carriers' routes (none where empty).
template <class Settings>
Settings Serving(decltype(Settings::Users) users, std::string ws_path = "",
                 std::string grpc_service = "") {
  Settings s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = std::move(users);
  s.WsPath = std::move(ws_path);
  s.GrpcServiceName = std::move(grpc_service);
  return s;
}

// The settings over TLS with the leaf (the shared one by default).
template <class Settings>
Settings WithLeaf(Settings s, const tls::testpki::Issued& leaf = Leaf()) {
  s.Certificate = leaf.cert;
  s.PrivateKey = leaf.key;
  return s;
}

// A front that echoes every carried stream (WebSocket on ws, gRPC on grpc), over TLS or in
// the clear, on a port the kernel picks.
struct EchoFront {
  EchoFront(bool tls, std::string ws, std::string grpc = "") {
    auto f = Front::New(
        ws, [](net::ConnPtr c) { torvane::testing::ServeEcho(std::move(c)); }, grpc);
    EXPECT_TRUE(f.ok()) << f.error().Text();
    auto l = Listen(
        "test", {"127.0.0.1:0"}, [&](const std::string& a) { return Listening(a, tls); },
        std::move(f).value(), nullptr);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    listeners = std::move(l).value();
  }
  ~EchoFront() { listeners.Close(); }
  uint16_t Port() const { return listeners.Addrs().front().AddrPort().Port(); }
  Listeners listeners;
};

// n bytes echoed back, written 7 at a time.
inline void ExpectEcho(net::Conn& c, size_t n = 200000) { torvane::testing::ExpectEcho(c, n, 7); }

}  // namespace torvane::listener::httpfront::echo_front_test
