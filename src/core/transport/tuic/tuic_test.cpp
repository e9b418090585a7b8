// Our TUIC clients against our TUIC server over the QUIC stack on loopback: TCP relays and UDP
// packets of both versions in both relay modes, the authentication gate's close codes, the
// stream budget and the requests that must not be held.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "core/common/net/readfull.h"
#include "core/common/runtime/task.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/tuic/client.h"
#include "core/transport/tuic/pool.h"
#include "core/transport/tuic/server.h"
#include "testing/wait.h"

namespace torvane::transport::tuic {
namespace {

namespace fx = quic::fixture;

// Used by both ends: the native relay mode sends its packets as QUIC datagrams.
quic::Config QuicConfig() {
  quic::Config c;
  c.EnableDatagrams = true;
  return c;
}

// Bytes 0xA0 to 0xAF in order, so the UUID text a test expects can be read off directly.
v5::Uuid TestUuid() {
  v5::Uuid u{};
  for (size_t i = 0; i < u.size(); i++) u[i] = static_cast<uint8_t>(0xA0 + i);
  return u;
}

// A server with an echo behind it: TCP streams are echoed, UDP packets answered with their data
// to the address they were sent to.
struct Peer {
  // The callbacks capture this, so a Peer must stay in place while its server runs. The 15-second
  // default keeps the timer out of tests that are not about it.
  explicit Peer(bool with_v4 = true, bool with_v5 = true, Duration auth_timeout = seconds(15)) {
    auto o = std::make_shared<ServerOption>();
    if (with_v4) o->tokens = {v4::GenTKN("token")};
    if (with_v5) o->users[TestUuid()] = "password";
    o->authentication_timeout = auth_timeout;
    o->handle_tcp = [this](net::ConnPtr c, const socks5::Addr& dest, const std::string& user) {
      {
        std::lock_guard lock(mu);
        last_dest = dest.String();
        last_user = user;
      }
      // The echo runs in its own task because a version 4 write blocks until this callback has
      // returned and the Response is out; echoing inline would deadlock.
      StartTask("echo", [c] {
        uint8_t buf[16384];
        for (;;) {
          auto r = c->Read(buf);
          // Bytes that arrive together with an error are echoed before the error ends the loop.
          if (r.n && c->Write(std::span(buf, r.n)).err) break;
          if (r.err) break;
        }
        c->Close();
      });
      return Error();
    };
    o->handle_udp = [this](const socks5::Addr& dest, std::shared_ptr<ServerPacket> p,
                           const std::string&) {
      udp_packets++;
      // The destination is given as the answer's source, so the client should see the reply come
      // from the address it wrote to.
      p->WriteBack(p->Data(), dest.UDPAddr());
      return Error();
    };
    opt = o;
    auto tls = fx::ServerTls({"h3"});
    server = std::make_unique<fx::Server>(QuicConfig(), tls);
    StartTask("tuic-serve", [opt = opt, ln = server->ln] { Serve(opt, ln); });
  }

  // Records each connection in dial order, so that a test can inspect its close code and reason
  // through Dialed(i). The lambda captures this and must not outlive the Peer.
  DialFunc Dialer() {
    net::Addr addr = server->addr;
    return [addr, this](const ContextPtr& ctx) -> Result<quic::ConnectionPtr> {
      auto c = quic::Dial(ctx, fx::Udp(), addr, fx::ClientTls({"h3"}), QuicConfig());
      if (c) {
        std::lock_guard lock(mu);
        dialed.push_back(*c);
      }
      return c;
    };
  }

  // An empty secret means the right one for the version; any other value replaces both token and
  // password.
  ClientPtr Client(int version, UdpRelayMode mode = UdpRelayMode::kNative, bool udp = false,
                   std::string secret = {}) {
    auto o = std::make_shared<ClientOption>();
    o->version = version;
    o->relay_mode = mode;
    if (version == 4) o->token = v4::GenTKN(secret.empty() ? "token" : secret);
    o->uuid = TestUuid();
    o->password = secret.empty() ? "password" : secret;
    o->request_timeout = seconds(10);
    // UdpLimits relies on the 1400 for version 4, and the fragment cases on the 1168 for version
    // 5.
    o->max_udp_relay_packet_size = version == 5 ? 1168 : 1400;
    // Kept so that a test can change options after the client is built; the client holds the same
    // object.
    client_opt = o;
    return NewClient(o, udp, Dialer());
  }

  // Returns nullptr for a connection not dialed yet, which tests use to check how many were made.
  quic::ConnectionPtr Dialed(size_t i) {
    std::lock_guard lock(mu);
    return i < dialed.size() ? dialed[i] : nullptr;
  }

  std::shared_ptr<ServerOption> opt;
  std::shared_ptr<ClientOption> client_opt;
  std::unique_ptr<fx::Server> server;
  std::mutex mu;
  std::string last_dest, last_user;
  std::vector<quic::ConnectionPtr> dialed;
  std::atomic<int> udp_packets{0};
};

constant::Metadata Dest(std::string host = "example.com", uint16_t port = 80) {
  constant::Metadata m;
  m.Host = std::move(host);
  m.DstPort = port;
  return m;
}

// The digest comes back as 32 raw bytes, so a mismatch prints a short string and not megabytes of
// payload.
std::string Sha(std::span<const uint8_t> b) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(b.data(), b.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

// Writes n bytes and reads the echo back, comparing digests.
void EchoThrough(net::Conn& c, size_t n) {
  Bytes out(n);
  // The pattern starts 7, 138, 13 (269 modulo 256) and repeats after 256 bytes, as 131 is odd.
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(i * 131 + 7);
  // Writing and reading run side by side: with 4 MiB, flow control could stall a writer whose echo
  // nobody reads yet.
  StartTask("writer", [&c, &out] { c.Write(out); });
  Bytes in(n);
  auto r = net::ReadFull(c, in);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Sha(in), Sha(out));
}

// Returns 0 when the connection has no application close, so a comparison with an expected code
// fails cleanly without a null access.
uint64_t CloseCode(const quic::ConnectionPtr& c) {
  auto* d = DetailOf<quic::ApplicationErrorDetail>(c->Err());
  return d ? d->code : 0;
}

TEST(Tuic, TcpRelaysOfBothVersionsOnOneServer) {
  Peer peer;
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    auto client = peer.Client(version);
    auto c = client->DialContext(Background(), Dest("example.com", 8080));
    ASSERT_TRUE(c) << c.error().Text();
    EchoThrough(**c, 4 << 20);
    // The callback writes these fields from a server task, hence the lock.
    std::lock_guard lock(peer.mu);
    EXPECT_EQ(peer.last_dest, "example.com:8080");
    // Version 5 hands on the user's UUID text.
    EXPECT_EQ(peer.last_user, version == 5 ? "a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf" : "");
  }
}

TEST(Tuic, VersionFourFastOpenReadsTheResponseOnFirstRead) {
  Peer peer;
  auto client = peer.Client(4);
  // Set through the shared option object before the first dial, since Client() has no parameter
  // for it.
  peer.client_opt->fast_open = true;
  auto c = client->DialContext(Background(), Dest("10.0.0.1", 443));
  ASSERT_TRUE(c) << c.error().Text();
  EchoThrough(**c, 1000);
}

TEST(Tuic, UdpInBothRelayModesAndFragments) {
  Peer peer;
  // Covers a packet at the version 5 limit of 1168 bytes and larger ones that native mode has to
  // split. Version 4 sends 3000 bytes only over streams, as its native limit here is 1400.
  struct Case {
    int version;
    UdpRelayMode mode;
    size_t size;
  };
  for (const Case& k :
       {Case{4, UdpRelayMode::kNative, 1000}, Case{4, UdpRelayMode::kQuic, 3000},
        Case{5, UdpRelayMode::kNative, 1168}, Case{5, UdpRelayMode::kNative, 3000},
        Case{5, UdpRelayMode::kNative, 60000}, Case{5, UdpRelayMode::kQuic, 60000}}) {
    SCOPED_TRACE(::testing::Message() << k.version << " " << int(k.mode) << " " << k.size);
    auto client = peer.Client(k.version, k.mode, true);
    auto pc = client->ListenPacket(Background(), Dest());
    ASSERT_TRUE(pc) << pc.error().Text();
    Bytes out(k.size);
    // Mixing in the higher byte makes each 256-byte block differ: index 0 gives 0, index 256 gives
    // 1. Fragments joined in the wrong order therefore change the digest.
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i ^ (i >> 8));
    net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("192.0.2.7:53"));
    auto w = (*pc)->WriteTo(out, to);
    ASSERT_FALSE(w.err) << w.err.Text();
    (*pc)->SetReadDeadline(After(seconds(20)));
    // Larger than the biggest case of 60000 bytes, so a wrong length shows up as such and is not
    // hidden by truncation.
    Bytes in(70000);
    net::Addr from;
    auto r = (*pc)->ReadFrom(in, from);
    ASSERT_FALSE(r.err) << r.err.Text();
    in.resize(r.n);
    EXPECT_EQ(Sha(in), Sha(out));
    EXPECT_EQ(from.String(), "192.0.2.7:53");
    EXPECT_FALSE((*pc)->Close());
  }
}

TEST(Tuic, UdpLimits) {
  Peer peer;
  // Version 4 in Native mode: one byte over the relay size fails before anything is sent.
  auto c4 = peer.Client(4, UdpRelayMode::kNative, true);
  auto pc = c4->ListenPacket(Background(), Dest());
  ASSERT_TRUE(pc);
  net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("192.0.2.7:53"));
  // 1401 is one more than the limit Client() sets for version 4, and the error must name that
  // limit.
  auto w = (*pc)->WriteTo(Bytes(1401), to);
  auto* d = DetailOf<quic::DatagramTooLargeDetail>(w.err);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->max_payload, 1400u);
  // Version 5: over 65535 bytes in either mode.
  for (auto mode : {UdpRelayMode::kNative, UdpRelayMode::kQuic}) {
    auto c5 = peer.Client(5, mode, true);
    auto pc5 = c5->ListenPacket(Background(), Dest());
    ASSERT_TRUE(pc5);
    // 70000 exceeds 65535, so the expected limit is the packet format's and not the 1168-byte
    // relay size, which only decides about splitting.
    auto w5 = (*pc5)->WriteTo(Bytes(70000), to);
    auto* d5 = DetailOf<quic::DatagramTooLargeDetail>(w5.err);
    ASSERT_NE(d5, nullptr);
    EXPECT_EQ(d5->max_payload, 65535u);
  }
}

TEST(Tuic, WrongSecretsCloseWithAuthenticationFailed) {
  Peer peer;
  for (int version : {4, 5}) {
    SCOPED_TRACE(version);
    // The Peer serves both rounds, so the index of this round's connection is the number dialed
    // before it: 0, then 1.
    size_t before = peer.dialed.size();
    auto client = peer.Client(version, UdpRelayMode::kNative, false, "wrong");
    auto c = client->DialContext(Background(), Dest());
    // The dial may return before the server's verdict arrives. Either outcome is accepted, but a
    // connection that was handed out must then fail on its first read.
    if (c) {
      uint8_t b[1];
      EXPECT_TRUE((*c)->Read(b).err);
    }
    auto conn = peer.Dialed(before);
    ASSERT_TRUE(conn);
    // The close reason is examined only after the context has ended, as the close arrives
    // asynchronously.
    ASSERT_TRUE(conn->Context()->Done()->WaitFor(seconds(20)));
    EXPECT_EQ(CloseCode(conn), kCodeAuthFailed);
    auto* d = DetailOf<quic::ApplicationErrorDetail>(conn->Err());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->reason, "AuthenticationFailed");
  }
}

TEST(Tuic, SilentClientTimesOut) {
  Peer peer(true, true, milliseconds(300));
  // A bare QUIC dial without a TUIC client, so no authentication command is ever sent and only the
  // 300 ms timer can decide.
  auto conn =
      quic::Dial(Background(), fx::Udp(), peer.server->addr, fx::ClientTls({"h3"}), QuicConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  ASSERT_TRUE((*conn)->Context()->Done()->WaitFor(seconds(20)));
  EXPECT_EQ(CloseCode(*conn), kCodeAuthTimeout);
  auto* d = DetailOf<quic::ApplicationErrorDetail>((*conn)->Err());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->reason, "AuthenticationTimeout");
}

// A version 4 request on a connection that authenticated with version 5 is refused once the
// time-out passes, and the connection stays.
TEST(Tuic, OtherVersionRequestIsRefusedAtTheTimer) {
  // Five seconds leave version 5 time to authenticate and still end well within the 20-second read
  // deadline below, so the refusal and the deadline cannot be confused.
  Peer peer(true, true, seconds(5));
  auto client = peer.Client(5);
  auto c = client->DialContext(Background(), Dest());
  ASSERT_TRUE(c) << c.error().Text();
  EchoThrough(**c, 100);
  auto conn = peer.Dialed(0);
  ASSERT_TRUE(conn);
  auto s = conn->OpenStream();
  ASSERT_TRUE(s);
  Bytes b;
  v4::AppendConnect(b, {NewAddressAddrPort(*net::AddrPort::Parse("10.0.0.1:80"))});
  // The version 4 handler parses this request and holds it, since only version 5 has
  // authenticated. At the timer OnTimer abandons that handler, and HandleStream closes the stream.
  ASSERT_FALSE((*s)->Write(b).err);
  (*s)->SetReadDeadline(After(seconds(20)));
  uint8_t r[3];
  auto got = (*s)->Read(r);
  EXPECT_TRUE(got.err);  // closed without a Response
  EXPECT_NE(got.err, errors::Timeout);
  // The refusal must stay local to the stream: the connection has no error and the version 5 relay
  // still echoes.
  EXPECT_FALSE(conn->Err());
  EchoThrough(**c, 100);
}

TEST(Tuic, StreamBudgetAndClientClose) {
  Peer peer;
  auto client = peer.Client(5);
  // With a budget of 2 the client grants a single stream: the second dial fails while the count of
  // open streams is 1.
  peer.client_opt->max_open_streams = 2;
  auto a = client->DialContext(Background(), Dest());
  ASSERT_TRUE(a);
  auto b = client->DialContext(Background(), Dest());
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrTooManyOpenStreams));
  EXPECT_EQ(client->OpenStreams(), 1);
  // Closing the client keeps the connection while a stream is open; the stream's release
  // closes it with "tuic: client closed".
  client->Close();
  auto conn = peer.Dialed(0);
  EXPECT_FALSE(conn->Err());
  (*a)->Close();
  ASSERT_TRUE(conn->Context()->Done()->WaitFor(seconds(30)));
  auto* d = DetailOf<quic::ApplicationErrorDetail>(conn->Err());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, kCodeForceClose);
  EXPECT_EQ(d->reason, "tuic: client closed");
}

// A client that never authenticates: a stream with an unserved first byte is stopped at once,
// thousands of datagrams and fragments that never complete are dropped or bounded, another
// client is served meanwhile, and the silent one goes at the time-out.
TEST(Tuic, HostileClientLeavesOthersServed) {
  // The ten seconds leave room to serve the second client while the silent connection is still
  // open.
  Peer peer(true, true, seconds(10));
  auto hostile =
      quic::Dial(Background(), fx::Udp(), peer.server->addr, fx::ClientTls({"h3"}), QuicConfig());
  ASSERT_TRUE(hostile) << hostile.error().Text();
  auto s = (*hostile)->OpenStream();
  ASSERT_TRUE(s);
  // 0x07 is neither version's first byte, so Front::For finds no handler and the stream is closed
  // without waiting for the timer.
  uint8_t junk[] = {0x07, 1, 2, 3};
  ASSERT_FALSE((*s)->Write(junk).err);
  (*s)->SetReadDeadline(After(seconds(20)));
  uint8_t b[16];
  auto r = (*s)->Read(b);
  EXPECT_TRUE(r.err);
  // An error other than the deadline shows that the server ended the stream.
  EXPECT_FALSE(Is(r.err, errors::Timeout));
  // Each packet id is new and announces 255 fragments, of which one is sent, so none can complete.
  // While undecided, the server holds at most max_pending (256 by default) of these datagrams and
  // drops the rest.
  for (uint16_t i = 0; i < 3000; i++) {
    v5::Packet p;
    p.pkt_id = i;
    p.frag_total = 255;
    p.addr = NewAddressAddrPort(*net::AddrPort::Parse("10.0.0.1:53"));
    p.data.resize(1000);
    Bytes d;
    v5::AppendPacket(d, p);
    (*hostile)->SendDatagram(d);
  }
  auto client = peer.Client(5);
  auto c = client->DialContext(Background(), Dest());
  ASSERT_TRUE(c) << c.error().Text();
  EchoThrough(**c, 100000);
  ASSERT_TRUE((*hostile)->Context()->Done()->WaitFor(seconds(30)));
  EXPECT_EQ(CloseCode(*hostile), kCodeAuthTimeout);
  // The time-out refuses the held datagrams in WaitAuth, so none of them reaches handle_udp.
  EXPECT_EQ(peer.udp_packets.load(), 0);
}

TEST(Tuic, LongHostNameIsRefusedBeforeAnyStream) {
  Peer peer;
  auto client = peer.Client(5);
  // 256 characters are one more than a single length byte can express. The zero stream count
  // afterwards shows that the failed dial kept no slot.
  auto c = client->DialContext(Background(), Dest(std::string(256, 'a')));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "tuic: host name too long: 256 bytes");
  EXPECT_EQ(client->OpenStreams(), 0);
}

}  // namespace
}  // namespace torvane::transport::tuic

namespace torvane::transport::tuic {
namespace {

TEST(TuicPool, OpensASecondConnectionAtTheBudgetAndCloseEndsThem) {
  Peer peer;
  auto opt = std::make_shared<ClientOption>();
  opt->version = 5;
  opt->uuid = TestUuid();
  opt->password = "password";
  // A budget of 2 leaves room for one stream per client, so the second dial has to open another
  // connection.
  opt->max_open_streams = 2;
  auto pool = std::make_shared<PoolClient>(opt, peer.Dialer());
  auto a = pool->DialContext(Background(), Dest());
  ASSERT_TRUE(a) << a.error().Text();
  auto b = pool->DialContext(Background(), Dest());
  ASSERT_TRUE(b) << b.error().Text();
  EchoThrough(**b, 1000);
  EXPECT_EQ(pool->Clients(false), 2u);
  auto u = pool->ListenPacket(Background(), Dest());
  ASSERT_TRUE(u);
  EXPECT_EQ(pool->Clients(true), 1u);
  // Index 2 is the third connection: two carry the streams and one the packets.
  ASSERT_NE(peer.Dialed(2), nullptr);  // packets never share a stream client

  // Close ends every client: once the streams are released, no connection stays.
  pool->Close();
  (*a)->Close();
  (*b)->Close();
  (*u)->Close();
  // Overwriting the results drops the test's own references to the connections, so that nothing
  // here keeps a stream from being released.
  a = b = Result<net::ConnPtr>(Error());
  u = Result<net::PacketConnPtr>(Error());
  for (size_t i = 0; i < 3; i++) {
    auto c = peer.Dialed(i);
    ASSERT_TRUE(c->Context()->Done()->WaitFor(seconds(30))) << i;
    auto* d = DetailOf<quic::ApplicationErrorDetail>(c->Err());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->reason, "tuic: client closed");
  }
}

}  // namespace
}  // namespace torvane::transport::tuic
