#include "core/transport/shadowtls/records.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"
#include "core/component/tls/messages.h"

namespace torvane::transport::shadowtls {

const Error ErrBadRecord = Error::Sentinel("shadow-tls: malformed TLS record");

namespace {
constexpr size_t kReadChunk = 32 * 1024;
}  // namespace

Result<ByteView> RecordReader::Next() {
  for (;;) {
    const size_t have = end_ - pos_;
    if (have >= kHeaderSize) {
      const uint8_t* h = buf_.data() + pos_;
      const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
      if (h[0] < kChangeCipherSpec || h[0] > kApplicationData || h[1] != 3 || len > kMaxRecordBody)
        return ErrBadRecord;
      if (have >= kHeaderSize + len) {
        ByteView r(h, kHeaderSize + len);
        pos_ += r.size();
        if (record_) recorded_.insert(recorded_.end(), r.begin(), r.end());
        return r;
      }
    }
    // Room for the rest of this record, or a chunk.
    if (pos_ > 0 && pos_ == end_) pos_ = end_ = 0;
    if (buf_.size() - end_ < kReadChunk) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
    }
    auto r = conn_->Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
    end_ += r.n;
    if (r.n == 0) return r.err ? r.err : errors::EOF_;
  }
}

Bytes RecordReader::TakeBuffered() {
  Bytes out(buf_.begin() + static_cast<ptrdiff_t>(pos_),
            buf_.begin() + static_cast<ptrdiff_t>(end_));
  pos_ = end_ = 0;
  return out;
}

void RecordReader::Unread(ByteView b) {
  if (b.empty()) return;
  Bytes rest(buf_.begin() + static_cast<ptrdiff_t>(pos_),
             buf_.begin() + static_cast<ptrdiff_t>(end_));
  buf_.assign(b.begin(), b.end());
  buf_.insert(buf_.end(), rest.begin(), rest.end());
  pos_ = 0;
  end_ = buf_.size();
}

std::optional<HelloInfo> ParseClientHelloRecord(ByteView record) {
  if (record.size() < kHeaderSize + 4 || record[0] != kHandshake) return std::nullopt;
  ByteView msg = record.subspan(kHeaderSize);
  uint8_t type = 0;
  ByteView body;
  // The hello must lie wholly in this record.
  if (!tls::SplitMessage(msg, type, body) ||
      type != static_cast<uint8_t>(tls::HandshakeType::ClientHello))
    return std::nullopt;
  auto hello = tls::ParseClientHello(body);
  if (!hello.ok()) return std::nullopt;
  HelloInfo info;
  info.server_name = hello->server_name;
  constexpr size_t kSidOffset = kHeaderSize + tls::ClientHelloBuild::kSessionIdOffset;
  if (hello->session_id.size() == kSessionIdSize) info.session_id_offset = kSidOffset;
  return info;
}

std::optional<ServerHelloInfo> ParseServerHelloRecord(ByteView record) {
  if (record.size() < kHeaderSize + 4 || record[0] != kHandshake) return std::nullopt;
  ByteView msg = record.subspan(kHeaderSize);
  // The ServerHello leads the record; more messages may follow it in the same record.
  if (msg[0] != static_cast<uint8_t>(tls::HandshakeType::ServerHello)) return std::nullopt;
  const size_t len = static_cast<size_t>(msg[1]) << 16 | static_cast<size_t>(msg[2]) << 8 | msg[3];
  if (msg.size() < 4 + len) return std::nullopt;
  auto sh = tls::ParseServerHello(msg.subspan(4, len));
  if (!sh.ok() || sh->random.size() != kRandomSize) return std::nullopt;
  ServerHelloInfo info;
  info.random.assign(sh->random.begin(), sh->random.end());
  info.tls13 = sh->supported_version && *sh->supported_version == tls::kVersionTLS13;
  info.retry = sh->retry;
  return info;
}

RunningHmac::RunningHmac(std::string_view key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  ctx_ = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // An empty key still keys HMAC: a pointer to one byte and a length of zero.
  static const uint8_t kEmpty = 0;
  EVP_MAC_init(ctx_, key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
               key.size(), params);
}

RunningHmac::~RunningHmac() { EVP_MAC_CTX_free(ctx_); }

RunningHmac::RunningHmac(const RunningHmac& o) : ctx_(EVP_MAC_CTX_dup(o.ctx_)) {}

void RunningHmac::Update(ByteView data) {
  if (!data.empty()) EVP_MAC_update(ctx_, data.data(), data.size());
}

Bytes RunningHmac::Digest(size_t n) const {
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
  uint8_t out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_MAC_final(c, out, &len, sizeof(out));
  EVP_MAC_CTX_free(c);
  return Bytes(out, out + std::min(n, len));
}

RunningHmac SeededMac(std::string_view password, ByteView random, std::string_view suffix) {
  RunningHmac m(password);
  m.Update(random);
  m.Update(suffix);
  return m;
}

namespace {

Bytes SessionIdMac(std::string_view password, ByteView hello, size_t sid) {
  RunningHmac h(password);
  static const uint8_t kZero[kTagSize] = {};
  const size_t mark = sid + kSessionIdSize - kTagSize;
  h.Update(hello.subspan(0, mark));
  h.Update(ByteView(kZero, kTagSize));
  h.Update(hello.subspan(mark + kTagSize));
  return h.Digest(kTagSize);
}

}  // namespace

Bytes V3SessionId(std::string_view password, ByteView hello_message) {
  constexpr size_t sid = tls::ClientHelloBuild::kSessionIdOffset;
  Bytes id(kSessionIdSize);
  RAND_bytes(id.data(), static_cast<int>(kSessionIdSize - kTagSize));
  if (hello_message.size() < sid + kSessionIdSize) return id;
  // The mark covers the hello as it will be sent, with this id's random part in it.
  Bytes hello(hello_message.begin(), hello_message.end());
  std::copy(id.begin(), id.end(), hello.begin() + sid);
  Bytes mac = SessionIdMac(password, hello, sid);
  std::copy(mac.begin(), mac.end(), id.end() - kTagSize);
  return id;
}

bool CheckV3SessionId(std::string_view password, ByteView hello_message, size_t session_id_offset) {
  if (hello_message.size() < session_id_offset + kSessionIdSize) return false;
  Bytes mac = SessionIdMac(password, hello_message, session_id_offset);
  return CRYPTO_memcmp(mac.data(),
                       hello_message.data() + session_id_offset + kSessionIdSize - kTagSize,
                       kTagSize) == 0;
}

void PutHeader(uint8_t* out, uint8_t type, size_t n) {
  out[0] = type;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(n >> 8);
  out[4] = static_cast<uint8_t>(n);
}

ByteView BadRecordMacAlert() {
  static const uint8_t kAlertRecord[] = {kAlert, 3, 3, 0, 2, 2, 20};
  return ByteView(kAlertRecord, sizeof(kAlertRecord));
}

Bytes XorKey(std::string_view password, ByteView server_random) {
  Bytes in(password.begin(), password.end());
  in.insert(in.end(), server_random.begin(), server_random.end());
  return tls::Digest(EVP_sha256(), in);
}

void XorWith(uint8_t* data, size_t n, ByteView key) {
  for (size_t i = 0; i < n; ++i) data[i] ^= key[i % key.size()];
}

}  // namespace torvane::transport::shadowtls
