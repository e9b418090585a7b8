/*
 * Turns a binary list of configs, or a PEM bundle of server keys, into structs that own copies of
 * their bytes, and gives up at the first malformed field. ParseECHConfigList hands ParseECHConfig
 * the rest of the list from the current entry on, then steps by that entry's declared length,
 * however much the field reader consumed. ParseECHKeysPEM removes the PEM armour and leaves the
 * body to UnmarshalECHKeys, which splits it into pairs without parsing the configs inside.
 */
#include "core/component/ech/echparser.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "core/common/encoding/format.h"

namespace torvane::ech {

using tls::WireReader;

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error::New("tls: malformed ECHConfig");
  return Error::New("tls: malformed ECHConfig, invalid " + std::string(field) + " field");
}

Result<ParsedECHConfig> ParseECHConfig(ByteView data) {
  WireReader r(data);
  ParsedECHConfig out;
  ECHConfig& c = out.config;
  if (!r.U16(c.Version)) return EchConfigErr("version");
  // The 4 bytes are the version and length themselves, so a declared length of 9 needs 13 bytes of
  // data. This check keeps the copy below in range.
  if (!r.U16(c.Length) || data.size() < c.Length + 4u) return EchConfigErr("length");
  c.raw.assign(data.begin(), data.begin() + c.Length + 4);
  // Decided only after the length check, so a skipped config must still be wholly present and the
  // list walk can step over it.
  if (c.Version != kECHVersion) return ParsedECHConfig{true, {}};
  // The fields are read from what follows the header; the declared length does not bound them.
  ByteView key;
  WireReader suites, exts;
  if (!r.U8(c.ConfigID)) return EchConfigErr("config_id");
  if (!r.U16(c.KemID)) return EchConfigErr("kem_id");
  if (!r.PrefixedBytes(2, key)) return EchConfigErr("public_key");
  c.PublicKey.assign(key.begin(), key.end());
  if (!r.Prefixed(2, suites)) return EchConfigErr("cipher_suites");
  // Each pair takes 4 bytes. An empty list is accepted, while 2 stray bytes at the end fail as
  // aead_id.
  while (!suites.Empty()) {
    ECHCipher s;
    if (!suites.U16(s.KDFID)) return EchConfigErr("cipher_suites kdf_id");
    if (!suites.U16(s.AEADID)) return EchConfigErr("cipher_suites aead_id");
    c.SymmetricCipherSuite.push_back(s);
  }
  if (!r.U8(c.MaxNameLength)) return EchConfigErr("maximum_name_length");
  ByteView name;
  if (!r.PrefixedBytes(1, name)) return EchConfigErr("public_name");
  c.PublicName.assign(name.begin(), name.end());
  if (!r.Prefixed(2, exts)) return EchConfigErr("extensions");
  while (!exts.Empty()) {
    ECHExtension e;
    ByteView d;
    if (!exts.U16(e.Type)) return EchConfigErr("extensions type");
    if (!exts.PrefixedBytes(2, d)) return EchConfigErr("extensions data");
    e.Data.assign(d.begin(), d.end());
    c.Extensions.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(ByteView data) {
  // The size test comes first because it guards both the indexing and the subtraction.
  if (data.size() < 2 || static_cast<size_t>(data[0] << 8 | data[1]) != data.size() - 2)
    return Error::New("tls: malformed ECHConfigList");
  std::vector<ECHConfig> out;
  size_t pos = 2;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return EchConfigErr();
    auto one = ParseECHConfig(data.subspan(pos));
    if (!one.ok()) return one.error();
    // Read again from the input because a skipped result carries an empty config whose Length is
    // 0.
    const size_t declared = static_cast<size_t>(data[pos + 2] << 8 | data[pos + 3]);
    if (!one->skip) out.push_back(std::move(one->config));
    pos += declared + 4;
  }
  return out;
}

Result<std::vector<ECHKey>> UnmarshalECHKeys(ByteView body) {
  WireReader r(body);
  std::vector<ECHKey> keys;
  while (!r.Empty()) {
    ByteView key, config;
    if (!r.PrefixedBytes(2, key)) return Error::New("error parsing private key");
    if (!r.PrefixedBytes(2, config)) return Error::New("error parsing config");
    // On the wire the key precedes its config, the reverse of the field order in ECHKey.
    keys.push_back(
        ECHKey{Bytes(config.begin(), config.end()), Bytes(key.begin(), key.end()), false});
  }
  if (keys.empty()) return Error::New("empty ECH keys");
  return keys;
}

Result<std::vector<ECHKey>> ParseECHKeysPEM(std::string_view text) {
  static const Error kInvalid = Error::Sentinel("invalid ECH keys pem");
  BIO* b = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const bool read = PEM_read_bio(b, &name, &header, &data, &len) == 1;
  // Must be asked before the BIO is freed. Even a blank line after the block counts as trailing.
  const bool trailing = BIO_pending(b) > 0;
  BIO_free(b);
  ERR_clear_error();
  Result<std::vector<ECHKey>> out = kInvalid;
  // The order matters: name is null when the read failed, and a string_view must not be built from
  // it.
  if (read && !trailing && std::string_view(name) == "ECH KEYS") {
    auto keys = UnmarshalECHKeys(ByteView(data, static_cast<size_t>(len)));
    out = keys.ok() ? std::move(keys)
                    : Result<std::vector<ECHKey>>(Errorf("parse ECH keys: %w", keys.error()));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return out;
}

}  // namespace torvane::ech
