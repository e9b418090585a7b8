// The TLS server's reading of Encrypted Client Hello: an outer hello that a client built
// around the input, sealed to the server's key, so that the payload opens and the inner-hello
// decoding (ech_outer_extensions, padding, the session id) and the handshake on the inner hello
// run on arbitrary bytes; or the input as the extension itself (its parser and the key choice).
// The first byte picks: even seals the rest as EncodedClientHelloInner, odd sends it as the
// extension's data.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>

#include "core/component/ech/ech.h"
#include "core/component/tls/server.h"

using namespace torvane;

namespace {

struct Setup {
  std::shared_ptr<const tls::ServerConfig> config;
  ech::ServerKey key;
};

const Setup& Fixture() {
  static const Setup* s = [] {
    auto* out = new Setup;
    const tls::Bytes ikm(32, 7);
    hpke::KeyPair kp = hpke::DeriveKeyPair(ikm);
    tls::WireWriter c;
    c.U16(ech::kECHVersion);
    size_t len = c.Open(2);
    c.U8(1);
    c.U16(hpke::kKemX25519);
    c.Prefixed(2, kp.public_key);
    c.U16(4);
    c.U16(hpke::kKdfSHA256);
    c.U16(hpke::kAeadAES128GCM);
    c.U8(0);
    c.Prefixed(1, tls::Bytes{'p'});
    c.U16(0);
    c.Close(len);
    out->key.config = ech::ParseECHConfig(c.Buffer())->config;
    out->key.private_key = kp.private_key;
    out->key.send_as_retry = true;

    auto cfg = std::make_shared<tls::ServerConfig>();
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_sign(x, key, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    cfg->chain = {tls::Bytes(der, der + n)};
    OPENSSL_free(der);
    X509_free(x);
    cfg->key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    auto keys =
        std::make_shared<const std::vector<ech::ServerKey>>(std::vector<ech::ServerKey>{out->key});
    cfg->ech_keys = [keys] { return keys; };
    out->config = cfg;
    return out;
  }();
  return *s;
}

// An outer hello whose last extension is the ECH extension with the given data.
tls::ClientHelloBuild Outer(const tls::Bytes& ech_data) {
  tls::ClientHelloBuild h;
  h.random = tls::Bytes(32, 1);
  h.session_id = tls::Bytes(32, 2);
  h.cipher_suites = {tls::suite::kAES128GCMSHA256};
  tls::Bytes share = {0, 0x1d, 0, 32};
  share.insert(share.end(), 32, 9);
  tls::Bytes share_list = {static_cast<uint8_t>(share.size() >> 8),
                           static_cast<uint8_t>(share.size())};
  share_list.insert(share_list.end(), share.begin(), share.end());
  h.extensions = {
      {tls::ext::kServerName, {0, 4, 0, 0, 1, 'p'}},
      {tls::ext::kSupportedGroups, {0, 2, 0, 0x1d}},
      {tls::ext::kSignatureAlgorithms, {0, 2, 8, 7}},
      {tls::ext::kSupportedVersions, {2, 3, 4}},
      {tls::ext::kKeyShare, share_list},
      {tls::ext::kEncryptedClientHello, ech_data},
  };
  h.Serialize();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Setup& s = Fixture();
  const tls::ByteView in(data + 1, size - 1);
  tls::ClientHelloBuild outer;
  if (data[0] & 1) {
    outer = Outer(tls::Bytes(in.begin(), in.end()));
  } else {
    const tls::Bytes ikm(32, 3);
    auto sender = hpke::SetupBaseS(hpke::kAeadAES128GCM, s.key.config.PublicKey,
                                   ech::Info(s.key.config), tls::ByteView(ikm));
    if (!sender.ok()) return 0;
    ech::ClientChoice choice{s.key.config, hpke::kKdfSHA256, hpke::kAeadAES128GCM};
    outer = Outer(ech::OuterExtension(choice, sender->enc, in.size() + 16));
    tls::Bytes sealed = sender->context.Seal(tls::ByteView(outer.raw).subspan(4), in);
    auto& e = outer.extensions.back().data;
    std::copy(sealed.begin(), sealed.end(), e.end() - static_cast<ptrdiff_t>(sealed.size()));
    outer.Serialize();
  }
  tls::ServerHandshake hs(s.config);
  (void)hs.Receive(outer.raw);
  (void)hs.TakeActions();
  return 0;
}
