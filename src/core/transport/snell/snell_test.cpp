/*
 * Checks the Snell layers from the key up: Argon2id subkeys against libsodium, request headers and
 * replies, end-of-request markers, version 4 framing and padding, and UDP packets. Stream tests
 * join a client and a server Snell over a TCP pair and compare what one side writes with what the
 * other reads. Framing tests work on raw bytes instead: a writer's output is captured by its exact
 * length, or a frame is sealed by hand, and then replayed into a fresh reader. An Error tests true
 * when it holds a failure, so ASSERT_FALSE around a call means that it succeeded.
 */
#include "core/transport/snell/snell.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <future>
#include <thread>

#include "core/common/net/readfull.h"
#include "core/transport/snell/v4.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/stub_conn.h"

namespace torvane::transport::snell::snell_test {
namespace {

using torvane::testing::Bytes;
using torvane::testing::TcpPair;
using torvane::testing::Text;

const std::string kPsk = "snell-test-psk";
std::span<const uint8_t> Psk() { return Bytes(kPsk); }

// A client and a server Snell over one TCP connection.
std::pair<SnellPtr, SnellPtr> SnellPair(int version) {
  auto [a, b] = TcpPair();
  return {ClientStreamConn(a, Psk(), version), ServerStreamConn(b, Psk(), version)};
}

// Collects n bytes across as many records as it takes. On an error or an early end the result
// shrinks to what arrived, so the caller's size or content check fails.
std::vector<uint8_t> ReadSome(net::Conn& c, size_t n) {
  std::vector<uint8_t> out(n);
  auto r = net::ReadFull(c, out);
  out.resize(r.n);
  return out;
}

// libsodium's Argon2id of the same parameters, the independent check of the derivation.
std::vector<uint8_t> SodiumArgon2id(std::span<const uint8_t> psk, std::span<const uint8_t> salt,
                                    size_t length) {
  std::vector<uint8_t> out(length);
  // The memory limit here is in bytes, 8192, where the code under test gives Argon2 the same
  // amount as 8 KiB. libsodium wants at least 16 bytes of output, so shorter lengths cannot be
  // compared this way.
  EXPECT_EQ(crypto_pwhash(out.data(), out.size(), reinterpret_cast<const char*>(psk.data()),
                          psk.size(), salt.data(), 3, 8192, crypto_pwhash_ALG_ARGON2ID13),
            0);
  return out;
}

struct KeyCase {
  std::string psk;
  std::array<uint8_t, 16> salt;
  size_t length;
};

std::vector<KeyCase> KeyCases() {
  std::array<uint8_t, 16> counting{}, ones{}, mixed{};
  for (size_t i = 0; i < 16; ++i) {
    counting[i] = static_cast<uint8_t>(i);
    ones[i] = 0xff;
    // The product wraps at 256: i = 6 gives 233, i = 7 gives 270, stored as 14.
    mixed[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  // The explicit length keeps the leading zero byte; without it the string would end there and be
  // empty.
  std::string binary("\0\x01\xfe\xff zero inside", 16);
  // The lengths fall on both sides of 64 bytes, where Argon2's final hash changes from one BLAKE2b
  // output to a chain of them: 16, 32, 33 and 64 take the first way, 100 and 1024 the second.
  return {{"", {}, 32},
          {"snell-test-psk", {}, 32},
          {"snell-test-psk", counting, 32},
          {"snell-test-psk", ones, 32},
          {"Snell-test-psk", counting, 32},
          {binary, mixed, 32},
          {std::string(300, 'p'), mixed, 32},
          {"short", counting, 16},
          {"short", counting, 33},
          {"short", counting, 64},
          {"short", ones, 100},
          {"short", mixed, 1024}};
}

TEST(SnellKey, MatchesLibsodium) {
  // sodium_init returns 0 the first time and 1 when the library is already set up; both are fine
  // here.
  ASSERT_GE(sodium_init(), 0);
  for (const KeyCase& c : KeyCases()) {
    // The second salt byte is enough to tell the salts apart in a failure: 0 for the zero salt, 1
    // for counting, 48 for mixed and 255 for ones.
    SCOPED_TRACE(::testing::Message() << "psk of " << c.psk.size() << " bytes, salt "
                                      << int(c.salt[1]) << ", " << c.length << " bytes out");
    std::vector<uint8_t> got(c.length);
    ASSERT_FALSE(DeriveKeyBytes(Bytes(c.psk), c.salt, got));
    EXPECT_EQ(got, SodiumArgon2id(Bytes(c.psk), c.salt, c.length));
    // Twice in a row on one thread: the reused work area leaves nothing behind.
    std::vector<uint8_t> again(c.length);
    ASSERT_FALSE(DeriveKeyBytes(Bytes(c.psk), c.salt, again));
    EXPECT_EQ(again, got);
    // DeriveKey takes a span of exactly 32 bytes, so only the rows of that length can be compared
    // with it.
    if (c.length == 32) {
      uint8_t key[32];
      ASSERT_FALSE(DeriveKey(Bytes(c.psk), c.salt, key));
      EXPECT_EQ(std::vector<uint8_t>(key, key + 32), got);
    }
  }
}

TEST(SnellKey, BadInput) {
  uint8_t key[32];
  uint8_t salt[17] = {};
  // The salt must be exactly 16 bytes: 15 here and the whole 17-byte array next are both refused
  // before the work area is marked busy.
  EXPECT_TRUE(DeriveKey(Psk(), std::span(salt, 15), key));
  EXPECT_TRUE(DeriveKey(Psk(), salt, key));
  uint8_t tiny[3];
  // This one passes the salt check and fails inside Argon2, whose shortest output is 4 bytes. The
  // work area is already marked busy by then, so the success that follows shows that the failure
  // path cleared the flag.
  EXPECT_TRUE(DeriveKeyBytes(Psk(), std::span(salt, 16), tiny));
  // A failure leaves the thread's work area usable.
  ASSERT_FALSE(DeriveKey(Psk(), std::span(salt, 16), key));
  EXPECT_EQ(std::vector<uint8_t>(key, key + 32), SodiumArgon2id(Psk(), std::span(salt, 16), 32));
}

// Threads deriving at once each use their own work area and all get libsodium's keys.
TEST(SnellKey, ConcurrentThreads) {
  ASSERT_GE(sodium_init(), 0);
  const std::vector<KeyCase> cases = KeyCases();
  // The expected keys are computed before any thread starts, so the threads only read this table
  // and the cases.
  std::vector<std::vector<uint8_t>> want;
  for (const KeyCase& c : cases) want.push_back(SodiumArgon2id(Bytes(c.psk), c.salt, c.length));
  constexpr int kThreads = 4, kRounds = 20;
  // One counter per thread: no two threads write the same element, so no lock is needed, and the
  // counts are read only after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // With 12 rows and a step of 3 the four threads start at rows 0, 3, 6 and 9, and each still
      // covers the whole table in a round.
      for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < cases.size(); ++i) {
          // Each thread walks the table from its own place so that different inputs overlap.
          const size_t k = (i + t * 3) % cases.size();
          std::vector<uint8_t> got(cases[k].length);
          if (DeriveKeyBytes(Bytes(cases[k].psk), cases[k].salt, got) || got != want[k])
            ++mismatches[t];
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

TEST(SnellHeader, RequestBytes) {
  for (auto [version, reuse, command] :
       std::initializer_list<std::tuple<int, bool, uint8_t>>{{1, false, 1},
                                                             {1, true, 5},
                                                             {2, false, 5},
                                                             {2, true, 5},
                                                             {3, false, 1},
                                                             {3, true, 5},
                                                             {4, false, 1},
                                                             {4, true, 5}}) {
    auto [c, s] = SnellPair(version);
    ASSERT_FALSE(WriteHeaderWithReuse(*c, "example.com", 443, version, reuse));
    // 4 fixed bytes, 11 of host name and 2 of port make 17.
    auto got = ReadSome(*s, 17);
    std::vector<uint8_t> want{1, command, 0, 11};
    for (char ch : std::string("example.com")) want.push_back(static_cast<uint8_t>(ch));
    // The port goes high byte first: 443 = 1 * 256 + 187.
    want.insert(want.end(), {1, 187});
    EXPECT_EQ(got, want) << version << reuse;
  }
  // A name that one length byte cannot carry goes nowhere.
  auto [a, b] = TcpPair();
  EXPECT_TRUE(Is(WriteHeaderWithReuse(*a, std::string(256, 'h'), 80, 4, false), ErrHostTooLong));
  // The deadline turns silence into a timeout the test can check; without it the read would wait
  // for bytes that must not come.
  b->SetReadDeadline(After(std::chrono::milliseconds(100)));
  uint8_t x[1];
  EXPECT_TRUE(b->Read(x).err.Timeout());

  for (int version : {3, 4}) {
    auto [c, s] = SnellPair(version);
    ASSERT_FALSE(WriteUDPHeader(*c, version));
    EXPECT_EQ(ReadSome(*s, 3), (std::vector<uint8_t>{1, 6, 0}));
  }
  // The version is checked before the write, so the header is refused even though the stream
  // itself works.
  auto [c2, s2] = SnellPair(2);
  EXPECT_TRUE(Is(WriteUDPHeader(*c2, 2), ErrUnsupportUDPVersion));
}

TEST(SnellReply, Codes) {
  struct Case {
    std::vector<uint8_t> reply;
    std::string error;
  };
  // After the byte 2 come a code, a length and that many bytes of text: 101, 10 and the ten
  // letters of "Remote EOF". The row with length 0 checks that an empty message is still a
  // complete error.
  for (const Case& k : {Case{{0, 'd'}, ""}, Case{{2, 7, 0}, "server reported code: 7, message: "},
                        Case{{2, 101, 10, 'R', 'e', 'm', 'o', 't', 'e', ' ', 'E', 'O', 'F'},
                             "server reported code: 101, message: Remote EOF"},
                        Case{{1}, "command not support"}, Case{{9}, "command not support"}}) {
    auto [c, s] = SnellPair(4);
    ASSERT_FALSE(WriteHeaderWithReuse(*c, "h", 1, 4, false));
    ASSERT_FALSE(s->Write(k.reply).err);
    uint8_t buf[8];
    // The first read takes the reply before any data: for a 0 it goes on to return the "d" behind
    // it, otherwise it returns the error and no bytes.
    auto r = c->Read(buf);
    if (k.error.empty()) {
      EXPECT_EQ(Text(std::span(buf, r.n)), "d");
    } else {
      EXPECT_EQ(r.err.Text(), k.error);
    }
  }
  // A server's reads never take a byte as a reply.
  auto [c, s] = SnellPair(3);
  ASSERT_FALSE(c->Write(Bytes("xyz")).err);
  EXPECT_EQ(Text(ReadSome(*s, 3)), "xyz");
}

// The end-of-request marker: read as "zero chunk", then the stream goes on (versions 1 to 4).
TEST(SnellStream, MarkerAndReuse) {
  for (int version : {1, 2, 3, 4}) {
    SCOPED_TRACE(version);
    auto [c, s] = SnellPair(version);
    ASSERT_FALSE(WriteHeaderWithReuse(*c, "h", 1, version, true));
    // 4 fixed bytes, 1 of host and 2 of port; the second request below has a host of two letters
    // and so takes 8.
    EXPECT_EQ(ReadSome(*s, 7).size(), 7u);
    // Had this sent a marker, the server would meet it where HalfClose's is expected below, and
    // HalfClose's own would then cut short the read of the second header.
    EXPECT_FALSE(c->Write({}).err);  // the stream contract: nothing is sent
    ASSERT_FALSE(s->Write(std::vector<uint8_t>{0, 'o', 'k'}).err);
    ASSERT_FALSE(s->WriteMarker());
    EXPECT_EQ(Text(ReadSome(*c, 2)), "ok");
    uint8_t buf[64];
    auto r = c->Read(buf);
    EXPECT_TRUE(Is(r.err, ErrZeroChunk())) << r.err.Text();
    // Besides sending the marker this clears the client's reply flag. Without that the 0 that
    // opens the next answer would be read as data in place of the "2".
    ASSERT_FALSE(HalfClose(*c));
    r = s->Read(buf);
    EXPECT_TRUE(Is(r.err, ErrZeroChunk())) << r.err.Text();
    // The next request on the same stream reads a fresh reply.
    ASSERT_FALSE(WriteHeaderWithReuse(*c, "h2", 2, version, true));
    EXPECT_EQ(ReadSome(*s, 8).size(), 8u);
    ASSERT_FALSE(s->Write(std::vector<uint8_t>{0, '2'}).err);
    EXPECT_EQ(Text(ReadSome(*c, 1)), "2");
  }
}

// The AEAD stream with the marker: every read hands out one record, so datagrams stay apart.
TEST(SnellStream, OneRecordPerRead) {
  for (int version : {1, 3, 4}) {
    auto [c, s] = SnellPair(version);
    ASSERT_FALSE(c->WritePacketFrame(Bytes("first")).err);
    ASSERT_FALSE(c->WritePacketFrame(Bytes("second")).err);
    // Gives both records time to arrive before the first read, so a read that joined them would
    // return 11 bytes and be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t buf[64];
    auto r = s->Read(buf);
    EXPECT_EQ(Text(std::span(buf, r.n)), "first");
    r = s->Read(buf);
    EXPECT_EQ(Text(std::span(buf, r.n)), "second");
  }
}

// A connection that reads these bytes, then the end of the stream.
net::ConnPtr Fed(const std::vector<uint8_t>& bytes) {
  auto [a, b] = TcpPair();
  EXPECT_FALSE(a->Write(bytes).err);
  // Closing only the writing side lets the reader take all the bytes and then meet the end of the
  // stream instead of waiting for more.
  a->CloseWrite();
  return b;
}

// The raw bytes one side wrote: reads everything until the writer's end is reached.
std::vector<uint8_t> Wire(const net::ConnPtr& raw, size_t n) {
  // Takes exactly n bytes. Asking for more than was sent waits on a writer that is still open, and
  // asking for fewer leaves the rest for the next call.
  std::vector<uint8_t> out(n);
  EXPECT_FALSE(net::ReadFull(*raw, out).err);
  return out;
}

TEST(SnellV4, FrameSchedule) {
  {
    auto [a, b] = TcpPair();
    auto w = std::make_shared<V4Conn>(a, Psk());
    // A fixed padding length makes the first frame's size on the wire predictable.
    w->SetInitialPaddingForTest(300);
    std::vector<uint8_t> data(3000, 'p');
    ASSERT_FALSE(w->Write(data).err);
    // 16 + 23 + 300 + (1105 + 16) = 1460, then 23 + 1895 + 16.
    auto wire = Wire(b, 1460 + 23 + 1895 + 16);
    // The replay starts with the salt, from which the new reader derives the same key.
    auto reader = std::make_shared<V4Conn>(Fed(wire), Psk());
    std::vector<uint8_t> got(4000);
    // The buffer has room for all 3000 bytes, so a return of 1105 shows where the writer cut the
    // first frame.
    auto r1 = reader->Read(got);
    EXPECT_EQ(r1.n, 1105u);
    auto r2 = reader->Read(got);
    EXPECT_EQ(r2.n, 1895u);
  }
  {
    // After a pause of more than 30 s the next chunk is cut at 1421 again.
    auto [a, b] = TcpPair();
    auto w = std::make_shared<V4Conn>(a, Psk());
    w->SetInitialPaddingForTest(256);
    TimePoint now = Now();
    // The writer reads the time from this local variable, so the pause below is made by adding 31
    // s, with no waiting. The variable must outlive the writer's last write.
    w->SetClockForTest([&] { return now; });
    std::vector<uint8_t> data(5000, 'q');
    ASSERT_FALSE(w->Write(std::span(data).first(100)).err);
    // Drains the first write, 100 bytes sealed into 116 plus salt, header and padding, so that the
    // next capture starts at a frame header.
    Wire(b, 16 + 23 + 256 + 116);
    now += std::chrono::seconds(31);
    ASSERT_FALSE(w->Write(data).err);
    // 1421 (1460 on the wire), then the rest, 3579, under the grown limit 2842 ... no: 2842
    // then 737.
    auto wire = Wire(b, (23 + 1421 + 16) + (23 + 2842 + 16) + (23 + 737 + 16));
    // Header and tag add 39 bytes to each of the three frames: 5000 + 3 * 39 = 5117.
    EXPECT_EQ(wire.size(), 5117u);
  }
  {
    // One byte still carries the padding; zero bytes send the salt and a bare header.
    auto [a, b] = TcpPair();
    auto w = std::make_shared<V4Conn>(a, Psk());
    w->SetInitialPaddingForTest(260);
    ASSERT_FALSE(w->Write(Bytes("x")).err);
    EXPECT_EQ(Wire(b, 16 + 23 + 260 + 17).size(), 316u);
    auto [c, d] = TcpPair();
    auto z = std::make_shared<V4Conn>(c, Psk());
    // On the version 4 connection itself an empty write is the marker, unlike on the Snell above
    // it. As the first write it still needs the salt: 16 + 23 = 39 bytes, with no padding.
    ASSERT_FALSE(z->Write({}).err);
    EXPECT_EQ(Wire(d, 39).size(), 39u);
    d->SetReadDeadline(After(std::chrono::milliseconds(100)));
    uint8_t more[1];
    EXPECT_TRUE(d->Read(more).err.Timeout());
  }
  {
    auto [a, b] = TcpPair();
    auto w = std::make_shared<V4Conn>(a, Psk());
    // A packet has to stay in one frame, so WritePacketFrame refuses 16384 bytes, where Write cuts
    // long data into several frames.
    std::vector<uint8_t> big(16384);
    EXPECT_TRUE(Is(w->WritePacketFrame(big).err, ErrV4FrameTooLarge));
    b->SetReadDeadline(After(std::chrono::milliseconds(100)));
    uint8_t one[1];
    EXPECT_TRUE(b->Read(one).err.Timeout());  // nothing was sent, not even the salt
  }
}

// Merged reads hand out the whole data frames already received, never past the end of a
// request; without them a read is one frame.
TEST(SnellV4, MergedReads) {
  auto [a, b] = TcpPair();
  auto w = std::make_shared<V4Conn>(a, Psk());
  // With no padding the first frame is as plain as the others, and the sizes below add up from the
  // data alone.
  w->SetInitialPaddingForTest(0);
  for (std::string f : {"a", "bb", "ccc"}) ASSERT_FALSE(w->WritePacketFrame(Bytes(f)).err);
  ASSERT_FALSE(w->Write({}).err);
  ASSERT_FALSE(w->Write(Bytes("dd")).err);
  // The salt, then 23 + data + 16 for each data frame: 40, 41 and 42. The marker is a bare header
  // of 23, and "dd" takes 41 again.
  const auto wire = Wire(b, 16 + 40 + 41 + 42 + 23 + 41);
  for (bool merge : {true, false}) {
    SCOPED_TRACE(merge);
    auto r = std::make_shared<V4Conn>(Fed(wire), Psk());
    r->SetMergeReads(merge);
    std::vector<std::string> reads;
    uint8_t buf[64];
    for (;;) {
      auto got = r->Read(buf);
      // The marker ends a request and not the stream, so it is noted and the reading goes on to
      // "dd".
      if (Is(got.err, ErrZeroChunk())) {
        reads.push_back("|");
        continue;
      }
      if (got.err) {
        EXPECT_TRUE(Is(got.err, errors::EOF_)) << got.err.Text();
        break;
      }
      reads.push_back(Text(std::span(buf, got.n)));
    }
    const std::vector<std::string> want =
        merge ? std::vector<std::string>{"abbccc", "|", "dd"}
              : std::vector<std::string>{"a", "bb", "ccc", "|", "dd"};
    EXPECT_EQ(reads, want);
  }
  // A small buffer takes only the frames that fit whole; a broken frame is reported after the
  // data before it.
  auto broken = wire;
  // This is byte 127. The third frame starts at 97 and its header ends before 120, so the header
  // still opens and the check on the sealed bytes 120 to 138 fails.
  broken[16 + 40 + 41 + 30] ^= 1;  // in the third frame's payload
  auto r = std::make_shared<V4Conn>(Fed(broken), Psk());
  r->SetMergeReads(true);
  // After "a" one byte of room is left, too little for "bb", which waits whole for the next read.
  uint8_t two[2];
  auto got = r->Read(two);
  EXPECT_EQ(Text(std::span(two, got.n)), "a");
  got = r->Read(two);
  EXPECT_EQ(Text(std::span(two, got.n)), "bb");
  uint8_t buf[64];
  got = r->Read(buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_TRUE(got.err);
}

// Frames a writer of this library would never send, sealed by hand.
std::vector<uint8_t> HandFrame(uint8_t type, uint16_t p, uint16_t n) {
  uint8_t salt[16] = {3};
  uint8_t key[32];
  EXPECT_FALSE(DeriveKey(Psk(), salt, key));
  // The derivation gives 32 bytes, of which AES-128 uses the first 16.
  auto aead = shadowsocks::NewAead(shadowsocks::AeadKind::AesGcm, std::span(key, 16));
  std::vector<uint8_t> out(salt, salt + 16);
  // Seven header bytes, with both numbers high byte first (16384 becomes 0x40, 0x00), and room for
  // the 16-byte tag.
  uint8_t h[23] = {type,
                   0,
                   0,
                   static_cast<uint8_t>(p >> 8),
                   static_cast<uint8_t>(p),
                   static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n)};
  // The first seal under a new salt's key uses the zero nonce, which is where a fresh reader
  // starts too.
  uint8_t nonce[12] = {};
  // Sealed in place: the ciphertext replaces the seven bytes and the tag fills the rest of the
  // array.
  aead->Seal(nonce, h, 7);
  out.insert(out.end(), h, h + 23);
  return out;
}

TEST(SnellV4, BadFrames) {
  struct Case {
    uint8_t type;
    uint16_t p, n;
    Error want;
  };
  // No payload follows these headers, so the reader has to decide from the header alone. The last
  // row is a well-formed marker: it shows that hand-sealed frames open, and so that the other rows
  // fail for their values and not for their seal.
  for (const Case& k : {Case{4, 5, 0, ErrV4ZeroChunkPadding}, Case{5, 0, 10, ErrV4InvalidHeader},
                        Case{4, 0, 16384, ErrV4FrameTooLarge}, Case{4, 0, 0, ErrZeroChunk()}}) {
    auto reader = std::make_shared<V4Conn>(Fed(HandFrame(k.type, k.p, k.n)), Psk());
    uint8_t buf[16];
    auto r = reader->Read(buf);
    EXPECT_TRUE(Is(r.err, k.want))
        << r.err.Text() << " for " << int(k.type) << "/" << k.p << "/" << k.n;
  }
}

TEST(SnellV4, Padding) {
  // Pairs of a length in bytes and a number of one bits: 0 and 8 are the extremes of a single
  // byte, and 1234 of the 2400 bits in 300 bytes is an ordinary case.
  for (auto [p, k] :
       std::initializer_list<std::pair<size_t, int64_t>>{{1, 0}, {1, 8}, {300, 1234}}) {
    auto pad = MakeV4BitCountPadding(p, k);
    ASSERT_TRUE(pad.ok());
    int64_t ones = 0;
    for (uint8_t b : *pad) ones += std::popcount(b);
    EXPECT_EQ(ones, k);
  }
  // The set bits land anywhere: over many draws every position is taken.
  uint32_t seen = 0;
  // If the draws are uniform, one draw of 3 bits in 32 misses a given position with chance 29/32,
  // and 300 draws all miss it with a chance of about 1.5e-13, so a false failure is not a concern.
  for (int i = 0; i < 300; ++i) {
    auto pad = MakeV4BitCountPadding(4, 3);
    ASSERT_TRUE(pad.ok());
    for (size_t b = 0; b < 4; ++b) seen |= static_cast<uint32_t>((*pad)[b]) << (8 * b);
  }
  EXPECT_EQ(seen, 0xFFFFFFFFu);
  // Two bytes hold 16 bits, so 17 cannot be placed; a negative count is refused with the same
  // error.
  EXPECT_TRUE(Is(MakeV4BitCountPadding(2, 17).error(), ErrV4InvalidBitCount));
  EXPECT_TRUE(Is(MakeV4BitCountPadding(2, -1).error(), ErrV4InvalidBitCount));
  // Random-looking ciphertext gets padding that moves the share of one bits out of the middle.
  std::vector<uint8_t> sealed(1121);
  for (size_t i = 0; i < sealed.size(); ++i)
    sealed[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
  auto pad = MakeV4Padding(sealed, 400);
  EXPECT_EQ(pad.size(), 400u);
  EXPECT_TRUE(MakeV4Padding(sealed, 0).empty());
}

TEST(SnellUDP, Packets) {
  struct Out final : torvane::testing::StubConn {
    // Keeps the writes apart, so that the bytes of one packet can be checked as one write.
    std::vector<std::vector<uint8_t>> writes;
    net::IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
    net::IoResult Write(std::span<const uint8_t> p) override {
      writes.emplace_back(p.begin(), p.end());
      return {p.size(), Error()};
    }
  } out;
  // A SOCKS5 address: type 1 for IPv4, four address bytes and the port. The packet replaces the
  // type with a zero host length and the IP version, 4.
  const uint8_t v4[] = {1, 10, 1, 2, 3, 0, 53};
  // The count returned covers the payload only, not the address in front of it: 1 here, and 0 for
  // the empty payload below.
  ASSERT_EQ(WritePacket(out, v4, Bytes("q")).n, 1u);
  EXPECT_EQ(out.writes.back(), (std::vector<uint8_t>{1, 0, 4, 10, 1, 2, 3, 0, 53, 'q'}));
  std::vector<uint8_t> name{3, 255};
  name.insert(name.end(), 255, 'n');
  name.insert(name.end(), {0, 53});
  ASSERT_EQ(WritePacket(out, name, {}).n, 0u);
  // 1 command byte, 1 length byte, 255 of name and 2 of port.
  EXPECT_EQ(out.writes.back().size(), 259u);
  // The IPv4 prefix takes 9 bytes, so this payload makes a packet of 16383; one byte more makes
  // 16384 and is refused.
  std::vector<uint8_t> payload(16374);
  EXPECT_FALSE(WritePacket(out, v4, payload).err);
  payload.push_back(0);
  EXPECT_TRUE(Is(WritePacket(out, v4, payload).err, ErrUDPPayloadTooLarge));
  const uint8_t short_v4[] = {1, 10, 1};
  EXPECT_TRUE(Is(WritePacket(out, short_v4, {}).err, ErrUDPAddressInvalid));
  EXPECT_TRUE(Is(WritePacket(out, {}, {}).err, ErrUDPAddressTooLarge));

  // An IP request may end right after the port. A domain request may not: the table below has one
  // without a payload, and it is an error.
  auto parsed = ParseUDPRequest(std::vector<uint8_t>{1, 0, 4, 10, 1, 2, 3, 0, 53});
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->payload.empty());
  EXPECT_EQ(parsed->ip.String(), "10.1.2.3");
  std::vector<uint8_t> mapped{1, 0, 6,    0,    0, 0, 0, 0, 0, 0, 0,
                              0, 0, 0xff, 0xff, 9, 8, 7, 6, 0, 1, 'x'};
  parsed = ParseUDPRequest(mapped);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->ip.String(), "9.8.7.6");
  parsed = ParseUDPRequest(std::vector<uint8_t>{1, 3, 'a', '.', 'b', 0, 53, 'p'});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->host, "a.b");
  EXPECT_EQ(parsed->port, 53);
  // Each row breaks at a later point or on another branch, and the text tells which check refused
  // it. The IPv4 row, for one, is a single port byte short.
  for (auto [packet, text] : std::initializer_list<std::pair<std::vector<uint8_t>, const char*>>{
           {{1}, "snell invalid UDP request"},
           {{2, 0}, "snell invalid UDP request"},
           {{1, 3, 'a', '.', 'b', 0, 53}, "snell invalid UDP domain request"},
           {{1, 0}, "snell invalid UDP IP request"},
           {{1, 0, 4, 1, 2, 3, 4, 0}, "snell invalid UDP IPv4 request"},
           {{1, 0, 6, 1, 2, 3}, "snell invalid UDP IPv6 request"},
           {{1, 0, 5, 1, 2, 3}, "snell invalid UDP address type"}}) {
    auto r = ParseUDPRequest(packet);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), text);
  }
  // A response has to carry an IP address as its source, so a host name is refused.
  EXPECT_TRUE(Is(WritePacketResponse(out, net::Addr("udp", std::string("name.test:53")), {}).err,
                 ErrUDPResponseAddress));
}

TEST(SnellUDP, ThroughTheStream) {
  auto [c, s] = SnellPair(4);
  ASSERT_FALSE(WriteUDPHeader(*c, 4));
  EXPECT_EQ(ReadSome(*s, 3).size(), 3u);
  // The reply byte goes out alone; the packet connection's first read must consume it before it
  // takes a datagram.
  ASSERT_FALSE(s->Write(std::vector<uint8_t>{0}).err);
  auto pc = NewPacketConn(c);
  const net::Addr to = net::Addr::UDP(*net::AddrPort::Parse("10.0.0.1:53"));
  ASSERT_FALSE(pc->WriteTo(Bytes("query"), to).err);
  uint8_t buf[600];
  auto r = s->Read(buf);
  // One read returns one record, so r.n bounds exactly one packet. The parsed payload is a view
  // into buf and has to be checked before buf is used again below.
  auto req = ParseUDPRequest(std::span(buf, r.n));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(Text(req->payload), "query");
  std::vector<uint8_t> answer(500, 'a');
  ASSERT_FALSE(WritePacketResponse(*s, to, answer).err);
  ASSERT_FALSE(WritePacketResponse(*s, to, Bytes("next")).err);
  net::Addr from;
  auto got = pc->ReadFrom(std::span(buf, 100), from);  // the rest of that datagram is lost
  EXPECT_EQ(got.n, 100u);
  EXPECT_EQ(from, to);
  // Reads the second record whole: the 400 bytes cut from the first one do not appear here.
  got = pc->ReadFrom(buf, from);
  EXPECT_EQ(Text(std::span(buf, got.n)), "next");
}

}  // namespace
}  // namespace torvane::transport::snell::snell_test
