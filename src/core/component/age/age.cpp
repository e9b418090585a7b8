/*
 * Decrypts armoured age data and hands back other data untouched. DecryptBytes drives the steps in
 * a fixed order: identity lines become X25519 secrets, Dearmor gives the binary file, ParseHeader
 * splits it, and UnwrapX25519 tries the secrets on the stanzas until one yields the file key.
 * Through Hkdf that key gives first the key that checks the header MAC and then, with a salt from
 * the payload, the key for the chunks. Since the MAC key depends on the file key, stanzas are
 * parsed and used before the header is authenticated.
 */
#include "core/component/age/age.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <array>
#include <cctype>
#include <cstring>

#include "core/common/encoding/format.h"

namespace torvane::age {

const Error ErrNoIdentityMatch = Error::Sentinel("no identity matched any of the recipients");
const Error ErrNoIdentities = Error::Sentinel("no identities specified");

namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
// A chunk is up to 64 KiB of plain text plus a tag of kTag bytes, so a full one takes 65552 bytes.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;

Error Bad(std::string_view what) { return Errorf("age: %s", what); }

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64; padded says whether '=' padding is required (armour) or refused (header).
// Non-canonical trailing bits are refused.
bool B64Decode(std::string_view in, bool padded, std::vector<uint8_t>& out) {
  // Decoded bytes are appended to out, which lets ParseHeader and Dearmor gather several lines in
  // one vector. After a failure it may hold part of a line.
  if (padded) {
    if (in.size() % 4 != 0) return false;
    size_t pad = 0;
    while (pad < 2 && !in.empty() && in[in.size() - 1 - pad] == '=') ++pad;
    if (pad > 0 && pad < in.size() && in[in.size() - 1 - pad] == '=') return false;
    in = in.substr(0, in.size() - pad);
  } else if (in.size() % 4 == 1) {
    // A single leftover character carries six bits, too few for a byte.
    return false;
  }
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = B64Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // "QQ" gives the byte 0x41 with four zero bits left over and passes; "QR" would give the same
  // byte with a 1 left over and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

// The info text keeps keys drawn from the same input apart: the file key gives the MAC key under
// "header" and the chunk key under "payload".
bool Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info,
          uint8_t* out, size_t len) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (!ctx) return false;
  bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
            // An empty salt is HMAC's all-zero key, which is also HKDF's default.
            (salt.empty() ||
             EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) > 0) &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                        static_cast<int>(info.size())) > 0;
  size_t n = len;
  ok = ok && EVP_PKEY_derive(ctx, out, &n) > 0 && n == len;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Bech32 (BIP 173) decoding of an identity line, upper or lower case but not mixed.
bool Bech32Decode(std::string_view s, std::string& hrp, std::vector<uint8_t>& data) {
  static const char* kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  bool lower = false, upper = false;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
    // Also keeps out a zero byte, which strchr below would match at the end of kCharset.
    if (c < 33 || c > 126) return false;
  }
  if (lower && upper) return false;
  std::string t(s);
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The last '1' is the separator, since the data alphabet has none. At least the six checksum
  // characters must follow it.
  const size_t pos = t.rfind('1');
  if (pos == std::string::npos || pos < 1 || pos + 7 > t.size()) return false;
  hrp = t.substr(0, pos);
  std::vector<uint8_t> values;
  for (size_t i = pos + 1; i < t.size(); ++i) {
    const char* p = std::strchr(kCharset, t[i]);
    if (!p) return false;
    values.push_back(static_cast<uint8_t>(p - kCharset));
  }
  // The checksum state has 30 bits; the five shifted out in each step choose which constants are
  // mixed in.
  auto polymod = [](const std::vector<uint8_t>& v) {
    uint32_t chk = 1;
    static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    for (uint8_t x : v) {
      uint32_t top = chk >> 25;
      chk = ((chk & 0x1ffffff) << 5) ^ x;
      for (int i = 0; i < 5; ++i)
        if ((top >> i) & 1) chk ^= gen[i];
    }
    return chk;
  };
  std::vector<uint8_t> check;
  // The prefix enters the checksum as its high bits, a zero, then its low five bits: 'a' (0x61)
  // gives 3 and later 1.
  for (char c : hrp) check.push_back(static_cast<uint8_t>(c >> 5));
  check.push_back(0);
  for (char c : hrp) check.push_back(static_cast<uint8_t>(c & 31));
  check.insert(check.end(), values.begin(), values.end());
  if (polymod(check) != 1) return false;
  values.resize(values.size() - 6);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : values) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      data.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // A 32-byte key takes 52 characters, or 260 bits, and leaves four zero bits. Five left over
  // would mean a surplus character.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return false;
  return true;
}

// One wrapped copy of the file key: a line "-> X25519 abc" gives the type X25519 and one argument,
// and the lines after it decode into body.
struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::vector<uint8_t> body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::vector<uint8_t> mac;
  size_t mac_input_len = 0;  // bytes of the header covered by the MAC ("---" included)
  size_t payload_offset = 0;
};

Result<Header> ParseHeader(std::span<const uint8_t> bin) {
  std::string_view all(reinterpret_cast<const char*>(bin.data()), bin.size());
  size_t pos = 0;
  // A line counts only with its newline, so a header cut inside its last line fails. After the MAC
  // line pos is where the payload starts.
  auto line = [&](std::string_view& out) -> bool {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    out = all.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  std::string_view l;
  if (!line(l) || l != kVersionLine) return Bad("unknown format or version");
  Header h;
  for (;;) {
    const size_t line_start = pos;
    if (!line(l)) return Bad("header is cut short");
    if (l.starts_with("--- ")) {
      std::vector<uint8_t> mac;
      if (!B64Decode(l.substr(4), false, mac) || mac.size() != 32)
        return Bad("malformed header MAC");
      h.mac = std::move(mac);
      // Three bytes for the dashes: the space after them and the MAC itself stay outside.
      h.mac_input_len = line_start + 3;
      h.payload_offset = pos;
      return h;
    }
    if (!l.starts_with("-> ")) return Bad("malformed stanza");
    Stanza s;
    std::string_view rest = l.substr(3);
    bool first = true;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      std::string_view arg = rest.substr(0, sp);
      if (arg.empty()) return Bad("malformed stanza");
      for (char c : arg)
        if (c < 33 || c > 126) return Bad("malformed stanza");
      if (first)
        s.type = std::string(arg);
      else
        s.args.emplace_back(arg);
      first = false;
      if (sp == std::string_view::npos) break;
      rest = rest.substr(sp + 1);
      if (rest.empty()) return Bad("malformed stanza");
    }
    if (s.type.empty()) return Bad("malformed stanza");
    // The body: base64 lines of 64 columns, ended by a shorter (possibly empty) line.
    for (;;) {
      if (!line(l)) return Bad("header is cut short");
      if (l.size() > 64) return Bad("malformed stanza body");
      if (!B64Decode(l, false, s.body)) return Bad("malformed stanza body");
      // A 32-byte body is one line of 43 characters. A 48-byte body fills 64 exactly, so an empty
      // line must follow to end the loop.
      if (l.size() < 64) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

// The file key from an X25519 stanza, when the identity is its recipient.
std::optional<std::array<uint8_t, 16>> UnwrapX25519(const Stanza& s,
                                                    const std::vector<uint8_t>& secret,
                                                    Error& err) {
  // A malformed stanza sets err, while a secret that does not open the body returns nullopt with
  // err untouched, so the caller can try the next. The secret must have 32 bytes, as
  // ParseX25519Identity ensures. The body is the 16-byte file key and its tag.
  if (s.args.size() != 1 || s.body.size() != 32) {
    err = Bad("invalid X25519 recipient block");
    return std::nullopt;
  }
  std::vector<uint8_t> share;
  if (!B64Decode(s.args[0], false, share) || share.size() != 32) {
    err = Bad("invalid X25519 recipient block");
    return std::nullopt;
  }
  uint8_t shared[32], pub[32];
  // libsodium fails here when the shared result is all zeros, as a low-order share makes it.
  if (crypto_scalarmult(shared, secret.data(), share.data()) != 0) {
    err = Bad("invalid X25519 recipient block");
    return std::nullopt;
  }
  crypto_scalarmult_base(pub, secret.data());
  // The order is part of the format: the share from the stanza first, then the public key
  // recomputed from the secret.
  std::vector<uint8_t> salt(share);
  salt.insert(salt.end(), pub, pub + 32);
  uint8_t wrap[32];
  if (!Hkdf({shared, 32}, salt, "age-encryption.org/v1/X25519", wrap, 32)) {
    err = Bad("key derivation failed");
    return std::nullopt;
  }
  std::array<uint8_t, 16> key{};
  const uint8_t nonce[12] = {};
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(key.data(), &n, nullptr, s.body.data(),
                                                s.body.size(), nullptr, 0, nonce, wrap) != 0 ||
      n != 16)
    return std::nullopt;  // not for this identity
  return key;
}

Result<std::vector<uint8_t>> Dearmor(std::span<const uint8_t> data) {
  std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  constexpr std::string_view ws = " \t\r\n";
  const size_t b = all.find_first_not_of(ws);
  const size_t e = all.find_last_not_of(ws);
  if (b == std::string_view::npos) return Bad("armor: no data");
  all = all.substr(b, e - b + 1);
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= all.size();) {
    size_t nl = all.find('\n', pos);
    std::string_view l =
        all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.push_back(l);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (lines.size() < 2 || lines.front() != kArmorHeader || lines.back() != kArmorFooter)
    return Bad("armor: invalid header or footer");
  std::vector<uint8_t> out;
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    // Lines between the markers have 64 characters except the last, which may be shorter but not
    // empty.
    const bool last = i + 2 == lines.size();
    const std::string_view l = lines[i];
    if (l.size() > 64 || (!last && l.size() != 64) || l.empty())
      return Bad("armor: invalid line length");
    if (!B64Decode(l, true, out)) return Bad("armor: invalid base64");
    // A padded line of 64 characters decodes to only 46 or 47 bytes, so it can only be the end of
    // the data.
    if (!last && l.back() == '=') return Bad("armor: padding before the last line");
  }
  return out;
}

}  // namespace

bool IsArmored(std::span<const uint8_t> data) {
  // The size test keeps memcmp inside the data.
  return data.size() > kArmorHeader.size() - 1 &&
         std::memcmp(data.data(), kArmorHeader.data(), kArmorHeader.size()) == 0;
}

Result<std::vector<uint8_t>> ParseX25519Identity(std::string_view line) {
  std::string hrp;
  std::vector<uint8_t> key;
  if (!Bech32Decode(line, hrp, key) || hrp != "age-secret-key-" || key.size() != 32)
    return Bad("malformed secret key");
  return key;
}

Result<std::vector<uint8_t>> DecryptBytes(std::span<const uint8_t> data,
                                          const std::vector<std::string>& identities) {
  // Comes before the identities are read, so other data passes even when there are none or they
  // are malformed.
  if (!IsArmored(data)) return std::vector<uint8_t>(data.begin(), data.end());
  if (sodium_init() < 0) return Bad("crypto library failed to start");
  std::vector<std::vector<uint8_t>> secrets;
  for (const auto& text : identities) {
    size_t found = 0;
    for (size_t pos = 0; pos <= text.size();) {
      size_t nl = text.find('\n', pos);
      std::string_view l = std::string_view(text).substr(
          pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // The last line moves pos past the end to stop the loop. An empty text still runs once and
      // leaves found at 0, which is an error.
      pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
      while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t'))
        l.remove_suffix(1);
      while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
      if (l.empty() || l.front() == '#') continue;
      auto k = ParseX25519Identity(l);
      if (!k.ok()) return Errorf("failed to parse identities: %w", k.error());
      secrets.push_back(std::move(*k));
      ++found;
    }
    if (found == 0) return Errorf("failed to parse identities: %s", "no secret keys found");
  }
  if (secrets.empty()) return ErrNoIdentities;

  auto bin = Dearmor(data);
  if (!bin.ok()) return bin.error();
  auto header = ParseHeader(*bin);
  if (!header.ok()) return header.error();

  std::optional<std::array<uint8_t, 16>> file_key;
  bool has_scrypt = false;
  for (const auto& s : header->stanzas) {
    if (s.type == "scrypt") has_scrypt = true;
    // The loop runs on after a key is found, because an scrypt stanza further down must still be
    // noticed.
    if (s.type != "X25519" || file_key) continue;
    for (const auto& secret : secrets) {
      Error err;
      file_key = UnwrapX25519(s, secret, err);
      if (err) return err;
      if (file_key) break;
    }
  }
  if (has_scrypt && header->stanzas.size() != 1)
    return Bad("an scrypt recipient must be the only one");
  if (!file_key) return ErrNoIdentityMatch;

  uint8_t hmac_key[32];
  if (!Hkdf(*file_key, {}, "header", hmac_key, 32)) return Bad("key derivation failed");
  uint8_t mac[32];
  unsigned int mac_len = 32;
  // The MAC is taken over the header bytes as received, and CRYPTO_memcmp takes the same time
  // wherever the first difference lies.
  if (!HMAC(EVP_sha256(), hmac_key, 32, bin->data(), header->mac_input_len, mac, &mac_len) ||
      CRYPTO_memcmp(mac, header->mac.data(), 32) != 0)
    return Bad("bad header MAC");

  std::span<const uint8_t> payload = std::span<const uint8_t>(*bin).subspan(header->payload_offset);
  if (payload.size() < 16) return Bad("payload is cut short");
  uint8_t stream_key[32];
  // The first 16 bytes of the payload are the salt of its key; the chunks start after them.
  if (!Hkdf(*file_key, payload.subspan(0, 16), "payload", stream_key, 32))
    return Bad("key derivation failed");
  payload = payload.subspan(16);
  if (payload.size() < kTag) return Bad("payload is cut short");

  std::vector<uint8_t> plain;
  plain.reserve(payload.size());
  uint8_t nonce[12] = {};
  uint64_t counter = 0;
  while (true) {
    const size_t left = payload.size();
    // 65537 bytes of plain text arrive as 65569: the first round takes 65552 and the second the
    // remaining 17. Exactly 65552 left is a full last chunk.
    const bool last = left <= kChunk + kTag;
    const size_t take = last ? left : kChunk + kTag;
    if (take < kTag) return Bad("payload is cut short");
    // The counter is written big-endian and ends at byte 10, so chunk 1 sets nonce[10] to 1; byte
    // 11 marks the last chunk.
    for (int i = 0; i < 8; ++i) nonce[3 + i] = static_cast<uint8_t>(counter >> (8 * (7 - i)));
    // When a file is cut after a full chunk, that chunk is opened with the mark set although it
    // was sealed without it, so its tag fails.
    nonce[11] = last ? 1 : 0;
    const size_t off = plain.size();
    plain.resize(off + take - kTag);
    unsigned long long n = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data() + off, &n, nullptr, payload.data(),
                                                  take, nullptr, 0, nonce, stream_key) != 0)
      return Bad("payload chunk failed to authenticate");
    // An empty chunk can stand only for an empty plain text, as the first and last one.
    if (last && n == 0 && counter > 0) return Bad("last chunk is empty");
    payload = payload.subspan(take);
    ++counter;
    if (last) break;
    if (payload.empty()) return Bad("payload is cut short");
  }
  sodium_memzero(stream_key, sizeof stream_key);
  return plain;
}

}  // namespace torvane::age
