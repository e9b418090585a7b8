// Our client against our server on loopback: the handshake and its state, streams both ways
// with half-close and cancellation codes, stream limits, datagrams, closing codes, and the
// connection conformance suite for streams.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"
#include "testing/wait.h"

namespace torvane::transport::quic::conn_test {
namespace {

using fixture::Pair;
using fixture::Server;

ContextPtr Timeout(Duration d = seconds(10)) {
  static std::vector<CancelFunc>* keep = new std::vector<CancelFunc>;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  keep->push_back(cancel);
  return ctx;
}

std::string ReadAll(net::Conn& c) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto r = c.Read(buf);
    out.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) return out;
  }
}

TEST(QuicConn, HandshakeStateAndAStreamBothWays) {
  Server s;
  auto [client, server] = Pair(s);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->State().alpn, "test");
  EXPECT_TRUE(client->State().handshake_complete);
  EXPECT_TRUE(server->HandshakeComplete()->Fired());
  auto a = client->ExportKeyingMaterial("EXPORTER-test", std::nullopt, 32);
  auto b = server->ExportKeyingMaterial("EXPORTER-test", std::nullopt, 32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);

  auto st = client->OpenStream();
  ASSERT_TRUE(st.ok());
  const std::string msg(200000, 'x');
  ASSERT_FALSE(
      (*st)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())).err);
  ASSERT_FALSE((*st)->CloseWrite());
  auto peer = server->AcceptStream(Timeout());
  ASSERT_TRUE(peer.ok()) << peer.error().Text();
  EXPECT_EQ((*peer)->StreamID(), 0u);
  EXPECT_EQ(ReadAll(**peer), msg);
  const std::string reply = "pong";
  (*peer)->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  (*peer)->Close();
  EXPECT_EQ(ReadAll(**st), reply);
}

TEST(QuicConn, CloseCodesReachThePeer) {
  Server s;
  auto [client, server] = Pair(s);
  ASSERT_TRUE(client && server);
  client->CloseWithError(0x42, "bye");
  auto r = server->AcceptStream(Timeout());
  ASSERT_FALSE(r.ok());
  const auto* d = DetailOf<ApplicationErrorDetail>(r.error());
  ASSERT_TRUE(d) << r.error().Text();
  EXPECT_EQ(d->code, 0x42u);
  EXPECT_EQ(d->reason, "bye");
  EXPECT_TRUE(d->remote);
  EXPECT_TRUE(server->Context()->Done()->WaitFor(seconds(5)));
  const auto* local = DetailOf<ApplicationErrorDetail>(client->Err());
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->remote);
}

// An early listener hands a connection out once the client's hello was read. Chromium's hello
// spans two Initials; when the second was late the connection came out after the first, and its
// streams could not open yet ("too many open streams": the client's limits were not known), so
// an HTTP/3 server closed it. A relay holds the client's second datagram here.
TEST(QuicConn, EarlyListenerWaitsForAHelloInTwoInitials) {
  Server s({}, fixture::ServerTls(), true);
  auto relay = *net::ListenPacket("udp", "127.0.0.1:0");
  std::mutex mu;
  net::Addr client;
  std::vector<Bytes> held;
  bool holding = true;
  int from_client = 0;
  struct Stop {
    net::PacketConnPtr& relay;
    std::thread& loop;
    ~Stop() {
      relay->Close();
      loop.join();
    }
  };
  std::thread loop([&] {
    uint8_t buf[65536];
    for (;;) {
      net::Addr from;
      auto r = relay->ReadFrom(buf, from);
      if (r.err) return;
      const Bytes dg(buf, buf + r.n);
      std::lock_guard lk(mu);
      if (from.String() == s.addr.String()) {
        relay->WriteTo(dg, client);
        continue;
      }
      client = from;
      if (++from_client >= 2 && holding) {
        held.push_back(dg);
        continue;
      }
      relay->WriteTo(dg, s.addr);
    }
  });
  Stop stop{relay, loop};
  // A hello of more than one Initial: a long ALPN list.
  auto tls = fixture::ClientTls();
  for (int i = 0; i < 100; ++i) tls->next_protos.push_back("filler-protocol-" + std::to_string(i));
  auto dial = std::async(std::launch::async, [&] {
    return fixture::DialTo(relay->LocalAddr(), {}, tls, false, seconds(30));
  });
  ASSERT_TRUE(torvane::testing::Eventually([&] {
    std::lock_guard lk(mu);
    return !held.empty();
  }));
  EXPECT_FALSE(s.ln->Accept(Timeout(milliseconds(500))).ok());
  {
    std::lock_guard lk(mu);
    holding = false;
    for (const Bytes& dg : held) relay->WriteTo(dg, s.addr);
  }
  auto a = s.ln->Accept(Timeout(seconds(30)));
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_TRUE((*a)->OpenUniStream().ok());
  auto c = dial.get();
  EXPECT_TRUE(c.ok()) << c.error().Text();
}

// Writers on many connections of one listener send at once: one takes the listener's send lock
// and the others leave their connections to it (and to the driver past its share). Every byte of
// every stream arrives, in order, and no stream stalls for want of a send.
TEST(QuicConn, ConcurrentWritersOnManyConnectionsOfOneListenerLoseNothing) {
  constexpr int kConns = 8, kStreams = 2;
  constexpr size_t kBytes = 512 * 1024;
  auto pattern = [](int conn, int stream, size_t i) {
    return static_cast<uint8_t>((i * 131 + i / 4096 + conn * 7 + stream * 3) & 0xff);
  };
  Server s;
  std::vector<std::pair<ConnectionPtr, ConnectionPtr>> pairs;
  for (int i = 0; i < kConns; ++i) {
    pairs.push_back(Pair(s));
    ASSERT_TRUE(pairs.back().first && pairs.back().second);
  }
  std::vector<std::thread> writers;
  std::vector<std::future<std::string>> readers;
  for (int c = 0; c < kConns; ++c) {
    for (int k = 0; k < kStreams; ++k) {
      auto st = pairs[c].first->OpenStream();
      ASSERT_TRUE(st.ok());
      const uint8_t hello = static_cast<uint8_t>(k);
      ASSERT_FALSE((*st)->Write(std::span(&hello, 1)).err);
      auto peer = pairs[c].second->AcceptStream(Timeout());
      ASSERT_TRUE(peer.ok()) << peer.error().Text();
      uint8_t got = 0;
      ASSERT_EQ((*peer)->Read(std::span(&got, 1)).n, 1u);
      writers.emplace_back([w = *peer, c, stream = got, &pattern] {
        std::vector<uint8_t> data(kBytes);
        for (size_t i = 0; i < kBytes; ++i) data[i] = pattern(c, stream, i);
        // Small writes, so that the writers keep asking for sends while others hold the lock.
        for (size_t off = 0; off < kBytes; off += 8192)
          if (w->Write(std::span(data).subspan(off, 8192)).err) return;
        w->Close();
      });
      readers.push_back(std::async(std::launch::async, [r = *st] {
        r->SetReadDeadline(After(seconds(60)));
        return ReadAll(*r);
      }));
    }
  }
  for (auto& w : writers) w.join();
  for (int c = 0; c < kConns; ++c) {
    for (int k = 0; k < kStreams; ++k) {
      const std::string got = readers[c * kStreams + k].get();
      ASSERT_EQ(got.size(), kBytes) << "connection " << c << " stream " << k;
      size_t bad = kBytes;
      for (size_t i = 0; i < kBytes && bad == kBytes; ++i)
        if (static_cast<uint8_t>(got[i]) != pattern(c, k, i)) bad = i;
      EXPECT_EQ(bad, kBytes) << "connection " << c << " stream " << k << " differs at " << bad;
    }
  }
}

// Streams of one connection pair shared by the conformance cases (each case gets a new stream).
net::conntest::ConnPair StreamPair() {
  static Server* server = new Server();
  static std::pair<ConnectionPtr, ConnectionPtr>* conns =
      new std::pair<ConnectionPtr, ConnectionPtr>(Pair(*server));
  auto st = conns->first->OpenStream();
  if (!st.ok()) return {};
  // The peer learns of the stream with its first byte.
  const uint8_t hello = 1;
  (*st)->Write(std::span(&hello, 1));
  auto peer = conns->second->AcceptStream(Timeout());
  if (!peer.ok()) return {};
  uint8_t got = 0;
  (*peer)->Read(std::span(&got, 1));
  return {*st, *peer};
}

}  // namespace

CONN_CONFORMANCE(QuicStream, {.make = StreamPair});

}  // namespace torvane::transport::quic::conn_test
