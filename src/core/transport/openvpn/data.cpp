/*
 * Seals IP packets into OpenVPN data packets and opens them, using OpenSSL for the ciphers and LZO
 * for decompression. DataChannel::New checks the key material and keys one context per direction;
 * Encrypt and Decrypt then change only the IV or restart the HMAC for each packet. The sending
 * half (packet id, contexts, random pool) is guarded by send_mu and the receiving half (contexts,
 * replay window) by recv_mu, so the two directions never wait for each other. Decrypt
 * authenticates first and consults the replay window last. The LZO functions stand apart: they
 * handle plaintext framing and touch no channel state.
 */
#include "core/transport/openvpn/data.h"

#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/transport/openvpn/wire.h"

namespace torvane::transport::openvpn {

// Encrypt returns this value unwrapped, so callers can recognise exhaustion with Is().
const Error ErrPacketIDExhausted = Error::Sentinel("openvpn packet id exhausted");

namespace {

constexpr size_t kTag = 16;
constexpr size_t kBlock = 16;
// A multiple of kBlock: one fill serves 32768 / 16 = 2048 CBC packets, and no IV straddles two
// fills.
constexpr size_t kRandomPool = 32768;

// Owns its context. EVP_CIPHER_CTX_free accepts null, so a channel whose setup stopped halfway is
// still destroyed properly. A copy would free the same context twice, so hold it in place.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};
struct MacCtx {
  EVP_MAC_CTX* ctx = nullptr;
  ~MacCtx() { EVP_MAC_CTX_free(ctx); }
};

// For the AES names the key length picks the variant, not the number in the name. Null means no
// cipher fits, which New reports as an unsupported cipher.
const EVP_CIPHER* AeadCipher(const std::string& name, size_t key_len) {
  if (name == "CHACHA20-POLY1305") return key_len == 32 ? EVP_chacha20_poly1305() : nullptr;
  switch (key_len) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
  }
  return nullptr;
}

const EVP_CIPHER* CbcCipher(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
  }
  return nullptr;
}

// Picks the branch New takes. A name that is not listed here goes down the CBC branch, where IsCBC
// has to know it or creation fails.
bool IsAEAD(const std::string& c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" ||
         c == "CHACHA20-POLY1305";
}
bool IsCBC(const std::string& c) {
  return c == "AES-CBC" || c == "AES-128-CBC" || c == "AES-192-CBC" || c == "AES-256-CBC";
}

// The digest name and size of an auth setting; empty for an unknown one.
std::pair<const char*, size_t> Digest(const std::string& auth) {
  if (auth == "MD5") return {"MD5", 16};
  if (auth == "SHA1") return {"SHA1", 20};
  if (auth == "SHA256") return {"SHA256", 32};
  if (auth == "SHA384") return {"SHA384", 48};
  if (auth == "SHA512") return {"SHA512", 64};
  return {nullptr, 0};
}

// Empties OpenSSL's per-thread error queue, so that a stale entry is not mistaken for the failure
// of a later, unrelated call on the same thread.
Error CryptoFailure(const char* what) {
  ERR_clear_error();
  return Errorf("openvpn data channel: %s failed", what);
}

}  // namespace

struct DataChannel::Impl {
  // AEAD: the contexts keyed once; implicit IVs from the HMAC keys.
  // CBC: the block cipher contexts, the HMAC contexts and the IV pool.
  std::mutex send_mu;
  CipherCtx send;
  MacCtx send_mac;
  // Bytes 4 to 11 hold the implicit IV and stay fixed for the key; the first four are overwritten
  // by the packet id in each packet's copy.
  std::array<uint8_t, 12> send_iv{};
  // The last id used, not the next one: 0 means nothing has been sent, and the first packet
  // carries 1.
  uint32_t send_packet_id = 0;
  Bytes rand_pool;
  // Starting at the end marks the pool as used up, so the first FillIV fills it.
  size_t rand_off = kRandomPool;

  std::mutex recv_mu;
  CipherCtx recv;
  MacCtx recv_mac;
  std::array<uint8_t, 12> recv_iv{};
  uint32_t recv_highest = 0;
  // Bit d stands for the id recv_highest - d, so bit 0 is the highest id itself and 64 ids are
  // remembered.
  uint64_t recv_window = 0;
  bool recv_seen = false;

  size_t auth_size = 0;

  // Copies the next 16 unused pool bytes to iv, so the random source is called once per pool
  // instead of once per packet. The caller must hold send_mu. If the source fails, rand_off stays
  // at the end and the next call tries again.
  Error FillIV(uint8_t* iv) {
    size_t need = kBlock;
    while (need) {
      if (rand_off == kRandomPool) {
        rand_pool.resize(kRandomPool);
        if (RAND_bytes(rand_pool.data(), static_cast<int>(kRandomPool)) != 1)
          return CryptoFailure("the random source");
        rand_off = 0;
      }
      size_t n = std::min(need, kRandomPool - rand_off);
      std::memcpy(iv, rand_pool.data() + rand_off, n);
      rand_off += n;
      iv += n;
      need -= n;
    }
    return {};
  }

  // Under recv_mu.
  Error Accept(uint32_t id) {
    // The first id is taken whatever its value, since there is no highest id to measure it
    // against.
    if (!recv_seen) {
      recv_highest = id;
      recv_window = 1;
      recv_seen = true;
      return {};
    }
    if (id > recv_highest) {
      const uint32_t d = id - recv_highest;
      // Moves the remembered ids up by d and marks the new one in bit 0. From 3 to 100 d is 97, so
      // no old id is still in reach and the window restarts at 1. The test also keeps the shift
      // below 64, beyond which it is undefined.
      recv_window = d < 64 ? (recv_window << d) | 1 : 1;
      recv_highest = id;
      return {};
    }
    const uint32_t d = recv_highest - id;
    // With 100 as the highest, id 37 gives d = 63 and can still be accepted once, while 36 gives d
    // = 64 and is refused as too old, seen or not. Checking d first keeps the shift valid.
    if (d >= 64 || (recv_window >> d & 1)) return Errorf("openvpn replayed data packet id %d", id);
    recv_window |= uint64_t{1} << d;
    return {};
  }
};

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
DataChannel::~DataChannel() = default;

// Builds a channel in one branch for AEAD and one for CBC, and returns an error before anyone can
// see a half-made one. The auth setting matters only for CBC. HMAC keys may be longer than needed:
// AEAD takes the first 8 bytes as the implicit IV, CBC the first digest-size bytes.
Result<DataChannelPtr> DataChannel::New(const KeyMaterial& m, const std::string& cipher,
                                        const std::string& auth, uint32_t peer_id,
                                        uint8_t key_id) {
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<DataChannel> d(new DataChannel());
  d->impl_ = std::make_unique<Impl>();
  Impl& im = *d->impl_;
  // The key id shares the first header byte with the opcode and has only its low three bits.
  d->key_id_ = key_id & 7;
  d->aead_ = IsAEAD(cipher);
  auto make = [&](CipherCtx& c, const EVP_CIPHER* kind, const Bytes& key, bool enc,
                  const char* dir) -> Error {
    if (!kind) return Errorf("create %s cipher: %w", dir,
                             Errorf("unsupported openvpn cipher %q", cipher));
    if (static_cast<size_t>(EVP_CIPHER_get_key_length(kind)) != key.size())
      return Errorf("create %s cipher: %w", dir,
                    Errorf("openvpn %s key is %d bytes, not %d", dir, key.size(),
                           EVP_CIPHER_get_key_length(kind)));
    c.ctx = EVP_CIPHER_CTX_new();
    // The key schedule is set up once here; later init calls pass a null cipher and key and
    // replace only the IV.
    if (!c.ctx || EVP_CipherInit_ex(c.ctx, kind, nullptr, key.data(), nullptr, enc ? 1 : 0) != 1)
      return Errorf("create %s cipher: %w", dir, CryptoFailure("the cipher setup"));
    // Encrypt writes the padding and Decrypt checks it by hand. With OpenSSL's padding on,
    // DecryptUpdate would hold back the last block.
    if (!d->aead_) EVP_CIPHER_CTX_set_padding(c.ctx, 0);
    return {};
  };
  if (d->aead_) {
    if (Error e = make(im.send, AeadCipher(cipher, m.SendCipherKey.size()), m.SendCipherKey,
                       true, "send"))
      return e;
    if (Error e = make(im.recv, AeadCipher(cipher, m.RecvCipherKey.size()), m.RecvCipherKey,
                       false, "recv"))
      return e;
    if (m.SendHMACKey.size() < 8 || m.RecvHMACKey.size() < 8)
      return Error::New("openvpn implicit IV keys are too short");
    std::memcpy(im.send_iv.data() + 4, m.SendHMACKey.data(), 8);
    std::memcpy(im.recv_iv.data() + 4, m.RecvHMACKey.data(), 8);
  } else {
    const bool known = IsCBC(cipher);
    if (Error e = make(im.send, known ? CbcCipher(m.SendCipherKey.size()) : nullptr,
                       m.SendCipherKey, true, "send"))
      return e;
    if (Error e = make(im.recv, known ? CbcCipher(m.RecvCipherKey.size()) : nullptr,
                       m.RecvCipherKey, false, "recv"))
      return e;
    auto [digest, size] = Digest(auth);
    if (!digest) return Errorf("unsupported openvpn auth %q", auth);
    if (m.SendHMACKey.size() < size || m.RecvHMACKey.size() < size)
      return Error::New("openvpn HMAC keys are too short");
    im.auth_size = size;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    for (auto [slot, key] : {std::pair{&im.send_mac, &m.SendHMACKey},
                             std::pair{&im.recv_mac, &m.RecvHMACKey}}) {
      // The parameter constructor wants a writable char pointer, hence the copy; its length
      // argument 0 means the string is measured.
      char name[16];
      std::snprintf(name, sizeof name, "%s", digest);
      OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                             OSSL_PARAM_construct_end()};
      slot->ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
      if (!slot->ctx || EVP_MAC_init(slot->ctx, key->data(), size, params) != 1) {
        EVP_MAC_free(mac);
        return CryptoFailure("the HMAC setup");
      }
    }
    // Each MAC context holds its own reference to the fetched algorithm, so this one can be
    // released.
    EVP_MAC_free(mac);
  }
  if (peer_id == kNoPeerID) {
    d->header_ = {OpcodeKeyID(Opcode::DataV1, d->key_id_)};
  } else {
    // The peer id goes out as 24 bits, high byte first: 1 becomes 00 00 01.
    d->header_ = {OpcodeKeyID(Opcode::DataV2, d->key_id_), static_cast<uint8_t>(peer_id >> 16),
                  static_cast<uint8_t>(peer_id >> 8), static_cast<uint8_t>(peer_id)};
  }
  return d;
}

// The CBC figure counts the IV and a full block of padding, the worst case. For example P_DATA_V1
// with AEAD adds 1 + 4 + 16 = 21 bytes, and P_DATA_V2 with CBC and SHA1 adds 4 + 4 + 20 + 32 = 60.
size_t DataChannel::Overhead() const {
  return header_.size() + 4 + (aead_ ? kTag : impl_->auth_size + 2 * kBlock);
}

Error DataChannel::Encrypt(ByteView plaintext, Bytes& out) {
  Impl& im = *impl_;
  // Held to the end, because the id, the cipher and MAC contexts and the random pool are all used
  // in turn.
  std::lock_guard lk(im.send_mu);
  if (im.send_packet_id == 0xFFFFFFFFu) return ErrPacketIDExhausted;
  // Taken before sealing and not given back on failure, so an id is never used for a second
  // packet.
  const uint32_t id = ++im.send_packet_id;
  const size_t h = header_.size();
  const int n = static_cast<int>(plaintext.size());
  int len = 0;
  if (aead_) {
    out.resize(h + 4 + kTag + plaintext.size());
    std::memcpy(out.data(), header_.data(), h);
    StoreU32(out.data() + h, id);
    std::array<uint8_t, 12> nonce = im.send_iv;
    StoreU32(nonce.data(), id);
    EVP_CIPHER_CTX* c = im.send.ctx;
    // P_DATA_V2 authenticates its header with the packet id; P_DATA_V1 the packet id alone.
    const uint8_t* ad = h == 4 ? out.data() : out.data() + h;
    // The header and the id lie side by side in out, so 4 + 4 bytes are read in one piece.
    const int ad_len = h == 4 ? 8 : 4;
    uint8_t* ct = out.data() + h + 4 + kTag;
    if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(c, nullptr, &len, ad, ad_len) != 1 ||
        (n && EVP_EncryptUpdate(c, ct, &len, plaintext.data(), n) != 1) ||
        EVP_EncryptFinal_ex(c, ct + (n ? len : 0), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTag, out.data() + h + 4) != 1)
      return CryptoFailure("sealing");
    return {};
  }
  const size_t a = im.auth_size;
  // Between 1 and 16, never 0: a plaintext of 11 bytes gives 16 - 15 = 1, one of 12 bytes gives a
  // whole block of 16.
  const size_t pad = kBlock - (plaintext.size() + 4) % kBlock;
  const size_t body = 4 + plaintext.size() + pad;
  out.resize(h + a + kBlock + body);
  std::memcpy(out.data(), header_.data(), h);
  uint8_t* iv = out.data() + h + a;
  if (Error e = im.FillIV(iv)) return e;
  uint8_t* ct = iv + kBlock;
  StoreU32(ct, id);
  if (n) std::memcpy(ct + 4, plaintext.data(), plaintext.size());
  std::memset(ct + 4 + plaintext.size(), static_cast<int>(pad), pad);
  EVP_CIPHER_CTX* c = im.send.ctx;
  size_t mac_len = 0;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_EncryptUpdate(c, ct, &len, ct, static_cast<int>(body)) != 1 ||
      EVP_MAC_init(im.send_mac.ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(im.send_mac.ctx, iv, kBlock + body) != 1 ||
      EVP_MAC_final(im.send_mac.ctx, out.data() + h, &mac_len, a) != 1)
    return CryptoFailure("sealing");
  return {};
}

Result<size_t> DataPacketHeaderSize(ByteView packet) {
  if (packet.empty()) return Error::New("empty openvpn data packet");
  const Opcode op = OpcodeOf(packet[0]);
  if (op == Opcode::DataV1) return size_t{1};
  if (op == Opcode::DataV2) {
    if (packet.size() < 4) return Error::New("openvpn P_DATA_V2 packet missing peer id");
    return size_t{4};
  }
  return Errorf("not an openvpn data packet: %s", OpcodeName(op));
}

// The packet's own opcode decides the header size, so a channel opens both header forms whatever
// it sends itself. Decryption overwrites the buffer even when the packet is then refused, so only
// a returned span may be used.
Result<std::span<uint8_t>> DataChannel::Decrypt(std::span<uint8_t> packet) {
  auto hs = DataPacketHeaderSize(packet);
  if (!hs.ok()) return hs.error();
  const size_t h = *hs;
  Impl& im = *impl_;
  std::lock_guard lk(im.recv_mu);
  int len = 0;
  if (aead_) {
    // At least one byte of ciphertext must follow the tag.
    if (packet.size() < h + 4 + kTag + 1) return Error::New("openvpn data packet too short");
    const uint32_t id = GetU32(packet.data() + h);
    std::array<uint8_t, 12> nonce = im.recv_iv;
    StoreU32(nonce.data(), id);
    uint8_t* ct = packet.data() + h + 4 + kTag;
    const int n = static_cast<int>(packet.size() - h - 4 - kTag);
    EVP_CIPHER_CTX* c = im.recv.ctx;
    const uint8_t* ad = h == 4 ? packet.data() : packet.data() + h;
    const int ad_len = h == 4 ? 8 : 4;
    int fin = 0;
    if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTag, packet.data() + h + 4) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &len, ad, ad_len) != 1 ||
        EVP_DecryptUpdate(c, ct, &len, ct, n) != 1 || EVP_DecryptFinal_ex(c, ct + len, &fin) != 1) {
      ERR_clear_error();
      return Error::New("cipher: message authentication failed");
    }
    // Only an authenticated id may reach the window. A forged high id would otherwise raise
    // recv_highest and make genuine packets look too old.
    if (Error e = im.Accept(id)) return e;
    return std::span<uint8_t>(ct, static_cast<size_t>(n));
  }
  const size_t a = im.auth_size;
  if (packet.size() < h + a + 2 * kBlock) return Error::New("openvpn CBC data packet too short");
  uint8_t want[64];
  size_t mac_len = 0;
  uint8_t* iv = packet.data() + h + a;
  const size_t rest = packet.size() - h - a;
  if (EVP_MAC_init(im.recv_mac.ctx, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(im.recv_mac.ctx, iv, rest) != 1 ||
      EVP_MAC_final(im.recv_mac.ctx, want, &mac_len, sizeof want) != 1)
    return CryptoFailure("the HMAC");
  // Compared in constant time and before decryption, so padding is only looked at in packets whose
  // HMAC matched.
  if (CRYPTO_memcmp(want, packet.data() + h, a) != 0)
    return Error::New("openvpn CBC data packet HMAC authentication failed");
  const size_t body = rest - kBlock;
  if (body == 0 || body % kBlock != 0) return Error::New("invalid openvpn CBC ciphertext length");
  uint8_t* ct = iv + kBlock;
  EVP_CIPHER_CTX* c = im.recv.ctx;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(c, ct, &len, ct, static_cast<int>(body)) != 1)
    return CryptoFailure("opening");
  // PKCS#7: the last byte n (1 to 16) and n bytes of that value.
  const uint8_t pad = ct[body - 1];
  if (pad == 0 || pad > kBlock) return Error::New("invalid openvpn CBC padding");
  uint8_t diff = 0;
  // Gathers the differences of all padding bytes instead of stopping at the first wrong one.
  for (size_t i = body - pad; i < body; ++i) diff |= static_cast<uint8_t>(ct[i] ^ pad);
  if (diff) return Error::New("invalid openvpn CBC padding");
  const size_t plain = body - pad;
  // One block with 13 bytes of padding leaves 3 bytes, too few for the id; 12 bytes of padding
  // leave the id and an empty plaintext.
  if (plain < 4) return Error::New("openvpn CBC plaintext missing packet id");
  if (Error e = im.Accept(GetU32(ct))) return e;
  return std::span<uint8_t>(ct + 4, plain - 4);
}

// Marks the id as seen when it succeeds, so asking twice for the same id fails the second time.
Error DataChannel::AcceptPacketID(uint32_t id) {
  std::lock_guard lk(impl_->recv_mu);
  return impl_->Accept(id);
}

// The next Encrypt uses id + 1.
void DataChannel::SetSendPacketIDForTest(uint32_t id) {
  std::lock_guard lk(impl_->send_mu);
  impl_->send_packet_id = id;
}

Bytes LZOFrame(ByteView packet) {
  Bytes out;
  out.reserve(packet.size() + 1);
  out.push_back(0xFA);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Result<Bytes> LZODecompress(ByteView payload) {
  // Runs once, on the first call; if it fails, every later call reports failure, even for
  // uncompressed payloads.
  static const bool ready = lzo_init() == LZO_E_OK;
  const Error failed = Error::New("lzo decompression failed");
  if (payload.empty() || !ready) return failed;
  if (payload[0] == 0xFA) return Bytes(payload.begin() + 1, payload.end());
  if (payload[0] != 0x66) return failed;
  if (payload.size() == 1) return Bytes();
  // The output never grows past one IP packet's largest size.
  Bytes out(65535);
  // Goes in as the room in out and comes back as the bytes written. The safe decoder checks both
  // bounds, so longer output is an error and not an overrun.
  lzo_uint out_len = out.size();
  int r = lzo1x_decompress_safe(payload.data() + 1, payload.size() - 1, out.data(), &out_len,
                                nullptr);
  if (r != LZO_E_OK) return failed;
  out.resize(out_len);
  return out;
}

}  // namespace torvane::transport::openvpn
