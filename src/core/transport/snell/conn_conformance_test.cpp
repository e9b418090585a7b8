// The Snell streams join the connection conformance suite: the version 4 framing (with and
// without merged reads) and the AEAD stream with the end-of-request marker (whose zero-length
// write is that marker), and a client's Snell connection against a server's (whose half close
// is the marker, read as "zero chunk": the server's request connection turns it into the end of
// the stream).
#include "core/common/net/conntest/conntest.h"
#include "core/transport/snell/snell.h"
#include "core/transport/snell/v4.h"
#include "testing/bytes.h"
#include "testing/conn.h"

namespace torvane::transport::snell::conn_conformance_test {
namespace {

std::span<const uint8_t> Psk() { return torvane::testing::Bytes("conformance-psk"); }

net::conntest::ConnPair V4Pair() {
  auto [a, b] = torvane::testing::TcpPair();
  return {std::make_shared<V4Conn>(a, Psk()), std::make_shared<V4Conn>(b, Psk())};
}

// Merged reads, as the connect streams of the client adapter read.
net::conntest::ConnPair V4MergedPair() {
  auto [a, b] = torvane::testing::TcpPair();
  auto x = std::make_shared<V4Conn>(a, Psk()), y = std::make_shared<V4Conn>(b, Psk());
  x->SetMergeReads(true);
  y->SetMergeReads(true);
  return {x, y};
}

net::conntest::ConnPair AeadPair() {
  auto [a, b] = torvane::testing::TcpPair();
  auto opts = shadowsocks::shadowaead::StreamOptions{.ZeroChunkMarker = true};
  return {shadowsocks::shadowaead::NewConn(a, NewCipher(Psk(), 2), nullptr, opts),
          shadowsocks::shadowaead::NewConn(b, NewCipher(Psk(), 2), nullptr, opts)};
}

net::conntest::ConnPair SnellConnPair() {
  auto [a, b] = torvane::testing::TcpPair();
  auto server = ServerStreamConn(b, Psk(), 4);
  server->Write(std::vector<uint8_t>{kReplyTunnel});
  return {ClientStreamConn(a, Psk(), 4), server};
}

}  // namespace

CONN_CONFORMANCE(SnellV4, {.make = V4Pair, .empty_write_is_marker = true});
CONN_CONFORMANCE(SnellV4Merged, {.make = V4MergedPair, .empty_write_is_marker = true});
CONN_CONFORMANCE(SnellAead, {.make = AeadPair, .empty_write_is_marker = true});
CONN_CONFORMANCE(SnellConn, {.make = SnellConnPair, .half_close = false});

}  // namespace torvane::transport::snell::conn_conformance_test
