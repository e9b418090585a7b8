// The TUIC stream connection in the connection conformance suite: both ends of one
// bidirectional stream of a loopback QUIC connection, each wrapped as the client and the server
// wrap theirs.
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/tuic/types.h"

namespace torvane::transport::tuic::conn_conformance_test {
namespace {

namespace fx = quic::fixture;

// An end that keeps its QUIC side (and the listener) alive while the suite uses it.
class Owned final : public net::PassThroughWrapper {
 public:
  Owned(net::ConnPtr c, std::shared_ptr<void> keep)
      : PassThroughWrapper(std::move(c)), keep_(keep) {}

 private:
  std::shared_ptr<void> keep_;
};

net::conntest::ConnPair StreamPair() {
  quic::Config cfg;
  cfg.EnableDatagrams = true;
  auto server = std::make_shared<fx::Server>(cfg);
  auto [client, accepted] = fx::Pair(*server, cfg);
  if (!client || !accepted) return {};
  auto s = client->OpenStream();
  if (!s.ok()) return {};
  uint8_t one = 1;
  if ((*s)->Write({&one, 1}).err) return {};
  auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
  auto a = accepted->AcceptStream(ctx);
  cancel();
  if (!a.ok()) return {};
  uint8_t first;
  if (net::ReadFull(**a, {&first, 1}).err) return {};
  auto keep = std::make_shared<
      std::tuple<std::shared_ptr<fx::Server>, quic::ConnectionPtr, quic::ConnectionPtr>>(
      server, client, accepted);
  auto c_end = std::make_shared<QuicStreamConn>(*s, client->LocalAddr(), client->RemoteAddr());
  auto s_end = std::make_shared<QuicStreamConn>(*a, accepted->LocalAddr(), accepted->RemoteAddr());
  return {std::make_shared<Owned>(c_end, keep), std::make_shared<Owned>(s_end, keep)};
}

CONN_CONFORMANCE(TuicQuicStreamConn, {.make = StreamPair});

}  // namespace
}  // namespace torvane::transport::tuic::conn_conformance_test
