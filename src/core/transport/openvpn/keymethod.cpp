/*
 * Builds the client's key exchange record, reads the server's reply and turns the random material
 * of both into data-channel keys. The derivation needs both halves in one KeySource2, while the
 * parser fills only the Server half of its own record, so the two have to be brought together
 * first. The PRF then runs twice, once for a master secret and once to stretch it into a key
 * block. String fields in both directions go through the same pair of length-prefix helpers.
 */
#include "core/transport/openvpn/keymethod.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/transport/openvpn/wire.h"

namespace torvane::transport::openvpn {

const Error ErrStringTruncated = Error::Sentinel("openvpn string truncated");

void AppendOpenVPNString(Bytes& out, std::string_view text) {
  if (text.empty()) {
    PutU16(out, 0);
    return;
  }
  // The length field has 16 bits and counts the NUL, so 65534 bytes of text give its largest
  // value, 65535. One byte more would wrap to 0, the mark of an empty string. Longer text is cut
  // without an error.
  text = text.substr(0, 65534);
  PutU16(out, static_cast<uint16_t>(text.size() + 1));
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// With fewer than two bytes left *offset stays put, but on a cut text it has already moved past
// the length. A caller that goes on after a failure must therefore keep its own earlier position.
Result<std::string> ReadOpenVPNString(ByteView data, size_t* offset) {
  size_t o = *offset;
  if (data.size() < o + 2) return ErrStringTruncated;
  const size_t n = GetU16(data.data() + o);
  *offset = o + 2;
  if (n == 0) return std::string();
  if (data.size() < o + 2 + n) return ErrStringTruncated;
  const char* text = reinterpret_cast<const char*>(data.data() + o + 2);
  *offset = o + 2 + n;
  // At most one closing NUL is dropped: 00 03 61 62 00 and 00 02 61 62 both give "ab".
  return std::string(text, text[n - 1] == 0 ? n - 1 : n);
}

Bytes KeyMethod2Record::MarshalClient() const {
  Bytes out;
  // 117 is the fixed part, 4 + 1 + 48 + 32 + 32, and 12 is a 2-byte length and a NUL for each of
  // the four strings. An empty string takes only 2 bytes, so the sum may be slightly high.
  out.reserve(117 + Options.size() + Username.size() + Password.size() + PeerInfo.size() + 12);
  PutU32(out, 0);
  out.push_back(2);
  const KeySource& c = Sources.Client;
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  AppendOpenVPNString(out, Options);
  AppendOpenVPNString(out, Username);
  AppendOpenVPNString(out, Password);
  AppendOpenVPNString(out, PeerInfo);
  return out;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peer_info,
                                                   std::string username, std::string password) {
  KeyMethod2Record r;
  KeySource& c = r.Sources.Client;
  for (auto span : {std::span<uint8_t>(c.PreMaster), std::span<uint8_t>(c.Random1),
                    std::span<uint8_t>(c.Random2)}) {
    // RAND_bytes reports success with 1 alone. On failure the thread's OpenSSL error queue is
    // emptied so that a later call does not find this entry, and no partly filled record is
    // returned.
    if (RAND_bytes(span.data(), static_cast<int>(span.size())) != 1) {
      ERR_clear_error();
      return Error::New("openvpn: the random source failed");
    }
  }
  r.Options = std::move(options);
  r.PeerInfo = std::move(peer_info);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

Result<KeyMethod2Record> ParseServerKeyMethod2Record(ByteView data, size_t* consumed) {
  // 69 is 4 bytes of prefix, 1 of method and two randoms of 32, so this one check covers the fixed
  // offsets 5 and 37 read below.
  if (data.size() < 69) return Error::New("key method 2 packet too short");
  if (GetU32(data.data()) != 0) return Error::New("invalid key method 2 prefix");
  if ((data[4] & 0x0f) != 2) return Errorf("unsupported key method %d", data[4] & 0x0f);
  KeyMethod2Record r;
  std::memcpy(r.Sources.Server.Random1.data(), data.data() + 5, 32);
  std::memcpy(r.Sources.Server.Random2.data(), data.data() + 37, 32);
  size_t at = 69;
  auto options = ReadOpenVPNString(data, &at);
  // Unlike the strings after it, the options string must be whole; without it the parse fails and
  // *consumed is left unwritten.
  if (!options.ok()) return Errorf("read options: %w", options.error());
  r.Options = std::move(*options);
  // The rest is optional: a string that is missing or cut short reads as empty and ends the
  // record before it.
  size_t end = at;
  for (std::string* field : {&r.Username, &r.Password, &r.PeerInfo}) {
    auto s = ReadOpenVPNString(data, &at);
    if (!s.ok()) break;
    *field = std::move(*s);
    // Only a whole string moves end, since a failed read may have advanced at by 2. With options
    // ending at 71 and "PUSH_" behind them, at becomes 73 while end stays 71.
    end = at;
  }
  if (consumed) *consumed = end;
  return r;
}

Error OpenVPNPRF(ByteView secret, std::string_view label, ByteView seed1, ByteView seed2,
                 ByteView client_session, ByteView server_session, std::span<uint8_t> out) {
  Bytes seed(label.begin(), label.end());
  for (ByteView part : {seed1, seed2, client_session, server_session})
    seed.insert(seed.end(), part.begin(), part.end());
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest[] = "MD5-SHA1";
  // These entries hold pointers, not copies, so digest, secret and seed must stay in place until
  // EVP_KDF_derive returns. The size 0 lets OpenSSL measure the digest name by its NUL.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  // Both free functions accept null, so a failed fetch needs no path of its own.
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) {
    ERR_clear_error();
    return Error::New("openvpn: the TLS1-PRF derivation failed");
  }
  return {};
}

Result<KeyMaterial> DeriveClientKeyMaterial(size_t key_length, const KeySource2& s,
                                            const SessionID& client_session,
                                            const SessionID& server_session) {
  if (key_length != 16 && key_length != 24 && key_length != 32)
    return Errorf("unsupported data cipher key length %d", key_length);
  // The master secret mixes the pre-master with both Random1 values; Random2 and the session ids
  // enter only in the expansion below.
  std::array<uint8_t, 48> master;
  if (Error e = OpenVPNPRF(s.Client.PreMaster, "OpenVPN master secret", s.Client.Random1,
                           s.Server.Random1, {}, {}, master))
    return e;
  std::array<uint8_t, 256> block;
  Error e = OpenVPNPRF(master, "OpenVPN key expansion", s.Client.Random2, s.Server.Random2,
                       client_session, server_session, block);
  OPENSSL_cleanse(master.data(), master.size());
  if (e) return e;
  // The block is four slots of 64 bytes: send cipher, send HMAC, receive cipher, receive HMAC. A
  // 16-byte key takes bytes 0 to 15 and 128 to 143, and the rest of those two slots goes unused.
  auto slice = [&](size_t at, size_t n) {
    return Bytes(block.begin() + static_cast<ptrdiff_t>(at),
                 block.begin() + static_cast<ptrdiff_t>(at + n));
  };
  KeyMaterial m{slice(0, key_length), slice(64, 64), slice(128, key_length), slice(192, 64)};
  // The slices are copies, so the block can be wiped once m is built.
  OPENSSL_cleanse(block.data(), block.size());
  return m;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher,
                                       std::string_view auth, std::string_view comp_lzo) {
  // The match is exact: "no", an empty text or "YES" all leave compression out, which also selects
  // link-mtu 1550.
  const bool lzo = comp_lzo == "yes";
  const bool wide =
      cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  return Format(
      "V4,dev-type tun,link-mtu %s,tun-mtu 1500,proto %s,%scipher %s,auth %s,keysize %s,"
      "key-method 2,tls-client",
      lzo ? "1544" : "1550", proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4", lzo ? "comp-lzo," : "",
      cipher, auth, wide ? "256" : "128");
}

std::string InstallScriptPeerInfo(std::string_view comp_lzo, std::string_view cipher) {
  return Format("IV_VER=vostrel-openvpn\nIV_PROTO=6\n%sIV_CIPHERS=%s\n",
                comp_lzo == "yes" ? "IV_LZO=1\n" : "", cipher);
}

}  // namespace torvane::transport::openvpn
