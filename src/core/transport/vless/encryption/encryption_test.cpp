/*
 * Checks record sealing, header masking, option parsing and both handshakes against fixed vectors,
 * exact error texts and round trips. The record tests need no sockets: bytes captured in one
 * MemConn's written become another's input, and the two ends agree only if they start from the
 * same key, context and counter. The handshake tests run a client and a server over a connected
 * pair, or feed a recorded hello to the server alone. Tickets live in the client and server
 * instances rather than in a connection, so the order of handshakes inside a test matters: a 1-RTT
 * handshake has to come first to supply the ticket that later 0-RTT ones use.
 */
#include "core/transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include <cstdlib>
#include <fstream>

#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/transport/vless/encryption/pair_test.h"
#include "core/transport/vless/encryption/vectors_test.h"
#include "testing/stub_conn.h"

namespace torvane::transport::vless::encryption::encryption_test {
namespace {

using testpair::Handshake;
using testpair::MlkemKeys;
using testpair::TcpPair;
using testpair::X25519Keys;

// Gives repeatable bytes for a seed. Since 7 * 256 is 0 modulo 256, i * 7 alone would repeat every
// 256 bytes; adding i >> 8 shifts each block by one, so two 8192-byte records that are swapped or
// doubled show up as a mismatch (their starts differ by 32).
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// A stream that records what is written to it and hands out what it was given to read.
class MemConn final : public torvane::testing::StubConn {
 public:
  std::vector<uint8_t> written;
  std::vector<uint8_t> input;
  size_t pos = 0;
  // Caps what one Read returns. With 1, the reader gets a single byte per call and has to carry
  // its state over from call to call.
  size_t max_read = SIZE_MAX;
  net::IoResult Read(std::span<uint8_t> p) override {
    // Exhausted input reports EOF with zero bytes instead of blocking. ReadAll relies on this to
    // finish, and a server fed a short hello gets an error rather than a hang.
    if (pos >= input.size()) return {0, errors::EOF_};
    size_t n = std::min({p.size(), input.size() - pos, max_read});
    std::memcpy(p.data(), input.data() + pos, n);
    pos += n;
    return {n, Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    written.insert(written.end(), p.begin(), p.end());
    ++writes;
    return {p.size(), Error()};
  }
  // Counts Write calls, so a test can tell one large write from several small ones carrying the
  // same bytes.
  int writes = 0;
};

// Goes into both Writer and Reader, and into the masking streams of the split-header test. Ends
// built from different bytes would not understand each other.
const Bytes kUnitedKey(96, 0x42);

// Two record connections over memory with matching keys: what a writes, b can read.
std::shared_ptr<CommonConn> Writer(std::shared_ptr<MemConn> m) {
  // Only the sending cipher is set, so this connection is for writing; Reader sets only PeerAead.
  // The context {1, 2, 3} and the final flag must be the same in both helpers, or the first record
  // fails to authenticate.
  auto c = std::make_shared<CommonConn>(m, true);
  c->UnitedKey = kUnitedKey;
  c->Aead = NewAEAD(Bytes{1, 2, 3}, kUnitedKey, true);
  return c;
}
std::shared_ptr<CommonConn> Reader(std::shared_ptr<MemConn> m) {
  auto c = std::make_shared<CommonConn>(m, true);
  c->UnitedKey = kUnitedKey;
  c->PeerAead = NewAEAD(Bytes{1, 2, 3}, kUnitedKey, true);
  return c;
}

// Reads until any error, not just EOF, and drops that error. A record that fails to open therefore
// appears as output that is too short, which is why callers compare the whole result with what was
// sent.
std::vector<uint8_t> ReadAll(net::Conn& c, size_t chunk) {
  std::vector<uint8_t> out, buf(chunk);
  for (;;) {
    auto r = c.Read(buf);
    // Bytes are kept before the error is looked at, because a read may deliver data and an error
    // together.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) return out;
  }
}

// Accepted lengths run from 17 to 17000, both included: 0x4268 is 66 * 256 + 104 = 17000 and
// 0x4269 is one too many. A length out of range is still returned next to the error, while a wrong
// first byte leaves the length at 0. The error text prints the header bytes in decimal.
TEST(VlessEncryptionRecords, HeaderBounds) {
  struct Case {
    std::array<uint8_t, 5> h;
    size_t length;
    std::string err;
  } cases[] = {
      {{0x17, 3, 3, 0, 17}, 17, ""},
      {{0x17, 3, 3, 0x42, 0x68}, 17000, ""},
      {{0x17, 3, 3, 0, 16}, 16, "invalid header: [23 3 3 0 16]"},
      {{0x17, 3, 3, 0x42, 0x69}, 17001, "invalid header: [23 3 3 66 105]"},
      {{0x16, 3, 3, 0, 40}, 0, "invalid header: [22 3 3 0 40]"},
  };
  for (const auto& c : cases) {
    Header h = DecodeHeader(c.h);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.err ? h.err.Text() : "", c.err);
  }
}

// Lower-case hex without separators, the form in which the reference vectors hold their expected
// bytes.
std::string Hex(ByteView b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Two writes sealed under the derived keys match the independent computation byte for byte,
// also across a re-keying; the masked form matches too, and both read back.
TEST(VlessEncryptionRecords, ReferenceVectors) {
  Bytes united(96);
  // The key, IV, context and plaintext follow simple formulas, cut to a byte. They are inputs of
  // the expected strings in vectors_test.h, so changing a formula here means computing those
  // strings again.
  for (size_t i = 0; i < united.size(); ++i) united[i] = static_cast<uint8_t>(3 * i + 1);
  std::array<uint8_t, 16> iv{};
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(11 * i + 5);
  for (const auto& v : vectors::kRecordCases) {
    SCOPED_TRACE(v.name);
    Bytes context(static_cast<size_t>(v.context_len)), plain(static_cast<size_t>(v.plain_len));
    for (size_t i = 0; i < context.size(); ++i) context[i] = static_cast<uint8_t>(7 * i + 2);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(5 * i + 9);
    // Writer and reader each need an AEAD of their own: sealing and opening advance the counter
    // inside the object, so a shared one would be out of step by the time the reader starts.
    auto fresh = [&] {
      auto a = NewAEAD(context, united, v.aes);
      // Places the counter one step below its maximum, so that the two writes reach the re-keying
      // instead of needing an impossible number of records.
      if (v.near_max) {
        a->Nonce.fill(0xFF);
        a->Nonce[11] = 0xFE;
      }
      return a;
    };
    auto m = std::make_shared<MemConn>();
    CommonConn w(m, v.aes);
    w.UnitedKey = united;
    w.Aead = fresh();
    w.Write(plain);
    w.Write(plain);
    EXPECT_EQ(Hex(m->written), v.records);

    auto wire = std::make_shared<MemConn>();
    // The second argument masks what is written and the third unmasks what is read; the null
    // stream marks the direction this object does not use. The last two arguments are the bytes to
    // skip in each direction, zero here because the stream opens with a record header.
    XorConn x(wire, NewCTR(united, iv), nullptr, 0, 0);
    Bytes records = m->written;
    x.WriteMasked(records);
    EXPECT_EQ(Hex(wire->written), v.masked);

    auto in = std::make_shared<MemConn>();
    in->input = wire->written;
    // Stacks the layers as a live connection does: XorConn restores the headers, then CommonConn
    // opens the records. The CTR stream is created anew from the same key and IV, since the
    // keystream has to start at its beginning.
    CommonConn r(std::make_shared<XorConn>(in, nullptr, NewCTR(united, iv), 0, 0), v.aes);
    r.UnitedKey = united;
    r.PeerAead = fresh();
    Bytes twice = plain;
    twice.insert(twice.end(), plain.begin(), plain.end());
    EXPECT_EQ(ReadAll(r, 4096), twice);
  }
}

TEST(VlessEncryptionRecords, CounterNoncesAndExplicitNonce) {
  const Bytes key(32, 7);
  AEAD a(std::span<const uint8_t, 32>(key.data(), 32), true);
  // Room for the three message bytes and the 16-byte authentication tag.
  uint8_t out[16 + 3];
  const uint8_t msg[3] = {1, 2, 3};
  a.Seal(out, nullptr, msg, {});
  // The counter is big-endian: after one seal the last byte, index 11, is 1 and the rest are zero.
  std::array<uint8_t, 12> one{};
  one[11] = 1;
  EXPECT_EQ(a.Nonce, one);
  uint8_t explicit_nonce[12] = {9};
  a.Seal(out, explicit_nonce, msg, {});
  EXPECT_EQ(a.Nonce, one);  // an explicit nonce leaves the counter alone
  a.Nonce.fill(0xFF);
  a.Nonce[11] = 0xFE;
  // The value just below the maximum does not count as the maximum. The next seal steps from FE to
  // FF and only then does NonceAtMax turn true, which is the point the connection's re-keying
  // depends on.
  EXPECT_FALSE(a.NonceAtMax());
  a.Seal(out, nullptr, msg, {});
  EXPECT_TRUE(a.NonceAtMax());
  a.Seal(out, nullptr, msg, {});
  EXPECT_EQ(a.Nonce, (std::array<uint8_t, 12>{}));  // wraps to all zero
}

TEST(VlessEncryptionRecords, WritesAreCutIntoRecordsOf8192) {
  auto m = std::make_shared<MemConn>();
  auto w = Writer(m);
  auto data = Pattern(20000, 1);
  ASSERT_EQ(w->Write(data).n, 20000u);
  // An empty write sends nothing, not even an empty record; the three lengths and three writes
  // expected below would otherwise be four.
  EXPECT_EQ(w->Write({}).n, 0u);
  std::vector<size_t> lens;
  // Walks the wire format: five header bytes, of which the last two hold the big-endian length of
  // ciphertext plus 16-byte tag. Taking 16 off gives the plaintext size, so 20000 bytes come out
  // as 8192 + 8192 + 3616.
  for (size_t off = 0; off < m->written.size();) {
    ASSERT_EQ(m->written[off], 0x17);
    size_t l = size_t{m->written[off + 3]} << 8 | m->written[off + 4];
    lens.push_back(l - 16);
    off += 5 + l;
  }
  EXPECT_EQ(lens, (std::vector<size_t>{8192, 8192, 3616}));
  EXPECT_EQ(m->writes, 3);

  // Read back in small buffers: a record larger than the buffer is handed out over several
  // reads without reading the connection again.
  auto in = std::make_shared<MemConn>();
  in->input = m->written;
  auto r = Reader(in);
  std::vector<uint8_t> buf(1000);
  auto first = r->Read(buf);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.n, 1000u);
  // The first read had to take in and open a whole record to hand out 1000 bytes. If the second
  // read moves in->pos, the leftover plaintext was not used.
  const size_t consumed = in->pos;
  EXPECT_EQ(r->Read(buf).n, 1000u);
  EXPECT_EQ(in->pos, consumed);
  auto rest = ReadAll(*r, 1000);
  std::vector<uint8_t> got(data.begin(), data.begin() + 2000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, data);
}

TEST(VlessEncryptionRecords, RekeyingAtTheLastCounterValueStaysInStep) {
  auto m = std::make_shared<MemConn>();
  auto w = Writer(m);
  // Both ends must start from the same counter, so the reader's PeerAead gets the identical value
  // further down. Five full records follow, and each seal moves the counter one step: from FD to
  // FE, then FF, then round to the start.
  w->Aead->Nonce.fill(0xFF);
  w->Aead->Nonce[11] = 0xFD;
  auto data = Pattern(5 * 8192, 3);
  ASSERT_EQ(w->Write(data).n, data.size());
  auto in = std::make_shared<MemConn>();
  in->input = m->written;
  auto r = Reader(in);
  r->PeerAead->Nonce = std::array<uint8_t, 12>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD};
  // The reader gets no signal that a new key is in use. It has to switch after the same record as
  // the writer, or everything from record 4 on fails to open and the output ends early.
  EXPECT_EQ(ReadAll(*r, 65536), data);
  // Record 3 was sealed with the last counter value; records 4 and 5 under a derived key, whose
  // counter starts again.
  std::array<uint8_t, 12> two{};
  two[11] = 2;
  EXPECT_EQ(w->Aead->Nonce, two);
}

TEST(VlessEncryptionRecords, TamperedRecordFails) {
  auto m = std::make_shared<MemConn>();
  auto w = Writer(m);
  w->Write(Pattern(100, 4));
  auto in = std::make_shared<MemConn>();
  in->input = m->written;
  // The record is 5 + 100 + 16 = 121 bytes long, so index 50 lies in the ciphertext. The header
  // stays intact and the failure has to come from authentication.
  in->input[50] ^= 1;
  uint8_t buf[200];
  EXPECT_EQ(Reader(in)->Read(buf).err.Text(), "cipher: message authentication failed");
  in->input = m->written;
  // The header still announces 116 bytes but only 55 follow it. A stream that stops inside a
  // record must give UnexpectedEOF, so that a cut connection is not mistaken for a clean end.
  in->input.resize(60);
  // The first reader moved the position, so it is rewound for the second. That one is a new
  // Reader, whose counter starts again in step with the record.
  in->pos = 0;
  EXPECT_TRUE(Is(Reader(in)->Read(buf).err, errors::UnexpectedEOF));
}

// Masking: byte-sized writes and reads split every header; the peer still unmasks them.
TEST(VlessEncryptionRecords, XorMaskingSurvivesSplitHeaders) {
  auto plain_mem = std::make_shared<MemConn>();
  auto w = Writer(plain_mem);
  // Gives four records, the last holding only 11 bytes, so the masker has to find headers after
  // both full and short bodies.
  auto data = Pattern(3 * 8192 + 11, 5);
  w->Write(data);
  const Bytes records = plain_mem->written;

  const std::array<uint8_t, 16> iv{1, 2, 3};
  auto wire = std::make_shared<MemConn>();
  // Skips three bytes on the writing side; the reading XorConn below has its 3 in the last place
  // instead. If the two skips differ, the peer takes the wrong bytes for a header and loses track
  // of every later one.
  XorConn out(wire, NewCTR(kUnitedKey, iv), nullptr, 3, 0);
  Bytes stream = {0xAA, 0xBB, 0xCC};  // skipped bytes ahead of the first header
  stream.insert(stream.end(), records.begin(), records.end());
  for (uint8_t b : stream) ASSERT_FALSE(out.Write(std::span(&b, 1)).err);
  // Masking replaces bytes in place and adds none, so offsets on the wire equal offsets in the
  // stream: the first header is at 3 to 7 and its record body starts at 8.
  ASSERT_EQ(wire->written.size(), stream.size());
  EXPECT_EQ(wire->written[0], 0xAA);
  EXPECT_NE(wire->written[3], 0x17);  // the header is masked
  // Only headers are masked. The body is already ciphertext and passes through unchanged.
  EXPECT_TRUE(std::equal(stream.begin() + 8, stream.begin() + 100, wire->written.begin() + 8));

  auto back = std::make_shared<MemConn>();
  back->input = wire->written;
  back->max_read = 1;
  XorConn in(back, nullptr, NewCTR(kUnitedKey, iv), 0, 3);
  EXPECT_EQ(ReadAll(in, 7), stream);
}

// An option reads name, mode, ticket setting, then keys and padding pieces, separated by dots.
// "abc" is not refused as a bad key but leaves the key list empty, whereas 40 characters, 30 bytes
// decoded, are refused as a key. "99-35-35" fails although its length is 35, because a chance
// below 100 could leave the first padding out. In the last client case the larger end of each
// length counts: 65000 + 600 = 65600 exceeds 65553, though the piece names 0 as its upper end.
TEST(VlessEncryptionOptions, Texts) {
  auto x = X25519Keys();
  auto m = MlkemKeys();
  struct Case {
    std::string option;
    std::string err;  // "" accepted
  } client[] = {
      {"", ""},
      {"none", ""},
      {"mlkem768x25519plus.native.0rtt." + x.client, ""},
      {"mlkem768x25519plus.random.1rtt." + m.client + "." + x.client + ".100-35-35.0-5-10", ""},
      {"mlkem768x25519plus.native.0rtt",
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519.native.0rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519.native.0rtt." + x.client},
      {"mlkem768x25519plus.plain.0rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.plain.0rtt." + x.client},
      {"mlkem768x25519plus.native.2rtt." + x.client,
       "invaild vless encryption value: mlkem768x25519plus.native.2rtt." + x.client},
      {"mlkem768x25519plus.native.0rtt." + x.server.substr(0, 40),
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt." + x.server.substr(0, 40)},
      {"mlkem768x25519plus.native.0rtt.abc", "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.native.0rtt." + x.client + ".99-35-35",
       "failed to use encryption: first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.native.0rtt." + x.client + ".100-35",
       "failed to use encryption: invalid padding lenth/gap parameter: 100-35"},
      {"mlkem768x25519plus.native.0rtt." + x.client + ".100--35",
       "failed to use encryption: invalid padding lenth/gap parameter: 100--35"},
      {"mlkem768x25519plus.native.0rtt." + x.client + ".100-x-35",
       "failed to use encryption: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"mlkem768x25519plus.native.0rtt." + x.client + ".100-35-65000.0-0-0.100-600-0",
       "failed to use encryption: total padding length must not be larger than 65553"},
  };
  for (const auto& c : client) {
    auto r = NewClient(c.option);
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.err) << c.option;
  }
  // The server's texts never show its private keys.
  Case server[] = {
      {"none", ""},
      {"mlkem768x25519plus.native.600s." + x.server + "." + m.server, ""},
      {"mlkem768x25519plus.xorpub.300-600s." + m.server, ""},
      {"mlkem768x25519plus.native.0." + x.server, ""},
      {"mlkem768x25519plus.native.6x0s." + x.server,
       "invaild vless decryption value: mlkem768x25519plus.native.6x0s.[hidden]"},
      {"mlkem768x25519plus.native.1-2-3." + x.server,
       "invaild vless decryption value: mlkem768x25519plus.native.1-2-3.[hidden]"},
      {"mlkem768x25519plus.native.70000s." + x.server,
       "invaild vless decryption value: mlkem768x25519plus.native.70000s.[hidden]"},
      {"mlkem768x25519plus.native.600s." + m.client,
       "invaild vless decryption value: mlkem768x25519plus.native.600s.[hidden]"},
      {"mlkem768x25519plus.native.600s.pad", "failed to use decryption: empty nfsSKeysBytes"},
  };
  for (const auto& c : server) {
    auto r = NewServer(c.option);
    EXPECT_EQ(r.ok() ? "" : r.error().Text(), c.err) << c.option;
    // An accepted option need not come with an instance, so the pointer is tested before Close.
    if (r.ok() && *r) (*r)->Close();
  }
  auto s = NewServer("mlkem768x25519plus.native.300-600s." + x.server);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->SecondsFrom, 300);
  EXPECT_EQ((*s)->SecondsTo, 600);
  // A second Init is refused instead of replacing the keys of a server that may be in use.
  EXPECT_EQ((*s)->Init({Bytes(32, 1)}, 0, 0, 0, "").Text(), "already initialized");
  (*s)->Close();
  // The missing setup is reported before the connection is touched, so a null connection is enough
  // here.
  EXPECT_EQ(ClientInstance().Handshake(nullptr).error().Text(), "uninitialized");
}

TEST(VlessEncryptionOptions, PaddingDraws) {
  auto p = ParsePadding("100-35-35");
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CreatPadding(*p).length, 35u);
  // Pieces alternate between lengths and gaps: 40-50 is a length, 7-7 a gap in milliseconds,
  // 100-200 a second length. That gives two lengths and one gap. The upper end is excluded, except
  // that equal ends, as in 7-7, give that very value.
  auto q = ParsePadding("100-40-50.100-7-7.0-100-200");
  ASSERT_TRUE(q.ok());
  for (int i = 0; i < 50; ++i) {
    auto d = CreatPadding(*q);
    ASSERT_EQ(d.lens.size(), 2u);
    EXPECT_GE(d.lens[0], 40u);
    EXPECT_LT(d.lens[0], 50u);
    EXPECT_TRUE(d.lens[1] == 0 || (d.lens[1] >= 100 && d.lens[1] < 200));  // drawn on a roll of 0
    EXPECT_EQ(d.gaps_ms, std::vector<int64_t>{7});
  }
  for (int i = 0; i < 50; ++i) {
    auto d = CreatPadding({});  // the defaults
    EXPECT_GE(d.lens[0], 111u);
    // Covers the sum of both default lengths, where the other checks look at a single draw.
    EXPECT_LT(d.length, 1111u + 3333u);
    EXPECT_LT(d.gaps_ms[0], 111);
  }
}

class VlessEncryptionHandshake : public ::testing::TestWithParam<std::string> {};

// Sends size bytes from a to b and about half as many back. The content check in both directions
// shows that each side's sending key matches the other's receiving key.
void Exchange(net::Conn& a, net::Conn& b, size_t size) {
  auto up = Pattern(size, 9), down = Pattern(size / 2 + 1, 10);
  // Runs in a thread of its own because a large write can block until b reads. The answer below is
  // written with nobody reading yet, so it has to fit into the connection's buffers; keep that in
  // mind when raising size.
  auto w = std::async(std::launch::async, [&] { return a.Write(up).err; });
  std::vector<uint8_t> got(up.size());
  ASSERT_FALSE(net::ReadFull(b, got).err);
  EXPECT_EQ(got, up);
  EXPECT_FALSE(w.get());
  ASSERT_FALSE(b.Write(down).err);
  got.resize(down.size());
  ASSERT_FALSE(net::ReadFull(a, got).err);
  EXPECT_EQ(got, down);
}

// A chain of three hops of both kinds; 1-RTT, then 0-RTT with the ticket, both carrying data.
TEST_P(VlessEncryptionHandshake, FullThenResumed) {
  const std::string mode = GetParam();
  // Client and server must list the hops in the same order, each with its own half of the key
  // pair.
  auto h1 = X25519Keys(), h2 = MlkemKeys(), h3 = X25519Keys();
  auto client = NewClient("mlkem768x25519plus." + mode + ".0rtt." + h1.client + "." + h2.client +
                          "." + h3.client);
  auto server = NewServer("mlkem768x25519plus." + mode + ".600s." + h1.server + "." + h2.server +
                          "." + h3.server);
  ASSERT_TRUE(client.ok() && server.ok());
  auto full = Handshake(**client, **server);
  ASSERT_TRUE(full.client.ok()) << full.client.error().Text();
  ASSERT_TRUE(full.server.ok()) << full.server.error().Text();
  // Client is set only on a resumed connection that has not yet had a valid record from the
  // server, so it tells the two kinds of handshake apart.
  EXPECT_FALSE((*full.client)->Client);
  EXPECT_EQ((*full.client)->UnitedKey, (*full.server)->UnitedKey);
  Exchange(**full.client, **full.server, 100000);
  {
    // The ticket's lifetime is 300 to 594 seconds for "600s".
    std::shared_lock rl((*client)->RWLock);
    const int lifetime = (*client)->Ticket[0] << 8 | (*client)->Ticket[1];
    EXPECT_GE(lifetime, 300);
    EXPECT_LE(lifetime, 594);
  }

  auto resumed = Handshake(**client, **server);
  ASSERT_TRUE(resumed.client.ok() && resumed.server.ok()) << resumed.server.error().Text();
  EXPECT_TRUE((*resumed.client)->Client);  // resumed with the ticket
  // The client does not wait for the server when it resumes, so it has no key for reading yet;
  // that comes with the server's first bytes.
  EXPECT_FALSE((*resumed.client)->PeerAead);
  Exchange(**resumed.client, **resumed.server, 50000);
  EXPECT_FALSE((*resumed.client)->Client);  // dropped at the first valid record
  (*full.client)->Close();
  (*resumed.client)->Close();
  (*full.server)->Close();
  (*resumed.server)->Close();
  (*server)->Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, VlessEncryptionHandshake,
                         ::testing::Values("native", "xorpub", "random"));

// The server handshake over a recorded client hello.
Result<std::shared_ptr<CommonConn>> ServeRecorded(ServerInstance& s, const Bytes& hello) {
  auto m = std::make_shared<MemConn>();
  m->input = hello;
  return s.Handshake(m);
}

TEST(VlessEncryptionTickets, ReplayExpiredAndDisabled) {
  auto x = X25519Keys();
  auto client = NewClient("mlkem768x25519plus.random.0rtt." + x.client);
  auto server = NewServer("mlkem768x25519plus.random.600s." + x.server);
  ASSERT_TRUE(client.ok() && server.ok());
  auto full = Handshake(**client, **server);
  ASSERT_TRUE(full.client.ok() && full.server.ok());

  // A 0-RTT hello goes out with the first record; sent twice, the second is refused.
  auto rec = std::make_shared<MemConn>();
  // rec has nothing to read, so success shows that the 0-RTT handshake does not wait for an
  // answer. The single write counted below shows that hello and first record leave together.
  auto zero = (*client)->Handshake(rec);
  ASSERT_TRUE(zero.ok());
  ASSERT_FALSE((*zero)->Write(Pattern(10, 1)).err);
  EXPECT_EQ(rec->writes, 1);
  EXPECT_TRUE(ServeRecorded(**server, rec->written).ok());
  EXPECT_EQ(ServeRecorded(**server, rec->written).error().Text(), "replay detected");

  // Tickets off: "0-RTT is not allowed".
  auto no_tickets = NewServer("mlkem768x25519plus.random.0s." + x.server);
  ASSERT_TRUE(no_tickets.ok());
  EXPECT_EQ(ServeRecorded(**no_tickets, rec->written).error().Text(), "0-RTT is not allowed");

  // A server that does not hold the ticket answers noise; the client's first read fails with
  // "new handshake needed", its ticket expires and the next connection runs 1-RTT.
  auto other = NewServer("mlkem768x25519plus.random.600s." + x.server);
  ASSERT_TRUE(other.ok());
  auto stale = Handshake(**client, **other);
  // The client's side succeeds even though the server has refused, because it learns of the
  // refusal only when it reads.
  ASSERT_TRUE(stale.client.ok());
  EXPECT_EQ(stale.server.error().Text(), "expired ticket");
  ASSERT_FALSE((*stale.client)->Write(Pattern(10, 2)).err);
  uint8_t buf[64];
  auto r = (*stale.client)->Read(buf);
  EXPECT_TRUE(Is(r.err, ErrNewHandshakeNeeded)) << r.err.Text();
  auto fresh = Handshake(**client, **other);
  ASSERT_TRUE(fresh.client.ok() && fresh.server.ok());
  EXPECT_FALSE((*fresh.client)->Client);
  Exchange(**fresh.client, **fresh.server, 1000);

  // The clean-up pass for a minute past the tickets' expiry forgets them.
  {
    std::shared_lock rl((*server)->RWLock);
    // Only the one full handshake added a session here. Resumed hellos, replays and the handshakes
    // with the other servers leave this count alone.
    EXPECT_EQ((*server)->Sessions.size(), 1u);
  }
  int64_t last_minute;
  {
    std::shared_lock rl((*server)->RWLock);
    // Lasts is ordered by minute, so its last key is the latest expiry. Passing that minute to
    // CleanUp stands in for waiting out the tickets' lifetime.
    last_minute = (*server)->Lasts.rbegin()->first;
  }
  (*server)->CleanUp(last_minute);
  {
    std::shared_lock rl((*server)->RWLock);
    EXPECT_TRUE((*server)->Sessions.empty());
    EXPECT_TRUE((*server)->Tickets.empty());
  }
  // The same recording was a replay before and is now an expired ticket: the session is looked up
  // first, and with it went the record of hellos already seen.
  EXPECT_EQ(ServeRecorded(**server, rec->written).error().Text(), "expired ticket");
  for (auto* s : {&server, &no_tickets, &other}) (**s)->Close();
}

// An empty err means that failure is required but its text is left open. In the third case the
// first hop's keys match and the second's do not, so the error comes from the hash check between
// hops. Both sides must fail, which also shows that the client does not hang when the server gives
// up.
TEST(VlessEncryptionHandshakeFailures, WrongKeysAndChaChaRetry) {
  auto x = X25519Keys(), y = X25519Keys();
  auto m = MlkemKeys();
  struct Case {
    std::string client, server, err;
  } cases[] = {
      // Another server key: the first sealed length does not open under either cipher.
      {"native.1rtt." + x.client, "native.0s." + y.server, "cipher: message authentication failed"},
      // Kinds in another order.
      {"native.1rtt." + x.client + "." + m.client, "native.0s." + m.server + "." + x.server, ""},
      {"native.1rtt." + x.client + "." + y.client, "native.0s." + x.server + "." + x.server,
       "unexpected hash32: ["},
      // Masking modes that differ.
      {"xorpub.1rtt." + x.client, "native.0s." + x.server, ""},
  };
  for (const auto& c : cases) {
    auto client = NewClient("mlkem768x25519plus." + c.client);
    auto server = NewServer("mlkem768x25519plus." + c.server);
    ASSERT_TRUE(client.ok() && server.ok());
    auto h = Handshake(**client, **server);
    EXPECT_FALSE(h.server.ok()) << c.client;
    EXPECT_FALSE(h.client.ok()) << c.client;
    // Compares only the beginning, because the hash error goes on with byte values.
    if (!c.err.empty() && !h.server.ok())
      EXPECT_EQ(h.server.error().Text().substr(0, c.err.size()), c.err);
  }

  // A client that picked ChaCha20-Poly1305: the server follows it.
  auto client = NewClient("mlkem768x25519plus.native.1rtt." + x.client);
  auto server = NewServer("mlkem768x25519plus.native.0s." + x.server);
  ASSERT_TRUE(client.ok() && server.ok());
  (*client)->PreferAES = false;
  auto h = Handshake(**client, **server);
  ASSERT_TRUE(h.client.ok() && h.server.ok());
  // UseAES covers ciphers made later, such as on re-keying, and Aead is the one in use; both have
  // to follow the client's choice.
  EXPECT_FALSE((*h.server)->UseAES);
  EXPECT_FALSE((*h.server)->Aead->UsesAES());
  Exchange(**h.client, **h.server, 30000);
}

// Hand-made hellos against a one-hop X25519 server: a key-exchange length of 1231 is "too short
// length"; a peer key with the top bit of its last byte set is refused before any agreement.
TEST(VlessEncryptionHandshakeFailures, HandMadeHellos) {
  // X25519 takes any 32 random bytes as a private key. n goes in as the buffer size and comes back
  // as the number of bytes written.
  auto pair = [] {
    Bytes priv(32), pub(32);
    RAND_bytes(priv.data(), 32);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
    EVP_PKEY_free(k);
    return std::pair{priv, pub};
  };
  const auto server_keys = pair(), eph_keys = pair();
  const Bytes &server_priv = server_keys.first, &server_pub = server_keys.second;
  const Bytes &eph_priv = eph_keys.first, &eph_pub = eph_keys.second;
  // The agreement of the ephemeral private key with the server's public key. The server reaches
  // the same 32 bytes from its private key and the public key in the hello, which lets it open the
  // sealed length.
  Bytes secret(32);
  {
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, eph_priv.data(), 32);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_pub.data(), 32);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
    size_t n = 32;
    ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, peer), 1);
    ASSERT_EQ(EVP_PKEY_derive(ctx, secret.data(), &n), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(k);
  }
  auto server = NewServer("mlkem768x25519plus.native.0s." + testpair::RawURLBase64(server_priv));
  ASSERT_TRUE(server.ok());
  auto hello = [&](uint16_t length, bool top_bit) {
    // Layout: 16 random bytes, the 32-byte ephemeral public key, the sealed length (2 bytes and a
    // 16-byte tag), then zeros. 1300 bytes of filler exceed the 1232 announced, so the server
    // fails on content and not on a stream that ends early.
    Bytes h(16 + 32 + 18 + 1300, 0);
    RAND_bytes(h.data(), 16);
    std::copy(eph_pub.begin(), eph_pub.end(), h.begin() + 16);
    // Index 47 is the last byte of the public key, 16 + 31. X25519 itself ignores this bit, so
    // without an explicit check the hello would behave like the unaltered one and fail later with
    // the cipher error.
    if (top_bit) h[47] |= 0x80;
    auto chain = NewAEAD(ByteView(h.data(), 16), secret, true);
    const uint8_t len[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    // Written at 48, right behind the public key. The context is the hello's first 16 bytes, so
    // the server derives the same key from what it receives.
    chain->Seal(h.data() + 48, nullptr, len, {});
    return h;
  };
  auto serve = [&](const Bytes& h) {
    auto m = std::make_shared<MemConn>();
    m->input = h;
    auto r = (*server)->Handshake(m);
    return r.ok() ? std::string() : r.error().Text();
  };
  EXPECT_EQ(serve(hello(1231, false)), "too short length");
  EXPECT_EQ(serve(hello(1232, true)),
            "the highest bit of the last byte of the peer-sent X25519 public key is not 0");
  // 1232 passes the length check and fails only on the key exchange it cannot open.
  EXPECT_EQ(serve(hello(1232, false)), "cipher: message authentication failed");
}

// Writes the seeds of the server-handshake fuzzer (fuzz/corpus/vless_encryption_server) into
// the folder named by TORVANE_WRITE_SEEDS: what real clients send to the fuzzer's fixed keys.
// Run by hand: --gtest_also_run_disabled_tests --gtest_filter=*WriteFuzzSeeds.
TEST(VlessEncryptionSeeds, DISABLED_WriteFuzzSeeds) {
  const char* dir = std::getenv("TORVANE_WRITE_SEEDS");
  ASSERT_TRUE(dir);
  // Passes writes on while keeping a copy, so the handshake runs normally and sent ends up holding
  // the client's half of the conversation.
  class Recording final : public net::PassThroughWrapper {
   public:
    using PassThroughWrapper::PassThroughWrapper;
    net::IoResult Write(std::span<const uint8_t> p) override {
      sent.insert(sent.end(), p.begin(), p.end());
      return PassThroughWrapper::Write(p);
    }
    Bytes sent;
  };
  Bytes x_priv(32, 0x11), x_pub(32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, x_priv.data(), 32);
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, x_pub.data(), &n);
  EVP_PKEY_free(k);
  // A server's ML-KEM option holds this 64-byte seed itself; the client's holds the public key
  // generated from it.
  std::array<uint8_t, 64> seed;
  seed.fill(0x22);
  const std::string x = testpair::RawURLBase64(x_pub), xs = testpair::RawURLBase64(x_priv);
  const std::string m = testpair::RawURLBase64(tls::mlkem::KeyGen(seed).public_key);
  const std::string ms = testpair::RawURLBase64(seed);
  struct Case {
    std::string name, client, server;
    uint8_t which;
  } cases[] = {
      {"native_x25519", "native.0rtt." + x, "native.600s." + xs, 0},
      {"random_chain", "random.0rtt." + x + "." + m, "random.300-600s." + xs + "." + ms, 1},
      {"xorpub_mlkem", "xorpub.1rtt." + m, "xorpub.0s." + ms, 2},
  };
  // Puts three bytes ahead of the recorded traffic, the first of them the case's own number. The
  // fuzzer's way of reading its input has to agree with this head.
  auto write = [&](const std::string& name, uint8_t which, const Bytes& body) {
    std::ofstream f(std::string(dir) + "/" + name, std::ios::binary);
    const char head[3] = {static_cast<char>(which), 7, 90};
    f.write(head, 3);
    f.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  };
  for (const auto& c : cases) {
    auto client = NewClient("mlkem768x25519plus." + c.client + ".100-35-35");
    auto server = NewServer("mlkem768x25519plus." + c.server + ".100-35-35");
    ASSERT_TRUE(client.ok() && server.ok());
    auto [a, b] = TcpPair();
    auto rec = std::make_shared<Recording>(a);
    // The server needs its own thread, since each side of a 1-RTT handshake waits for the other's
    // bytes.
    auto s = std::async(std::launch::async, [&, b = b] { return (*server)->Handshake(b); });
    auto cc = (*client)->Handshake(rec);
    ASSERT_TRUE(cc.ok());
    ASSERT_TRUE(s.get().ok());
    (*cc)->Write(Pattern(20000, 1));
    // Written after the 20000 bytes of data, so the seed holds the handshake and several records.
    write(c.name, c.which, rec->sent);
    // The handshake above left the client with a ticket, so this one resumes. It needs no server:
    // the hello goes out with the first write, and mem keeps both. The 1-RTT case has no such
    // second seed.
    if (c.client.find("0rtt") != std::string::npos) {
      auto mem = std::make_shared<MemConn>();
      auto z = (*client)->Handshake(mem);
      ASSERT_TRUE(z.ok());
      (*z)->Write(Pattern(300, 2));
      write(c.name + "_0rtt", c.which, mem->written);
    }
    a->Close();
    b->Close();
    (*server)->Close();
  }
}

}  // namespace
}  // namespace torvane::transport::vless::encryption::encryption_test
