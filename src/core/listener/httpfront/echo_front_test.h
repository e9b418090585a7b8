#pragma once
// For the front's tests: the shared test leaf, the listeners' TLS settings with it, a front that
// echoes every carried stream and the echo check they run through it.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/component/tls/testpki_test.h"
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
