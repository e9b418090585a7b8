// The connection conformance suite on multiplexed streams: a bare session stream of each
// framing, and the stream a client opens through the session preamble (with padding) to the
// server's service.
#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/socket.h"
#include "core/transport/mux/client.h"
#include "core/transport/mux/paced.h"
#include "core/transport/mux/service.h"
#include "testing/conn.h"

namespace torvane::transport::mux::conn_conformance_test {
namespace {

using net::conntest::ConnPair;

using torvane::testing::TcpPair;

// A client session on one end of a TCP pair, a server session on the other; the pair is one
// stream of them. The sessions end with their carriers when the suite closes the streams'
// sessions' last references.
std::function<ConnPair()> SessionPair(Protocol protocol, int smux_version = 1) {
  return [protocol, smux_version] {
    auto [x, y] = TcpPair();
    if (!x) return ConnPair{};
    auto client = protocol == Protocol::Smux ? NewSmuxSession(x, true, smux_version)
                                             : NewSession(protocol, x, true);
    auto server = NewSession(protocol, y, false);
    if (!client.ok() || !server.ok()) return ConnPair{};
    auto a = (*client)->Open(Background());
    if (!a.ok()) return ConnPair{};
    auto b = (*server)->Accept();
    if (!b.ok()) return ConnPair{};
    return ConnPair{*a, *b};
  };
}

// Our client through the preamble (padded) and the stream request to our service.
std::function<ConnPair()> ServicePair(Protocol protocol) {
  return [protocol] {
    auto [x, y] = TcpPair();
    if (!x) return ConnPair{};
    auto accepted = std::make_shared<std::promise<net::ConnPtr>>();
    std::thread([y = y, accepted] {
      ServiceHandler h;
      h.Stream = [accepted](net::ConnPtr c, const socks5::Addr&) { accepted->set_value(c); };
      h.Packet = [](net::PacketConnPtr c, const socks5::Addr&) { c->Close(); };
      ServeSession(y, {.Padding = true}, h);
    }).detach();
    ClientOptions o;
    o.Proto = protocol;
    o.Padding = true;
    o.Dial = [x = x](const ContextPtr&) -> Result<net::ConnPtr> { return x; };
    auto client = Client::New(o);
    auto a = client->DialStream(Background(), socks5::ParseAddr("example.com:80"));
    if (!a.ok()) return ConnPair{};
    (*a)->Write({});  // sends the request, so that the service hands the stream out
    auto f = accepted->get_future();
    if (f.wait_for(seconds(10)) != std::future_status::ready) return ConnPair{};
    return ConnPair{*a, f.get()};
  };
}

// A stream whose peer does not read holds what its session buffers plus what the loopback TCP
// pair under it takes: the kernel grows a receive buffer up to net.ipv4.tcp_rmem's maximum
// (32 MiB on some machines), so a write "blocks" only past that much.
constexpr size_t kOverTcp = 48 << 20;

CONN_CONFORMANCE(SmuxV1Stream,
                 {.make = SessionPair(Protocol::Smux, 1), .buffered_at_most = kOverTcp});
CONN_CONFORMANCE(SmuxV2Stream,
                 {.make = SessionPair(Protocol::Smux, 2), .buffered_at_most = kOverTcp});
CONN_CONFORMANCE(YamuxStream, {.make = SessionPair(Protocol::Yamux), .buffered_at_most = kOverTcp});
CONN_CONFORMANCE(H2MuxStream, {.make = SessionPair(Protocol::H2Mux), .buffered_at_most = kOverTcp});
CONN_CONFORMANCE(SmuxServiceStream,
                 {.make = ServicePair(Protocol::Smux), .buffered_at_most = kOverTcp});
CONN_CONFORMANCE(H2MuxServiceStream,
                 {.make = ServicePair(Protocol::H2Mux), .buffered_at_most = kOverTcp});
CONN_CONFORMANCE(YamuxServiceStream,
                 {.make = ServicePair(Protocol::Yamux), .buffered_at_most = kOverTcp});

// The paced carrier of a Brutal session, fast enough for the suite: its waits, deadlines and
// Close on a paced write.
ConnPair PacedPair() {
  auto [x, y] = TcpPair();
  if (!x) return {};
  constexpr uint64_t kRate = 200 * 1000 * 1000;
  return {std::make_shared<PacedConn>(x, kRate), std::make_shared<PacedConn>(y, kRate)};
}
CONN_CONFORMANCE(PacedConn, {.make = PacedPair, .buffered_at_most = kOverTcp});

}  // namespace
}  // namespace torvane::transport::mux::conn_conformance_test
