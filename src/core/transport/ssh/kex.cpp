#include "core/transport/ssh/kex.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"

namespace torvane::transport::ssh {

namespace {

const char* const kStrictClient = "kex-strict-c-v00@openssh.com";
const char* const kStrictServer = "kex-strict-s-v00@openssh.com";

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

uint16_t KexGroup(std::string_view kex) {
  if (kex == "curve25519-sha256" || kex == "curve25519-sha256@libssh.org")
    return tls::group::kX25519;
  if (kex == "ecdh-sha2-nistp256") return tls::group::kP256;
  if (kex == "ecdh-sha2-nistp384") return tls::group::kP384;
  if (kex == "ecdh-sha2-nistp521") return tls::group::kP521;
  return 0;
}

class SharedEcdh final : public Ecdh {
 public:
  explicit SharedEcdh(tls::KeyShare share) : share_(std::move(share)) {}
  ByteView Public() const override { return share_.Public(); }
  Result<Bytes> Agree(ByteView server_public) override { return share_.Agree(server_public); }

 private:
  tls::KeyShare share_;
};

}  // namespace

KexInit KexInit::Client(std::vector<std::string> host_key_algorithms, bool first) {
  KexInit k;
  k.kex = {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
           "ecdh-sha2-nistp384", "ecdh-sha2-nistp521"};
  if (first) k.kex.insert(k.kex.end(), {"ext-info-c", kStrictClient});
  k.host_key = std::move(host_key_algorithms);
  // AES-GCM first: with AES instructions it costs the least per byte.
  k.cipher_cs = k.cipher_sc = {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com",
                               "chacha20-poly1305@openssh.com", "aes128-ctr", "aes192-ctr",
                               "aes256-ctr"};
  k.mac_cs = k.mac_sc = {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com",
                         "hmac-sha2-256", "hmac-sha2-512"};
  k.comp_cs = k.comp_sc = {"none"};
  return k;
}

std::optional<KexInit> KexInit::Parse(ByteView payload) {
  Reader r(payload);
  uint8_t type = 0;
  ByteView cookie;
  KexInit k;
  std::vector<std::string> lang_cs, lang_sc;
  uint32_t reserved = 0;
  if (!r.U8(type) || type != msg::kKexInit || !r.Take(16, cookie) || !r.NameList(k.kex) ||
      !r.NameList(k.host_key) || !r.NameList(k.cipher_cs) || !r.NameList(k.cipher_sc) ||
      !r.NameList(k.mac_cs) || !r.NameList(k.mac_sc) || !r.NameList(k.comp_cs) ||
      !r.NameList(k.comp_sc) || !r.NameList(lang_cs) || !r.NameList(lang_sc) ||
      !r.Bool(k.first_kex_follows) || !r.U32(reserved))
    return std::nullopt;
  return k;
}

Bytes KexInit::Encode() const {
  Writer w;
  w.U8(msg::kKexInit);
  uint8_t cookie[16];
  tls::RandomBytes(cookie);
  w.Append(ByteView(cookie));
  for (const auto* list : {&kex, &host_key, &cipher_cs, &cipher_sc, &mac_cs, &mac_sc, &comp_cs,
                           &comp_sc})
    w.NameList(*list);
  w.NameList({});
  w.NameList({});
  w.Bool(first_kex_follows);
  w.U32(0);
  return w.Take();
}

Result<Algorithms> Negotiate(const KexInit& ours, const KexInit& theirs) {
  Algorithms a;
  auto pick = [](std::string_view what, const std::vector<std::string>& mine,
                 const std::vector<std::string>& peer, std::string& out) -> Error {
    for (const auto& name : mine) {
      if (name == "ext-info-c" || name == kStrictClient) continue;
      if (Has(peer, name)) {
        out = name;
        return Error();
      }
    }
    return Error::New("ssh: no common " + std::string(what) + " algorithm (ours: " + Join(mine) +
                      "; the server's: " + Join(peer) + ")");
  };
  std::string comp;
  if (Error e = pick("key exchange", ours.kex, theirs.kex, a.kex)) return e;
  if (Error e = pick("host key", ours.host_key, theirs.host_key, a.host_key)) return e;
  if (Error e = pick("cipher", ours.cipher_cs, theirs.cipher_cs, a.cipher_cs)) return e;
  if (Error e = pick("cipher", ours.cipher_sc, theirs.cipher_sc, a.cipher_sc)) return e;
  if (!PacketCipher::Aead(a.cipher_cs))
    if (Error e = pick("MAC", ours.mac_cs, theirs.mac_cs, a.mac_cs)) return e;
  if (!PacketCipher::Aead(a.cipher_sc))
    if (Error e = pick("MAC", ours.mac_sc, theirs.mac_sc, a.mac_sc)) return e;
  if (Error e = pick("compression", ours.comp_cs, theirs.comp_cs, comp)) return e;
  if (Error e = pick("compression", ours.comp_sc, theirs.comp_sc, comp)) return e;
  a.strict = Has(ours.kex, kStrictClient) && Has(theirs.kex, kStrictServer);
  return a;
}

const EVP_MD* KexHash(std::string_view kex) {
  if (kex == "ecdh-sha2-nistp384") return EVP_sha384();
  if (kex == "ecdh-sha2-nistp521") return EVP_sha512();
  return KexGroup(kex) ? EVP_sha256() : nullptr;
}

std::unique_ptr<Ecdh> Ecdh::New(std::string_view kex) {
  const uint16_t group = KexGroup(kex);
  if (!group) return nullptr;
  auto share = tls::KeyShare::Generate(group);
  if (!share) return nullptr;
  return std::make_unique<SharedEcdh>(std::move(*share));
}

Result<DerivedCiphers> DeriveCiphers(const Algorithms& a, ByteView secret, ByteView hash,
                                     ByteView session_id) {
  const EVP_MD* md = KexHash(a.kex);
  Writer k;
  k.Mpint(secret);
  // HASH(K || H || letter || session_id), extended by HASH(K || H || so far) as needed.
  auto derive = [&](char letter, size_t n) {
    Bytes in = k.Buffer();
    in.insert(in.end(), hash.begin(), hash.end());
    in.push_back(static_cast<uint8_t>(letter));
    in.insert(in.end(), session_id.begin(), session_id.end());
    Bytes out = tls::Digest(md, in);
    while (out.size() < n) {
      Bytes more = k.Buffer();
      more.insert(more.end(), hash.begin(), hash.end());
      more.insert(more.end(), out.begin(), out.end());
      Bytes d = tls::Digest(md, more);
      out.insert(out.end(), d.begin(), d.end());
    }
    out.resize(n);
    return out;
  };
  DerivedCiphers c;
  size_t key, iv, mac;
  if (!PacketCipher::KeySizes(a.cipher_cs, a.mac_cs, key, iv, mac))
    return Error::New("ssh: unsupported cipher " + a.cipher_cs);
  c.out = PacketCipher::New(a.cipher_cs, a.mac_cs, derive('C', key), derive('A', iv),
                            derive('E', mac));
  if (!PacketCipher::KeySizes(a.cipher_sc, a.mac_sc, key, iv, mac))
    return Error::New("ssh: unsupported cipher " + a.cipher_sc);
  c.in = PacketCipher::New(a.cipher_sc, a.mac_sc, derive('D', key), derive('B', iv),
                           derive('F', mac));
  if (!c.out || !c.in) return Error::New("ssh: cannot set up the negotiated ciphers");
  return c;
}

}  // namespace torvane::transport::ssh
