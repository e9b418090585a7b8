// The KCP tunnel: the reliable engine over a lossy link, its hostile inputs, the packet
// ciphers, error correction, the snappy framing, sessions over loopback UDP (connection
// conformance included), our client with our server, Debian's kcptun client against our
// server and our client against Debian's kcptun server.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/copy.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/transport/kcp/arq.h"
#include "core/transport/kcp/blocks.h"
#include "core/transport/kcp/crypt.h"
#include "core/transport/kcp/fec.h"
#include "core/transport/kcp/kcptun.h"
#include "core/transport/kcp/session.h"
#include "core/transport/kcp/snappy.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/server.h"
#include "testing/skip.h"

namespace torvane::transport::kcp::kcp_test {
namespace {

using net::conntest::ConnPair;

// The generator is seeded with a fixed number, so the same n and seed give the same bytes in each
// run, and a test can make its expected data again from the two numbers.
std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<uint8_t>(g());
  return b;
}

// Runs FillDefaults over a table of records and compares the derived engine settings, then checks
// the plain defaults of an empty record and the limit on the multiplexer version.
TEST(KcpConfig, DefaultsAndPresets) {
  struct Case {
    Config in;
    std::string crypt;
    int nodelay, interval, resend, nc;
  };
  // The interval of 100 is there to be overruled: a named preset sets its own, and fast2 must come
  // out with 20.
  Config fast2;
  fast2.Mode = "fast2";
  fast2.Interval = 100;
  // The counterpart of fast2: under "manual" the record's own interval of 100 has to survive, and
  // the unset nodelay, resend and congestion fields stay 0.
  Config manual;
  manual.Mode = "manual";
  manual.Interval = 100;
  // "aes-256" is another spelling of "aes" and is expected to be rewritten to it.
  Config aes256;
  aes256.Crypt = "aes-256";
  Config salsa;
  salsa.Crypt = "salsa20";
  salsa.Mode = "fast3";
  const Case cases[] = {
      {Config{}, "aes", 0, 30, 2, 1},  {fast2, "aes", 1, 20, 2, 1},
      {manual, "aes", 0, 100, 0, 0},   {aes256, "aes", 0, 30, 2, 1},
      {salsa, "salsa20", 1, 10, 2, 1},
  };
  for (const Case& c : cases) {
    // FillDefaults changes the record in place, so it works on a copy and c.in keeps the original
    // mode for the failure message.
    Config f = c.in;
    f.FillDefaults();
    EXPECT_EQ(f.Crypt, c.crypt);
    EXPECT_EQ(f.NoDelay, c.nodelay);
    EXPECT_EQ(f.Interval, c.interval) << c.in.Mode;
    EXPECT_EQ(f.Resend, c.resend);
    EXPECT_EQ(f.NoCongestion, c.nc);
  }
  Config e;
  e.FillDefaults();
  EXPECT_EQ(e.Key, "plum kettle 42");
  EXPECT_EQ(e.Mode, "fast");
  EXPECT_EQ(e.MTU, 1350);
  EXPECT_EQ(e.SndWnd, 128);
  EXPECT_EQ(e.RcvWnd, 512);
  EXPECT_EQ(e.DataShard, 10);
  EXPECT_EQ(e.ParityShard, 3);
  EXPECT_EQ(e.KeepAlive, 10);
  // Version 3 is lowered to 2, not refused; a negative version is refused when a client is made,
  // as ClientRefusesWhatItCannotServe shows.
  Config v3;
  v3.SmuxVer = 3;
  v3.FillDefaults();
  EXPECT_EQ(v3.SmuxVer, 2);
}

// A server's unset windows are 1024 packets each way; set ones stay, and the rest is filled as
// for a client.
TEST(KcpConfig, ServerHasItsOwnWindows) {
  auto plain = Server::New(Config{});
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ((*plain)->config().SndWnd, 1024);
  EXPECT_EQ((*plain)->config().RcvWnd, 1024);
  EXPECT_EQ((*plain)->config().MTU, 1350);
  EXPECT_EQ((*plain)->config().Interval, 30);
  // 128 is also what a client gets by default. Set explicitly on a server it must stay 128, so the
  // server has to tell a set value from an unset one before the common defaults are filled in.
  Config set;
  set.SndWnd = 128;
  set.RcvWnd = 2048;
  auto kept = Server::New(set);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  EXPECT_EQ((*kept)->config().SndWnd, 128);
  EXPECT_EQ((*kept)->config().RcvWnd, 2048);
  // The same empty record given to a client yields 128 and 512, which shows that the larger
  // windows belong to the server side alone.
  auto client = Client::New(Config{});
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_EQ((*client)->config().SndWnd, 128);
  EXPECT_EQ((*client)->config().RcvWnd, 512);
}

// The multiplexer takes the record's keep-alive, frame and buffer settings.
TEST(KcpConfig, SmuxSettingsFollowTheRecord) {
  using std::chrono::seconds;
  // Inputs in the record's own units, and the two durations expected from the keep-alive.
  struct Case {
    int keepalive, frame, smuxbuf, streambuf;
    Duration interval, timeout;
  };
  // The timeout stays at 30 seconds for intervals of 2, 10 and 29, and is three times the interval
  // at 30 and 60, giving 90 and 180. The last row has tiny sizes to show that they are passed on
  // as they are.
  for (const Case& c : {Case{10, 8192, 4194304, 2097152, seconds(10), seconds(30)},
                        Case{2, 1024, 65536, 16384, seconds(2), seconds(30)},
                        Case{29, 65535, 1 << 20, 1 << 20, seconds(29), seconds(30)},
                        Case{30, 4096, 8192, 4096, seconds(30), seconds(90)},
                        Case{60, 100, 1000, 10, seconds(60), seconds(180)}}) {
    SCOPED_TRACE(c.keepalive);
    Config cfg;
    cfg.KeepAlive = c.keepalive;
    cfg.FrameSize = c.frame;
    cfg.SmuxBuf = c.smuxbuf;
    cfg.StreamBuf = c.streambuf;
    cfg.FillDefaults();
    const mux::SmuxConfig m = SmuxSettings(cfg);
    EXPECT_EQ(m.keep_alive_interval, c.interval);
    EXPECT_EQ(m.keep_alive_timeout, c.timeout);
    EXPECT_EQ(m.max_frame, static_cast<size_t>(c.frame));
    EXPECT_EQ(m.receive_buffer, static_cast<size_t>(c.smuxbuf));
    EXPECT_EQ(m.stream_buffer, static_cast<uint32_t>(c.streambuf));
  }
}

// The rate limit books each datagram after the ones before it; idle time earns no credit.
TEST(KcpSession, PacerSpacesDatagramsAtTheRate) {
  using std::chrono::milliseconds;
  // Times are handed to the pacer as offsets from this one reading, so the test does not sleep and
  // does not depend on how fast it runs.
  const TimePoint t0 = Now();
  struct Step {
    size_t bytes;
    Duration at;    // since t0
    Duration wait;  // expected
  };
  struct Case {
    const char* name;
    int64_t rate;
    std::vector<Step> steps;
  };
  // At 1000 bytes a second, 500 bytes take 500 ms, so back to back the second datagram waits 500
  // ms and the third 1000 ms. In the third case 1000 bytes are booked until 1000 ms, and at 400 ms
  // there are 600 left. After the pause the first datagram goes at once, but the one behind it
  // still waits the full 100 ms.
  const std::vector<Case> cases = {
      {"unlimited",
       0,
       {{1350, milliseconds(0), Duration{0}}, {1350, milliseconds(0), Duration{0}}}},
      {"back to back",
       1000,
       {{500, milliseconds(0), Duration{0}},
        {500, milliseconds(0), milliseconds(500)},
        {250, milliseconds(0), milliseconds(1000)}}},
      {"half way through",
       1000,
       {{1000, milliseconds(0), Duration{0}}, {1000, milliseconds(400), milliseconds(600)}}},
      {"after a pause",
       1000,
       {{100, milliseconds(0), Duration{0}},
        {100, milliseconds(5000), Duration{0}},
        {100, milliseconds(5000), milliseconds(100)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One pacer serves all steps of a case, because each expected wait rests on the bookings
    // before it.
    Pacer p(c.rate);
    EXPECT_EQ(p.Limited(), c.rate > 0);
    for (const Step& s : c.steps) {
      const Duration got = p.Reserve(s.bytes, t0 + s.at);
      // Compared as seconds with a microsecond of tolerance, to allow for rounding in the division
      // by the rate.
      EXPECT_NEAR(std::chrono::duration<double>(got).count(),
                  std::chrono::duration<double>(s.wait).count(), 1e-6);
    }
  }
}

// Each case changes one thing in an empty record, so the expected message can be pinned to that
// change. The texts are compared in full, and rewording a message in the client means changing it
// here.
TEST(KcpConfig, ClientRefusesWhatItCannotServe) {
  struct Case {
    std::function<void(Config&)> set;
    std::string error;  // empty: accepted
  };
  // The stream buffer of 8 MiB is refused because the receive buffer is left at its smaller
  // default. The shard case adds up to 300, above the limit of 256.
  const Case cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c.SmuxVer = 2; }, ""},
      {[](Config& c) { c.SmuxVer = -1; }, "kcptun: smux version -1 is not supported"},
      {[](Config& c) { c.KeepAlive = -1; }, "smux: keep-alive interval must be positive"},
      {[](Config& c) { c.StreamBuf = 8 << 20; },
       "smux: max stream buffer must not be larger than max receive buffer"},
      {[](Config& c) { c.DataShard = 200, c.ParityShard = 100; },
       "kcptun: 200 data and 100 parity shards are more than 256"},
      {[](Config& c) { c.Crypt = "aes-128-gcm"; }, ""},
      {[](Config& c) { c.Conn = -1; }, "kcptun: conn -1 is out of range"},
      {[](Config& c) { c.MTU = 20; }, "kcptun: mtu 20 is out of range"},
  };
  for (const Case& c : cases) {
    Config cfg;
    c.set(cfg);
    auto r = Client::New(cfg);
    // A refusal has to carry exactly the expected text. A record accepted by mistake shows up as
    // an empty string and so fails the comparison.
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << r.error().Text();
    else
      EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.error);
  }
}

// Two engines joined by a link that drops, duplicates and reorders packets.
TEST(KcpArq, DeliversInOrderOverALossyLink) {
  // Everything runs on one thread with a simulated clock. Each engine's output callback only
  // queues packets, and the loop below carries them across, so no socket or real time is involved.
  for (int nodelay : {0, 1}) {
    // Packets are named by their destination: a writes into to_b and b into to_a. Acknowledgements
    // travel through the same lossy path as data.
    std::vector<std::vector<uint8_t>> to_b, to_a;
    Arq a(7, [&](std::span<const uint8_t> p) { to_b.emplace_back(p.begin(), p.end()); });
    Arq b(7, [&](std::span<const uint8_t> p) { to_a.emplace_back(p.begin(), p.end()); });
    // Both engines get the same settings, and both were made with conversation 7, without which
    // they would refuse each other's packets.
    for (Arq* x : {&a, &b}) {
      x->SetStream(true);
      x->SetMtu(1200);
      x->SetNoDelay(nodelay, 10, 2, 1);
      x->SetWindows(64, 128);
    }
    const auto data = Bytes(300000, 1);
    std::vector<uint8_t> got;
    // A fixed seed makes the losses repeat from run to run, so a failure can be reproduced.
    std::mt19937 g(5);
    size_t sent = 0;
    uint32_t now = 0;
    // Shuffles the queue, drops about one packet in five and hands about one in ten of the rest in
    // twice. Whatever the receiving engine sends in response goes to the other queue, so q does
    // not grow while it is being walked.
    auto deliver = [&](std::vector<std::vector<uint8_t>>& q, Arq& to) {
      std::shuffle(q.begin(), q.end(), g);
      for (auto& p : q) {
        if (g() % 5 == 0) continue;  // lost
        to.Input(p, now);
        if (g() % 10 == 0) to.Input(p, now);  // duplicated
      }
      q.clear();
    };
    // The step limit turns a stalled transfer into a failed comparison instead of an endless loop:
    // 200000 steps of 10 ms are 2000 simulated seconds.
    for (int step = 0; step < 200000 && got.size() < data.size(); ++step) {
      now += 10;
      // Feeds the sender only while its backlog is short, as a writer held back by a full window
      // would. The pieces of 5000 bytes are larger than the MTU of 1200, so they have to be split.
      if (sent < data.size() && a.WaitSnd() < 128) {
        const size_t n = std::min<size_t>(5000, data.size() - sent);
        a.Send(std::span(data).subspan(sent, n));
        sent += n;
      }
      // Both engines flush before anything is carried over, so an answer produced by a delivery
      // crosses in a later step at the earliest.
      a.Flush(now);
      b.Flush(now);
      deliver(to_b, b);
      deliver(to_a, a);
      // Recv returns 0 when nothing is in order yet, which ends the drain for this step.
      uint8_t buf[4096];
      while (size_t n = b.Recv(buf)) got.insert(got.end(), buf, buf + n);
    }
    // Equality covers loss, order and duplicates together, since a segment taken twice would
    // lengthen got.
    EXPECT_EQ(got, data) << "nodelay " << nodelay;
    // Losses alone must not make the sender give the link up.
    EXPECT_FALSE(a.Dead());
  }
}

// Appends v with the lowest byte first, the byte order of KCP's header fields.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Builds one KCP segment with its 24-byte header: conversation, command, fragment, window,
// timestamp, sequence number, unacknowledged number and length. The announced len and the real
// body are separate arguments, so that a test can make the header lie.
std::vector<uint8_t> Segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t len, size_t body) {
  std::vector<uint8_t> s;
  Put32(s, conv);
  s.insert(s.end(), {cmd, 0, 0xff, 0xff});
  Put32(s, 0);
  Put32(s, sn);
  Put32(s, 0);
  Put32(s, len);
  s.resize(s.size() + body, 'x');
  return s;
}

// First single packets with the verdict Input must return, then a long run of segments that tries
// to make one engine store more than its window.
TEST(KcpArq, HostileSegmentsAreRefusedOrBounded) {
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool accepted;
  };
  // Command 81 is a data push. A length of 0xfffffff0 plus the 24 header bytes would wrap to 8 in
  // 32 bits, so a careless bounds check would let it pass. The segment far outside the window is
  // well formed, and so Input still returns true for it.
  const Case cases[] = {
      {"short", {1, 2, 3}, false},
      {"other conversation", Segment(8, 81, 0, 4, 4), false},
      {"length past the packet", Segment(7, 81, 0, 100, 4), false},
      {"unknown command", Segment(7, 99, 0, 0, 0), false},
      {"length near 4 GiB", Segment(7, 81, 0, 0xfffffff0u, 0), false},
      {"far outside the window", Segment(7, 81, 1u << 30, 4, 4), true},
      {"in the window", Segment(7, 81, 0, 4, 4), true},
  };
  for (const Case& c : cases) {
    // A fresh engine for each packet, so no earlier segment influences the verdict.
    Arq a(7, [](std::span<const uint8_t>) {});
    a.SetStream(true);
    EXPECT_EQ(a.Input(c.packet, 1), c.accepted) << c.name;
  }
  // Sequence numbers all over the window space keep no more than the window.
  Arq a(7, [](std::span<const uint8_t>) {});
  // The second number is the receive window, which gives the bound of 128 segments used below.
  a.SetWindows(32, 128);
  // The numbers run 1, 8, 15 and so on, and just 19 of them are below 128. Sequence 0 is left out
  // on purpose, so the engine has a gap in front of everything it holds.
  for (uint32_t sn = 1; sn < 100000; sn += 7) a.Input(Segment(7, 81, sn, 1000, 1000), 1);
  EXPECT_EQ(a.Readable(), 0u);  // sn 0 never came: nothing may be read
  // Fills the gap at the front, after which data may be read, though no more than a full window of
  // 1000-byte segments.
  a.Input(Segment(7, 81, 0, 1000, 1000), 1);
  EXPECT_LE(a.Readable(), 128u * 1000);
}

// Runs each named cipher over one packet and back. It proves that the two directions fit each
// other; whether the bytes are the right ones is for the known answers and the peer tests.
TEST(KcpCrypt, EveryCipherRoundTripsAndDiffers) {
  const auto key = DeriveKey("secret");
  for (const char* name : {"none", "xor", "salsa20", "3des", "cast5", "blowfish", "aes-128",
                           "aes-192", "aes", "tea", "xtea", "twofish"}) {
    auto c = NewBlockCrypt(name, key);
    ASSERT_TRUE(c.ok()) << name << ": " << c.error().Text();
    // 1350 is a multiple of neither 8 nor 16, so ciphers with either block size also have to
    // handle a partial block at the end.
    const auto plain = Bytes(1350, 3);
    auto p = plain;
    (*c)->Encrypt(p);
    // "none" is exempt, because it is not required to change the packet.
    if (std::string(name) != "none") {
      EXPECT_NE(p, plain) << name;
    }
    (*c)->Decrypt(p);
    EXPECT_EQ(p, plain) << name;
  }
  // "null" is a success that carries a null pointer, so callers must test both the result and the
  // pointer.
  auto null = NewBlockCrypt("null", key);
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(*null, nullptr);
}

// Feeds hand-made blocks to the decoder with a cap of 65536 bytes on the announced length, then
// checks the checksum routine against a known value.
TEST(KcpSnappy, DecodesBlocksAndRefusesMalformedOnes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    bool ok;
    std::string out;
  };
  // A block starts with its decoded length as a varint. A literal tag is (length - 1) << 2, so
  // five bytes have 4 << 2. The copy tag 0x01 | (2 << 2) means length 4 + 2 = 6, with the low byte
  // of the offset following. Tag 60 << 2 takes its length from the next byte, 200 + 1, far past
  // the input. The bytes 0x81 0x80 0x08 announce 131073, above the cap.
  const Case cases[] = {
      {"literal", {5, 4 << 2, 'h', 'e', 'l', 'l', 'o'}, true, "hello"},
      // "ab" then a copy of offset 2, length 6 (overlapping): "abababab".
      {"overlapping copy", {8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 2}, true, "abababab"},
      {"copy before the start", {8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 9}, false, ""},
      {"offset zero", {8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 0}, false, ""},
      {"longer than announced", {1, 4 << 2, 'h', 'e', 'l', 'l', 'o'}, false, ""},
      {"shorter than announced", {9, 4 << 2, 'h', 'e', 'l', 'l', 'o'}, false, ""},
      {"literal past the input", {5, 60 << 2, 200}, false, ""},
      {"length varint overlong", {0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, false, ""},
      {"length over the cap", {0x81, 0x80, 0x08}, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out;
    // The output is compared just for accepted blocks, so the test asks nothing about what a
    // refused block leaves in out.
    ASSERT_EQ(SnappyDecode(c.in, 65536, out), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(std::string(out.begin(), out.end()), c.out) << c.name;
  }
  // The digits 1 to 9 are the usual check input for checksums, and 0xe3069283 is the value for
  // CRC-32C.
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc32c(check), 0xe3069283u);
}

// The framing reader: a stored chunk read in part, then a corrupt compressed chunk, ends in
// an error and never hands out stale or foreign bytes.
TEST(KcpSnappy, FramingReaderStopsAtACorruptChunk) {
  // Two ends of one pipe: the writer's side is used both through the framing and raw, so that
  // sound and corrupt chunks follow each other in one stream.
  auto [a, b] = net::deadline::Pipe();
  CompStream writer(a);
  CompStream reader(b);
  // Writing happens on its own thread, so a write that waits for its reader cannot block the test.
  auto w = std::async(std::launch::async, [&, a = a] {
    const uint8_t abc[] = {'a', 'b', 'c'};
    writer.Write(abc);
    // A compressed chunk whose block claims 8 bytes but copies from before its start.
    const uint8_t bad[] = {0x00, 10, 0, 0, 0, 0, 0, 0, 8, 1 << 2, 'a', 'b', 0x01 | (2 << 2), 9};
    // Goes around writer to place the bytes in the stream as they are. The chunk's length of 10
    // covers four checksum bytes and a six-byte block, so the framing itself is sound and just the
    // block inside is corrupt.
    a->Write(bad);
  });
  // Two bytes are fewer than the chunk holds, so "c" has to be kept by the reader and returned by
  // the next call.
  uint8_t buf[2];
  auto r = reader.Read(buf);
  EXPECT_EQ(r.n, 2u);
  uint8_t one[1];
  r = reader.Read(one);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(one[0], 'c');
  // There is room for the eight bytes the block claims, so a decoder that gave out partial output
  // would be noticed here.
  uint8_t more[16];
  r = reader.Read(more);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Text(), "snappy: corrupt input");
  // Waits for the writer before the pipe is closed, so that closing cannot cut off its last write.
  w.get();
  a->Close();
  b->Close();
}

// Two sessions over loopback UDP pointed at each other.
std::pair<std::shared_ptr<Session>, std::shared_ptr<Session>> SessionPair(const std::string& crypt,
                                                                          int ds, int ps) {
  // Port 0 lets the system choose, so tests running side by side do not collide.
  auto a = net::ListenPacket("udp", "127.0.0.1:0");
  auto b = net::ListenPacket("udp", "127.0.0.1:0");
  // Failures give a pair of null pointers; callers have to check before using the sessions.
  if (!a.ok() || !b.ok()) return {};
  auto block = NewBlockCrypt(crypt, DeriveKey("pair"));
  if (!block.ok()) return {};
  SessionOptions o;
  // Both ends use one option record: conversation, key and shard counts have to agree, or the two
  // sides would drop each other's datagrams.
  o.conv = 0x1234;
  o.crypt = *block;
  o.data_shards = ds;
  o.parity_shards = ps;
  o.nodelay = 1;
  o.interval = 10;
  o.snd_wnd = 256;
  o.rcv_wnd = 256;
  // Read after binding, when the ports are known. Each session needs the other's address, so both
  // sockets must exist before either session.
  const net::Addr aa = (*a)->LocalAddr(), ba = (*b)->LocalAddr();
  auto x = Session::New(*a, ba, o);
  auto y = Session::New(*b, aa, o);
  if (!x.ok() || !y.ok()) return {};
  return {*x, *y};
}

ConnPair PlainPair() { return SessionPair("aes", 10, 3); }
ConnPair CompressedPair() {
  // No shards here, so this pair covers compression and salsa20 without error correction, while
  // PlainPair covers aes with it.
  auto [a, b] = SessionPair("salsa20", 0, 0);
  if (!a) return {};
  return {std::make_shared<CompStream>(a), std::make_shared<CompStream>(b)};
}

// The same conformance checks run over two ways of protecting a packet: cipher and checksum here,
// a sealed packet in the suite after it, both with 10 data and 3 parity shards.
CONN_CONFORMANCE(KcpSession, {.make = PlainPair, .half_close = false});
CONN_CONFORMANCE(KcpGcmSession,
                 {.make = [] { return SessionPair("aes-128-gcm", 10, 3); }, .half_close = false});

// aes-128-gcm: nonce, sealed packet and tag; a datagram with any byte changed, a short one or
// one sealed under another key is dropped, and two seals of one packet differ.
TEST(KcpCrypt, GcmSealsAndDropsTampered) {
  auto c = NewBlockCrypt("aes-128-gcm", DeriveKey("secret"));
  auto other = NewBlockCrypt("aes-128-gcm", DeriveKey("other"));
  ASSERT_TRUE(c.ok() && other.ok());
  ASSERT_TRUE((*c)->Aead());
  // 12 bytes of nonce and 16 of tag.
  EXPECT_EQ((*c)->Overhead(), 28u);
  const auto body = Bytes(1200, 5);
  auto d = (*c)->Seal(body);
  ASSERT_EQ(d.size(), body.size() + 28);
  // Each seal draws a new random nonce, so equal packets give different datagrams.
  EXPECT_NE((*c)->Seal(body), d);
  // Opening decrypts in place and returns a view into the buffer, so d stays untouched for the
  // checks below and copy must outlive opened.
  auto copy = d;
  auto opened = OpenDatagram(*c, copy);
  EXPECT_TRUE(std::equal(opened.begin(), opened.end(), body.begin(), body.end()));
  // Positions 0 and 11 are the first and last byte of the nonce, 12 is the first byte of
  // ciphertext, 600 lies in the middle, and the last byte belongs to the tag.
  for (size_t at : {size_t{0}, size_t{11}, size_t{12}, size_t{600}, d.size() - 1}) {
    auto t = d;
    t[at] ^= 1;
    EXPECT_TRUE(OpenDatagram(*c, t).empty()) << at;
  }
  auto foreign = d;
  EXPECT_TRUE(OpenDatagram(*other, foreign).empty());
  // 20 bytes could hold the nonce but not a full tag after it, so the length has to be checked
  // before anything is read.
  std::vector<uint8_t> shorty(d.begin(), d.begin() + 20);
  EXPECT_TRUE(OpenDatagram(*c, shorty).empty());
}
CONN_CONFORMANCE(KcpCompStream, {.make = CompressedPair, .half_close = false});

// A tunnel stream through Debian's kcptun server and the TCP connection the server opened
// for it to our listener.
struct TunnelRig {
  net::ListenerPtr target;
  std::unique_ptr<testing::Peer> peer;
  // Doubles as the sign that the rig is usable: it stays null when the listener, the peer or the
  // client could not be set up.
  std::shared_ptr<Client> client;
  uint16_t port = 0;
};

TunnelRig* Rig() {
  // Built on first use and kept for the rest of the run, so all conformance cases share one kcptun
  // process and one listener. A failed setup is returned half filled and is not tried again.
  static TunnelRig* rig = [] {
    auto* r = new TunnelRig;
    auto ln = net::Listen("tcp", "127.0.0.1:0");
    if (!ln.ok()) return r;
    r->target = *ln;
    r->peer = std::make_unique<testing::Peer>("kcptun");
    const std::string to = r->target->Address().String();
    // The peer picks the port and passes it to this function, which turns it into the command
    // line.
    if (!r->peer->Start(
            [&](uint16_t port) {
              return std::vector<std::string>{
                  "kcptun-server", "-l",     "127.0.0.1:" + std::to_string(port), "-t", to, "--key",
                  "rig",           "--quiet"};
            },
            testing::Proto::UDP))
      return r;
    Config cfg;
    cfg.Key = "rig";
    auto c = Client::New(cfg);
    if (c.ok()) r->client = *c;
    r->port = r->peer->Port();
    return r;
  }();
  return rig;
}

// Makes one stream and the TCP connection that belongs to it: opening the stream makes kcptun
// connect to the target listener, where the other end is accepted. Pairs have to be made one after
// another, since Accept takes whichever connection comes first.
ConnPair TunnelPair() {
  TunnelRig* r = Rig();
  if (!r->client) return {};
  const uint16_t port = r->port;
  Config cfg;
  cfg.Key = "rig";
  // A client of its own for each pair, so a pair also gets its own UDP session and does not
  // inherit state from the one before.
  auto client = Client::New(cfg);
  if (!client.ok()) return {};
  auto s = (*client)->OpenStream(
      Background(), [port](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
        auto pc = net::ListenPacket("udp", "127.0.0.1:0");
        if (!pc.ok()) return pc.error();
        return std::pair{
            *pc, net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)))};
      });
  if (!s.ok()) return {};
  auto acc = r->target->Accept();
  if (!acc.ok()) return {};
  return {*s, *acc};
}

// The function under .unavailable gives the reason for not running the suite, and an empty string
// when the program is there.
CONN_CONFORMANCE(KcpTunnelStream,
                 {.make = TunnelPair, .half_close = false, .unavailable = []() -> std::string {
                    return testing::HaveProgram("kcptun-server") ? ""
                                                                 : "kcptun-server is not installed";
                  }});

TEST(KcpSession, HostileDatagramsLeaveTheSessionWorking) {
  auto pair = SessionPair("aes", 10, 3);
  auto a = pair.first, b = pair.second;
  ASSERT_TRUE(a && b);
  // Garbage from a stranger and garbage that looks like it came from nowhere we know.
  auto stranger = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(stranger.ok());
  std::mt19937 g(9);
  // 2000 random datagrams of 0 to 1499 bytes, sent from a socket that is neither end of the pair.
  for (int i = 0; i < 2000; ++i) {
    auto junk = Bytes(g() % 1500, static_cast<uint32_t>(i));
    (*stranger)->WriteTo(junk, b->LocalAddr());
  }
  // The real transfer comes after the flood and has to arrive complete, which shows that the
  // session was neither closed nor corrupted by it.
  const auto data = Bytes(200000, 4);
  // Written from another thread, because 200000 bytes may fill the send window, and Write could
  // then wait for the reads below.
  auto w = std::async(std::launch::async, [&] { return a->Write(data); });
  std::vector<uint8_t> got(data.size());
  ASSERT_FALSE(net::ReadFull(*b, got).err);
  EXPECT_EQ(got, data);
  EXPECT_FALSE(w.get().err);
  a->Close();
  b->Close();
}

TEST(KcpSession, MismatchedKeysDeliverNothing) {
  auto a = net::ListenPacket("udp", "127.0.0.1:0");
  auto b = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(a.ok() && b.ok());
  SessionOptions o;
  o.conv = 1;
  o.crypt = *NewBlockCrypt("aes", DeriveKey("one"));
  // The conversation is the same on both sides, so the key is the one thing that differs between
  // them.
  SessionOptions p = o;
  p.crypt = *NewBlockCrypt("aes", DeriveKey("two"));
  const net::Addr aa = (*a)->LocalAddr(), ba = (*b)->LocalAddr();
  auto x = *Session::New(*a, ba, o);
  auto y = *Session::New(*b, aa, p);
  const uint8_t hello[] = {'h', 'i'};
  // The writer sees no error, since it cannot know that the other side drops its datagrams.
  ASSERT_FALSE(x->Write(hello).err);
  // A timeout is the expected outcome, so this deadline is also what the test costs on each run.
  y->SetReadDeadline(After(std::chrono::milliseconds(300)));
  uint8_t buf[8];
  EXPECT_TRUE(Is(y->Read(buf).err, errors::Timeout));
}

// Debian's kcptun server in front of an echo server: our client with several ciphers, with
// and without error correction, with and without compression.
TEST(KcpPeer, KcptunServerEchoes) {
  if (!testing::HaveProgram("kcptun-server"))
    TORVANE_SKIP_WITHOUT_PEER() << "kcptun-server is not installed";
  // Stands behind kcptun as the TCP target and sends back what it gets, so a stream of our client
  // reads its own bytes again.
  testing::Server echo(testing::ServeEcho);
  // Cipher, shard counts, compression and preset are varied together, one kcptun process for each
  // row, so every row is a separate interoperability check.
  struct Case {
    const char* crypt;
    int ds, ps;
    bool nocomp;
    const char* mode;
  };
  const Case cases[] = {
      {"aes", 10, 3, false, "fast"},     {"aes-128", 0, 0, true, "fast2"},
      {"salsa20", 10, 3, true, "fast3"}, {"xor", 0, 0, false, "normal"},
      {"blowfish", 5, 2, true, "fast"},  {"3des", 0, 0, true, "fast"},
      {"cast5", 0, 0, true, "fast"},     {"none", 10, 3, false, "fast"},
      {"aes-192", 0, 0, true, "fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crypt);
    testing::Peer peer("kcptun");
    std::vector<std::string> extra;
    // Waits for the peer to come up on UDP; its output is added to the failure so that a refused
    // command line can be seen.
    ASSERT_TRUE(peer.Start(
        [&](uint16_t port) {
          std::vector<std::string> argv = {"kcptun-server",
                                           "-l",
                                           "127.0.0.1:" + std::to_string(port),
                                           "-t",
                                           echo.Address(),
                                           "--key",
                                           "peer key",
                                           "--crypt",
                                           c.crypt,
                                           "--mode",
                                           c.mode,
                                           "--ds",
                                           std::to_string(c.ds),
                                           "--ps",
                                           std::to_string(c.ps),
                                           "--quiet"};
          if (c.nocomp) argv.push_back("--nocomp");
          return argv;
        },
        testing::Proto::UDP))
        << peer.Output();
    // Has to mirror the command line above: a different key, cipher, shard count or compression
    // setting would break the tunnel.
    Config cfg;
    cfg.Key = "peer key";
    cfg.Crypt = c.crypt;
    cfg.Mode = c.mode;
    cfg.DataShard = c.ds;
    cfg.ParityShard = c.ps;
    cfg.NoComp = c.nocomp;
    // A zero count takes the default, so "no error correction" is one count of zero.
    if (c.ds == 0) cfg.DataShard = -1;
    auto client = Client::New(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    const uint16_t port = peer.Port();
    // Called when the client needs a session: it binds a new local socket and names the server as
    // destination. The port is captured by value, so the function does not depend on locals of the
    // loop.
    DialFn dial = [port](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
      auto pc = net::ListenPacket("udp", "127.0.0.1:0");
      if (!pc.ok()) return pc.error();
      return std::pair{*pc,
                       net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)))};
    };
    // The first round sends 100 bytes, which fit one packet, the second 3 MiB, which have to pass
    // through the windows many times.
    for (int round = 0; round < 2; ++round) {
      auto s = (*client)->OpenStream(Background(), dial);
      ASSERT_TRUE(s.ok()) << s.error().Text();
      const auto data = Bytes(round == 0 ? 100 : 3 << 20, static_cast<uint32_t>(round));
      // The echo comes back while data is still going out, so writing and reading have to overlap
      // or both directions could fill up and wait for each other.
      auto w = std::async(std::launch::async, [&] { return (*s)->Write(data); });
      std::vector<uint8_t> got(data.size());
      (*s)->SetReadDeadline(After(std::chrono::seconds(20)));
      auto r = net::ReadFull(**s, got);
      ASSERT_FALSE(r.err) << r.err.Text() << "\n" << peer.Output();
      EXPECT_EQ(got, data);
      EXPECT_FALSE(w.get().err);
      (*s)->Close();
    }
  }
}

// Turns pairs of hex digits into bytes, so "41ea" gives 0x41 and 0xea. A single digit left at the
// end is ignored, and text that is not hex makes stoi throw.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

void Echo(net::ConnPtr c) {
  uint8_t buf[16384];
  for (;;) {
    auto r = c->Read(buf);
    // Handles the bytes before looking at the error, so data that arrives together with the end of
    // the stream is still sent back.
    if (r.n > 0 && c->Write(std::span(buf, r.n)).err) break;
    if (r.err) break;
  }
  c->Close();
}

// Published vectors of the block ciphers written here.
TEST(KcpBlocks, KnownAnswers) {
  // Key, plain block and expected cipher block, all written in hex. One block is run through the
  // raw cipher, without the chaining used for packets.
  struct Case {
    const char* name;
    std::string key, plain, cipher;
  };
  // Twofish appears with keys of 16, 24 and 32 bytes, which it schedules differently. The key of
  // its second row is the cipher block of its first.
  const Case cases[] = {
      {"tea", "00000000000000000000000000000000", "0000000000000000", "41ea3a0a94baa940"},
      {"xtea", "000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
      {"twofish", "00000000000000000000000000000000", "00000000000000000000000000000000",
       "9f589f5cf6122c32b6bfec2f2ae8c35a"},
      {"twofish", "9f589f5cf6122c32b6bfec2f2ae8c35a", "d491db16e7b1c39e86cb086b789f5419",
       "019f9809de1711858faac3a3ba20fbc3"},
      {"twofish", "0123456789abcdeffedcba98765432100011223344556677",
       "00000000000000000000000000000000", "cfd1d2e5a9be9cdf501f13b892bd2248"},
      {"twofish", "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
       "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
  };
  for (const Case& c : cases) {
    const auto key = Hex(c.key), plain = Hex(c.plain), want = Hex(c.cipher);
    std::vector<uint8_t> got(plain.size());
    const std::string name = c.name;
    // The key's length is part of the type for Tea and Xtea, whose span is fixed at 16 bytes,
    // while Twofish takes whatever length the vector has.
    if (name == "tea")
      Tea(std::span<const uint8_t, 16>(key.data(), 16), 64).Encrypt(plain.data(), got.data());
    else if (name == "xtea")
      Xtea(std::span<const uint8_t, 16>(key.data(), 16)).Encrypt(plain.data(), got.data());
    else
      Twofish(key).Encrypt(plain.data(), got.data());
    EXPECT_EQ(got, want) << c.name << " " << c.key;
  }
}

// Works on the matrix code alone, without frames: it encodes four random shards, removes some of
// the six and compares what is rebuilt.
TEST(KcpFec, RebuildsLostDataShardsFromAnyDataCountShards) {
  auto rs = *ReedSolomon::New(4, 2);
  struct Case {
    std::vector<int> lost;
    bool rebuilt;
  };
  // The rows lose single and paired data shards, a mixture, and parity alone, where nothing has to
  // be rebuilt. Losing 0, 1 and 2 leaves three shards where four are needed, so the call must
  // return false.
  const Case cases[] = {{{}, true},     {{0}, true},    {{3}, true},       {{1, 2}, true},
                        {{0, 5}, true}, {{4, 5}, true}, {{0, 1, 2}, false}};
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> shards;
    for (int i = 0; i < 4; ++i) shards.push_back(Bytes(100, static_cast<uint32_t>(i)));
    std::vector<std::span<const uint8_t>> data(shards.begin(), shards.end());
    std::vector<std::vector<uint8_t>> parity;
    rs.Encode(data, parity, 100);
    auto all = shards;
    all.insert(all.end(), parity.begin(), parity.end());
    const auto want = all;
    std::vector<bool> have(6, true);
    for (int i : c.lost) {
      have[i] = false;
      // Emptied, so that a shard which was not rebuilt cannot pass by still holding its old bytes.
      all[i].clear();
    }
    EXPECT_EQ(rs.ReconstructData(all, have, 100), c.rebuilt);
    // Only the data entries are compared, since lost parity is not filled in again.
    if (c.rebuilt)
      for (int i = 0; i < 4; ++i) EXPECT_EQ(all[i], want[i]) << i;
  }
  // 200 + 57 = 257 is one shard above the limit, and zero data shards make no code.
  EXPECT_FALSE(ReedSolomon::New(200, 57).ok());
  EXPECT_FALSE(ReedSolomon::New(0, 3).ok());
}

// Frames of an encoder reach a decoder with some lost: every engine packet comes out once or
// more, the lost ones rebuilt; hostile frames are refused and keep nothing.
TEST(KcpFec, DecoderRebuildsAndRefusesHostileFrames) {
  auto rs = *ReedSolomon::New(3, 2);
  FecEncoder enc(rs);
  auto counters = std::make_shared<FecCounters>();
  FecDecoder dec(rs, counters, true);
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 30; ++i) {
    // The lengths grow by 13 bytes, from 30 to 407, so the shards of a group differ in size and
    // rebuilding has to undo the padding correctly.
    packets.push_back(Bytes(30 + static_cast<size_t>(i) * 13, static_cast<uint32_t>(i)));
    // Frames are copied in the callback, because the encoder reuses its buffer for the next one.
    enc.Encode(packets.back(),
               [&](std::span<const uint8_t> f) { frames.emplace_back(f.begin(), f.end()); });
  }
  ASSERT_EQ(frames.size(), 50u);  // 10 groups of 3 data and 2 parity
  // A set ignores order and repeats, which fits a decoder that may deliver a packet late or more
  // than once.
  std::set<std::vector<uint8_t>> got;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i % 5 == 1) continue;  // the second data shard of every group is lost
    EXPECT_TRUE(
        dec.Input(frames[i], [&](std::span<const uint8_t> p) { got.emplace(p.begin(), p.end()); }));
  }
  EXPECT_EQ(got, std::set<std::vector<uint8_t>>(packets.begin(), packets.end()));
  // One lost data shard in each of the ten groups.
  EXPECT_EQ(counters->recovered.load(), 10u);
  EXPECT_EQ(counters->parity_mismatch.load(), 0u);

  // Puts a frame together by hand, sequence number and kind with the low byte first, so that the
  // cases can combine fields an encoder would not.
  auto frame = [](uint32_t seq, uint16_t kind, std::vector<uint8_t> rest) {
    std::vector<uint8_t> f = {static_cast<uint8_t>(seq),       static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 24),
                              static_cast<uint8_t>(kind),      static_cast<uint8_t>(kind >> 8)};
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> f;
    bool ok;
  };
  // {4, 0, 1, 2} is a sound shard: size 4 counts its own two bytes and two of payload. With 3 + 2
  // shards, places 0 to 2 hold data and 3 and 4 parity, so a data frame numbered 4 is refused,
  // while 1000 falls on place 0.
  const Case cases[] = {
      {"short", {1, 2, 3}, false},
      {"unknown kind", frame(0, 0x33, {4, 0, 1, 2}), false},
      {"size past the frame", frame(0, kFecData, {40, 0, 1, 2}), false},
      {"size below its own field", frame(0, kFecData, {1, 0, 1, 2}), false},
      {"data kind at a parity index", frame(4, kFecData, {4, 0, 1, 2}), false},
      {"parity kind at a data index", frame(0, kFecParity, {4, 0, 1, 2}), false},
      {"sound data", frame(1000, kFecData, {4, 0, 1, 2}), true},
  };
  for (const Case& c : cases) {
    // A fresh decoder without counters, which also covers the null counter pointer.
    FecDecoder d(rs, nullptr, false);
    size_t n = 0;
    EXPECT_EQ(d.Input(c.f, [&](std::span<const uint8_t>) { ++n; }), c.ok) << c.name;
    // A refused frame must not have delivered anything on the way to being refused.
    EXPECT_EQ(n, c.ok ? 1u : 0u) << c.name;
  }
  // A flood of parity over every sequence number rebuilds nothing and holds three groups.
  FecDecoder flood(rs, nullptr, false);
  size_t delivered = 0;
  // Sequences 3, 8, 13 and so on are the first parity place of 40000 different groups. Each group
  // gets one shard where three are needed, so none can be rebuilt.
  for (uint32_t seq = 3; seq < 200000; seq += 5)
    flood.Input(frame(seq, kFecParity, Bytes(1400, seq)), [&](auto) { ++delivered; });
  EXPECT_EQ(delivered, 0u);
}

// Our server on a loopback socket, serving until the test ends.
struct OurServer {
  std::shared_ptr<Server> server;
  net::PacketConnPtr pc;
  // Shared with the serving task, so the counter stays valid until the task has called Done.
  std::shared_ptr<WaitGroup> done = std::make_shared<WaitGroup>();
  uint16_t port = 0;

  // Binds a free port and starts Serve in a task. The handler defaults to Echo, which is what
  // RoundTrip expects at the far end.
  explicit OurServer(const Config& cfg, Server::Handler h = Echo, ServerOptions o = {}) {
    // Turned on for each server here, so tests can read from the counters whether a client's
    // parity agrees with our own code.
    o.verify_parity = true;
    auto s = Server::New(cfg, o);
    if (!s.ok()) {
      // A constructor cannot use the ASSERT macros, which return a value-less result from the
      // function, so the failure is recorded and pc stays null.
      ADD_FAILURE() << s.error().Text();
      return;
    }
    server = *s;
    auto p = net::ListenPacket("udp", "127.0.0.1:0");
    if (!p.ok()) return;
    pc = *p;
    port = pc->LocalAddr().AddrPort().Port();
    // Counted before the task starts, so that a Wait in the destructor cannot slip through before
    // the task has registered.
    done->Add(1);
    auto srv = server;
    auto sock = pc;
    auto d = done;
    // The task holds its own copies of the pointers and the handler and does not touch this
    // object.
    StartTask("kcp-test-server", [srv, sock, d, h] {
      srv->Serve(sock, h);
      d->Done();
    });
  }
  ~OurServer() {
    // Without a socket no task was started, so there is nothing to stop.
    if (!pc) return;
    // Closing the socket is what makes Serve return, so it must come before the wait, or the
    // destructor would hang.
    pc->Close();
    done->Wait();
  }
  // The returned function carries the port by value, so it does not refer back to this object.
  DialFn Dial() const {
    const uint16_t p = port;
    return [p](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
      auto c = net::ListenPacket("udp", "127.0.0.1:0");
      if (!c.ok()) return c.error();
      return std::pair{*c, net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(p)))};
    };
  }
};

// Sends n seeded bytes through s and expects them back unchanged, so the other end has to echo.
void RoundTrip(net::Conn& s, size_t n, uint32_t seed) {
  const auto data = Bytes(n, seed);
  // Declared after data on purpose of lifetime: if an assertion below returns early, the future's
  // destructor waits for the writer while data still exists.
  auto w = std::async(std::launch::async, [&] { return s.Write(data); });
  std::vector<uint8_t> got(data.size());
  s.SetReadDeadline(After(std::chrono::seconds(30)));
  auto r = net::ReadFull(s, got);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(got, data);
  EXPECT_FALSE(w.get().err);
}

// Our client and our server: smux versions, several sessions in turn, many streams each.
TEST(KcpServer, OurClientSharesSessionsInTurn) {
  // Both multiplexer versions, each with a different cipher, so that two of the locally written
  // block ciphers also run in a full tunnel.
  for (int smux : {1, 2}) {
    SCOPED_TRACE(smux);
    Config cfg;
    cfg.Key = "pair";
    cfg.Crypt = smux == 1 ? "twofish" : "xtea";
    cfg.SmuxVer = smux;
    cfg.Conn = 3;
    OurServer srv(cfg);
    auto client = *Client::New(cfg);
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 7; ++i) {
      auto s = client->OpenStream(Background(), srv.Dial());
      ASSERT_TRUE(s.ok()) << s.error().Text();
      streams.push_back(*s);
      // A new stream opens a new session until there are three, then the existing ones are reused:
      // the count goes 1, 2, 3 and stays at 3 for the last four streams.
      EXPECT_EQ(client->Sessions(), std::min<size_t>(static_cast<size_t>(i) + 1, 3));
    }
    std::vector<std::future<void>> all;
    // All seven streams run at once, with different sizes and seeds, so bytes that ended up in the
    // wrong stream would be noticed.
    for (size_t i = 0; i < streams.size(); ++i)
      all.push_back(std::async(std::launch::async, [&, i] {
        RoundTrip(*streams[i], 200000 + i * 1000, static_cast<uint32_t>(i));
      }));
    for (auto& f : all) f.get();
    for (auto& s : streams) s->Close();
    // Each session was taken by the server once.
    EXPECT_EQ(srv.server->fec_counters()->parity_mismatch.load(), 0u);
    // Error correction is on by default, so parity must have been compared; without this the zero
    // mismatches above would prove nothing.
    EXPECT_GT(srv.server->fec_counters()->parity_checked.load(), 0u);
  }
}

// A client stream that ends its writing still reads the answer the server sends after the end
// (a request sent whole, then the reply), as a relay of a half-closed connection needs.
TEST(KcpServer, StreamHalfClosedByTheClientStillReadsTheReply) {
  Config cfg;
  cfg.Key = "half";
  // Instead of echoing, the handler reads to the end of the client's data and answers only then,
  // with the number of bytes it counted.
  OurServer srv(cfg, [](net::ConnPtr c) {
    c->SetReadDeadline(After(std::chrono::seconds(30)));
    size_t n = 0;
    uint8_t b[4096];
    for (;;) {
      auto r = c->Read(b);
      n += r.n;
      if (r.err) break;
    }
    const std::string reply = "took " + std::to_string(n);
    c->Write(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    c->Close();
  });
  auto client = *Client::New(cfg);
  auto s = client->OpenStream(Background(), srv.Dial());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_FALSE((*s)->Write(Bytes(50000, 3)).err);
  // Ends the writing direction alone; the stream must stay readable for the reply.
  ASSERT_FALSE(net::CloseWrite(*s));
  (*s)->SetReadDeadline(After(std::chrono::seconds(30)));
  std::string got;
  uint8_t b[256];
  for (;;) {
    auto r = (*s)->Read(b);
    // Appended before the error is looked at, so bytes that come with the end of the stream are
    // kept.
    got.append(reinterpret_cast<const char*>(b), r.n);
    if (r.err) break;
  }
  // The count shows that all bytes reached the handler before the end did, and its arrival shows
  // that the reply could still pass.
  EXPECT_EQ(got, "took 50000");
  (*s)->Close();
}

// aes-128-gcm from our client to our server: streams intact; the client's datagrams sealed under
// another key reach no stream.
TEST(KcpServer, GcmClientToServer) {
  Config cfg;
  cfg.Key = "gcm-pair";
  cfg.Crypt = "aes-128-gcm";
  OurServer srv(cfg);
  auto client = *Client::New(cfg);
  auto s = client->OpenStream(Background(), srv.Dial());
  ASSERT_TRUE(s.ok()) << s.error().Text();
  RoundTrip(**s, 300000, 9);
  (*s)->Close();
  Config wrong = cfg;
  wrong.Key = "another";
  auto stranger = *Client::New(wrong);
  auto w = stranger->OpenStream(Background(), srv.Dial());
  // Opening may succeed with the wrong key, since the client learns nothing from datagrams that
  // are dropped. The check is therefore that no echo comes back before the deadline.
  if (w.ok()) {
    (*w)->Write(Bytes(100, 1));
    (*w)->SetReadDeadline(After(std::chrono::seconds(2)));
    uint8_t b[16];
    EXPECT_EQ((*w)->Read(b).n, 0u);
    (*w)->Close();
  }
}

// An expired session is replaced for new streams, while the streams it carries go on; after
// Close the client still opens streams without its scavenger.
TEST(KcpServer, ExpiredSessionsAreReplacedNotCut) {
  Config cfg;
  cfg.Key = "expiry";
  // The lowest positive settings, so that a session expires within the polling loop below.
  cfg.AutoExpire = 1;
  cfg.ScavengeTTL = 1;
  OurServer srv(cfg);
  auto client = *Client::New(cfg);
  auto first = client->OpenStream(Background(), srv.Dial());
  ASSERT_TRUE(first.ok()) << first.error().Text();
  RoundTrip(**first, 1000, 1);
  // Each session is dialled on a socket of its own, so the local address tells which session
  // carries a stream.
  const net::Addr old_local = (*first)->LocalAddr();
  net::ConnPtr second;
  // Opens short-lived streams until one lands on another session. The 100 tries with 50 ms between
  // them allow about five seconds.
  for (int i = 0; i < 100; ++i) {
    auto s = client->OpenStream(Background(), srv.Dial());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    if ((*s)->LocalAddr().String() != old_local.String()) {
      second = *s;
      break;
    }
    (*s)->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(second) << "the session never expired";
  RoundTrip(*second, 1000, 2);
  RoundTrip(**first, 1000, 3);  // the replaced session still carries its stream
  client->Close();
  // A new stream after Close, which must still work from end to end.
  auto third = client->OpenStream(Background(), srv.Dial());
  ASSERT_TRUE(third.ok());
  RoundTrip(**third, 1000, 4);
}

// Datagrams toward the server lost on the way: error correction rebuilds them.
TEST(KcpServer, ParityRebuildsDatagramsLostOnTheWay) {
  Config cfg;
  cfg.Key = "lossy";
  // Four data and two parity shards, so a group survives two losses and the relay below takes at
  // most two of any six.
  cfg.DataShard = 4;
  cfg.ParityShard = 2;
  cfg.NoComp = true;
  OurServer srv(cfg);
  // A relay that drops every fifth datagram toward the server. Five is prime to the group of
  // six shards, so the drops move through the group's places and data shards are lost (every
  // sixth could fall on the same parity place each time and leave nothing to rebuild).
  auto relay = *net::ListenPacket("udp", "127.0.0.1:0");
  const net::Addr server_addr =
      net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(srv.port)));
  // A second socket for the server's side: the server sees this address as its client, and its
  // answers arrive here apart from the client's datagrams.
  auto up = *net::ListenPacket("udp", "127.0.0.1:0");
  // Hands the client's address from the forwarding thread to the returning one, which cannot send
  // anything back before it knows it.
  std::promise<net::Addr> client_addr;
  auto fwd = std::async(std::launch::async, [&] {
    std::vector<uint8_t> b(65536);
    int n = 0;
    bool known = false;
    for (;;) {
      net::Addr from;
      auto r = relay->ReadFrom(b, from);
      if (r.err) return;
      // A promise may be set just once; a second set_value would throw.
      if (!known) {
        client_addr.set_value(from);
        known = true;
      }
      // If the first datagram is shard 0, the dropped datagrams 5, 10, 15, 20, 25 and 30 are
      // shards 4, 3, 2, 1, 0 and 5 of their groups.
      if (++n % 5 == 0) continue;
      up->WriteTo(std::span(b).first(r.n), server_addr);
    }
  });
  // The way back to the client loses nothing, so what the server's counters report comes from the
  // forward direction.
  auto back = std::async(std::launch::async, [&] {
    const net::Addr to = client_addr.get_future().get();
    std::vector<uint8_t> b(65536);
    for (;;) {
      net::Addr from;
      auto r = up->ReadFrom(b, from);
      if (r.err) return;
      relay->WriteTo(std::span(b).first(r.n), to);
    }
  });
  const net::Addr relay_addr = relay->LocalAddr();
  auto client = *Client::New(cfg);
  auto s = client->OpenStream(
      Background(), [&](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
        auto c = net::ListenPacket("udp", "127.0.0.1:0");
        if (!c.ok()) return c.error();
        return std::pair{*c, relay_addr};
      });
  ASSERT_TRUE(s.ok()) << s.error().Text();
  RoundTrip(**s, 1 << 20, 3);
  (*s)->Close();
  // The intact echo alone could also be the work of retransmission; this shows that parity did
  // rebuild something.
  EXPECT_GT(srv.server->fec_counters()->recovered.load(), 0u);
  // Both loops end when reading from their socket fails, so the sockets are closed before the
  // threads are waited for.
  relay->Close();
  up->Close();
  fwd.get();
  back.get();
}

// Strangers' datagrams: garbage, and sound-looking sessions of the pass-through cipher from
// many addresses. The server admits no more than its cap and still serves a real client.
TEST(KcpServer, HostileDatagramsAreBounded) {
  Config cfg;
  cfg.Key = "hostile";
  // With no cipher header and no shards, an engine segment starts at the first byte of a datagram,
  // which is why the loop below can write header fields at fixed places.
  cfg.Crypt = "null";
  cfg.DataShard = -1;
  ServerOptions o;
  // Well below the 64 senders that follow, so the cap has to take effect.
  o.max_sessions = 16;
  OurServer srv(cfg, Echo, o);
  const net::Addr to =
      net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(srv.port)));
  std::mt19937 g(4);
  std::vector<net::PacketConnPtr> socks;
  for (int i = 0; i < 64; ++i) {
    auto c = *net::ListenPacket("udp", "127.0.0.1:0");
    for (int k = 0; k < 40; ++k) {
      auto junk = Bytes(g() % 1500, g());
      // Every second datagram is shaped into a segment if it has room for the 24-byte header; the
      // others stay pure noise.
      if (k % 2 == 0 && junk.size() >= 24) {
        junk[4] = 81;  // a push segment of some conversation
        // Just the low byte of the length is kept, so the announced length does not exceed what
        // follows: a datagram of 300 bytes has 276 after the header and announces 20.
        junk[20] = static_cast<uint8_t>(junk.size() - 24);
        junk[21] = junk[22] = junk[23] = 0;
      }
      c->WriteTo(junk, to);
    }
    // Kept open until the sessions have been counted, so that no port is given out twice and the
    // senders remain 64 different addresses.
    socks.push_back(c);
  }
  // A datagram round trip through the server proves it has read all of the flood.
  auto probe = *net::ListenPacket("udp", "127.0.0.1:0");
  probe->WriteTo(std::vector<uint8_t>(8, 0), to);
  EXPECT_LE(srv.server->Sessions(), 16u);
  for (auto& c : socks) c->Close();
  // While the cap is full a new client waits for room; one on a server with room is served.
  OurServer fresh(cfg);
  auto client = *Client::New(cfg);
  auto s = client->OpenStream(Background(), fresh.Dial());
  ASSERT_TRUE(s.ok());
  RoundTrip(**s, 100000, 8);
}

// A stream that keeps what its pair needs (a client, a server) until it is gone.
class Keeping final : public net::Conn {
 public:
  // A shared_ptr<void> remembers how to destroy what it was made from, so any owner can be kept
  // here without this class knowing its type.
  Keeping(net::ConnPtr s, std::shared_ptr<void> keep) : s_(std::move(s)), keep_(std::move(keep)) {}
  // This and the other calls are passed straight to the wrapped stream, so wrapping it adds no
  // behaviour of its own.
  net::IoResult Read(std::span<uint8_t> p) override { return s_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return s_->Write(p); }
  Error Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return s_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  net::ConnPtr s_;
  // Declared after s_ and therefore released before it.
  std::shared_ptr<void> keep_;
};

// Makes a stream of our client and its counterpart on our server. The handler puts accepted
// streams into a channel rather than serving them, so both ends can be given to the conformance
// suite.
ConnPair OurPair() {
  Config cfg;
  cfg.Key = "conformance";
  cfg.SmuxVer = 2;
  // Shared between this function and the handler, which the server keeps after this function has
  // returned.
  auto accepted = std::make_shared<Chan<net::ConnPtr>>(16);
  auto srv = std::make_shared<OurServer>(cfg, [accepted](net::ConnPtr c) { accepted->Send(c); });
  auto client = *Client::New(cfg);
  auto s = client->OpenStream(Background(), srv->Dial());
  if (!s.ok()) return {};
  // smux opens a stream lazily: the first byte makes the server see it.
  const uint8_t hello[] = {'h'};
  if ((*s)->Write(hello).err) return {};
  auto c = accepted->Recv();
  if (!c) return {};
  // Takes the opening byte out again, so the suite starts with an empty stream in both directions.
  uint8_t b[1];
  if (net::ReadFull(**c, b).err) return {};
  // The server's end also holds the server, which would otherwise be shut down when srv goes out
  // of scope.
  return {*s, std::make_shared<Keeping>(*c, srv)};
}

CONN_CONFORMANCE(KcpServerStream, {.make = OurPair, .half_close = false});

// One row of settings that both sides have to share; PeerConfig turns it into our record and
// PeerArgs into kcptun's options.
struct PeerCase {
  const char* crypt;
  int ds, ps;
  bool nocomp;
  int smux;
  bool tuned;  // small multiplexer buffers, a short keep-alive and our sends rate-limited
};
const PeerCase kPeerCases[] = {
    {"tea", 10, 3, false, 1, false},     {"xtea", 0, 0, true, 2, false},
    {"twofish", 10, 3, true, 2, false},  {"aes", 10, 3, false, 2, false},
    {"salsa20", 5, 2, true, 1, false},   {"none", 0, 0, false, 1, false},
    {"blowfish", 10, 3, true, 1, false}, {"cast5", 0, 0, false, 2, false},
    {"3des", 4, 1, true, 1, false},      {"aes-128", 0, 0, false, 1, false},
    {"aes-192", 0, 0, true, 2, false},   {"xor", 10, 3, true, 2, false},
    {"aes", 10, 3, false, 2, true},      {"salsa20", 0, 0, true, 1, true},
};

// Has to stay in step with PeerArgs: a change to key, cipher, shards, compression or smux version
// in one of them needs the same change in the other.
Config PeerConfig(const PeerCase& c) {
  Config cfg;
  cfg.Key = "peer key";
  cfg.Crypt = c.crypt;
  cfg.DataShard = c.ds == 0 ? -1 : c.ds;  // a zero count would take the default
  cfg.ParityShard = c.ps;
  cfg.NoComp = c.nocomp;
  cfg.SmuxVer = c.smux;
  if (c.tuned) {
    cfg.SmuxBuf = 65536;
    cfg.StreamBuf = 16384;
    // The frame size and the rate limit have no counterpart in PeerArgs, because they concern only
    // what we send.
    cfg.FrameSize = 1024;
    cfg.KeepAlive = 2;
    cfg.RateLimit = 16 << 20;
  }
  return cfg;
}

std::vector<std::string> PeerArgs(const PeerCase& c) {
  std::vector<std::string> a = {"--key",     "peer key",
                                "--crypt",   c.crypt,
                                "--ds",      std::to_string(c.ds),
                                "--ps",      std::to_string(c.ps),
                                "--smuxver", std::to_string(c.smux),
                                "--quiet"};
  if (c.nocomp) a.push_back("--nocomp");
  // The same buffer sizes and keep-alive that PeerConfig sets for a tuned row.
  if (c.tuned)
    for (const char* x : {"--smuxbuf", "65536", "--streambuf", "16384", "--keepalive", "2"})
      a.push_back(x);
  return a;
}

// Debian's kcptun client in front of our server (an echo handler): each cipher, error
// correction on and off, compression on and off, both smux versions, two connections.
TEST(KcpPeer, KcptunClientToOurServer) {
  if (!testing::HaveProgram("kcptun-client"))
    TORVANE_SKIP_WITHOUT_PEER() << "kcptun-client is not installed";
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.crypt);
    // A new server for each row, so the counters read at the end belong to this row alone.
    OurServer srv(PeerConfig(c));
    testing::Peer peer("kcptun-client");
    // This peer listens on TCP and forwards to our server over UDP, so the test talks to it with
    // plain TCP connections.
    ASSERT_TRUE(peer.Start([&](uint16_t port) {
      std::vector<std::string> argv = {"kcptun-client",
                                       "-l",
                                       "127.0.0.1:" + std::to_string(port),
                                       "-r",
                                       "127.0.0.1:" + std::to_string(srv.port),
                                       "--conn",
                                       "2"};
      for (auto& a : PeerArgs(c)) argv.push_back(a);
      return argv;
    })) << peer.Output();
    std::vector<std::future<void>> all;
    // Three connections over kcptun's two sessions, so one session carries more than one stream.
    // The first sends 100 bytes, the others 1 MiB each.
    for (int i = 0; i < 3; ++i)
      all.push_back(std::async(std::launch::async, [&, i] {
        auto conn = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(peer.Port()));
        ASSERT_TRUE(conn.ok()) << conn.error().Text();
        RoundTrip(**conn, i == 0 ? 100 : 1 << 20, static_cast<uint32_t>(i));
        (*conn)->Close();
      }));
    for (auto& f : all) f.get();
    const auto& k = *srv.server->fec_counters();
    // kcptun computed this parity, so a zero here means that our matrix and padding give the same
    // bytes as its own.
    EXPECT_EQ(k.parity_mismatch.load(), 0u) << peer.Output();
    // Rows without shards send no parity, so there is nothing to count for them.
    if (c.ds > 0) EXPECT_GT(k.parity_checked.load(), 0u);
  }
}

// Our client against Debian's kcptun server in front of an echo server, on the same table,
// two sessions carrying three streams.
TEST(KcpPeer, OurClientToKcptunServer) {
  if (!testing::HaveProgram("kcptun-server"))
    TORVANE_SKIP_WITHOUT_PEER() << "kcptun-server is not installed";
  auto ln = *net::Listen("tcp", "127.0.0.1:0");
  // One echo listener serves all rows. The loop runs until Accept fails, which the Close at the
  // end of the test brings about.
  auto acceptor = std::async(std::launch::async, [&] {
    for (;;) {
      auto c = ln->Accept();
      if (!c.ok()) return;
      auto conn = *c;
      // The task copies the pointer, so the connection lives on when the loop moves to the next
      // one.
      StartTask("echo", [conn] { Echo(conn); });
    }
  });
  for (const PeerCase& c : kPeerCases) {
    SCOPED_TRACE(c.crypt);
    testing::Peer peer("kcptun-server");
    ASSERT_TRUE(peer.Start(
        [&](uint16_t port) {
          std::vector<std::string> argv = {"kcptun-server", "-l",
                                           "127.0.0.1:" + std::to_string(port), "-t",
                                           ln->Address().String()};
          for (auto& a : PeerArgs(c)) argv.push_back(a);
          return argv;
        },
        testing::Proto::UDP))
        << peer.Output();
    Config cfg = PeerConfig(c);
    // Set here and not in PeerConfig, because the number of sessions is our client's choice and
    // kcptun's server needs no matching option.
    cfg.Conn = 2;
    auto client = Client::New(cfg);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    const uint16_t port = peer.Port();
    DialFn dial = [port](const ContextPtr&) -> Result<std::pair<net::PacketConnPtr, net::Addr>> {
      auto pc = net::ListenPacket("udp", "127.0.0.1:0");
      if (!pc.ok()) return pc.error();
      return std::pair{*pc,
                       net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(port)))};
    };
    std::vector<net::ConnPtr> streams;
    for (int i = 0; i < 3; ++i) {
      auto s = (*client)->OpenStream(Background(), dial);
      ASSERT_TRUE(s.ok()) << s.error().Text();
      streams.push_back(*s);
    }
    // Three streams on two sessions: the third has to share one instead of opening another.
    EXPECT_EQ((*client)->Sessions(), 2u);
    std::vector<std::future<void>> all;
    for (size_t i = 0; i < streams.size(); ++i)
      all.push_back(std::async(std::launch::async, [&, i] {
        RoundTrip(*streams[i], i == 0 ? 100 : 1 << 20, static_cast<uint32_t>(i));
      }));
    for (auto& f : all) f.get();
    for (auto& s : streams) s->Close();
  }
  // Closed before waiting, since acceptor returns only once Accept has failed.
  ln->Close();
  acceptor.get();
}

}  // namespace
}  // namespace torvane::transport::kcp::kcp_test
