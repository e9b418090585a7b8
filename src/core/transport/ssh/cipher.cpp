/*
 * Builds and opens the binary packets of SSH under each supported cipher. Seal appends a framed
 * packet to out and protects it in place. Receiving takes two steps: PacketLength on the first
 * bytes, then Open on the whole packet including its MAC, after which PacketPayload finds the
 * payload. The GCM and CTR classes keep a counter that moves with every packet, so each direction
 * needs its own object and packets must be handled in stream order. PacketCipher::New picks the
 * class after KeySizes has settled how much key material it needs.
 */
#include "core/transport/ssh/cipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "core/component/tls/crypto.h"

namespace torvane::transport::ssh {

namespace {

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t GetU32(const uint8_t* p) {
  // Each byte is widened first; shifting a promoted int left by 24 could run into its sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Lays out length, padding length, payload and random padding at the end of out, aligned to
// block over the whole packet or (length_excluded) over all but the length field. Returns
// where the packet starts.
size_t Frame(ByteView payload, size_t block, bool length_excluded, Bytes& out) {
  // The body counts the padding length byte and the payload. The length field is added below only
  // when it takes part in the alignment.
  const size_t body = 1 + payload.size();
  // With a 10-byte payload and block 16, the body is 11. Counting the length field gives 15, so
  // pad is 1, below the minimum of 4, and becomes 17 for a total of 32. Without it, pad is 5. The
  // result is at most block + 3, which fits the single padding length byte.
  size_t pad = block - (body + (length_excluded ? 0 : 4)) % block;
  if (pad < 4) pad += block;
  const size_t start = out.size();
  // Growing out may move its storage, so payload must not be a view into out, and pointers are
  // taken only afterwards.
  out.resize(start + 4 + body + pad);
  uint8_t* p = out.data() + start;
  // The length field counts neither itself nor a MAC.
  PutU32(p, static_cast<uint32_t>(body + pad));
  p[4] = static_cast<uint8_t>(pad);
  if (!payload.empty()) std::memcpy(p + 5, payload.data(), payload.size());
  tls::RandomBytes(std::span(p + 5 + payload.size(), pad));
  return start;
}

// Sends the framed bytes as they are, with no key and no MAC, so Open has nothing to verify.
class Clear final : public PacketCipher {
 public:
  void Seal(uint32_t, ByteView payload, Bytes& out) override { Frame(payload, 8, false, out); }
  uint32_t PacketLength(uint32_t, uint8_t* p) override { return GetU32(p); }
  bool LengthAligned(uint32_t) const override { return true; }
  bool Open(uint32_t, uint8_t*, size_t) override { return true; }
};

// chacha20-poly1305@openssh.com: the length under the second key, the packet under the first
// (block counter 1 on), the Poly1305 key from block 0; the nonce is the sequence number.
class ChaChaPoly final : public PacketCipher {
 public:
  // Needs 64 bytes of key, which PacketCipher::New checks before it constructs this class.
  explicit ChaChaPoly(ByteView key) {
    std::memcpy(main_, key.data(), 32);
    std::memcpy(header_, key.data() + 32, 32);
  }
  ~ChaChaPoly() override {
    sodium_memzero(main_, sizeof main_);
    sodium_memzero(header_, sizeof header_);
  }
  void Seal(uint32_t seq, ByteView payload, Bytes& out) override {
    const size_t start = Frame(payload, 8, true, out);
    const size_t len = out.size() - start - 4;
    // Room for the tag is made before p is taken, since the resize can move the packet.
    out.resize(out.size() + 16);
    uint8_t* p = out.data() + start;
    uint8_t nonce[8], poly[32];
    Nonce(seq, nonce);
    crypto_stream_chacha20_xor(p, p, 4, nonce, header_);
    // Starting at block 1 keeps this keystream apart from block 0, which supplies the Poly1305
    // key.
    crypto_stream_chacha20_xor_ic(p + 4, p + 4, len, nonce, 1, main_);
    crypto_stream_chacha20(poly, sizeof poly, nonce, main_);
    // The tag covers the encrypted length and the encrypted body, so it has to come after both
    // encryptions.
    crypto_onetimeauth_poly1305(p + 4 + len, p, 4 + len, poly);
  }
  uint32_t PacketLength(uint32_t seq, uint8_t* p) override {
    uint8_t nonce[8], len[4];
    Nonce(seq, nonce);
    // The length is decrypted into a local copy. The packet itself stays encrypted because Open
    // verifies the tag over the encrypted length.
    crypto_stream_chacha20_xor(len, p, 4, nonce, header_);
    return GetU32(len);
  }
  size_t MacLength() const override { return 16; }
  bool LengthAligned(uint32_t length) const override { return length % 8 == 0; }
  bool Open(uint32_t seq, uint8_t* p, size_t n) override {
    uint8_t nonce[8], poly[32];
    Nonce(seq, nonce);
    crypto_stream_chacha20(poly, sizeof poly, nonce, main_);
    // n counts the length field, the body and the 16-byte tag, so it must be at least 20. A failed
    // check returns before anything is decrypted.
    if (crypto_onetimeauth_poly1305_verify(p + n - 16, p, n - 16, poly) != 0) return false;
    crypto_stream_chacha20_xor_ic(p + 4, p + 4, n - 20, nonce, 1, main_);
    return true;
  }

 private:
  // The sequence number as a 64-bit big-endian value whose upper half is zero: 258 gives 00 00 00
  // 00 00 00 01 02.
  static void Nonce(uint32_t seq, uint8_t nonce[8]) {
    std::memset(nonce, 0, 4);
    PutU32(nonce + 4, seq);
  }
  uint8_t main_[32], header_[32];
};

// aes128-gcm@openssh.com and aes256-gcm@openssh.com: the length is additional data, the
// 12-byte IV's last 8 bytes count the packets.
class AesGcm final : public PacketCipher {
 public:
  AesGcm(const EVP_CIPHER* cipher, ByteView key, ByteView iv) : ctx_(EVP_CIPHER_CTX_new()) {
    std::memcpy(iv_, iv.data(), sizeof iv_);
    // Only the key is set here. The -1 leaves the direction open, and each packet supplies
    // direction and IV later, so the key setup is not repeated.
    EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), nullptr, -1);
  }
  ~AesGcm() override { EVP_CIPHER_CTX_free(ctx_); }
  void Seal(uint32_t, ByteView payload, Bytes& out) override {
    const size_t start = Frame(payload, 16, true, out);
    const int len = static_cast<int>(out.size() - start - 4);
    out.resize(out.size() + 16);
    uint8_t* p = out.data() + start;
    int n = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, 1);
    // A null output marks these four bytes as additional data: authenticated but not encrypted,
    // which is why PacketLength can read them directly.
    EVP_CipherUpdate(ctx_, nullptr, &n, p, 4);
    EVP_CipherUpdate(ctx_, p + 4, &n, p + 4, len);
    EVP_CipherFinal_ex(ctx_, p + 4 + len, &n);
    // The tag exists only after the final call.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, p + 4 + len);
    Next();
  }
  uint32_t PacketLength(uint32_t, uint8_t* p) override { return GetU32(p); }
  size_t MacLength() const override { return 16; }
  bool LengthAligned(uint32_t length) const override { return length % 16 == 0; }
  bool Open(uint32_t, uint8_t* p, size_t n) override {
    const int len = static_cast<int>(n - 20);
    int m = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, iv_, 0);
    EVP_CipherUpdate(ctx_, nullptr, &m, p, 4);
    // This decrypts in place before the tag is checked. When Open returns false, the buffer holds
    // unverified plaintext that the caller must not use.
    EVP_CipherUpdate(ctx_, p + 4, &m, p + 4, len);
    // The expected tag has to be set before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, p + 4 + len);
    const bool ok = EVP_CipherFinal_ex(ctx_, p + 4 + len, &m) == 1;
    Next();
    return ok;
  }

 private:
  // Counts in bytes 4 to 11, big-endian: a last byte of 0xff becomes 0 and carries into the one
  // before it. The first four bytes of the IV never change.
  void Next() {
    for (int i = 11; i >= 4; --i)
      if (++iv_[i] != 0) break;
  }
  EVP_CIPHER_CTX* ctx_;
  uint8_t iv_[12];
};

// AES-CTR with HMAC-SHA-2: the MAC over the sequence number and the clear packet, or with
// -etm@openssh.com over the sequence number, the clear length and the encrypted rest.
class CtrHmac final : public PacketCipher {
 public:
  CtrHmac(const EVP_CIPHER* cipher, ByteView key, ByteView iv, const char* digest,
          ByteView mac_key, bool etm)
      : ctx_(EVP_CIPHER_CTX_new()), etm_(etm) {
    // The encrypt mode serves both directions, because CTR mode XORs the same keystream either
    // way.
    EVP_CipherInit_ex(ctx_, cipher, nullptr, key.data(), iv.data(), 1);
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    mac_ = EVP_MAC_CTX_new(mac);
    // The MAC context holds its own reference, so the fetched object can be released at once.
    EVP_MAC_free(mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac_, mac_key.data(), mac_key.size(), params);
    // The MAC is as long as its key for both digests, 32 or 64 bytes, so the caller has to pass a
    // key of exactly that size.
    mac_len_ = mac_key.size();
  }
  ~CtrHmac() override {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_MAC_CTX_free(mac_);
  }
  void Seal(uint32_t seq, ByteView payload, Bytes& out) override {
    const size_t start = Frame(payload, 16, etm_, out);
    const size_t n = out.size() - start;
    out.resize(out.size() + mac_len_);
    uint8_t* p = out.data() + start;
    // The two forms differ in order: with etm_ the MAC is taken over the encrypted bytes,
    // otherwise over the clear packet before encryption overwrites it.
    if (etm_) {
      Crypt(p + 4, n - 4);
      Mac(seq, p, n, p + n);
    } else {
      Mac(seq, p, n, p + n);
      Crypt(p, n);
    }
  }
  // Without etm_ the length is encrypted, and a whole AES block is opened to read it.
  size_t LengthBytes() const override { return etm_ ? 4 : 16; }
  uint32_t PacketLength(uint32_t, uint8_t* p) override {
    // Decrypts the first block in place and moves the keystream on, so this must run exactly once
    // per packet and before Open.
    if (!etm_) Crypt(p, 16);
    return GetU32(p);
  }
  size_t MacLength() const override { return mac_len_; }
  bool LengthAligned(uint32_t length) const override {
    // Without etm_ the length field counts towards the alignment: a length of 28 passes as 28 + 4
    // = 32, while with etm_ it would have to be 32.
    return (length + (etm_ ? 0 : 4)) % 16 == 0;
  }
  bool Open(uint32_t seq, uint8_t* p, size_t n) override {
    const size_t body = n - mac_len_;
    uint8_t want[64];
    if (etm_) {
      Mac(seq, p, body, want);
      if (CRYPTO_memcmp(want, p + body, mac_len_) != 0) return false;
      Crypt(p + 4, body - 4);
      return true;
    }
    Crypt(p + 16, body - 16);  // the first block was opened for its length
    // The MAC covers clear bytes here, so decryption must come first. On a mismatch p is left
    // holding decrypted but unverified data.
    Mac(seq, p, body, want);
    return CRYPTO_memcmp(want, p + body, mac_len_) == 0;
  }

 private:
  // The context's counter advances by n bytes on each call, so the calls have to cover the
  // encrypted stream in order and without gaps.
  void Crypt(uint8_t* p, size_t n) {
    int m = 0;
    EVP_CipherUpdate(ctx_, p, &m, p, static_cast<int>(n));
  }
  void Mac(uint32_t seq, const uint8_t* p, size_t n, uint8_t* out) {
    uint8_t s[4];
    PutU32(s, seq);
    size_t m = 0;
    // A null key starts a new message under the key set in the constructor.
    EVP_MAC_init(mac_, nullptr, 0, nullptr);
    EVP_MAC_update(mac_, s, 4);
    EVP_MAC_update(mac_, p, n);
    EVP_MAC_final(mac_, out, &m, 64);
  }
  EVP_CIPHER_CTX* ctx_;
  EVP_MAC_CTX* mac_;
  size_t mac_len_;
  bool etm_;
};

const EVP_CIPHER* CtrCipher(std::string_view name) {
  if (name == "aes128-ctr") return EVP_aes_128_ctr();
  if (name == "aes192-ctr") return EVP_aes_192_ctr();
  if (name == "aes256-ctr") return EVP_aes_256_ctr();
  return nullptr;
}

}  // namespace

std::unique_ptr<PacketCipher> PacketCipher::None() { return std::make_unique<Clear>(); }

bool PacketCipher::Aead(std::string_view cipher) {
  return cipher == "chacha20-poly1305@openssh.com" || cipher == "aes128-gcm@openssh.com" ||
         cipher == "aes256-gcm@openssh.com";
}

// For the AEAD ciphers the mac name is ignored and mac_key stays 0. On false the outputs may be
// partly set, so callers should read them only after true.
bool PacketCipher::KeySizes(std::string_view cipher, std::string_view mac, size_t& key,
                            size_t& iv, size_t& mac_key) {
  mac_key = 0;
  if (cipher == "chacha20-poly1305@openssh.com") {
    key = 64;
    iv = 0;
    return true;
  }
  if (cipher == "aes128-gcm@openssh.com" || cipher == "aes256-gcm@openssh.com") {
    // The fourth character tells the two names apart: '1' in aes128, '2' in aes256.
    key = cipher[3] == '1' ? 16 : 32;
    iv = 12;
    return true;
  }
  const EVP_CIPHER* c = CtrCipher(cipher);
  if (!c) return false;
  key = static_cast<size_t>(EVP_CIPHER_get_key_length(c));
  iv = 16;
  if (mac == "hmac-sha2-256" || mac == "hmac-sha2-256-etm@openssh.com") {
    mac_key = 32;
  } else if (mac == "hmac-sha2-512" || mac == "hmac-sha2-512-etm@openssh.com") {
    mac_key = 64;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<PacketCipher> PacketCipher::New(std::string_view cipher, std::string_view mac,
                                                ByteView key, ByteView iv, ByteView mac_key) {
  size_t k, i, m;
  // k, i and m have no values until KeySizes succeeds, so its call must stay first in this
  // condition. Longer material than needed is accepted and just its first bytes are used.
  if (!KeySizes(cipher, mac, k, i, m) || key.size() < k || iv.size() < i || mac_key.size() < m)
    return nullptr;
  if (cipher == "chacha20-poly1305@openssh.com") return std::make_unique<ChaChaPoly>(key);
  if (cipher == "aes128-gcm@openssh.com")
    return std::make_unique<AesGcm>(EVP_aes_128_gcm(), key, iv);
  if (cipher == "aes256-gcm@openssh.com")
    return std::make_unique<AesGcm>(EVP_aes_256_gcm(), key, iv);
  const bool etm = mac.ends_with("-etm@openssh.com");
  // The MAC key is cut to m bytes because CtrHmac takes its tag length from the key size; m also
  // tells the two digests apart.
  return std::make_unique<CtrHmac>(CtrCipher(cipher), key.first(k), iv.first(i),
                                   m == 32 ? "SHA256" : "SHA512", mac_key.first(m), etm);
}

// p points at the length field of an opened packet, and payload becomes a view into it. With
// packet_length 12 and padding 4 the payload is 7 bytes from p + 5.
bool PacketPayload(const uint8_t* p, size_t packet_length, ByteView& payload) {
  const size_t pad = p[4];
  // Comparing before subtracting keeps the size below from wrapping around. A packet with padding
  // alone passes and gives an empty payload.
  if (packet_length < 1 + pad || pad < 4) return false;
  payload = ByteView(p + 5, packet_length - 1 - pad);
  return true;
}

}  // namespace torvane::transport::ssh
