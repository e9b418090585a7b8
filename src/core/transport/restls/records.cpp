/*
 * Turns pieces of a stream into authenticated TLS-shaped records and back, and derives the HMAC
 * values that mark and identify a handshake. Sealer lays the payload down first, masks the length
 * and command with a MAC of it, then tags the result; Opener checks the tag before it unmasks
 * anything. The two ends share no state: each keeps its own counter, so both need the same key,
 * server random, direction and extra, and must meet the records in the same order.
 */
#include "core/transport/restls/records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/component/tls/constants.h"
#include "core/component/tls/messages.h"

namespace torvane::transport::restls {

const Error ErrBadRecordMac = Error::Sentinel("restls: bad record MAC");
const Error ErrBadRecord = Error::Sentinel("restls: malformed record");

namespace {

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

ByteView Text(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The flag names the sender, not the holder, so the Opener that reads a client's records passes
// true, as that client's Sealer does.
Bytes DirectionPrefix(ByteView server_random, bool client) {
  Bytes p(server_random.begin(), server_random.end());
  const ByteView label = Text(client ? "client-to-server" : "server-to-client");
  p.insert(p.end(), label.begin(), label.end());
  return p;
}

void PutCounter(uint8_t out[8], uint64_t counter) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

// The mask of the length and the command: HMAC over the payload's first 32 bytes.
Bytes Mask(const Key& key, ByteView payload) {
  // A shorter payload is masked over what there is: 5 data bytes and 20 of padding give 25 bytes
  // of input. An empty one still yields a full mask.
  return key.Mac({payload.subspan(0, std::min(payload.size(), kMaskedBytes))});
}

}  // namespace

Key::Key(std::string_view password) {
  ctx_ = EVP_MAC_CTX_new(HmacAlgorithm());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key is still a key: HMAC takes it, the settings refuse an empty password.
  static const uint8_t kNone = 0;
  EVP_MAC_init(ctx_, password.empty() ? &kNone : reinterpret_cast<const uint8_t*>(password.data()),
               password.size(), params);
}

Key::~Key() { EVP_MAC_CTX_free(ctx_); }

// The parts run together with no separator, so Sealer and Opener may split the same input
// differently. Working on a copy leaves ctx_ keyed and ready for the next call.
Bytes Key::Mac(std::initializer_list<ByteView> parts) const {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
  for (ByteView p : parts)
    if (!p.empty()) EVP_MAC_update(c, p.data(), p.size());
  Bytes out(32);
  size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

std::optional<Bytes> ServerRandomOf(ByteView record) {
  if (record.size() < kHeaderSize + 4 || record[0] != 22) return std::nullopt;
  ByteView msg = record.subspan(kHeaderSize);
  // The ServerHello leads the record; more messages may follow it in the same record.
  if (msg[0] != static_cast<uint8_t>(tls::HandshakeType::ServerHello)) return std::nullopt;
  const size_t len = static_cast<size_t>(msg[1]) << 16 | static_cast<size_t>(msg[2]) << 8 | msg[3];
  // A ServerHello continued in a later record is not put together here and gives nullopt.
  if (msg.size() < 4 + len) return std::nullopt;
  auto sh = tls::ParseServerHello(msg.subspan(4, len));
  if (!sh.ok() || sh->retry || sh->random.size() != 32) return std::nullopt;
  return Bytes(sh->random.begin(), sh->random.end());
}

Bytes MarkOf(const Key& key, ByteView server_random) {
  Bytes m = key.Mac({server_random});
  m.resize(kMarkSize);
  return m;
}

// XOR undoes itself, so the same call puts the mark on and takes it off. The mark must hold
// kMarkSize bytes, while a record that ends sooner is changed only up to its end.
Bytes Marked(ByteView record, ByteView mark) {
  Bytes out(record.begin(), record.end());
  for (size_t i = 0; i < kMarkSize && kHeaderSize + i < out.size(); ++i)
    out[kHeaderSize + i] ^= mark[i];
  return out;
}

Bytes SessionId13(const Key& key, ByteView key_share_entries, ByteView psk_identities) {
  Bytes id = key.Mac({key_share_entries, psk_identities});
  RAND_bytes(id.data() + 16, 16);
  return id;
}

Bytes SessionId12(const Key& key, ByteView ecdhe_public, ByteView session_ticket) {
  Bytes id = key.Mac({ecdhe_public});
  Bytes t = key.Mac({session_ticket});
  std::memcpy(id.data() + 16, t.data(), 16);
  return id;
}

Sealer::Sealer(KeyPtr key, ByteView server_random, bool client)
    : key_(std::move(key)), prefix_(DirectionPrefix(server_random, client)) {}

void Sealer::Seal(ByteView data, size_t padding, uint16_t command, Bytes& out, ByteView extra) {
  Bytes fill(padding);
  if (padding > 0) RAND_bytes(fill.data(), static_cast<int>(padding));
  Seal(data, fill, command, out, extra);
}

void Sealer::Seal(ByteView data, ByteView padding, uint16_t command, Bytes& out, ByteView extra) {
  const size_t payload = data.size() + padding.size();
  const size_t body = kAuthHeaderSize + payload;
  const size_t at = out.size();
  out.resize(at + kHeaderSize + body);
  // Taken after the resize, which may move the buffer; data and padding must therefore not point
  // into out.
  uint8_t* r = out.data() + at;
  r[0] = 23;
  r[1] = 3;
  r[2] = 3;
  r[3] = static_cast<uint8_t>(body >> 8);
  r[4] = static_cast<uint8_t>(body);
  uint8_t* h = r + kHeaderSize;
  uint8_t* p = h + kAuthHeaderSize;
  if (!data.empty()) std::memcpy(p, data.data(), data.size());
  if (!padding.empty()) std::memcpy(p + data.size(), padding.data(), padding.size());
  // The payload must be in place by now, since the mask is computed over it.
  const Bytes mask = Mask(*key_, ByteView(p, payload));
  h[8] = static_cast<uint8_t>(data.size() >> 8) ^ mask[0];
  h[9] = static_cast<uint8_t>(data.size()) ^ mask[1];
  h[10] = static_cast<uint8_t>(command >> 8) ^ mask[2];
  h[11] = static_cast<uint8_t>(command) ^ mask[3];
  uint8_t counter[8];
  PutCounter(counter, counter_++);
  // Covers the masked length and command, so it comes after them. With 5 data bytes and 20 of
  // padding, body is 37 and the tag covers 29 bytes of it.
  const Bytes tag = key_->Mac({prefix_, ByteView(counter, 8), extra, ByteView(h + 8, body - 8)});
  std::memcpy(h, tag.data(), kTagSize);
}

Opener::Opener(KeyPtr key, ByteView server_random, bool client_sent)
    : key_(std::move(key)), prefix_(DirectionPrefix(server_random, client_sent)) {}

Result<Opener::Opened> Opener::Open(ByteView body, ByteView extra) {
  if (body.size() < kAuthHeaderSize) return ErrBadRecordMac;
  uint8_t counter[8];
  PutCounter(counter, counter_);
  const Bytes tag = key_->Mac({prefix_, ByteView(counter, 8), extra, body.subspan(8)});
  // Compares in constant time, and only the 8 tag bytes that travel.
  if (CRYPTO_memcmp(tag.data(), body.data(), kTagSize) != 0) return ErrBadRecordMac;
  ++counter_;
  ByteView payload = body.subspan(kAuthHeaderSize);
  const Bytes mask = Mask(*key_, payload);
  const size_t len = static_cast<size_t>(body[8] ^ mask[0]) << 8 | (body[9] ^ mask[1]);
  const uint16_t command = static_cast<uint16_t>((body[10] ^ mask[2]) << 8 | (body[11] ^ mask[3]));
  // The tag has passed and the counter has moved, so this error, unlike a bad MAC, uses up the
  // record's place.
  if (len > payload.size()) return ErrBadRecord;
  // The data is a view into body, so the caller's buffer must outlive it.
  return Opened{payload.subspan(0, len), command};
}

}  // namespace torvane::transport::restls
