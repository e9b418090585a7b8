/*
 * Turns settings, keys, addresses and handshake messages into the checked values and exact bytes
 * with which a Sudoku connection begins. Patterns become tables, PickClientTable chooses one, its
 * hint can travel in the client hello, and ResolveClientHelloTable maps that hint back to a table.
 * The key becomes a seed, which gives the pre-shared bases by itself and the session bases
 * together with an X25519 secret and nonce bytes. Most functions work only on their arguments and
 * report failure through Error or Result. ReplayProtector keeps state between calls and guards it
 * with locks.
 */
#include "core/transport/sudoku/protocol.h"
#include "core/transport/sudoku/bytes.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/net/readfull.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/record.h"

namespace torvane::transport::sudoku {

const Error ErrKIP = Error::Sentinel("kip protocol error");

namespace {

std::array<uint8_t, 32> Sha256(std::string_view s) {
  std::array<uint8_t, 32> d;
  SHA256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), d.data());
  return d;
}

// Hex that decodes to no bytes counts as invalid, and out is written only on success.
bool ValidHex(std::string_view s, std::vector<uint8_t>& out) {
  auto r = utils::DecodeHex(s);
  if (!r.ok() || r->empty()) return false;
  out = std::move(*r);
  return true;
}

// HKDF-Expand (RFC 5869, SHA-256) of prk with info into out.
bool HkdfExpand(std::span<const uint8_t> prk, std::string_view info, std::span<uint8_t> out) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The chain stops at the first step that fails, a null context included. Control still reaches
  // the free below, which accepts null, so there is a single way out.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_CTX_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, prk.data(), static_cast<int>(prk.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const uint8_t*>(info.data()),
                                        static_cast<int>(info.size())) == 1;
  size_t len = out.size();
  // len goes in as the room available and comes back as the bytes written; anything but a full
  // buffer counts as failure.
  ok = ok && EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// HKDF-Extract with SHA-256: condenses ikm under salt into a 32-byte key, the size of one SHA-256
// digest, ready for HkdfExpand.
bool HkdfExtract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::array<uint8_t, 32>& prk) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
            EVP_PKEY_CTX_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXTRACT_ONLY) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data(), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.data(), static_cast<int>(ikm.size())) == 1;
  size_t len = prk.size();
  ok = ok && EVP_PKEY_derive(ctx, prk.data(), &len) == 1 && len == prk.size();
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// Reduces a key to the text the key schedule starts from. Text that is not hex, or hex of a length
// other than 32 or 64 bytes, comes back trimmed but otherwise as spelled, and a blank key gives an
// empty string.
std::string Seed(std::string_view key) {
  std::string_view k = utils::TrimSpace(key);
  if (k.empty()) return "";
  std::vector<uint8_t> raw;
  if (!ValidHex(k, raw)) return std::string(k);
  // The point reading comes first, so 32 bytes that decode as a canonical point are taken as a
  // public key. Only if that fails are they tried as a private scalar.
  if (raw.size() == 32) {
    if (auto p = DecodePointCanonical(raw)) return EncodePoint(*p);
  }
  if (raw.size() == 32 || raw.size() == 64) {
    if (auto p = RecoverPublicKey(k); p.ok()) return EncodePoint(*p);
  }
  return std::string(k);
}

}  // namespace

// --- settings ---

Error ProtocolConfig::Validate() const {
  // One table or a list is enough, but a null entry in the list is refused, because
  // PickClientTable calls Hint on its candidates without a check. The checks run in order and the
  // first failure is the one reported.
  if (!table && tables.empty()) return Error::New("table cannot be nil (or provide tables)");
  for (size_t i = 0; i < tables.size(); i++)
    if (!tables[i]) return Errorf("tables[%d] cannot be nil", i);
  if (key.empty()) return Error::New("key cannot be empty");
  // The match is exact: unlike the mode settings below, the method is neither trimmed nor
  // lowercased, and an empty one is refused.
  if (aead_method != "none" && aead_method != "aes-128-gcm" && aead_method != "chacha20-poly1305")
    return Errorf("invalid aead-method: %s, must be one of: aes-128-gcm, chacha20-poly1305, none",
                  aead_method);
  if (padding_min < 0 || padding_min > 100)
    return Errorf("padding-min must be between 0 and 100, got %d", padding_min);
  if (padding_max < 0 || padding_max > 100)
    return Errorf("padding-max must be between 0 and 100, got %d", padding_max);
  // Equal bounds pass, which allows a fixed padding value.
  if (padding_max < padding_min)
    return Errorf("padding-max (%d) must be >= padding-min (%d)", padding_max, padding_min);
  if (handshake_timeout_seconds < 0)
    return Errorf("handshake-timeout must be >= 0, got %d", handshake_timeout_seconds);
  // The cleaned-up copy serves the check only. The field keeps its configured spelling, so code
  // that reads it later has to trim and lowercase it again. Empty is accepted.
  std::string mode = AsciiLower(utils::TrimSpace(http_mask_mode));
  if (!mode.empty() && mode != "legacy" && mode != "stream" && mode != "poll" && mode != "auto" &&
      mode != "ws")
    return Errorf("invalid http-mask-mode: %s, must be one of: legacy, stream, poll, auto, ws",
                  http_mask_mode);
  std::string_view root = utils::TrimSpace(http_mask_path_root);
  // Slashes at either end are ignored: "/abc/" passes as "abc", "a/b" fails, and "/" fails because
  // nothing is left. A blank setting skips the check.
  if (!root.empty()) {
    while (!root.empty() && root.front() == '/') root.remove_prefix(1);
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    if (root.empty() || root.find('/') != std::string_view::npos)
      return Error::New("invalid http-mask-path-root: must be a single path segment");
    // Only ASCII letters, digits, '-' and '_' pass, whatever the locale. The test goes byte by
    // byte, so a multi-byte character is reported by its first byte.
    for (char c : root) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok)
        return Errorf("invalid http-mask-path-root: contains invalid character %q",
                      std::string(1, c));
    }
  }
  std::string mux = AsciiLower(utils::TrimSpace(http_mask_multiplex));
  if (!mux.empty() && mux != "off" && mux != "auto" && mux != "on")
    return Errorf("invalid http-mask-multiplex: %s, must be one of: off, auto, on",
                  http_mask_multiplex);
  return {};
}

// Adds the two addresses to the common checks; Validate alone does not ask for them.
Error ProtocolConfig::ValidateClient() const {
  if (Error e = Validate()) return e;
  if (server_address.empty()) return Error::New("server address cannot be empty");
  if (target_address.empty()) return Error::New("target address cannot be empty");
  return {};
}

std::vector<TablePtr> ProtocolConfig::Candidates() const {
  if (!tables.empty()) return tables;
  if (table) return {table};
  return {};
}

Result<std::string> NormalizeTableType(std::string_view text) {
  auto r = NormalizeASCIIMode(text);
  if (!r.ok())
    return Error::New(
        "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or "
        "up_entropy_down_ascii");
  return r;
}

// --- addresses ---

Result<std::vector<uint8_t>> EncodeAddress(std::string_view host_port) {
  // Worked example: "example.com:443" becomes 3, 11, the 11 name bytes, then 1 and 187 (443 = 1 *
  // 256 + 187), 15 bytes in all.
  auto split = net::SplitHostPort(host_port);
  if (!split.ok()) return split.error();
  auto [host, port_text] = *split;
  unsigned port = 0;
  // from_chars stops at the first character that is not a digit, so ptr must have reached the end
  // or "53x" would pass as 53. It also takes no sign or leading space for an unsigned value.
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty())
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", port_text);
  // The format has no place for an IPv6 zone, so "fe80::1%eth0" is cut to "fe80::1" before it is
  // parsed.
  if (size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  std::vector<uint8_t> out;
  if (auto ip = net::IP::Parse(host); ip.ok()) {
    net::IP addr = ip->Unmap();
    if (addr.Is4()) {
      out.push_back(1);
      auto b = addr.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(4);
      auto b = addr.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    // The length has to fit in the single byte written below.
    if (host.size() > 255) return Error::New("domain too long");
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

namespace {

std::string HostText(uint8_t type, std::span<const uint8_t> addr) {
  if (type == 1) return net::IP::FromBytes(addr).String();
  if (type == 4) return net::IP::FromBytes(addr).String();
  return std::string(addr.begin(), addr.end());
}

std::string Join(const std::string& host, unsigned port) {
  return net::JoinHostPort(host, std::to_string(port));
}

}  // namespace

// Reads the type, then the length byte if it is a name, then exactly the rest. No byte past the
// port is taken, so whatever follows the address is still on the connection for the next reader.
Result<std::string> DecodeAddress(net::Conn& r) {
  uint8_t type;
  if (auto e = net::ReadFull(r, {&type, 1}); e.err) return e.err;
  size_t len;
  if (type == 1) {
    len = 4;
  } else if (type == 4) {
    len = 16;
  } else if (type == 3) {
    uint8_t l;
    if (auto e = net::ReadFull(r, {&l, 1}); e.err) return e.err;
    len = l;
  } else {
    return Errorf("unknown address type: %d", type);
  }
  // The address and its two port bytes are read together, so the port sits at index len.
  std::vector<uint8_t> b(len + 2);
  if (auto e = net::ReadFull(r, b); e.err) return e.err;
  unsigned port = static_cast<unsigned>(b[len]) << 8 | b[len + 1];
  return Join(HostText(type, std::span(b).first(len)), port);
}

// Empty input is EOF and input cut short is UnexpectedEOF, so a caller can tell nothing from a
// part. The returned count, 1 + 4 + 2 = 7 for an IPv4 address, tells where the following data
// begins.
Result<std::pair<std::string, size_t>> DecodeAddress(std::span<const uint8_t> b) {
  if (b.empty()) return errors::EOF_;
  const uint8_t type = b[0];
  size_t off = 1, len;
  if (type == 1) {
    len = 4;
  } else if (type == 4) {
    len = 16;
  } else if (type == 3) {
    if (b.size() < 2) return errors::UnexpectedEOF;
    len = b[1];
    off = 2;
  } else {
    return Errorf("unknown address type: %d", type);
  }
  // Has to come before the port bytes and the subspan are touched, since neither access checks its
  // range.
  if (b.size() < off + len + 2) return errors::UnexpectedEOF;
  unsigned port = static_cast<unsigned>(b[off + len]) << 8 | b[off + len + 1];
  return std::pair<std::string, size_t>{Join(HostText(type, b.subspan(off, len)), port),
                                        off + len + 2};
}

// --- tables ---

namespace {

// Gives one table per pattern, in the same order. The first pattern that fails discards the whole
// list.
Result<std::vector<TablePtr>> BuildTables(std::string_view key, std::string_view table_type,
                                          const std::vector<std::string>& patterns) {
  std::vector<TablePtr> out;
  for (const auto& p : patterns) {
    auto t = NewTableWithCustom(key, table_type, utils::TrimSpace(p));
    if (!t.ok()) return t.error();
    out.push_back(*t);
  }
  return out;
}

Result<std::vector<std::string>> PatternList(std::string_view table_type,
                                             std::string_view custom_table,
                                             const std::vector<std::string>& custom_tables) {
  // Checks the table type before any pattern is chosen. The list of patterns wins over the single
  // one, and success returns at least one entry, which the server variant relies on when it calls
  // front().
  auto dirs = ParseASCIIMode(table_type);
  if (!dirs.ok()) return dirs.error();
  if (!custom_tables.empty()) return custom_tables;
  if (!utils::TrimSpace(custom_table).empty())
    return std::vector<std::string>{std::string(custom_table)};
  return std::vector<std::string>{""};
}

}  // namespace

Result<std::vector<TablePtr>> NewTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables) {
  auto patterns = PatternList(table_type, custom_table, custom_tables);
  if (!patterns.ok()) return patterns.error();
  return BuildTables(key, table_type, *patterns);
}

Result<std::vector<TablePtr>> NewServerTablesWithCustomPatterns(
    std::string_view key, std::string_view table_type, std::string_view custom_table,
    const std::vector<std::string>& custom_tables) {
  auto patterns = PatternList(table_type, custom_table, custom_tables);
  if (!patterns.ok()) return patterns.error();
  // This second parse is not checked because PatternList has already parsed the same text without
  // error.
  auto dirs = ParseASCIIMode(table_type);
  if (dirs->first == "entropy" && !utils::TrimSpace(patterns->front()).empty())
    patterns->insert(patterns->begin(), "");
  return BuildTables(key, table_type, *patterns);
}

Result<ClientTablePick> PickClientTable(const ProtocolConfig& config) {
  auto candidates = config.Candidates();
  if (candidates.empty()) return Error::New("no table configured");
  // With one table there is nothing to tell the server, so no random byte is drawn and the hint is
  // not marked for sending.
  if (candidates.size() == 1) return ClientTablePick{candidates[0], candidates[0]->Hint(), false};
  uint8_t b;
  if (RAND_bytes(&b, 1) != 1)
    return Errorf("random table pick failed: %w", Error::New("crypto/rand: read failed"));
  // Example: with 3 candidates, a random byte of 200 picks index 200 % 3 = 2.
  const TablePtr& t = candidates[b % candidates.size()];
  return ClientTablePick{t, t->Hint(), true};
}

// --- KIP ---

Error WriteKIPMessage(net::Conn& w, uint8_t type, std::span<const uint8_t> payload) {
  // The length field has two bytes, so 65535 is the largest payload it can state; 300 is written
  // as 1, 44. The check precedes the first write, so a refused message leaves nothing on the
  // connection.
  if (payload.size() > 65535) return Errorf("%w: payload too large: %d", ErrKIP, payload.size());
  const uint8_t header[6] = {'k',
                             'i',
                             'p',
                             type,
                             static_cast<uint8_t>(payload.size() >> 8),
                             static_cast<uint8_t>(payload.size())};
  if (Error e = WriteFull(w, header)) return e;
  if (payload.empty()) return {};
  return WriteFull(w, payload);
}

// A connection that ends before the header gives its own error unchanged, which lets a caller see
// an end between messages. The two-byte length caps the allocation at 65535 bytes.
Result<KIPMessage> ReadKIPMessage(net::Conn& r) {
  uint8_t h[6];
  if (auto e = net::ReadFull(r, h); e.err) return e.err;
  if (h[0] != 'k' || h[1] != 'i' || h[2] != 'p') return Errorf("%w: bad magic", ErrKIP);
  KIPMessage m;
  m.type = h[3];
  m.payload.resize(static_cast<size_t>(h[4]) << 8 | h[5]);
  if (!m.payload.empty()) {
    // Once a header has announced a payload, an end of stream means a message cut short, so plain
    // EOF is turned into UnexpectedEOF.
    if (auto e = net::ReadFull(r, m.payload); e.err)
      return Is(e.err, errors::EOF_) ? errors::UnexpectedEOF : e.err;
  }
  return m;
}

// Fixed layout: timestamp at 0, user hash at 8, nonce at 16, public key at 32, features at 64 and
// the optional hint at 68. No flag marks the hint; the total size of 68 or 72 does, and the
// decoder goes by it.
std::vector<uint8_t> KIPClientHello::Encode() const {
  std::vector<uint8_t> out(has_table_hint ? 72 : 68);
  uint64_t ts = static_cast<uint64_t>(timestamp);
  // Fills from the last byte to the first while shifting right, which leaves the timestamp
  // big-endian.
  for (int i = 7; i >= 0; i--, ts >>= 8) out[i] = static_cast<uint8_t>(ts);
  std::copy(user_hash.begin(), user_hash.end(), out.begin() + 8);
  std::copy(nonce.begin(), nonce.end(), out.begin() + 16);
  std::copy(client_pub.begin(), client_pub.end(), out.begin() + 32);
  PutU32(out.data() + 64, features);
  if (has_table_hint) PutU32(out.data() + 68, table_hint);
  return out;
}

// The inverse of Encode. From 72 bytes on the hint is read; 69 to 71 bytes count as having none.
// Bytes beyond the known fields are ignored.
Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b) {
  if (b.size() < 68) return Errorf("%w: client hello too short", ErrKIP);
  KIPClientHello h;
  uint64_t ts = 0;
  for (int i = 0; i < 8; i++) ts = ts << 8 | b[i];
  h.timestamp = static_cast<int64_t>(ts);
  std::copy_n(b.begin() + 8, 8, h.user_hash.begin());
  std::copy_n(b.begin() + 16, 16, h.nonce.begin());
  std::copy_n(b.begin() + 32, 32, h.client_pub.begin());
  h.features = GetU32(b.data() + 64);
  if (b.size() >= 72) {
    h.table_hint = GetU32(b.data() + 68);
    h.has_table_hint = true;
  }
  return h;
}

// 16 bytes of nonce, 32 of public key and 4 of features make the 52 that the decoder insists on.
std::vector<uint8_t> KIPServerHello::Encode() const {
  std::vector<uint8_t> out(52);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  std::copy(server_pub.begin(), server_pub.end(), out.begin() + 16);
  PutU32(out.data() + 48, selected_feats);
  return out;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b) {
  // Unlike the client hello, this message has no optional part, so any other length is refused.
  if (b.size() != 52) return Errorf("%w: server hello bad len: %d", ErrKIP, b.size());
  KIPServerHello h;
  std::copy_n(b.begin(), 16, h.nonce.begin());
  std::copy_n(b.begin() + 16, 32, h.server_pub.begin());
  h.selected_feats = GetU32(b.data() + 48);
  return h;
}

// --- keys ---

std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key) {
  // Hashes the key's own bytes, or its text when it is not hex, and keeps the first 8 bytes of the
  // digest. Seed is not involved, so a private key and its public point give different user
  // hashes. A blank key returns the zeroed array.
  std::array<uint8_t, 8> out{};
  std::string_view k = utils::TrimSpace(key);
  if (k.empty()) return out;
  std::vector<uint8_t> raw;
  uint8_t d[32];
  if (ValidHex(k, raw))
    SHA256(raw.data(), raw.size(), d);
  else
    SHA256(reinterpret_cast<const uint8_t*>(k.data()), k.size(), d);
  std::copy_n(d, 8, out.begin());
  return out;
}

// Two lowercase digits per byte, high half first: 0xAF becomes "af", and the 8 bytes make 16
// characters.
std::string UserHashHex(const std::array<uint8_t, 8>& h) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t x : h) out += {hex[x >> 4], hex[x & 15]};
  return out;
}

// Both names run the same derivation, so two ends configured with the same key text arrive at the
// same seed.
std::string ClientAEADSeed(std::string_view key) { return Seed(key); }
std::string ServerAEADSeed(std::string_view key) { return Seed(key); }

DirectionalBases DerivePSKDirectionalBases(std::string_view seed) {
  DirectionalBases b;
  // The digest already has the 32 bytes of a SHA-256 HKDF key, so it goes to Expand without an
  // Extract step.
  auto ikm = Sha256(seed);
  HkdfExpand(ikm, kPSKLabelC2S, b.c2s);
  HkdfExpand(ikm, kPSKLabelS2C, b.s2c);
  return b;
}

Result<DirectionalBases> DeriveSessionDirectionalBases(std::string_view seed,
                                                       std::span<const uint8_t> shared,
                                                       std::span<const uint8_t> nonce) {
  // The seed's hash serves as salt, and the shared secret followed by the nonce bytes as input.
  // Both ends must pass the same seed and the same bytes in the same order, or their bases differ.
  // Separate labels then give each direction its own key.
  auto salt = Sha256(seed);
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  std::array<uint8_t, 32> prk;
  if (!HkdfExtract(salt, ikm, prk)) return Errorf("hkdf expand c2s: %w", Error::New("hkdf failed"));
  DirectionalBases b;
  if (!HkdfExpand(prk, kSessionLabelC2S, b.c2s))
    return Errorf("hkdf expand c2s: %w", Error::New("hkdf failed"));
  if (!HkdfExpand(prk, kSessionLabelS2C, b.s2c))
    return Errorf("hkdf expand s2c: %w", Error::New("hkdf failed"));
  return b;
}

Result<X25519KeyPair> GenerateX25519() {
  X25519KeyPair kp;
  // Any 32 random bytes will do as a private key, because the curve function clamps the scalar
  // itself.
  if (RAND_bytes(kp.priv.data(), 32) != 1) return Error::New("crypto/rand: read failed");
  crypto_scalarmult_curve25519_base(kp.pub.data(), kp.priv.data());
  return kp;
}

Result<std::array<uint8_t, 32>> X25519SharedSecret(const std::array<uint8_t, 32>& priv,
                                                   std::span<const uint8_t> peer_pub) {
  // The curve function reads 32 bytes from a bare pointer, so the size has to be settled first.
  if (peer_pub.size() != 32)
    return Errorf("parse peer pub: %w", Error::New("crypto/ecdh: invalid public key"));
  std::array<uint8_t, 32> out;
  // libsodium returns nonzero when the result would be all zeros, which is what a low-order peer
  // point leads to.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), peer_pub.data()) != 0)
    return Errorf("ecdh: %w",
                  Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point"));
  return out;
}

// Without a hello, without a hint, or when the hint names the probed table, the probed table
// stands. Otherwise the hint has to name one of the configured tables.
Result<TablePtr> ResolveClientHelloTable(const TablePtr& probed,
                                         const std::vector<TablePtr>& tables,
                                         const KIPClientHello* hello) {
  if (!probed) return Error::New("nil selected table");
  if (!hello || !hello->has_table_hint) return probed;
  if (hello->table_hint == probed->Hint()) return probed;
  if (tables.empty()) return Error::New("no table candidates");
  for (const auto& t : tables) {
    // The first table with the hinted value decides. It is accepted if it is the probed table
    // itself or if both are ASCII; otherwise the search ends with an error and does not go on to
    // later entries.
    if (!t || t->Hint() != hello->table_hint) continue;
    if (t == probed || (t->IsASCII() && probed->IsASCII())) return t;
    return Errorf("table hint %d mismatches probed uplink table", hello->table_hint);
  }
  return Errorf("unknown table hint: %d", hello->table_hint);
}

// --- replay ---

bool ReplayProtector::Allow(std::string_view user_hash, TimePoint now,
                            const std::array<uint8_t, 16>& nonce) {
  // The outer lock covers only finding or creating the user's set, so users do not wait on each
  // other while nonces are searched. The shared pointer keeps the set alive once that lock is
  // released.
  std::shared_ptr<NonceSet> set;
  {
    std::lock_guard lock(mu_);
    auto& slot = users_[user_hash.empty() ? std::string("_") : std::string(user_hash)];
    if (!slot) slot = std::make_shared<NonceSet>();
    set = slot;
  }
  std::lock_guard lock(set->mu);
  // Expired nonces are swept when more than 30 seconds have passed since the last sweep or the set
  // has outgrown its limit. The insert comes after this, so a set can briefly hold 4097 entries.
  if (now - set->last_prune > kWindow / 2 || set->m.size() > kMaxEntries) {
    for (auto it = set->m.begin(); it != set->m.end();)
      it = it->second <= now ? set->m.erase(it) : std::next(it);
    set->last_prune = now;
    while (set->m.size() > kMaxEntries) set->m.erase(set->m.begin());
  }
  // A nonce stored at second 0 is refused at 59 and accepted again at 60; a refusal does not
  // extend the window. Lookup and insert share one lock, so two callers with the same nonce cannot
  // both succeed.
  if (auto it = set->m.find(nonce); it != set->m.end() && now < it->second) return false;
  set->m[nonce] = now + kWindow;
  return true;
}

size_t ReplayProtector::Entries(std::string_view user_hash) {
  std::shared_ptr<NonceSet> set;
  {
    std::lock_guard lock(mu_);
    // The name is looked up as given, whereas Allow files an empty user hash under "_". Expired
    // nonces that have not been swept yet are counted too.
    auto it = users_.find(std::string(user_hash));
    if (it == users_.end()) return 0;
    set = it->second;
  }
  std::lock_guard lock(set->mu);
  return set->m.size();
}

ReplayProtector& ReplayProtector::Shared() {
  // Built on the first call; C++ makes the initialization of a local static safe across threads.
  static ReplayProtector p;
  return p;
}

}  // namespace torvane::transport::sudoku
