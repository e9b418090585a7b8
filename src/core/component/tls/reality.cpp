/*
 * Runs both ends of the REALITY handshake, which hides a proof of identity inside ordinary TLS 1.3
 * fields. The client derives a key from its own X25519 share and the server's static public key,
 * and seals a version, time and short ID into the session ID. OpenRealityToken derives the same
 * key from the hello and opens that field, and RealityCertificate uses the key to make a
 * certificate that only its holder can recognize. GetRealityConn returns a connection only if that
 * certificate appears; a valid ordinary one leads to Fallback and an error.
 */
#include "core/component/tls/reality.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "core/common/runtime/task.h"
#include "core/component/tls/constants.h"
#include "core/log/log.h"

namespace torvane::tls {

namespace {

// Where the 32 bytes of the session ID start in the raw hello; sealing and opening must use the
// same offset.
constexpr size_t kSid = ClientHelloBuild::kSessionIdOffset;

// Returns the 32-byte shared secret, or an empty result if a key is malformed or the derivation
// fails. Callers must check for empty. The error queue is cleared so that a failure here is not
// mistaken for one in a later TLS call.
Bytes X25519(ByteView priv, ByteView pub) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  Bytes out;
  EVP_PKEY_CTX* ctx = k && p ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  size_t n = 32;
  out.resize(32);
  if (!ctx || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, p) != 1 ||
      EVP_PKEY_derive(ctx, out.data(), &n) != 1)
    out.clear();
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  EVP_PKEY_free(p);
  ERR_clear_error();
  return out;
}

// HKDF-SHA256(secret, salt = random[0:20], info = "REALITY"), 32 bytes.
Bytes AuthKey(ByteView shared, ByteView random) {
  // The hello's 32 random bytes are used in two parts: the first 20 as this salt, the last 12 as
  // the nonce in Gcm.
  Bytes prk = HkdfExtract(EVP_sha256(), random.subspan(0, 20), shared);
  const std::string_view info = "REALITY";
  Bytes in(info.begin(), info.end());
  // HKDF-Expand ends each block's input with a counter, and the first block has number 1.
  in.push_back(1);
  return Hmac(EVP_sha256(), prk, in);  // one block of HKDF-Expand is the 32 bytes
}

// AES-256-GCM with nonce random[20:32]; seal (true) or open (false) 16 bytes of plaintext.
bool Gcm(bool seal, ByteView key, ByteView random, ByteView aad, ByteView in, uint8_t* out) {
  // Sealing writes 32 bytes to out, the ciphertext and then the tag. Opening expects that same
  // layout in the input and writes 16 bytes.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), random.data() + 20,
                              seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in.data(), 16) == 1;
  if (ok && seal)
    ok = EVP_CipherFinal_ex(ctx, out + 16, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out + 16) == 1;
  // The tag has to be set before the final call, which is where it is checked. If this returns
  // false, whatever is in out is unauthenticated and must not be used.
  if (ok && !seal)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                             const_cast<uint8_t*>(in.data() + 16)) == 1 &&
         EVP_CipherFinal_ex(ctx, out + 16, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

uint32_t RandomBelow(uint32_t n) {
  uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
  return r % n;
}

// The end of a visit that failed to authenticate: one HTTP/2 GET of the site with a padding
// cookie, as a browser would send, then the connection is closed after 5 to 14 seconds. The
// whole visit is bounded by 30 seconds so that a silent server cannot hold it.
void Fallback(std::shared_ptr<Conn> c, std::string server_name, std::string user_agent) {
  // The task holds its own reference to the connection and copies of the strings, so it can go on
  // after the caller has returned its error.
  StartTask("reality-fallback", [c, server_name, user_agent] {
    auto header = [](WireWriter& w, std::string_view name, std::string_view value) {
      w.U8(0x00);  // literal header field without indexing, new name, no Huffman coding
      // HPACK lengths have a 7-bit prefix in which 127 announces further bytes. One byte is
      // therefore enough only up to 126, hence the cuts to 126 below.
      w.U8(static_cast<uint8_t>(name.size()));
      w.Append(name);
      w.U8(static_cast<uint8_t>(value.size()));  // every value here is under 127 bytes
      w.Append(value);
    };
    WireWriter block;
    header(block, ":method", "GET");
    header(block, ":scheme", "https");
    header(block, ":authority", server_name.substr(0, 126));
    header(block, ":path", "/");
    header(block, "user-agent", user_agent.substr(0, 126));
    // 30 to 61 zeros, so the size of the request varies from visit to visit.
    header(block, "cookie", "padding=" + std::string(30 + RandomBelow(32), '0'));
    WireWriter w;
    w.Append(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    w.U24(0);  // SETTINGS, empty
    w.U8(4);
    w.U8(0);
    w.U32(0);
    w.U24(static_cast<uint32_t>(block.Size()));  // HEADERS on stream 1, END_STREAM | END_HEADERS
    w.U8(1);
    w.U8(0x05);
    w.U32(1);
    w.Append(block.Buffer());
    const Duration visit = seconds(5 + RandomBelow(10));
    // The deadline is what ends the read loop below if the server neither closes nor fails; the
    // visit lasts 5 to 14 seconds.
    c->SetDeadline(After(std::min<Duration>(visit, seconds(30))));
    if (!c->Write(w.Buffer()).err) {
      uint8_t buf[16 * 1024];
      while (!c->Read(buf).err) {  // the response, unread, until the visit ends
      }
    }
    c->Close();
  });
}

}  // namespace

Result<std::shared_ptr<Conn>> GetRealityConn(const ContextPtr& ctx, const net::ConnPtr& conn,
                                             const std::string& server_name,
                                             const RealityConfig& rc,
                                             const ClientHelloProfile& profile,
                                             std::function<WallTime()> clock,
                                             std::shared_ptr<const RootStore> roots) {
  if (!roots) roots = DefaultRoots();
  struct Verifier {
    Bytes auth_key;
    bool verified = false;
  };
  // Shared by the two callbacks: patch_hello stores the key before the hello is sent, verify_peer
  // uses it when the certificate arrives, and the result is read after the handshake.
  auto v = std::make_shared<Verifier>();
  auto cfg = std::make_shared<ClientConfig>();
  cfg->server_name = server_name;
  cfg->insecure_skip_verify = true;  // the verifier below decides
  cfg->clock = clock;
  cfg->hello = HelloLayoutFor(profile);
  // The proof certificate has an Ed25519 key, so that scheme must be accepted even if the chosen
  // hello layout does not list it.
  cfg->also_accept_schemes = {sig::kEd25519};
  if (!rc.SupportX25519MLKEM768) BuildRemovedX25519MLKEM768HandshakeState(cfg->hello);
  cfg->patch_hello = [v, rc, clock](ClientHelloBuild& h) -> Error {
    if (!h.key_shares || h.key_shares->empty()) return Error::New("nil keyShareKeys");
    // The classic X25519 key; else the X25519 half of the hybrid.
    Bytes priv;
    // The outer loop sets the preference, and the empty() test keeps the first key found.
    // OpenRealityToken tries the groups in the same order.
    for (uint16_t g : {group::kX25519, group::kX25519MLKEM768})
      for (const auto& k : *h.key_shares)
        if (priv.empty() && k.Group() == g) priv = k.PrivateBytes();
    if (priv.empty()) return Error::New("nil ecdheKey");
    Bytes shared = X25519(priv, rc.PublicKey);
    if (shared.empty()) return Error::New("nil auth_key");
    v->auth_key = AuthKey(shared, h.random);
    // The whole hello is authenticated as additional data, but the sealed result goes inside it.
    // Both sides therefore compute over a copy with this field zeroed.
    std::fill(h.raw.begin() + kSid, h.raw.begin() + kSid + 32, 0);
    uint8_t plain[16];
    // Unix time of the corrected clock: the server compares it with its own wall clock.
    const uint64_t now = static_cast<uint64_t>(UnixSeconds(WallNow(clock)));
    // The time is written as eight big-endian bytes, and the first three are then overwritten by
    // the version. A time below 2^40 loses nothing: 0x65000000 has its first nonzero byte at index
    // 4.
    for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(now >> (56 - 8 * i));
    plain[0] = 1;
    plain[1] = 8;
    plain[2] = 2;
    // Fills the second half of the block, so the ID must be no longer than 8 bytes.
    std::copy(rc.ShortID.begin(), rc.ShortID.end(), plain + 8);
    uint8_t sealed[32];
    if (!Gcm(true, v->auth_key, h.random, h.raw, ByteView(plain, 16), sealed))
      return Error::New("tls: REALITY sealing failed");
    // The sealed bytes go into both the raw hello and the parsed field, which have to agree
    // because a TLS 1.3 server echoes the session ID.
    std::copy(sealed, sealed + 32, h.raw.begin() + kSid);
    h.session_id.assign(sealed, sealed + 32);
    return Error();
  };
  cfg->verify_peer = [v, server_name, clock, roots](const std::vector<X509Ptr>& chain) -> Error {
    EVP_PKEY* key = X509_get0_pubkey(chain.front().get());
    if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
      uint8_t pub[32];
      size_t n = 32;
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, chain.front().get());
      if (EVP_PKEY_get_raw_public_key(key, pub, &n) == 1 && sig) {
        // The proof is an HMAC-SHA512 of the certificate's public key under the auth key. It is 64
        // bytes, the length of an Ed25519 signature, so it fits in the signature field.
        Bytes mac = Hmac(EVP_sha512(), v->auth_key, ByteView(pub, n));
        if (Equal(mac, ByteView(ASN1_STRING_get0_data(sig),
                                static_cast<size_t>(ASN1_STRING_length(sig))))) {
          v->verified = true;
          return Error();
        }
      }
    }
    // A real site: ordinary web PKI for the name.
    std::optional<time_t> at;
    // Without a clock, at stays empty and VerifyChain is given no explicit time.
    if (clock) at = UnixSeconds(clock());
    // A chain that passes here lets the handshake finish but leaves verified false, so the caller
    // still gets an error after the fallback visit has started.
    if (Error e = VerifyChain(chain, *roots, server_name, at))
      return Errorf("tls: failed to verify certificate: %w", e);
    return Error();
  };
  auto c = Client(ctx, conn, cfg);
  if (!c.ok()) return c.error();
  // The AEAD is named by its algorithm (the %T of the message).
  log::Debugln("REALITY Authentication: %v, AEAD: %s", v->verified ? "true" : "false",
               "AES-256-GCM");
  if (v->verified) return c;
  Fallback(*c, server_name, profile.client);
  return Error::New("REALITY authentication failed");
}

std::optional<RealityToken> OpenRealityToken(ByteView raw_hello, const ClientHelloMsg& hello,
                                             std::span<const uint8_t, 32> server_private_key) {
  // Also guards the fill below, which writes 32 bytes at kSid in a copy of the hello.
  if (hello.session_id.size() != 32 || raw_hello.size() < kSid + 32) return std::nullopt;
  for (uint16_t g : {group::kX25519, group::kX25519MLKEM768}) {
    for (const auto& [group, share] : hello.key_shares) {
      if (group != g) continue;
      // In the hybrid share the X25519 key comes last: of 1216 bytes, the final 32. A shorter
      // share is passed on whole and fails the size check.
      ByteView pub =
          g == group::kX25519 ? share : share.subspan(share.size() >= 32 ? share.size() - 32 : 0);
      if (pub.size() != 32) continue;
      Bytes shared = X25519(server_private_key, pub);
      if (shared.empty()) continue;
      RealityToken t;
      t.auth_key = AuthKey(shared, hello.random);
      Bytes aad(raw_hello.begin(), raw_hello.end());
      std::fill(aad.begin() + kSid, aad.begin() + kSid + 32, 0);
      uint8_t plain[32];
      // A failed tag only rules out this share; the remaining ones are still tried.
      if (!Gcm(false, t.auth_key, hello.random, aad, hello.session_id, plain)) continue;
      std::copy(plain, plain + 3, t.version.begin());
      // Reads the five time bytes left after the version, most significant first: 00 65 00 00 00
      // gives 0x65000000.
      for (int i = 3; i < 8; ++i) t.unix_time = t.unix_time << 8 | plain[i];
      std::copy(plain + 8, plain + 16, t.short_id.begin());
      return t;
    }
  }
  return std::nullopt;
}

// Builds a self-signed certificate with a new Ed25519 key and swaps its signature for the proof
// that verify_peer recomputes. Returns the DER encoding and the private key, which the server
// needs to sign the handshake.
std::pair<Bytes, std::shared_ptr<EVP_PKEY>> RealityCertificate(ByteView auth_key,
                                                               const std::string& name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  // Signing first fills in the algorithm identifiers and a signature of the right size. Ed25519
  // takes no separate digest, hence the null.
  X509_sign(x, key, nullptr);
  // The proof replaces the signature.
  uint8_t pub[32];
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &n);
  Bytes mac = Hmac(EVP_sha512(), auth_key, ByteView(pub, n));
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  ASN1_BIT_STRING_set(const_cast<ASN1_BIT_STRING*>(sig), mac.data(), static_cast<int>(mac.size()));
  unsigned char* der = nullptr;
  // Encoding has to follow the swap, so that the output carries the proof. With der null, i2d_X509
  // allocates the buffer, which is freed after the copy.
  int len = i2d_X509(x, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  X509_free(x);
  return {std::move(out), std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

}  // namespace torvane::tls
