#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/transport/shadowsocks/chacha8_vectors_test.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/shadowsocks/method.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "core/transport/simple-obfs/obfs.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/stub_conn.h"
#include "testing/wait.h"

namespace torvane::transport::shadowsocks::shadowsocks_test {
namespace {

using net::conntest::ConnPair;
using testing::Bytes;
namespace socks5 = transport::socks5;

using torvane::testing::Hex;
using torvane::testing::Unhex;

using torvane::testing::TcpPair;

// Records every write; reads come from a fixed script.
class Recorder final : public torvane::testing::StubConn {
 public:
  std::vector<std::vector<uint8_t>> writes;
  std::vector<uint8_t> input;
  size_t pos = 0;
  size_t step = SIZE_MAX;        // the most one read hands out
  bool eof_with_last = false;    // the read that hands out the last bytes reports the end too
  size_t least_room = SIZE_MAX;  // the smallest buffer a read past the first 32 bytes was given
  net::IoResult Read(std::span<uint8_t> p) override {
    if (pos >= 32) least_room = std::min(least_room, p.size());  // past any salt
    if (pos == input.size()) return {0, errors::EOF_};
    const size_t n = std::min({p.size(), input.size() - pos, step});
    std::memcpy(p.data(), input.data() + pos, n);
    pos += n;
    return {n, eof_with_last && pos == input.size() ? errors::EOF_ : Error()};
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), Error()};
  }
};

// Everything a connection reads through a caller buffer of `size` bytes up to its end, which must
// be a clean EOF.
std::vector<uint8_t> ReadToEof(net::Conn& c, size_t size) {
  std::vector<uint8_t> got, buf(size);
  for (;;) {
    auto res = c.Read(buf);
    got.insert(got.end(), buf.begin(), buf.begin() + res.n);
    if (res.err) {
      EXPECT_TRUE(Is(res.err, errors::EOF_)) << res.err.Text();
      return got;
    }
  }
}

core::CipherPtr Pick(std::string_view name, std::string_view password = "secret") {
  auto c = core::PickCipher(name, {}, password);
  EXPECT_TRUE(c.ok()) << name << ": " << c.error().Text();
  return c.ok() ? *c : nullptr;
}

TEST(ShadowsocksRegistry, NamesKeysAndErrors) {
  // MD5("password") and MD5(that + "password"): the EVP_BytesToKey derivation.
  EXPECT_EQ(Hex(core::Kdf("password", 16)), "5f4dcc3b5aa765d61d8327deb882cf99");
  const auto k32 = core::Kdf("password", 32);
  EXPECT_EQ(Hex(std::span(k32).first(16)), "5f4dcc3b5aa765d61d8327deb882cf99");
  auto d2 = Md5(std::span(k32).first(16), Bytes("password"));
  EXPECT_EQ(Hex(std::span(k32).subspan(16)), Hex(d2));
  EXPECT_EQ(Hex(core::Kdf("password", 24)), Hex(std::span(k32).first(24)));

  for (auto name : {"aes-256-gcm", "AeS-256-GcM", "AEAD_AES_256_GCM"}) {
    auto c = core::PickCipher(name, {}, "password");
    ASSERT_TRUE(c.ok()) << name;
    auto aead = std::dynamic_pointer_cast<const core::AeadCipher>(*c);
    ASSERT_TRUE(aead) << name;
    EXPECT_EQ(aead->Key, k32);
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<const core::StreamCipher>(Pick("chacha20-ietf")));
  EXPECT_TRUE(std::dynamic_pointer_cast<const core::AeadCipher>(Pick("chacha20-ietf-poly1305")));
  EXPECT_TRUE(std::dynamic_pointer_cast<const core::DummyCipher>(Pick("DuMmY")));
  auto ctr = std::dynamic_pointer_cast<const core::StreamCipher>(Pick("AES-128-CTR", "password"));
  EXPECT_EQ(Hex(ctr->Key), "5f4dcc3b5aa765d61d8327deb882cf99");

  EXPECT_EQ(core::PickCipher("none", {}, "x").error().Text(), "cipher not supported");
  EXPECT_TRUE(Is(core::PickCipher("aes-512-gcm", {}, "x").error(), core::ErrUnsupportedCipher));
  const std::vector<uint8_t> key16(16, 1);
  EXPECT_EQ(core::PickCipher("AES-256-CFB", key16, "").error().Text(),
            "key size error: need 32 bytes");
  EXPECT_EQ(core::PickCipher("aes-256-gcm", key16, "").error().Text(),
            "key size error: need 32 bytes");
  EXPECT_EQ(shadowaead::Chacha20Poly1305(key16).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(shadowaead::AESGCM(std::vector<uint8_t>(20)).error().Text(),
            "crypto/aes: invalid key size 20");

  // The method service compares names exactly and keeps its own texts.
  EXPECT_EQ(Method::New("AES-128-GCM", "x").error().Text(), "unknown method: AES-128-GCM");
  EXPECT_TRUE(Method::New("none", "").ok());
  EXPECT_TRUE(Method::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==").ok());
  EXPECT_TRUE(Method::New("aegis-256", "x").ok());
  EXPECT_EQ(Method::New("AEGIS-256", "x").error().Text(), "unknown method: AEGIS-256");

  // The methods over common/crypto: salts as long as their keys (aez-384's 48 bytes too).
  for (auto [name, size] : {std::pair{"aes-128-gcm-siv", 16},
                            {"aes-256-gcm-siv", 32},
                            {"aegis-128l", 16},
                            {"aegis-256", 32},
                            {"aez-384", 48},
                            {"deoxys-ii-256-128", 32},
                            {"lea-128-gcm", 16},
                            {"lea-192-gcm", 24},
                            {"lea-256-gcm", 32},
                            {"ascon128", 16},
                            {"ascon128a", 16},
                            {"rabbit128-poly1305", 16}}) {
    auto aead = std::dynamic_pointer_cast<const core::AeadCipher>(Pick(name));
    ASSERT_TRUE(aead) << name;
    EXPECT_EQ(aead->Key.size(), size_t(size)) << name;
    EXPECT_EQ(aead->Aead->SaltSize(), size_t(size)) << name;
    EXPECT_EQ(core::PickCipher(name, key16, "").ok(), size == 16) << name;
  }
  EXPECT_EQ(shadowaead::AEZ384(key16).error().Text(), "key size error: need 48 bytes");
  EXPECT_EQ(shadowaead::LEAGCM(std::vector<uint8_t>(20)).error().Text(),
            "key size error: need 16 bytes");
}

// The ChaCha8 core and its RFC 8439 AEAD against an independent implementation.
TEST(ShadowsocksPrimitives, ChaCha8AgainstReferenceVectors) {
  for (const auto& v : vectors::kChaCha8Streams) {
    auto key = Unhex(v.key), nonce = Unhex(v.nonce), want = Unhex(v.keystream);
    std::vector<uint8_t> ks(want.size(), 0);
    ChaCha8XorIetf(ks.data(), ks.data(), ks.size(), key.data(), nonce.data(), v.counter);
    EXPECT_EQ(Hex(ks), v.keystream);
  }
  for (const auto& v : vectors::kChaCha8Seals) {
    auto key = Unhex(v.key), nonce = Unhex(v.nonce), pt = Unhex(v.plaintext);
    auto aead = NewAead(AeadKind::ChaCha8Poly1305, key);
    std::vector<uint8_t> buf(pt.size() + 16);
    std::copy(pt.begin(), pt.end(), buf.begin());
    aead->Seal(nonce.data(), buf.data(), pt.size());
    EXPECT_EQ(Hex(buf), v.sealed);
    EXPECT_FALSE(aead->Open(nonce.data(), buf.data(), buf.size()));
    EXPECT_EQ(Hex(std::span(buf).first(pt.size())), v.plaintext);
    buf = Unhex(v.sealed);
    buf[buf.size() / 2] ^= 1;
    EXPECT_TRUE(Is(aead->Open(nonce.data(), buf.data(), buf.size()), ErrAuthFailed));
  }
}

// The subkey derivation gives RFC 5869's SHA-1 case and what the provider's HKDF gives for
// every key size of the methods, salts of any length (shorter and longer than a block).
TEST(ShadowsocksPrimitives, HkdfSha1MatchesTheProvider) {
  {
    std::vector<uint8_t> ikm(11, 0x0b), salt = Unhex("000102030405060708090a0b0c"), okm(42);
    const std::vector<uint8_t> info = Unhex("f0f1f2f3f4f5f6f7f8f9");
    HkdfSha1(ikm, salt, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
             okm);
    EXPECT_EQ(
        Hex(okm),
        "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  for (size_t key_size : {16, 24, 32, 48}) {
    for (size_t salt_size : {1, 16, 32, 48, 100}) {
      std::vector<uint8_t> psk(key_size), salt(salt_size), ours(key_size), want(key_size);
      for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i * 7 + 1);
      for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 13 + 5);
      HkdfSha1(psk, salt, "ss-subkey", ours);
      EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
      char digest[] = "SHA1", info[] = "ss-subkey";
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, psk.data(), psk.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, 9),
          OSSL_PARAM_construct_end(),
      };
      ASSERT_EQ(EVP_KDF_derive(ctx, want.data(), want.size(), params), 1);
      EVP_KDF_CTX_free(ctx);
      EXPECT_EQ(Hex(ours), Hex(want)) << key_size << " " << salt_size;
    }
  }
  EVP_KDF_free(kdf);
}

// The salt comes in the same receive as the chunks behind it; a salt cut short by the end of
// the stream is an unexpected end, no bytes at all a clean one.
TEST(ShadowsocksAead, SaltReceivedWithTheFirstChunks) {
  auto cipher = *shadowaead::AESGCM(core::Kdf("k", 16));
  auto writer = std::make_shared<Recorder>();
  ASSERT_FALSE(shadowaead::NewConn(writer, cipher)->Write(Bytes("hello")).err);
  ASSERT_EQ(writer->writes.size(), 1u);
  struct Counter final : net::ConnWrapper {
    using ConnWrapper::ConnWrapper;
    int reads = 0;
    net::IoResult Read(std::span<uint8_t> p) override {
      ++reads;
      return ConnWrapper::Read(p);
    }
  };
  auto rec = std::make_shared<Recorder>();
  rec->input = writer->writes[0];
  auto counted = std::make_shared<Counter>(rec);
  auto c = shadowaead::NewConn(counted, cipher);
  uint8_t b[64];
  auto r = c->Read(b);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), r.n), "hello");
  EXPECT_EQ(counted->reads, 1);
  EXPECT_TRUE(Is(c->Read(b).err, errors::EOF_));

  auto cut = std::make_shared<Recorder>();
  cut->input.assign(writer->writes[0].begin(), writer->writes[0].begin() + 10);
  cut->step = 4;
  EXPECT_TRUE(Is(shadowaead::NewConn(cut, cipher)->Read(b).err, errors::UnexpectedEOF));
  EXPECT_TRUE(
      Is(shadowaead::NewConn(std::make_shared<Recorder>(), cipher)->Read(b).err, errors::EOF_));
}

TEST(ShadowsocksAead, NonceCountsLittleEndian) {
  std::vector<uint8_t> n(12, 0);
  for (int i = 0; i < 512; ++i) shadowaead::Increment(n);  // 256 chunks, two nonces each
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 2);
  std::vector<uint8_t> full(12, 0xff);
  shadowaead::Increment(full);
  EXPECT_EQ(full, std::vector<uint8_t>(12, 0));  // wraps without a fault
}

// Every chunk of a 40000-byte write, opened by hand: 16383, 16383 and 7234 payload bytes.
TEST(ShadowsocksAead, ChunksOfALargeWrite) {
  auto cipher = *shadowaead::AESGCM(core::Kdf("k", 16));
  auto rec = std::make_shared<Recorder>();
  auto c = shadowaead::NewConn(rec, cipher);
  std::vector<uint8_t> data(40000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  auto r = c->Write(data);
  EXPECT_EQ(r.n, data.size());
  // The salt and all three chunks in one write (up to 64 KiB a write).
  ASSERT_EQ(rec->writes.size(), 1u);
  std::vector<uint8_t> wire(rec->writes[0].begin() + 16, rec->writes[0].end());
  EXPECT_EQ(wire.size(), data.size() + 3 * 34);

  auto aead = cipher->Decrypter(std::span(rec->writes[0]).first(16));
  std::vector<uint8_t> nonce(12, 0), got;
  size_t at = 0;
  std::vector<size_t> sizes;
  while (at < wire.size()) {
    ASSERT_FALSE(aead->Open(nonce.data(), wire.data() + at, 18));
    shadowaead::Increment(nonce);
    const size_t n = (size_t(wire[at]) << 8 | wire[at + 1]) & 0x3fff;
    sizes.push_back(n);
    at += 18;
    ASSERT_FALSE(aead->Open(nonce.data(), wire.data() + at, n + 16));
    shadowaead::Increment(nonce);
    got.insert(got.end(), wire.begin() + at, wire.begin() + at + n);
    at += n + 16;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{16383, 16383, 7234}));
  EXPECT_EQ(got, data);

  // A relay's 64 KiB of plaintext leaves in one write (five chunks), twice in a row.
  for (int i = 0; i < 2; ++i) {
    const size_t before = rec->writes.size();
    std::vector<uint8_t> big(65536, static_cast<uint8_t>(i));
    EXPECT_EQ(c->Write(big).n, big.size());
    ASSERT_EQ(rec->writes.size(), before + 1);
    EXPECT_EQ(rec->writes.back().size(), 65536u + 5 * 34);
  }

  // A zero-length write sends nothing (a zero chunk would end the peer's stream).
  const size_t before = rec->writes.size();
  EXPECT_EQ(c->Write({}).n, 0u);
  EXPECT_EQ(rec->writes.size(), before);
}

// The reader: length bits above 0x3FFF ignored, small caller buffers, zero chunk, forged tag.
TEST(ShadowsocksAead, ReaderEdgeCases) {
  auto cipher = *shadowaead::Chacha20Poly1305(core::Kdf("k", 32));
  auto build = [&](std::vector<std::pair<uint16_t, size_t>> chunks) {
    auto rec = std::make_shared<Recorder>();
    std::vector<uint8_t> salt(32, 9);
    rec->input = salt;
    auto aead = cipher->Encrypter(salt);
    std::vector<uint8_t> nonce(12, 0);
    for (auto [header, len] : chunks) {
      std::vector<uint8_t> c(2 + 16 + len + 16, 'a');
      c[0] = header >> 8, c[1] = header & 0xff;
      aead->Seal(nonce.data(), c.data(), 2);
      shadowaead::Increment(nonce);
      if (len || (header & 0x3fff)) {
        aead->Seal(nonce.data(), c.data() + 18, len);
        shadowaead::Increment(nonce);
      } else {
        c.resize(18);
      }
      rec->input.insert(rec->input.end(), c.begin(), c.end());
    }
    return rec;
  };
  {
    auto rec = build({{0xC000 | 300, 300}});
    auto c = shadowaead::NewConn(rec, cipher);
    uint8_t small[100];
    size_t total = 0;
    for (int i = 0; i < 3; ++i) {
      auto r = c->Read(small);
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.n, 100u);
      total += r.n;
    }
    EXPECT_EQ(total, 300u);
    EXPECT_TRUE(Is(c->Read(small).err, errors::EOF_));
  }
  {
    auto rec = build({{0, 0}});
    uint8_t b[64];
    EXPECT_TRUE(Is(shadowaead::NewConn(rec, cipher)->Read(b).err, shadowaead::ErrZeroLengthChunk));
  }
  {
    auto rec = build({{5, 5}});
    rec->input.back() ^= 1;
    uint8_t b[64];
    EXPECT_TRUE(Is(shadowaead::NewConn(rec, cipher)->Read(b).err, ErrAuthFailed));
    auto cut = build({{5, 5}});
    cut->input.resize(cut->input.size() - 3);
    EXPECT_TRUE(Is(shadowaead::NewConn(cut, cipher)->Read(b).err, errors::UnexpectedEOF));
  }
  {
    // A read takes every whole chunk received so far; a bad one after them is the next
    // read's error, and the data before it is not lost (the first receive takes only a few
    // KiB, so the good chunks may come over two reads).
    auto rec = build({{1000, 1000}, {2000, 2000}, {3000, 3000}});
    rec->input.back() ^= 1;
    auto c = shadowaead::NewConn(rec, cipher);
    std::vector<uint8_t> b(10000);
    size_t good = 0;
    net::IoResult r;
    for (int i = 0; i < 3 && !(r = c->Read(b)).err; ++i) good += r.n;
    EXPECT_EQ(good, 3000u);
    EXPECT_TRUE(Is(r.err, ErrAuthFailed));
    EXPECT_TRUE(Is(c->Read(b).err, ErrAuthFailed));
  }
}

// Sealing into another buffer gives the bytes sealing in place gives, and opening into another
// buffer gives the plaintext back, for every AEAD; a forged tag fails either way.
TEST(ShadowsocksPrimitives, SealAndOpenInPlaceOrApart) {
  const uint8_t key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  struct Case {
    AeadKind kind;
    size_t key;
  };
  for (auto [kind, keylen] :
       {Case{AeadKind::AesGcm, 16}, Case{AeadKind::AesGcm, 32}, Case{AeadKind::AesCcm, 16},
        Case{AeadKind::ChaCha20Poly1305, 32}, Case{AeadKind::XChaCha20Poly1305, 32},
        Case{AeadKind::ChaCha8Poly1305, 32}, Case{AeadKind::XChaCha8Poly1305, 32}}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto aead = NewAead(kind, std::span(key, keylen));
    std::vector<uint8_t> nonce(aead->NonceSize(), 7);
    for (size_t n : {size_t(0), size_t(2), size_t(1000), size_t(16383)}) {
      std::vector<uint8_t> plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 1);
      std::vector<uint8_t> in_place = plain;
      in_place.resize(n + 16);
      aead->Seal(nonce.data(), in_place.data(), n);
      std::vector<uint8_t> apart(n + 16);
      aead->SealTo(nonce.data(), apart.data(), plain.data(), n);
      EXPECT_EQ(apart, in_place);
      std::vector<uint8_t> opened(n + 1, 0xEE);
      ASSERT_FALSE(aead->OpenTo(nonce.data(), opened.data(), apart.data(), n + 16));
      EXPECT_EQ(std::vector<uint8_t>(opened.begin(), opened.begin() + n), plain);
      EXPECT_EQ(opened[n], 0xEE);  // nothing written past the plaintext
      ASSERT_FALSE(aead->Open(nonce.data(), in_place.data(), n + 16));
      EXPECT_EQ(std::vector<uint8_t>(in_place.begin(), in_place.begin() + n), plain);
      apart[n / 2] ^= 1;
      EXPECT_TRUE(
          Is(aead->OpenTo(nonce.data(), opened.data(), apart.data(), n + 16), ErrAuthFailed));
    }
  }
}

// AES-CFB decryption gives OpenSSL's one-shot CFB decryption for every key size, whatever the
// cut of the input (bytes inside a block, whole blocks, more than one batch), in place.
TEST(ShadowsocksPrimitives, AesCfbDecryptionOverAnyCut) {
  std::vector<uint8_t> key(32), iv(16), cipher(20000);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(i * 11 + 5);
  for (size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<uint8_t>(i * 2654435761u >> 9);
  for (size_t keylen : {16, 24, 32}) {
    SCOPED_TRACE(keylen);
    const EVP_CIPHER* evp = keylen == 16   ? EVP_aes_128_cfb128()
                            : keylen == 24 ? EVP_aes_192_cfb128()
                                           : EVP_aes_256_cfb128();
    std::vector<uint8_t> want(cipher.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, evp, nullptr, key.data(), iv.data()), 1);
    ASSERT_EQ(
        EVP_DecryptUpdate(ctx, want.data(), &len, cipher.data(), static_cast<int>(cipher.size())),
        1);
    EVP_CIPHER_CTX_free(ctx);
    for (const std::vector<size_t>& cuts : std::vector<std::vector<size_t>>{
             {20000}, {1, 15, 16, 17, 31, 33, 5000, 4096, 4097}, {3, 7, 13, 8192, 64, 1}}) {
      auto ks = NewKeyStream(StreamKind::AesCfb, std::span(key).first(keylen), iv, true);
      std::vector<uint8_t> got = cipher;
      size_t at = 0;
      for (size_t i = 0; at < got.size(); ++i) {
        const size_t n = std::min(cuts[i % cuts.size()], got.size() - at);
        ks->XOR(got.data() + at, got.data() + at, n);
        at += n;
      }
      EXPECT_EQ(got, want);
    }
    // Encryption and decryption agree.
    auto enc = NewKeyStream(StreamKind::AesCfb, std::span(key).first(keylen), iv, false);
    auto dec = NewKeyStream(StreamKind::AesCfb, std::span(key).first(keylen), iv, true);
    std::vector<uint8_t> round(want.size());
    enc->XOR(round.data(), want.data(), 777);
    enc->XOR(round.data() + 777, want.data() + 777, want.size() - 777);
    EXPECT_EQ(round, cipher);
    std::vector<uint8_t> back(round.size());
    dec->XOR(back.data(), round.data(), 100);
    dec->XOR(back.data() + 100, round.data() + 100, round.size() - 100);
    EXPECT_EQ(back, want);
  }
}

// A stream read back through caller buffers of every size class that matters (smaller than a
// chunk, exactly one, between one and two, larger than a receive) while the socket hands out
// bytes in pieces that cut chunks anywhere (one byte at a time, just short of a sealed length,
// a maximal chunk and one byte more so that every cut falls elsewhere, more than a receive):
// the bytes arrive whole, once and in order, and every receive has room for a whole chunk. Two
// streams: writes growing from one byte (chunks of every size, the last ones maximal), and
// maximal 0x3FFF chunks each followed by a run of small ones.
TEST(ShadowsocksAead, ReadsOfEverySizeOverAnyCut) {
  std::vector<uint8_t> data(150000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 251);
  std::vector<size_t> growing, maximal_then_small;
  for (size_t n = 1; growing.empty() || growing.back() < data.size(); n = n * 3 + 1)
    growing.push_back(n);
  for (size_t i = 0; i < 8; ++i) {
    maximal_then_small.push_back(0x3FFF);
    for (size_t n = 1; n <= 2 * i + 1; ++n) maximal_then_small.push_back(n * 5);
  }
  for (std::string name : {"aes-128-gcm", "aes-256-ccm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305"}) {
    auto cipher = Pick(name);
    ASSERT_TRUE(cipher);
    for (const auto* writes : {&growing, &maximal_then_small}) {
      auto sink = std::make_shared<Recorder>();
      auto w = cipher->StreamConn(sink);
      size_t at = 0;
      for (size_t i = 0; at < data.size(); ++i) {
        const size_t n = std::min((*writes)[i % writes->size()], data.size() - at);
        ASSERT_EQ(w->Write(std::span(data).subspan(at, n)).n, n);
        at += n;
      }
      std::vector<uint8_t> wire;
      for (auto& b : sink->writes) wire.insert(wire.end(), b.begin(), b.end());
      for (size_t step : {size_t(1), size_t(17), size_t(1000), size_t(16417), size_t(16418),
                          size_t(70001), SIZE_MAX}) {
        for (size_t size : {size_t(1), size_t(777), size_t(16383), size_t(20000), size_t(100000)}) {
          // One-byte reads once; one-byte receives with two sizes.
          if (size == 1 && step != SIZE_MAX) continue;
          if (step == 1 && size != 777 && size != 100000) continue;
          SCOPED_TRACE(name + (writes == &growing ? " growing" : " maximal then small") + " step " +
                       std::to_string(step) + " size " + std::to_string(size));
          auto src = std::make_shared<Recorder>();
          src->input = wire;
          src->step = step;
          auto r = cipher->StreamConn(src);
          const std::vector<uint8_t> got = ReadToEof(*r, size);
          EXPECT_EQ(got.size(), data.size());
          EXPECT_TRUE(got == data);
          EXPECT_GE(src->least_room, 2 + 16 + 0x3FFFu + 16);
        }
      }
    }
  }
}

TEST(ShadowsocksAead, PacketSizesAndShortPackets) {
  auto c256 = *shadowaead::AESGCM(core::Kdf("k", 32));
  auto c128 = *shadowaead::AESGCM(core::Kdf("k", 16));
  std::vector<uint8_t> payload(100, 'p'), a(2048), b(2048);
  auto p1 = shadowaead::Pack(a, payload, *c256);
  auto p2 = shadowaead::Pack(b, payload, *c256);
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(p1->size(), 148u);
  EXPECT_NE(Hex(*p1), Hex(*p2));
  EXPECT_EQ(shadowaead::Pack(a, payload, *c128)->size(), 132u);
  std::vector<uint8_t> out(2048);
  auto back = shadowaead::Unpack(out, *p2, *c256);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), payload);

  EXPECT_TRUE(Is(shadowaead::Unpack(out, std::vector<uint8_t>(20), *c256).error(),
                 shadowaead::ErrPacketTooShort));
  EXPECT_TRUE(Is(shadowaead::Unpack(out, std::vector<uint8_t>(40), *c256).error(),
                 shadowaead::ErrPacketTooShort));
  auto empty = shadowaead::Pack(a, {}, *c256);
  EXPECT_EQ(empty->size(), 48u);
  EXPECT_EQ(shadowaead::Unpack(out, *empty, *c256)->size(), 0u);
  EXPECT_TRUE(
      Is(shadowaead::Unpack(std::span(out).first(10), *p2, *c256).error(), errors::ShortBuffer));
}

TEST(ShadowsocksStream, IVsAndWrites) {
  for (auto [name, iv] : std::vector<std::pair<std::string, size_t>>{{"aes-256-cfb", 16},
                                                                     {"chacha20", 8},
                                                                     {"chacha20-ietf", 12},
                                                                     {"xchacha20", 24},
                                                                     {"rc4-md5", 16}}) {
    SCOPED_TRACE(name);
    auto cipher = std::dynamic_pointer_cast<const core::StreamCipher>(Pick(name));
    ASSERT_TRUE(cipher);
    auto rec = std::make_shared<Recorder>();
    shadowstream::Conn conn(rec, cipher->Stream);
    auto fixed = conn.ObtainWriteIV();
    EXPECT_EQ(*conn.ObtainWriteIV(), *fixed);
    std::vector<uint8_t> data(5000, 'x');
    EXPECT_EQ(conn.Write(data).n, data.size());
    EXPECT_EQ(conn.Write(std::span(data).first(100)).n, 100u);
    data.resize(5100, 'x');
    // The IV leaves with the first bytes (one segment, not a lone IV), later writes without it.
    ASSERT_EQ(rec->writes.size(), 2u);
    EXPECT_EQ(rec->writes[0].size(), iv + 5000);
    EXPECT_EQ(std::vector<uint8_t>(rec->writes[0].begin(), rec->writes[0].begin() + iv), *fixed);
    EXPECT_EQ(rec->writes[1].size(), 100u);
    // Decipher what went out, reading in odd pieces (the keystream keeps its position), the
    // last piece arriving together with the end of the stream.
    auto back = std::make_shared<Recorder>();
    for (auto& w : rec->writes) back->input.insert(back->input.end(), w.begin(), w.end());
    back->eof_with_last = true;
    auto reader = shadowstream::NewConn(back, cipher->Stream);
    std::vector<uint8_t> got;
    uint8_t piece[77];
    for (;;) {
      auto r = reader->Read(piece);
      got.insert(got.end(), piece, piece + r.n);
      if (r.err) break;
    }
    EXPECT_EQ(got, data);
    // An empty first write still sends the IV alone.
    auto rec2 = std::make_shared<Recorder>();
    shadowstream::Conn conn2(rec2, cipher->Stream);
    EXPECT_FALSE(conn2.Write({}).err);
    ASSERT_EQ(rec2->writes.size(), 1u);
    EXPECT_EQ(rec2->writes[0].size(), iv);
  }
  auto cipher = std::dynamic_pointer_cast<const core::StreamCipher>(Pick("aes-128-ctr"));
  std::vector<uint8_t> iv_only(16, 3);
  EXPECT_EQ(shadowstream::UnpackInplace(iv_only, *cipher->Stream)->size(), 0u);
  EXPECT_TRUE(Is(shadowstream::UnpackInplace(std::span(iv_only).first(15), *cipher->Stream).error(),
                 shadowstream::ErrPacketTooShort));
}

// Every cipher both ways through a real socket pair, also in many small pieces.
TEST(ShadowsocksCiphers, RoundTripEveryName) {
  for (std::string name : {"aes-128-gcm",
                           "aes-192-gcm",
                           "aes-256-gcm",
                           "aes-128-ccm",
                           "aes-192-ccm",
                           "aes-256-ccm",
                           "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305",
                           "chacha8-ietf-poly1305",
                           "xchacha8-ietf-poly1305",
                           "aes-128-gcm-siv",
                           "aes-256-gcm-siv",
                           "aegis-128l",
                           "aegis-256",
                           "aez-384",
                           "deoxys-ii-256-128",
                           "lea-128-gcm",
                           "lea-192-gcm",
                           "lea-256-gcm",
                           "ascon128",
                           "ascon128a",
                           "rabbit128-poly1305",
                           "aes-128-ctr",
                           "aes-192-ctr",
                           "aes-256-ctr",
                           "aes-128-cfb",
                           "aes-192-cfb",
                           "aes-256-cfb",
                           "rc4-md5",
                           "chacha20-ietf",
                           "xchacha20",
                           "chacha20",
                           "dummy"}) {
    SCOPED_TRACE(name);
    auto cipher = Pick(name);
    ASSERT_TRUE(cipher);
    auto [x, y] = TcpPair();
    ASSERT_TRUE(x && y);
    auto a = cipher->StreamConn(x), b = cipher->StreamConn(y);
    std::vector<uint8_t> data(100000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
    auto sent = std::async(std::launch::async, [&] {
      for (size_t at = 0; at < data.size(); at += 1000) a->Write(std::span(data).subspan(at, 1000));
      net::CloseWrite(a);
    });
    std::vector<uint8_t> got(data.size());
    EXPECT_FALSE(net::ReadFull(*b, got).err);
    sent.get();
    EXPECT_EQ(got, data);
    // And the answer the other way.
    EXPECT_FALSE(b->Write(Bytes("answer")).err);
    uint8_t ans[6];
    EXPECT_FALSE(net::ReadFull(*a, ans).err);
    EXPECT_EQ(testing::Text(ans), "answer");
    a->Close();
    b->Close();

    // A datagram each way over a loopback pair.
    std::vector<uint8_t> pkt(2048);
    if (auto aead = std::dynamic_pointer_cast<const core::AeadCipher>(cipher)) {
      auto p = shadowaead::Pack(pkt, Bytes("datagram"), *aead->Aead);
      std::vector<uint8_t> out(2048);
      EXPECT_EQ(testing::Text(*shadowaead::Unpack(out, *p, *aead->Aead)), "datagram");
    } else if (auto s = std::dynamic_pointer_cast<const core::StreamCipher>(cipher)) {
      auto p = shadowstream::Pack(pkt, Bytes("datagram"), *s->Stream);
      EXPECT_EQ(testing::Text(*shadowstream::UnpackInplace(*p, *s->Stream)), "datagram");
    }
  }
}

// A 2022 client and server over a socket pair: request, response, many chunks, replay refusal,
// clock skew and key texts.
TEST(Shadowsocks2022, StreamsBothWays) {
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
  const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  for (std::string method :
       {"2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
        "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm"}) {
    SCOPED_TRACE(method);
    const std::string& key = method.find("128") != std::string::npos ? key16 : key32;
    auto cipher = ss2022::New(method, key);
    ASSERT_TRUE(cipher.ok()) << cipher.error().Text();
    auto filter = std::make_shared<shadowaead::SaltFilter>();
    auto [x, y] = TcpPair();
    auto client = (*cipher)->StreamConn(x);
    auto server = (*cipher)->ServerStreamConn(y, filter);
    auto target = socks5::ParseAddr("example.com:443");
    std::vector<uint8_t> first(target.bytes().begin(), target.bytes().end());
    const std::string hello = "hello";
    first.insert(first.end(), hello.begin(), hello.end());
    ASSERT_FALSE(client->Write(first).err);
    auto got = socks5::ReadAddr0(*server);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->String(), "example.com:443");
    uint8_t five[5];
    ASSERT_FALSE(net::ReadFull(*server, five).err);
    EXPECT_EQ(testing::Text(five), "hello");
    std::vector<uint8_t> big(200000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 11);
    auto sent = std::async(std::launch::async, [&] { return server->Write(big).err; });
    std::vector<uint8_t> back(big.size());
    EXPECT_FALSE(net::ReadFull(*client, back).err);
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(back == big);
    client->Close();
    server->Close();
  }

  // A request written an hour ago is refused, and so is a salt seen before.
  auto skewed = ss2022::New("2022-blake3-aes-128-gcm", key16, [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           3600;
  });
  auto honest = ss2022::New("2022-blake3-aes-128-gcm", key16);
  auto [x, y] = TcpPair();
  auto target = socks5::ParseAddr("1.2.3.4:80");
  ASSERT_FALSE((*skewed)->StreamConn(x)->Write(target.bytes()).err);
  auto s = (*honest)->ServerStreamConn(y, std::make_shared<shadowaead::SaltFilter>());
  EXPECT_TRUE(Is(socks5::ReadAddr0(*s).error(), ss2022::ErrBadTimestamp));

  auto rec = std::make_shared<Recorder>();
  ASSERT_FALSE((*honest)->StreamConn(rec)->Write(target.bytes()).err);
  auto filter = std::make_shared<shadowaead::SaltFilter>();
  for (int i = 0; i < 2; ++i) {
    auto replay = std::make_shared<Recorder>();
    for (auto& w : rec->writes) replay->input.insert(replay->input.end(), w.begin(), w.end());
    auto r = socks5::ReadAddr0(*(*honest)->ServerStreamConn(replay, filter));
    if (i == 0)
      EXPECT_TRUE(r.ok());
    else
      EXPECT_TRUE(Is(r.error(), shadowaead::ErrRepeatedSalt));
  }
  // The request pads itself when it carries no data.
  size_t sent_bytes = 0;
  for (auto& w : rec->writes) sent_bytes += w.size();
  EXPECT_GT(sent_bytes, 16 + 11 + 16 + target.size() + 2 + 16);

  EXPECT_FALSE(ss2022::New("2022-blake3-aes-128-gcm", "").ok());
  EXPECT_FALSE(ss2022::New("2022-blake3-aes-128-gcm", key32).ok());  // 32 bytes for a 16-byte key
  EXPECT_FALSE(ss2022::New("2022-blake3-aes-128-gcm", "not base64!").ok());
  EXPECT_TRUE(ss2022::New("2022-blake3-aes-256-gcm", key32).ok());
}

// The 2022 reader through caller buffers smaller than a chunk, exactly the largest payload, a
// relay's 64 KiB and more, while the socket cuts the largest chunks anywhere; the writer's
// pieces include relay-sized ones (a 65535-byte and a 1-byte chunk each).
TEST(Shadowsocks2022, ReadsOfEverySizeOverAnyCut) {
  std::vector<uint8_t> data(400000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + i / 251);
  for (std::string method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305"}) {
    auto cipher = *ss2022::New(method, method.find("128") != std::string::npos
                                           ? "AAECAwQFBgcICQoLDA0ODw=="
                                           : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    auto sink = std::make_shared<Recorder>();
    auto w = cipher->StreamConn(sink);
    auto target = socks5::ParseAddr("example.com:443");
    ASSERT_FALSE(w->Write(target.bytes()).err);
    size_t at = 0;
    for (size_t n : {size_t(65536), size_t(65536), size_t(1), size_t(65535), size_t(70000)}) {
      ASSERT_EQ(w->Write(std::span(data).subspan(at, n)).n, n);
      at += n;
    }
    for (size_t n = 1; at < data.size(); at += n, n = n * 3 + 1) {
      n = std::min(n, data.size() - at);
      ASSERT_EQ(w->Write(std::span(data).subspan(at, n)).n, n);
    }
    std::vector<uint8_t> wire;
    for (auto& b : sink->writes) wire.insert(wire.end(), b.begin(), b.end());
    for (size_t step : {size_t(1000), size_t(65569), size_t(70001), SIZE_MAX}) {
      for (size_t size : {size_t(777), size_t(65535), size_t(65536), size_t(100000)}) {
        SCOPED_TRACE(method + " step " + std::to_string(step) + " size " + std::to_string(size));
        auto src = std::make_shared<Recorder>();
        src->input = wire;
        src->step = step;
        auto r = cipher->ServerStreamConn(src, nullptr);
        ASSERT_TRUE(socks5::ReadAddr0(*r).ok());
        const std::vector<uint8_t> got = ReadToEof(*r, size);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
      }
    }
  }
}

// A relay's 64 KiB leaves a 2022 stream in one socket write (a 65535-byte and a 1-byte chunk),
// on the client and on the server side, and a zero-length write sends nothing.
TEST(Shadowsocks2022, RelayWritesLeaveWhole) {
  auto cipher = *ss2022::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  auto up = std::make_shared<Recorder>();
  auto client = cipher->StreamConn(up);
  auto target = socks5::ParseAddr("example.com:443");
  ASSERT_FALSE(client->Write(target.bytes()).err);
  std::vector<uint8_t> big(65536, 7);
  for (int i = 0; i < 2; ++i) {
    const size_t before = up->writes.size();
    EXPECT_EQ(client->Write(big).n, big.size());
    ASSERT_EQ(up->writes.size(), before + 1);
    EXPECT_EQ(up->writes.back().size(), 65536u + 2 * 34);
  }
  const size_t before = up->writes.size();
  EXPECT_EQ(client->Write({}).n, 0u);
  EXPECT_EQ(up->writes.size(), before);

  // The server's response header carries the first 65535 bytes; the next write is whole again.
  auto down = std::make_shared<Recorder>();
  for (auto& w : up->writes) down->input.insert(down->input.end(), w.begin(), w.end());
  auto server = cipher->ServerStreamConn(down, nullptr);
  ASSERT_TRUE(socks5::ReadAddr0(*server).ok());
  EXPECT_EQ(server->Write(big).n, big.size());
  ASSERT_EQ(down->writes.size(), 1u);
  EXPECT_EQ(server->Write(big).n, big.size());
  ASSERT_EQ(down->writes.size(), 2u);
  EXPECT_EQ(down->writes.back().size(), 65536u + 2 * 34);
}

// A relay that reads an AEAD or a 2022 stream waits for it holding no buffer: between bursts
// the copy holds none of its own, and the stream waits on its socket instead of blocking in a
// receive (which would hold the stream's receive buffer).
TEST(ShadowsocksStreams, IdleRelayHoldsNoBuffer) {
  class Probe final : public net::PassThroughWrapper {
   public:
    using PassThroughWrapper::PassThroughWrapper;
    net::IoResult Read(std::span<uint8_t> p) override {
      ++reading;
      auto r = inner_->Read(p);
      --reading;
      return r;
    }
    Error WaitReadable() override {
      ++waiting;
      Error e = inner_->WaitReadable();
      --waiting;
      return e;
    }
    bool ReaderReplaceable() const override { return false; }
    std::atomic<int> reading{0}, waiting{0};
  };
  const std::string key16 = "AAECAwQFBgcICQoLDA0ODw==";
  for (std::string name : {"aes-128-gcm", "2022-blake3-aes-128-gcm"}) {
    SCOPED_TRACE(name);
    const bool is2022 = name.starts_with("2022");
    auto cipher = is2022 ? *ss2022::New(name, key16) : Pick(name);
    auto [x, y] = TcpPair();
    auto probe = std::make_shared<Probe>(y);
    auto client = cipher->StreamConn(x);
    auto server = is2022 ? cipher->ServerStreamConn(probe, nullptr) : cipher->StreamConn(probe);
    auto target = socks5::ParseAddr("example.com:443");
    ASSERT_FALSE(client->Write(target.bytes()).err);
    ASSERT_TRUE(socks5::ReadAddr0(*server).ok());
    auto relayed = TcpPair();
    net::ConnPtr out = relayed.first, sink = relayed.second;
    ASSERT_EQ(net::CopyBufferBytesHeld(), 0);
    std::thread copier([&] {
      EXPECT_TRUE(net::Copy(out, server).ok());
      out->Close();
    });
    std::vector<uint8_t> burst(300000);
    for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 13);
    for (int round = 0; round < 2; ++round) {
      ASSERT_FALSE(client->Write(burst).err);
      std::vector<uint8_t> got(burst.size());
      ASSERT_FALSE(net::ReadFull(*sink, got).err);
      EXPECT_TRUE(got == burst);
      EXPECT_TRUE(testing::Eventually([&] {
        return net::CopyBufferBytesHeld() == 0 && probe->waiting == 1 && probe->reading == 0;
      }));
    }
    client->Close();
    copier.join();
    uint8_t b[1];
    EXPECT_TRUE(Is(sink->Read(b).err, errors::EOF_));
  }
}

// 2022 datagrams: a client session through a sniffer to a server session and back; a
// replayed datagram is refused, and the answer names the client's session.
TEST(Shadowsocks2022, DatagramsBothWays) {
  for (std::string method : {"2022-blake3-aes-128-gcm", "2022-blake3-chacha20-poly1305",
                             "2022-blake3-chacha8-poly1305"}) {
    SCOPED_TRACE(method);
    auto cipher = *ss2022::New(method, method.find("128") != std::string::npos
                                           ? "AAECAwQFBgcICQoLDA0ODw=="
                                           : "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    auto lo = net::AddrPort(net::IP::V4(127, 0, 0, 1), 0);
    auto cs = *net::ListenUDP("udp", lo), ss = *net::ListenUDP("udp", lo),
         sniff = *net::ListenUDP("udp", lo);
    for (auto& s : {cs, ss, sniff}) s->SetReadDeadline(After(seconds(5)));
    auto client = cipher->PacketConn(net::packet::NewEnhancePacketConn(cs));
    auto server = cipher->ServerPacketConn(net::packet::NewEnhancePacketConn(ss));
    auto target = socks5::ParseAddr("10.0.0.1:53");
    std::vector<uint8_t> out(target.bytes().begin(), target.bytes().end());
    out.push_back('q');
    ASSERT_FALSE(client->WriteTo(out, sniff->LocalAddr()).err);
    uint8_t raw[2048];
    net::AddrPort from;
    auto r = sniff->ReadFromAddrPort(raw, from);
    ASSERT_FALSE(r.err);
    for (int i = 0; i < 2; ++i)
      sniff->WriteToAddrPort(std::span(raw, r.n), ss->LocalAddr().AddrPort());
    auto got = server->WaitReadFrom();
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(socks5::SplitAddr(got.data.span()).String(), "10.0.0.1:53");
    EXPECT_EQ(got.data.span().back(), 'q');
    auto again = server->WaitReadFrom();
    EXPECT_TRUE(Is(again.err, shadowaead::ErrRepeatedSalt)) << again.err.Text();

    std::vector<uint8_t> answer(target.bytes().begin(), target.bytes().end());
    answer.push_back('a');
    ASSERT_FALSE(server->WriteTo(answer, got.addr).err);
    r = sniff->ReadFromAddrPort(raw, from);
    ASSERT_FALSE(r.err);
    sniff->WriteToAddrPort(std::span(raw, r.n), cs->LocalAddr().AddrPort());
    auto back = client->WaitReadFrom();
    ASSERT_FALSE(back.err) << back.err.Text();
    EXPECT_EQ(back.data.span().back(), 'a');
    // A stranger's answer (another client session) does not open as ours.
    auto other = cipher->PacketConn(net::packet::NewEnhancePacketConn(*net::ListenUDP("udp", lo)));
    sniff->WriteToAddrPort(std::span(raw, r.n), other->LocalAddr().AddrPort());
    other->SetReadDeadline(After(seconds(5)));
    EXPECT_TRUE(other->WaitReadFrom().err);
    for (auto& s : {cs, ss, sniff}) s->Close();
    other->Close();
  }
}

std::function<ConnPair()> Wrapped(std::string name) {
  return [name] {
    auto [x, y] = TcpPair();
    if (!x) return ConnPair{};
    auto c = Pick(name);
    return ConnPair{c->StreamConn(x), c->StreamConn(y)};
  };
}

CONN_CONFORMANCE(ShadowsocksAeadConn, {.make = Wrapped("aes-128-gcm")});
CONN_CONFORMANCE(ShadowsocksChaCha8Conn, {.make = Wrapped("chacha8-ietf-poly1305")});
// The largest salt (48 bytes) and nonce (32 bytes) of the methods over common/crypto.
CONN_CONFORMANCE(ShadowsocksAez384Conn, {.make = Wrapped("aez-384")});
CONN_CONFORMANCE(ShadowsocksAegis256Conn, {.make = Wrapped("aegis-256")});
CONN_CONFORMANCE(ShadowsocksStreamConn, {.make = Wrapped("aes-256-cfb")});

// The 2022 pair, with the request sent and read first so that the streams are set up.
ConnPair Pair2022() {
  auto [x, y] = TcpPair();
  if (!x) return {};
  auto cipher = *ss2022::New("2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==");
  auto c = cipher->StreamConn(x);
  auto s = cipher->ServerStreamConn(y, nullptr);
  auto target = socks5::ParseAddr("example.com:443");
  if (c->Write(target.bytes()).err || !socks5::ReadAddr0(*s).ok()) return {};
  return {c, s};
}
CONN_CONFORMANCE(Shadowsocks2022Conn, {.make = Pair2022});

template <auto Client, auto Server>
ConnPair ObfsPair() {
  auto [x, y] = TcpPair();
  if (!x) return {};
  return {Client(x), Server(y)};
}
net::ConnPtr HttpClient(net::ConnPtr c) {
  return simpleobfs::NewHTTPObfs(std::move(c), "example.com", "80");
}
net::ConnPtr TlsClient(net::ConnPtr c) {
  return simpleobfs::NewTLSObfs(std::move(c), "example.com");
}
CONN_CONFORMANCE(SimpleObfsHttp, {.make = ObfsPair<&HttpClient, &simpleobfs::NewHTTPObfsServer>});
CONN_CONFORMANCE(SimpleObfsTls, {.make = ObfsPair<&TlsClient, &simpleobfs::NewTLSObfsServer>});

}  // namespace
}  // namespace torvane::transport::shadowsocks::shadowsocks_test
