// The Sudoku record layer (sizes, epochs, order checks, tampering, rekeying) and the Ed25519
// key functions.
#include "core/transport/sudoku/record.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/mem_conn_test_util.h"
#include "core/transport/sudoku/point_vectors_test.h"
#include "core/transport/sudoku/protocol.h"
#include "testing/bytes.h"

namespace torvane::transport::sudoku {
namespace {

std::vector<uint8_t> Key(uint8_t seed) { return std::vector<uint8_t>(32, seed); }

// Splits a wire of records into the records (length prefix included).
std::vector<std::vector<uint8_t>> Records(const std::vector<uint8_t>& wire) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i + 2 <= wire.size();) {
    size_t len = static_cast<size_t>(wire[i]) << 8 | wire[i + 1];
    out.emplace_back(wire.begin() + static_cast<ptrdiff_t>(i),
                     wire.begin() + static_cast<ptrdiff_t>(i + 2 + len));
    i += 2 + len;
  }
  return out;
}

struct Pair {
  std::shared_ptr<MemConn> out = std::make_shared<MemConn>(), in = std::make_shared<MemConn>();
  RecordConnPtr sender, receiver;
  explicit Pair(const std::string& method) {
    sender = *RecordConn::New(out, method, Key(1), Key(2));
    receiver = *RecordConn::New(in, method, Key(2), Key(1));  // crossed keys
  }
  std::pair<std::vector<uint8_t>, Error> Deliver(const std::vector<uint8_t>& wire, size_t want) {
    in->chunks.push_back(wire);
    std::vector<uint8_t> got(want + 1);
    size_t n = 0;
    Error err;
    while (n < want) {
      auto r = receiver->Read(std::span(got).subspan(n));
      n += r.n;
      if (r.err) {
        err = r.err;
        break;
      }
    }
    got.resize(n);
    return {got, err};
  }
};

TEST(SudokuRecord, SizesAndRecordCounts) {
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305", ""}) {
    for (size_t size : {size_t{1}, size_t{65507}, size_t{65508}, size_t{200000}}) {
      SCOPED_TRACE(::testing::Message() << method << " " << size);
      Pair p(method);
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; i++) data[i] = static_cast<uint8_t>(i * 7);
      ASSERT_EQ(p.sender->Write(data).n, size);
      EXPECT_EQ(Records(p.out->written).size(),
                (size + kMaxRecordPlaintext - 1) / kMaxRecordPlaintext);
      auto [got, err] = p.Deliver(p.out->written, size);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(got, data);
    }
  }
  Pair p("chacha20-poly1305");
  EXPECT_EQ(p.sender->Write({}).n, 0u);
  EXPECT_TRUE(p.out->written.empty());
}

// Records of every size read through buffers smaller than, just short of, exactly and larger
// than the sealed part, one after another on one connection (the kept buffers grow and shrink
// in use): a buffer that holds the sealed part gets the whole record in one read.
TEST(SudokuRecord, ReadsIntoEveryBufferSize) {
  struct Case {
    size_t record, buffer;
  };
  const Case cases[] = {{100, 116}, {100, 115},     {100, 1},       {65507, 65523},
                        {1, 17},    {65507, 65522}, {1, 70000},     {40000, 4096},
                        {7, 23},    {65507, 16},    {40000, 40016}, {3, 18}};
  Pair p("aes-128-gcm");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.record << " into " << c.buffer);
    std::vector<uint8_t> data(c.record);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + c.buffer);
    p.out->written.clear();
    ASSERT_EQ(p.sender->Write(data).n, data.size());
    p.in->chunks.push_back(p.out->written);
    std::vector<uint8_t> got, buf(c.buffer);
    int reads = 0;
    while (got.size() < data.size()) {
      auto r = p.receiver->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      ASSERT_EQ(r.n, std::min(c.buffer, data.size() - got.size()));
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      reads++;
    }
    EXPECT_EQ(got, data);
    if (c.buffer >= c.record + 16) EXPECT_EQ(reads, 1);
  }
  // A forged record opened in the caller's buffer fails and returns nothing of it.
  std::vector<uint8_t> data(1000, 0x42);
  p.out->written.clear();
  ASSERT_EQ(p.sender->Write(data).n, data.size());
  p.out->written[500] ^= 0x80;
  p.in->chunks.push_back(p.out->written);
  std::vector<uint8_t> buf(2000);
  auto r = p.receiver->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Text().starts_with("decryption failed: epoch=")) << r.err.Text();
}

// A relay writing into a sealing connection reads one full record's plaintext at a time; over
// "none" the layer below decides.
TEST(SudokuRecord, PrefersWritesOfOneFullRecord) {
  for (const char* method : {"aes-128-gcm", "chacha20-poly1305"}) {
    Pair p(method);
    EXPECT_EQ(p.sender->PreferredWriteSize(), kMaxRecordPlaintext) << method;
    std::vector<uint8_t> data(p.sender->PreferredWriteSize(), 1);
    ASSERT_EQ(p.sender->Write(data).n, data.size());
    const auto recs = Records(p.out->written);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].size(), 65537u);  // the largest record the length field can carry
  }
  auto none = *RecordConn::New(std::make_shared<MemConn>(), "none", {}, {});
  EXPECT_EQ(none->PreferredWriteSize(), 0u);
}

TEST(SudokuRecord, EpochMovesAfter32MiB) {
  Pair p("aes-128-gcm");
  const uint32_t epoch = p.sender->SendEpoch();
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  for (int i = 0; i < 32; i++) ASSERT_FALSE(p.sender->Write(chunk).err);
  EXPECT_EQ(p.sender->SendEpoch(), epoch + 1);
  const uint8_t tail[3] = {1, 2, 3};
  ASSERT_FALSE(p.sender->Write(tail).err);
  auto recs = Records(p.out->written);
  const auto& last = recs.back();
  EXPECT_EQ(GetU32(last.data() + 2), epoch + 1);
  const auto& before = recs[recs.size() - 2];
  EXPECT_EQ(GetU32(before.data() + 2), epoch);
  EXPECT_NE(GetU64(last.data() + 6), GetU64(before.data() + 6) + 1);  // a fresh sequence
  auto [got, err] = p.Deliver(p.out->written, (32 << 20) + 3);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got.size(), (32u << 20) + 3);
}

TEST(SudokuRecord, OrderAndTamperChecks) {
  Pair base("chacha20-poly1305");
  const uint8_t a[4] = {1, 2, 3, 4};
  base.sender->Write(a);
  base.sender->Write(a);
  auto recs = Records(base.out->written);
  ASSERT_EQ(recs.size(), 2u);
  const uint32_t epoch = GetU32(recs[0].data() + 2);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> second;
    std::string want;
  };
  auto with = [&](auto change) {
    return [&recs, change] {
      auto r = recs[1];
      change(r);
      return r;
    };
  };
  const Case cases[] = {
      {"replayed", [&] { return recs[0]; }, "out of order: epoch="},
      {"jump", with([](auto& r) { PutU32(r.data() + 2, GetU32(r.data() + 2) + 9); }),
       "epoch jump too large: got=9 want<=8"},
      {"older epoch", with([](auto& r) { PutU32(r.data() + 2, GetU32(r.data() + 2) - 1); }),
       "replayed epoch: got " + std::to_string(epoch - 1) + " want >=" + std::to_string(epoch)},
      {"sealed byte", with([](auto& r) { r.back() ^= 1; }), "decryption failed: epoch="},
      {"later epoch", with([](auto& r) { PutU32(r.data() + 2, GetU32(r.data() + 2) + 8); }),
       "decryption failed: epoch="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p("chacha20-poly1305");
    p.sender = base.sender;
    p.receiver = *RecordConn::New(p.in, "chacha20-poly1305", Key(2), Key(1));
    auto [first, err] = p.Deliver(recs[0], 4);
    ASSERT_FALSE(err);
    auto [second, err2] = p.Deliver(c.second(), 4);
    EXPECT_TRUE(err2.Text().starts_with(c.want)) << err2.Text();
  }
  Pair tiny("chacha20-poly1305");
  auto [got, err] = tiny.Deliver({0, 5, 1, 2, 3, 4, 5}, 1);
  EXPECT_EQ(err.Text(), "frame too short");
}

TEST(SudokuRecord, RekeyAndMethodNone) {
  Pair p("aes-128-gcm");
  ASSERT_FALSE(p.sender->Rekey(Key(3), Key(4)));
  ASSERT_FALSE(p.receiver->Rekey(Key(4), Key(3)));
  const uint8_t msg[5] = {9, 8, 7, 6, 5};
  p.sender->Write(msg);
  auto [got, err] = p.Deliver(p.out->written, 5);
  EXPECT_EQ(got, std::vector<uint8_t>(msg, msg + 5));
  EXPECT_EQ(p.sender->Rekey(Key(1), std::vector<uint8_t>(31)).Text(),
            "invalid recv base key: need at least 32 bytes, got 31");

  auto out = std::make_shared<MemConn>();
  auto none = *RecordConn::New(out, "none", {}, {});
  none->Write(msg);
  EXPECT_EQ(out->written, std::vector<uint8_t>(msg, msg + 5));
  EXPECT_EQ(RecordConn::New(nullptr, "none", {}, {}).error().Text(), "nil conn");
  auto odd = *RecordConn::New(out, "rot13", Key(1), Key(1));
  EXPECT_EQ(odd->Write(msg).err.Text(), "unsupported cipher: rot13");
}

using torvane::testing::Hex;

TEST(SudokuEd25519, PrivateKeysAndTheirPoints) {
  // A 32-byte key that also reads as a point counts as a public key, so the master key here
  // is drawn until it does not.
  uint8_t k[32], r[32], sum[32];
  do {
    crypto_core_ed25519_scalar_random(k);
    crypto_core_ed25519_scalar_random(r);
    crypto_core_ed25519_scalar_add(sum, r, k);
  } while (DecodePointCanonical(std::span<const uint8_t>(sum, 32)));
  auto master = RecoverPublicKey(Hex(sum));
  std::vector<uint8_t> split(r, r + 32);
  split.insert(split.end(), k, k + 32);
  auto parts = RecoverPublicKey(Hex(split));
  ASSERT_TRUE(master.ok() && parts.ok());
  EXPECT_EQ(*master, *parts);
  uint8_t want[32];
  crypto_scalarmult_ed25519_base_noclamp(want, sum);
  EXPECT_EQ(EncodePoint(*master), Hex(want));

  // A private key and its public point give one seed (the server holds only the point).
  EXPECT_EQ(ClientAEADSeed(Hex(sum)), ServerAEADSeed(EncodePoint(*master)));
  EXPECT_EQ(ClientAEADSeed(Hex(split)), ServerAEADSeed(EncodePoint(*master)));

  std::vector<uint8_t> order(32, 0);  // L itself is not canonical
  const uint8_t l[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  EXPECT_TRUE(RecoverPublicKey(Hex(l)).error().Text().starts_with("invalid scalar: "));
  EXPECT_EQ(RecoverPublicKey("abcd").error().Text(),
            "invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
  EXPECT_TRUE(RecoverPublicKey("zz").error().Text().starts_with("invalid hex: "));
}

TEST(SudokuEd25519, LenientPointDecoding) {
  auto hex = [](const char* s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i]; i += 2)
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(s + i, 2), nullptr, 16)));
    return out;
  };
  // The base point stays as it is.
  const char* base = "5866666666666666666666666666666666666666666666666666666666666666";
  EXPECT_EQ(EncodePoint(*DecodePointCanonical(hex(base))), base);
  // y = p + 1 is the identity's y written non-canonically; x = 0 with the sign bit set too.
  EXPECT_EQ(EncodePoint(*DecodePointCanonical(
                hex("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))),
            "0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_EQ(EncodePoint(*DecodePointCanonical(
                hex("0100000000000000000000000000000000000000000000000000000000000080"))),
            "0100000000000000000000000000000000000000000000000000000000000000");
  // A point of order 2 (0, -1) counts as a point.
  EXPECT_TRUE(DecodePointCanonical(
      hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")));
  // y = 2 has no x on the curve.
  EXPECT_FALSE(DecodePointCanonical(
      hex("0200000000000000000000000000000000000000000000000000000000000000")));
  // Random bytes agree with libsodium wherever libsodium accepts the point.
  for (int i = 0; i < 200; i++) {
    uint8_t b[32];
    randombytes_buf(b, 32);
    if (crypto_core_ed25519_is_valid_point(b)) {
      auto p = DecodePointCanonical(b);
      ASSERT_TRUE(p);
      EXPECT_EQ(Hex(*p), Hex(b));
    }
  }
}

// Against @noble/curves' lenient (ZIP-215) decoding: edge encodings and pseudo-random bytes.
TEST(SudokuEd25519, PointDecodingMatchesNoble) {
  for (const auto& v : vectors::kPoints) {
    std::vector<uint8_t> in;
    for (size_t i = 0; v.in[i]; i += 2)
      in.push_back(static_cast<uint8_t>(std::stoi(std::string(v.in + i, 2), nullptr, 16)));
    auto got = DecodePointCanonical(in);
    EXPECT_EQ(got ? EncodePoint(*got) : std::string(), v.canonical) << v.in;
  }
}

}  // namespace
}  // namespace torvane::transport::sudoku
