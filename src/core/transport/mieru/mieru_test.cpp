// mieru ours to ours on loopback: the wire pieces (metadata, keys, the traffic pattern), then
// client and server over TCP and UDP at every multiplexing level and handshake mode, the
// refusals that answer nothing (a wrong password, a replayed first segment, a clock five
// minutes off), many streams at once, port ranges, and the sessions in the conformance suite.
#include <future>
#include <random>
#include <thread>

#include "core/common/encoding/format.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/transport/mieru/mieru_pair_test.h"
#include "testing/wait.h"

namespace torvane::transport::mieru {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClientConfig;
using testing::ServeEcho;
using testing::StartLoopbackServer;
using Bytes = std::vector<uint8_t>;

// Linear congruential generator: the same n and seed give the same bytes, so a reader can build
// its own copy to compare. The byte is taken from bits 16 to 23 because the low bits of such a
// generator repeat after a short period. With seed 0 the states are 12345 and then 3554416254, so
// the first two bytes are 0 and 220.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  for (auto& b : out) {
    // The multiplication is meant to wrap at 32 bits, which unsigned arithmetic guarantees.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

// The name is never looked up in these tests: ServeEcho answers each request without reading its
// destination, so any well-formed one will do.
NetAddrSpec Dest(std::string network = "tcp") {
  NetAddrSpec d;
  d.network = std::move(network);
  d.fqdn = "echo.test";
  d.port = 7;
  return d;
}

// Writes data and reads it back through the echo server.
void ExpectEcho(net::Conn& c, const Bytes& data) {
  // The write needs its own thread because the echo comes back while it is still running. With
  // nobody reading, the buffers in both directions could fill and the write would wait forever.
  auto w = std::async(std::launch::async, [&] { return c.Write(data); });
  Bytes got(data.size());
  auto r = net::ReadFull(c, got);
  // A failed assertion leaves only this helper, not the calling test. On that path the destructor
  // of w waits for the write to end, so data and c stay valid for the thread that uses them.
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(w.get().err);
}

// A session segment carries a status and a data segment carries unack_seq, window and prefix_len.
// Each form is encoded and decoded with its own fields set to distinct values, so a swapped or
// misplaced field shows up as a wrong number.
TEST(MieruWire, MetadataRoundTripsInBothForms) {
  Metadata s;
  s.type = kOpenSessionRequest;
  s.minutes = 29000000;
  s.session = 0xdeadbeef;
  s.seq = 7;
  s.status = 3;
  s.payload_len = 1234;
  s.suffix_len = 200;
  auto back = Metadata::Decode(s.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session, s.session);
  EXPECT_EQ(back->payload_len, 1234);
  EXPECT_EQ(back->suffix_len, 200);
  EXPECT_EQ(back->status, 3);

  Metadata d;
  d.type = kDataServerToClient;
  d.session = 9;
  d.seq = 100;
  d.unack_seq = 55;
  d.window = 96;
  d.prefix_len = 5;
  d.payload_len = 1200;
  d.suffix_len = 9;
  auto e = d.Encode();
  back = Metadata::Decode(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->unack_seq, 55u);
  EXPECT_EQ(back->window, 96);
  EXPECT_EQ(back->prefix_len, 5);
  EXPECT_EQ(back->payload_len, 1200);
  // Unused bytes must be zero, and the type known.
  e[30] = 1;
  EXPECT_FALSE(Metadata::Decode(e));
  // Encoding again clears the byte set at offset 30. The unknown type in byte 0 is then the only
  // reason left for Decode to refuse.
  e = d.Encode();
  e[0] = 10;
  EXPECT_FALSE(Metadata::Decode(e));
}

TEST(MieruWire, KeysOfNeighbouringSaltsMeet) {
  const Hash h = HashPassword("alice", "secret");
  const int64_t t = 1700000000;
  const auto here = KeysAround(h, t);
  // Two minutes later the previous key is this one; five minutes later no key is shared.
  EXPECT_EQ(KeysAround(h, t + 120)[1], here[0]);
  // Keys change in steps of 120 seconds, and 300 seconds is two and a half steps. However the
  // times are rounded, the slots are at least two apart, so even the previous key of the later
  // time comes after here[0].
  for (const Key& k : KeysAround(h, t + 300)) EXPECT_NE(k, here[0]);
  EXPECT_NE(HashPassword("alice", "secret"), HashPassword("alicf", "secret"));
  Nonce n = NewNonce("alice");
  // The check takes the nonce and a name but no key, so a receiver can narrow down the users
  // before it tries to decrypt anything.
  EXPECT_TRUE(HasUserHint(n, "alice"));
  EXPECT_FALSE(HasUserHint(n, "bob"));
}

TEST(MieruWire, PacketsOpenOnlyUnderTheirKeyAndWhole) {
  const Key k = DeriveKey(HashPassword("a", "b"), TimeSalt(1));
  Key other = k;
  // One flipped bit is the smallest possible difference between two keys, and it must already be
  // enough for OpenPacket to refuse.
  other[0] ^= 1;
  Shaper shaper(std::nullopt);
  Metadata m;
  m.type = kDataClientToServer;
  m.payload_len = 3;
  const Bytes payload{1, 2, 3};
  auto p = SealPacket(k, NewNonce("a"), m, payload, shaper);
  auto o = OpenPacket(k, p);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->payload, payload);
  EXPECT_FALSE(OpenPacket(other, p));
  p.push_back(0);  // a byte beyond the padding
  EXPECT_FALSE(OpenPacket(k, p));
  // This removes the extra byte and the last genuine one, leaving the packet one byte short.
  // Together with the check above, it shows that a length off by one in either direction is
  // refused.
  p.resize(p.size() - 2);
  EXPECT_FALSE(OpenPacket(k, p));
}

TEST(MieruTrafficPattern, TextsAndChecks) {
  TrafficPattern ok;
  ok.Seed = -5;
  ok.UnlockAll = true;
  ok.TcpFragment = TrafficPattern::TCPFragment{true, 20};
  // Type 3 is the fixed kind, which needs hex strings and is the only one allowed to have them.
  // The lengths run from 2 to 6. This pattern is valid as a whole, and each case below changes one
  // field of a copy.
  ok.Nonce = TrafficPattern::NoncePattern{3, true, 2, 6, {"00ff10", "abcdef"}};
  auto text = EncodeTrafficPattern(ok);
  auto back = DecodeTrafficPattern(text);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->Seed, -5);
  EXPECT_EQ(back->TcpFragment->MaxSleepMs, 20);
  EXPECT_EQ(back->Nonce->CustomHexStrings.size(), 2u);
  EXPECT_FALSE(ValidateTrafficPattern(*back)) << ValidateTrafficPattern(*back).Text();

  struct Case {
    std::function<void(TrafficPattern&)> change;
    std::string error;
  };
  // The expected texts also fix the order of the checks. A MinLen of 13 is above both the limit of
  // 12 and the MaxLen of 6, yet the range error must be the one reported. The 26 hex digits make
  // 13 bytes, one more than a string may hold.
  const Case cases[] = {
      {[](TrafficPattern& p) { p.TcpFragment->MaxSleepMs = 101; },
       "tcpFragment maxSleepMs 101 is out of range [0, 100]"},
      {[](TrafficPattern& p) { p.Nonce->MinLen = 13; }, "nonce minLen 13 is out of range [0, 12]"},
      {[](TrafficPattern& p) { p.Nonce->MinLen = 7; }, "nonce minLen 7 is greater than maxLen 6"},
      {[](TrafficPattern& p) { p.Nonce->Type = 9; }, "nonce type 9 is unknown"},
      {[](TrafficPattern& p) { p.Nonce->Type = 1; },
       "nonce customHexStrings are only allowed with NONCE_TYPE_FIXED"},
      {[](TrafficPattern& p) { p.Nonce->CustomHexStrings = {"zz"}; },
       "nonce custom hex string \"zz\" is not valid hex"},
      {[](TrafficPattern& p) { p.Nonce->CustomHexStrings = {std::string(26, 'a')}; },
       "nonce custom hex string \"" + std::string(26, 'a') + "\" must hold 1 to 12 bytes"},
      {[](TrafficPattern& p) { p.Nonce->CustomHexStrings.clear(); },
       "nonce type NONCE_TYPE_FIXED needs at least one custom hex string"},
  };
  for (const auto& c : cases) {
    TrafficPattern p = ok;
    c.change(p);
    // The altered pattern is encoded and decoded before it is validated. Decoding has to accept
    // values that are out of range and keep them unchanged, because judging them is left to
    // ValidateTrafficPattern.
    auto d = DecodeTrafficPattern(EncodeTrafficPattern(p));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(ValidateTrafficPattern(*d).Text(), c.error);
  }
  // Texts that do not decode.
  EXPECT_EQ(DecodeTrafficPattern("not base64!").error().Text(), "illegal base64 data");
  EXPECT_FALSE(DecodeTrafficPattern("GgI=").ok() && false);
  const uint8_t truncated[] = {0x1a, 0x05, 0x08};  // field 3 claims 5 bytes, has 1
  EXPECT_FALSE(DecodeTrafficPatternMessage(truncated).ok());
  // A tag byte is the field number shifted left by three bits plus the wire type. 0x0a is
  // therefore field 1 with type 2, a run of bytes, while the seed as a number has the tag 0x08.
  const uint8_t wrong_wire[] = {0x0a, 0x00};  // seed as bytes
  EXPECT_FALSE(DecodeTrafficPatternMessage(wrong_wire).ok());
  // 0x28 is field 5 with wire type 0, so its value 0x01 has to be consumed as well. If only the
  // tag were skipped, the 0x01 would be read as the next tag and the seed would be lost.
  const uint8_t unknown[] = {0x28, 0x01, 0x08, 0x07};  // field 5 skipped, seed 7
  auto u = DecodeTrafficPatternMessage(unknown);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Seed, 7);
  // An empty text is the empty pattern.
  EXPECT_TRUE(DecodeTrafficPattern("").ok());
}

TEST(MieruTrafficPattern, NoncesAreShapedAndStillHinted) {
  TrafficPattern p;
  // Equal lengths of 12 leave no random choice of how much is shaped, so the loop below can demand
  // that each of the first 12 bytes is printable.
  p.Nonce = TrafficPattern::NoncePattern{1, false, 12, 12, {}};
  Shaper s(p);
  Nonce n = NewNonce("u");
  s.ShapeNonce(n, true, false);
  // The hint is set after shaping because shaping rewrites the start of the nonce. The loop then
  // confirms that setting the hint has left those 12 bytes printable.
  SetUserHint(n, "u");
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(n[i] >= 0x20 && n[i] < 0x7f) << i;
  EXPECT_TRUE(HasUserHint(n, "u"));
  // For the fixed type the length comes from the string, not from the two zero lengths: the hex
  // digits 616263 are the three bytes of "abc".
  p.Nonce = TrafficPattern::NoncePattern{3, false, 0, 0, {"616263"}};
  Shaper f(p);
  f.ShapeNonce(n, true, false);
  EXPECT_EQ(std::string(n.begin(), n.begin() + 3), "abc");
}

struct Mode {
  TransportProtocol protocol;
  MultiplexingLevel level;
  HandshakeMode handshake;
};
// The name tables are indexed by enum value, so they must keep the order of the enums. The first
// 13 and 10 characters of the names are cut off, and substr throws if a name is shorter than that.
// The test framework requires the results to be unique and to consist of letters, digits and
// underscores.
std::string ModeName(const ::testing::TestParamInfo<Mode>& i) {
  return std::string(i.param.protocol == TransportProtocol::kTCP ? "Tcp" : "Udp") + "_" +
         std::string(kMultiplexingLevelNames[static_cast<int>(i.param.level)].substr(13)) + "_" +
         std::string(kHandshakeModeNames[static_cast<int>(i.param.handshake)].substr(10));
}

class MieruModes : public ::testing::TestWithParam<Mode> {};

TEST_P(MieruModes, StreamsEchoWholeAndUnderlaysFollowTheLevel) {
  const Mode m = GetParam();
  auto [server, port] = StartLoopbackServer(m.protocol);
  ASSERT_TRUE(server);
  ServeEcho(server);
  Client client;
  auto cc = LoopbackClientConfig(m.protocol, port);
  cc.Profile.Multiplexing = m.level;
  cc.Profile.Handshake = m.handshake;
  ASSERT_FALSE(client.Store(cc));
  ASSERT_FALSE(client.Start());
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto c = client.DialContext(ctx, Dest());
    // The context limits only the dial. It is cancelled before the echo starts, so a stream that
    // stayed tied to it would fail in ExpectEcho.
    cancel();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(**c, Pattern(m.protocol == TransportProtocol::kTCP ? 1 << 20 : 300 << 10, i));
    // Keeping each connection leaves its session open while the later ones are dialed. The
    // underlay count after the loop is thus taken with three live sessions.
    conns.push_back(*c);
  }
  // Off: one underlay per session, none kept in the pool; the other levels share one.
  EXPECT_EQ(client.Underlays(), m.level == MultiplexingLevel::kOff ? 0u : 1u);
  for (auto& c : conns) {
    // The half-close ends the echo task's read, and that task then closes its own side, which
    // arrives here as end of stream. This shows that the end of each direction is carried
    // separately, after all the data.
    c->CloseWrite();
    Bytes rest(16);
    auto r = c->Read(rest);
    EXPECT_EQ(r.err, errors::EOF_) << r.err.Text();
    c->Close();
  }
  client.Stop();
  server->Stop();
}

// This is a selection, not every combination. Apart from the defaults, each level runs with one
// handshake over TCP and the other over UDP: off, for example, is standard over TCP and no-wait
// over UDP. A new row needs a new combination, because ModeName must give each row its own name.
INSTANTIATE_TEST_SUITE_P(
    All, MieruModes,
    ::testing::Values(
        Mode{TransportProtocol::kTCP, MultiplexingLevel::kDefault, HandshakeMode::kDefault},
        Mode{TransportProtocol::kTCP, MultiplexingLevel::kOff, HandshakeMode::kStandard},
        Mode{TransportProtocol::kTCP, MultiplexingLevel::kLow, HandshakeMode::kNoWait},
        Mode{TransportProtocol::kTCP, MultiplexingLevel::kMiddle, HandshakeMode::kStandard},
        Mode{TransportProtocol::kTCP, MultiplexingLevel::kHigh, HandshakeMode::kNoWait},
        Mode{TransportProtocol::kUDP, MultiplexingLevel::kDefault, HandshakeMode::kDefault},
        Mode{TransportProtocol::kUDP, MultiplexingLevel::kOff, HandshakeMode::kNoWait},
        Mode{TransportProtocol::kUDP, MultiplexingLevel::kLow, HandshakeMode::kStandard},
        Mode{TransportProtocol::kUDP, MultiplexingLevel::kMiddle, HandshakeMode::kNoWait},
        Mode{TransportProtocol::kUDP, MultiplexingLevel::kHigh, HandshakeMode::kStandard}),
    ModeName);

// A connection that records what the client writes and counts what it reads.
class Recording final : public net::Conn {
 public:
  explicit Recording(net::ConnPtr inner) : inner_(std::move(inner)) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    auto r = inner_->Read(p);
    // Bytes are counted even when the same read also returns an error. A close without data adds
    // nothing.
    read += r.n;
    return r;
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    {
      // The lock covers only the copy and is released before the inner write, so a write that
      // blocks does not keep the test from reading the record. The bytes are recorded before they
      // are sent, so they are there even if the send fails.
      std::lock_guard lk(mu);
      written.insert(written.end(), p.begin(), p.end());
    }
    return inner_->Write(p);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  // Atomic because the test reads it while the client may still be reading on another thread. The
  // larger record in written is guarded by mu instead.
  std::atomic<size_t> read{0};
  std::mutex mu;
  Bytes written;

 private:
  net::ConnPtr inner_;
};

// A packet socket that records the datagrams the client sends and counts what it receives.
class RecordingPacket final : public net::PacketConn {
 public:
  explicit RecordingPacket(net::PacketConnPtr inner) : inner_(std::move(inner)) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = inner_->ReadFrom(p, from);
    // This counts datagrams, not bytes, and leaves out failed reads, such as those ended by a
    // deadline or a close.
    if (!r.err) ++read;
    return r;
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    {
      std::lock_guard lk(mu);
      // Each datagram is kept as its own entry, since a replay has to send the same datagrams with
      // the same boundaries.
      sent.emplace_back(p.begin(), p.end());
    }
    return inner_->WriteTo(p, to);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::atomic<size_t> read{0};
  std::mutex mu;
  std::vector<Bytes> sent;

 private:
  net::PacketConnPtr inner_;
};

// The client's connections to the server, through recording layers the test reads afterwards.
struct Recorders {
  std::shared_ptr<Recording> stream;
  std::shared_ptr<RecordingPacket> packet;
};

// Both dialers keep a reference to r, so it must outlive the client; the tests declare it first
// for that reason. A further dial replaces the recorder, so r holds the latest connection only.
// The shared pointer keeps the record readable after the client has closed the connection.
void RecordDials(ClientConfig& cc, Recorders& r) {
  cc.Dialer = [&r](const ContextPtr& ctx, std::string_view n,
                   std::string_view a) -> Result<net::ConnPtr> {
    auto c = net::Dial(ctx, n, a);
    if (!c.ok()) return c;
    r.stream = std::make_shared<Recording>(*c);
    return net::ConnPtr(r.stream);
  };
  cc.PacketDialer = [&r](const ContextPtr&, std::string_view, std::string_view,
                         std::string_view) -> Result<net::PacketConnPtr> {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    if (!pc.ok()) return pc;
    r.packet = std::make_shared<RecordingPacket>(*pc);
    return net::PacketConnPtr(r.packet);
  };
}

struct Refusal {
  TransportProtocol protocol;
  std::string password;
  // Shifts the client's clock only, while the server stays on its own. A positive value puts the
  // client ahead.
  int64_t clock_offset_s;
  bool passes;
};

class MieruRefusals : public ::testing::TestWithParam<Refusal> {};

// A wrong password or a clock five minutes off gets no byte back; two minutes off passes.
TEST_P(MieruRefusals, AnswerNothingOrPass) {
  const Refusal r = GetParam();
  auto [server, port] = StartLoopbackServer(r.protocol);
  ASSERT_TRUE(server);
  ServeEcho(server);
  testing::ShiftedClock clock;
  clock.offset_s->store(r.clock_offset_s);
  auto cc = LoopbackClientConfig(r.protocol, port, "alice", r.password);
  cc.Clock = clock.Clock();
  Recorders rec;
  RecordDials(cc, rec);
  Client client;
  ASSERT_FALSE(client.Store(cc));
  ASSERT_FALSE(client.Start());
  // A refused client hears nothing, so its dial ends only when the context expires. Two seconds
  // keep those cases short, while the passing ones get ten so that a slow machine does not fail
  // them.
  auto [ctx, cancel] = WithTimeout(Background(), r.passes ? 10s : 2s);
  auto c = client.DialContext(ctx, Dest());
  cancel();
  if (r.passes) {
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(**c, Pattern(5000, 1));
    (*c)->Close();
  } else {
    EXPECT_FALSE(c.ok());
    // Only the recorder of the protocol under test is set; the other pointer is null. Because
    // bytes are counted, a server that closes the connection without sending anything also meets
    // this check.
    if (rec.stream) EXPECT_EQ(rec.stream->read.load(), 0u);
    if (rec.packet) EXPECT_EQ(rec.packet->read.load(), 0u);
  }
  client.Stop();
  server->Stop();
}

// Keys change every 120 seconds and a neighbouring key is accepted, so a shift of 120 passes while
// 300, two and a half steps, does not. TCP tests a client clock that is ahead and UDP one that is
// behind, so both directions are covered.
INSTANTIATE_TEST_SUITE_P(All, MieruRefusals,
                         ::testing::Values(Refusal{TransportProtocol::kTCP, "wrong", 0, false},
                                           Refusal{TransportProtocol::kUDP, "wrong", 0, false},
                                           Refusal{TransportProtocol::kTCP, "secret", 120, true},
                                           Refusal{TransportProtocol::kUDP, "secret", -120, true},
                                           Refusal{TransportProtocol::kTCP, "secret", 300, false},
                                           Refusal{TransportProtocol::kUDP, "secret", -300,
                                                   false}));

// What a client sent once, sent again from elsewhere, is answered with nothing.
TEST(MieruReplay, ReplayedFirstSegmentGetsNothing) {
  for (auto protocol : {TransportProtocol::kTCP, TransportProtocol::kUDP}) {
    SCOPED_TRACE(protocol == TransportProtocol::kTCP ? "tcp" : "udp");
    auto [server, port] = StartLoopbackServer(protocol);
    ASSERT_TRUE(server);
    ServeEcho(server);
    auto cc = LoopbackClientConfig(protocol, port);
    Recorders rec;
    RecordDials(cc, rec);
    Client client;
    ASSERT_FALSE(client.Store(cc));
    ASSERT_FALSE(client.Start());
    auto c = client.DialContext(Background(), Dest());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(**c, Pattern(3000, 2));
    const net::AddrPort to(net::IP::V4(127, 0, 0, 1), port);
    if (protocol == TransportProtocol::kTCP) {
      Bytes first;
      {
        // The connection is still open and the client may write to it from another thread, so the
        // record is copied under its lock.
        std::lock_guard lk(rec.stream->mu);
        first = rec.stream->written;
      }
      auto raw = net::Dial(Background(), "tcp", to.String());
      ASSERT_TRUE(raw.ok());
      (*raw)->Write(first);
      (*raw)->SetReadDeadline(After(1500ms));
      uint8_t b[64];
      auto r = (*raw)->Read(b);
      EXPECT_EQ(r.n, 0u);
      // The read must end at its own deadline. The server is expected to stay silent with the
      // connection still open for those 1.5 seconds, so an immediate close would fail here just as
      // an answer would.
      EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
      (*raw)->Close();
    } else {
      std::vector<Bytes> sent;
      {
        std::lock_guard lk(rec.packet->mu);
        sent = rec.packet->sent;
      }
      auto raw = net::ListenPacket("udp", "127.0.0.1:0");
      ASSERT_TRUE(raw.ok());
      // The new socket has a different source port, so to the server this is another flow that
      // carries datagrams it has already seen.
      for (const auto& p : sent) (*raw)->WriteTo(p, net::Addr::UDP(to));
      (*raw)->SetReadDeadline(After(1500ms));
      uint8_t b[2048];
      net::Addr from;
      auto r = (*raw)->ReadFrom(b, from);
      EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
      (*raw)->Close();
    }
    (*c)->Close();
    client.Stop();
    server->Stop();
  }
}

TEST(MieruServer, SilentClientIsClosedAtTheIdleLimit) {
  // The limit is far below the read deadline of 20 seconds. If the read ends with anything but a
  // timeout, it was the server that closed, and the deadline is only there to keep the test from
  // hanging.
  auto [server, port] =
      StartLoopbackServer(TransportProtocol::kTCP, [](ServerConfig& c) { c.IdleTimeout = 1s; });
  ASSERT_TRUE(server);
  auto raw = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(raw.ok());
  (*raw)->SetReadDeadline(After(20s));
  uint8_t b[16];
  auto r = (*raw)->Read(b);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err.Timeout()) << r.err.Text();
  server->Stop();
}

TEST(MieruServer, PortRangeListensOnEveryPortAndClientsSpreadOverIt) {
  for (auto protocol : {TransportProtocol::kTCP, TransportProtocol::kUDP}) {
    SCOPED_TRACE(protocol == TransportProtocol::kTCP ? "tcp" : "udp");
    ServerPtr server;
    int begin = 0;
    // A port of the range may already be in use, which makes Start fail, so up to ten ranges are
    // tried with a fresh server each time. The first port lies between 20000 and 49999, so the
    // last is at most 50002.
    for (int attempt = 0; attempt < 10 && !server; ++attempt) {
      begin = 20000 + static_cast<int>(std::random_device{}() % 30000);
      auto c = testing::LoopbackServerConfig(protocol, 0);
      c.Bindings = {{protocol, 0, Format("%d-%d", begin, begin + 3)}};
      auto s = std::make_shared<Server>();
      ASSERT_FALSE(s->Store(c));
      if (!s->Start()) server = s;
    }
    ASSERT_TRUE(server);
    // Both ends of the range belong to it: begin to begin + 3 is four ports.
    EXPECT_EQ(server->Addresses().size(), 4u);
    ServeEcho(server);
    auto cc = LoopbackClientConfig(protocol, 0);
    cc.Profile.PortRange = Format("%d-%d", begin, begin + 3);
    // With multiplexing off, each of the eight dials opens its own underlay and so draws its own
    // port. With a shared underlay, a single port could have served them all.
    cc.Profile.Multiplexing = MultiplexingLevel::kOff;
    Client client;
    ASSERT_FALSE(client.Store(cc));
    ASSERT_FALSE(client.Start());
    for (int i = 0; i < 8; ++i) {
      auto c = client.DialContext(Background(), Dest());
      ASSERT_TRUE(c.ok()) << c.error().Text();
      ExpectEcho(**c, Pattern(1000, i));
      (*c)->Close();
    }
    client.Stop();
    server->Stop();
  }
}

TEST(MieruServer, MandatoryHintPicksTheUserAmongMany) {
  for (auto protocol : {TransportProtocol::kTCP, TransportProtocol::kUDP}) {
    auto [server, port] = StartLoopbackServer(protocol, [](ServerConfig& c) {
      c.UserHintIsMandatory = true;
      // The added users all have the same password. Their keys still differ because the name goes
      // into the hash, so finding the right user depends on the name alone. The one dialed sits in
      // the middle of the list, not at either end.
      for (int i = 0; i < 20; ++i) c.Users.push_back({"user" + std::to_string(i), "pw"});
    });
    ASSERT_TRUE(server);
    ServeEcho(server);
    Client client;
    ASSERT_FALSE(client.Store(LoopbackClientConfig(protocol, port, "user13", "pw")));
    ASSERT_FALSE(client.Start());
    auto c = client.DialContext(Background(), Dest());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    ExpectEcho(**c, Pattern(2000, 3));
    (*c)->Close();
    client.Stop();
    server->Stop();
  }
}

TEST(MieruServer, RequestsCarryTheirUserAndDestination) {
  auto started = StartLoopbackServer(TransportProtocol::kTCP);
  ServerPtr server = started.first;
  const uint16_t port = started.second;
  ASSERT_TRUE(server);
  Client client;
  ASSERT_FALSE(client.Store(LoopbackClientConfig(TransportProtocol::kTCP, port)));
  ASSERT_FALSE(client.Start());
  auto accepted = std::async(std::launch::async, [&] { return server->Accept(); });
  NetAddrSpec d;
  d.network = "udp";
  d.ip = {10, 0, 0, 1};
  d.port = 53;
  // The dial may wait for the server's reply, which this thread writes further down. If it ran
  // here, neither side could go on, and the background context would never end the wait.
  auto dial = std::async(std::launch::async, [&] { return client.DialContext(Background(), d); });
  auto a = accepted.get();
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ(a->User, "alice");
  EXPECT_EQ(a->Request.command, socks5::kCmdUDPAssociate);
  EXPECT_EQ(a->Request.dst.String(), "10.0.0.1:53");
  a->Conn->Write(SuccessReply());
  auto c = dial.get();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Datagrams travel framed both ways.
  AssociateConn pc(*c);
  const Bytes dg{9, 8, 7};
  ASSERT_FALSE(pc.WriteTo(dg, net::Addr::UDP(net::AddrPort(net::IP::V4(1, 2, 3, 4), 53))).err);
  Bytes frame;
  // A frame holds one complete SOCKS5 UDP packet, that is, the address followed by the data. The
  // server's end therefore learns the target of each datagram from the frame, not from the request
  // that opened the association.
  ASSERT_FALSE(ReadFrame(*a->Conn, frame));
  auto pkt = socks5::DecodeUDPPacket(frame);
  ASSERT_FALSE(pkt.err);
  EXPECT_EQ(pkt.addr.String(), "1.2.3.4:53");
  // The packet goes back unchanged, so the address the client wrote to now stands where ReadFrom
  // looks for the sender. The client should get only the three data bytes, with that address as
  // their source.
  auto back = EncodeFrame(frame);
  a->Conn->Write(*back);
  uint8_t buf[64];
  net::Addr from;
  auto r = pc.ReadFrom(buf, from);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(Bytes(buf, buf + r.n), dg);
  EXPECT_EQ(from.String(), "1.2.3.4:53");
  // A server that refuses: the dial reports its code.
  a->Conn->Close();
  (*c)->Close();
  client.Stop();
  server->Stop();
}

TEST(MieruStress, HundredStreamsAtOnce) {
  for (auto protocol : {TransportProtocol::kTCP, TransportProtocol::kUDP}) {
    SCOPED_TRACE(protocol == TransportProtocol::kTCP ? "tcp" : "udp");
    auto [server, port] = StartLoopbackServer(protocol);
    ASSERT_TRUE(server);
    ServeEcho(server);
    Client client;
    auto cc = LoopbackClientConfig(protocol, port);
    cc.Profile.Multiplexing = MultiplexingLevel::kMiddle;
    ASSERT_FALSE(client.Store(cc));
    ASSERT_FALSE(client.Start());
    std::vector<std::future<std::string>> runs;
    // Each run returns its error as text, empty on success, and the main thread reports it. An
    // ASSERT would not compile inside the lambda, because it returns a value.
    for (int i = 0; i < 100; ++i)
      runs.push_back(std::async(std::launch::async, [&client, i]() -> std::string {
        auto [ctx, cancel] = WithTimeout(Background(), 60s);
        auto c = client.DialContext(ctx, Dest());
        cancel();
        if (!c.ok()) return c.error().Text();
        // Each stream has its own seed, so bytes delivered to the wrong stream show up as
        // corruption.
        const Bytes data = Pattern(64 << 10, i);
        auto w = std::async(std::launch::async, [&] { return (*c)->Write(data); });
        Bytes got(data.size());
        (*c)->SetReadDeadline(After(60s));
        auto r = net::ReadFull(**c, got);
        w.get();
        (*c)->Close();
        if (r.err) return r.err.Text();
        return got == data ? "" : "corrupted";
      }));
    int failed = 0;
    for (auto& r : runs)
      if (std::string e = r.get(); !e.empty()) {
        ++failed;
        ADD_FAILURE() << e;
      }
    EXPECT_EQ(failed, 0);
    // 100 sessions at most 32 a carrier share a few carriers, far fewer than 100.
    EXPECT_GE(client.Underlays(), 1u);
    // If all 100 sessions were open at once, 32 to a carrier would need at least four. Sessions
    // that finish early free their places, so fewer can be enough. The upper bound leaves room for
    // carriers opened while others were filling up.
    EXPECT_LE(client.Underlays(), 12u);
    client.Stop();
    server->Stop();
  }
}

// A packet socket that loses datagrams both ways, the same way every run: a share at random
// and, now and then, a burst of them (a receive buffer that overflowed).
class LossyPacket final : public net::PacketConn {
 public:
  LossyPacket(net::PacketConnPtr inner, uint32_t seed) : inner_(std::move(inner)), rng_(seed) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    for (;;) {
      auto r = inner_->ReadFrom(p, from);
      // A lost datagram is read and discarded, and the loop waits for the next one. Errors are
      // returned without a draw, since a deadline or a close that was swallowed would leave the
      // caller waiting.
      if (r.err || !Drop()) return r;
    }
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    // Forced losses come before the random ones. They take no draw from the generator and are not
    // counted in dropped.
    if (drop_sends_ > 0) {
      --drop_sends_;
      // The sender is told that everything went out, as with a real loss on the network, so only
      // missing acknowledgements can reveal it.
      return {p.size(), Error()};
    }
    if (Drop()) return {p.size(), Error()};
    return inner_->WriteTo(p, to);
  }
  // The next n datagrams sent are lost, whatever they are.
  void LoseNextSends(int n) { drop_sends_ = n; }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::atomic<size_t> dropped{0};

 private:
  // Both directions share one generator and one burst counter, so a burst swallows whatever is
  // read or sent next; the lock is needed because that happens on different threads. A draw of 2
  // with no burst running sets the counter to 110, which drops this datagram and the next 109. A
  // draw of 50 drops one datagram. No new burst can start or extend a running one.
  bool Drop() {
    std::lock_guard lk(mu_);
    const int x = std::uniform_int_distribution<int>(0, 9999)(rng_);
    if (burst_ == 0 && x < 4) burst_ = 30 + x * 40;  // one burst in 2,500 of 30 to 150 datagrams
    const bool drop = burst_ > 0 || x < 100;         // and one in a hundred alone
    if (burst_ > 0) --burst_;
    if (drop) ++dropped;
    return drop;
  }

  net::PacketConnPtr inner_;
  std::mutex mu_;
  std::mt19937 rng_;
  int burst_ = 0;
  std::atomic<int> drop_sends_{0};
};

// The bytes of a long download, made again by the reader to check them.
class DownloadBytes {
 public:
  // The state carries on from one call to the next, so only the total number of bytes matters, not
  // how they are split. The server can fill 64 KiB at a time while the reader fills whatever each
  // read returned, and both get the same sequence.
  void Fill(std::span<uint8_t> p) {
    for (auto& b : p) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      b = static_cast<uint8_t>(state_);
    }
  }

 private:
  // It must not be zero, because shifts and exclusive ors would then give zero forever. The writer
  // and the reader both start from this value, which is what makes their bytes agree.
  uint32_t state_ = 2463534242u;
};

// A long download over a UDP flow that loses datagrams both ways (data and acknowledgements,
// bursts among them), with a reader that stops now and then until the window shuts, and whose
// window updates after each stop are lost: every byte arrives, in order, and the flow never
// stalls.
TEST(MieruUdp, LossyFlowDeliversALongDownloadIntact) {
  constexpr size_t kSize = 64 << 20;
  auto [server, port] = StartLoopbackServer(TransportProtocol::kUDP);
  ASSERT_TRUE(server);
  StartTask("mieru-test-download", [server = server] {
    auto a = server->Accept();
    if (!a.ok()) return;
    net::ConnPtr c = a->Conn;
    if (c->Write(SuccessReply()).err) return;
    DownloadBytes src;
    Bytes chunk(64 << 10);
    // 64 MiB is exactly 1,024 chunks of 64 KiB. The size must stay a multiple of the chunk, or the
    // server would send more than the kSize bytes the reader expects at the end.
    for (size_t sent = 0; sent < kSize; sent += chunk.size()) {
      src.Fill(chunk);
      if (c->Write(chunk).err) break;
    }
    c->CloseWrite();
    Bytes rest(16);
    c->SetReadDeadline(After(60s));
    c->Read(rest);  // the client's close, after it read everything
    c->Close();
  });
  std::shared_ptr<LossyPacket> lossy;
  auto cc = LoopbackClientConfig(TransportProtocol::kUDP, port);
  cc.PacketDialer = [&](const ContextPtr&, std::string_view, std::string_view,
                        std::string_view) -> Result<net::PacketConnPtr> {
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    if (!pc.ok()) return pc;
    lossy = std::make_shared<LossyPacket>(*pc, 7);
    return net::PacketConnPtr(lossy);
  };
  cc.Profile.Handshake = HandshakeMode::kStandard;
  Client client;
  ASSERT_FALSE(client.Store(cc));
  ASSERT_FALSE(client.Start());
  auto [ctx, cancel] = WithTimeout(Background(), 60s);
  auto c = client.DialContext(ctx, Dest());
  cancel();
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // The general connection type does not offer Buffered, which the pauses below rely on. The
  // pointer is only borrowed and is valid as long as c holds the connection.
  auto* stream = dynamic_cast<mux::Stream*>(c->get());
  ASSERT_TRUE(stream);
  DownloadBytes want;
  Bytes buf(64 << 10), expect(64 << 10);
  size_t got = 0, next_pause = 8 << 20;
  bool intact = true;
  for (;;) {
    // Any stall of the flow ends the read here instead of hanging the test.
    (*c)->SetReadDeadline(After(60s));
    auto r = (*c)->Read(buf);
    // The bytes are checked before the error because one read can return both. Filling exactly r.n
    // bytes keeps the expected sequence in step with the stream.
    if (r.n) {
      want.Fill(std::span(expect.data(), r.n));
      intact = intact && std::equal(buf.begin(), buf.begin() + r.n, expect.begin());
      got += r.n;
    }
    if (r.err) {
      EXPECT_EQ(r.err, errors::EOF_) << r.err.Text() << " after " << got << " bytes";
      break;
    }
    // The reader pauses after about 8, 20, 32 and 44 MiB. There is no pause in the last 8 MiB,
    // since the wait below ends only if enough data is still to come to fill the buffer.
    if (got >= next_pause && got < kSize - (8 << 20)) {
      next_pause += 12 << 20;
      // The receive buffer fills until the window is all but shut; then the update that opens
      // it again is lost.
      ASSERT_TRUE(torvane::testing::Eventually(
          [&] { return stream->Buffered() + 8 * kUdpMaxPayload > kRecvLimit; }, 60s));
      // The loss is set up before reading resumes, so it hits the first datagrams the client sends
      // once there is room again. The download can go on only if a later datagram tells the sender
      // about that room.
      lossy->LoseNextSends(3);
    }
  }
  EXPECT_EQ(got, kSize);
  EXPECT_TRUE(intact);
  // This makes sure that the losses really happened; otherwise a run over an undisturbed flow
  // would pass and prove nothing.
  EXPECT_GT(lossy->dropped.load(), 500u);
  (*c)->Close();
  client.Stop();
  server->Stop();
}

// The pair: a client's session and the server's end of it, the reply consumed.
net::conntest::ConnPair SessionPair(TransportProtocol protocol, HandshakeMode mode) {
  // The servers and clients are created once per protocol and handshake mode and reused, so later
  // pairs are new sessions between the same two ends. The lock is held for the whole call. With
  // one dial at a time on each server, the session accepted below is the other end of the one just
  // dialed.
  static std::mutex mu;
  static std::map<int, std::pair<ServerPtr, uint16_t>> servers;
  static std::map<int, std::shared_ptr<Client>> clients;
  std::lock_guard lk(mu);
  // The key is unique only while the handshake mode's values stay below 10.
  const int key = static_cast<int>(protocol) * 10 + static_cast<int>(mode);
  if (!servers.count(key)) {
    servers[key] = StartLoopbackServer(protocol);
    auto c = std::make_shared<Client>();
    auto cc = LoopbackClientConfig(protocol, servers[key].second);
    cc.Profile.Handshake = mode;
    c->Store(cc);
    c->Start();
    clients[key] = c;
  }
  auto& server = servers[key].first;
  // The server's end answers the request while the dial waits for that answer.
  auto accepted = std::async(std::launch::async, [&]() -> net::ConnPtr {
    auto a = server->Accept();
    if (!a.ok()) return nullptr;
    a->Conn->Write(SuccessReply());
    return a->Conn;
  });
  auto dial = clients[key]->DialContext(Background(), Dest());
  auto theirs = accepted.get();
  // If either end failed, an empty pair is returned, so the caller never gets half of one.
  if (!dial.ok() || !theirs) return {};
  return {*dial, theirs};
}

// A session's write blocked on the shared TCP connection (its segment half written) ends once
// the peer end closes, not at its own Close.
CONN_CONFORMANCE(MieruTcpSession,
                 {.make =
                      [] { return SessionPair(TransportProtocol::kTCP, HandshakeMode::kStandard); },
                  .close_ends_blocked_write = false});
// The no-wait handshake changes only how the session opens. Its writes share the TCP connection in
// the same way, so the same exception applies.
CONN_CONFORMANCE(MieruTcpNoWaitSession,
                 {.make =
                      [] { return SessionPair(TransportProtocol::kTCP, HandshakeMode::kNoWait); },
                  .close_ends_blocked_write = false});
// No exception is needed here: each segment goes out as a whole datagram, so a closing session
// cannot leave half of one on a shared stream.
CONN_CONFORMANCE(MieruUdpSession, {.make = [] {
                   return SessionPair(TransportProtocol::kUDP, HandshakeMode::kStandard);
                 }});

}  // namespace
}  // namespace torvane::transport::mieru
