#include "core/transport/shadowtls/records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "core/common/net/socket.h"
#include "core/component/tls/constants.h"
#include "core/component/tls/crypto.h"
#include "core/component/tls/messages.h"

namespace torvane::transport::shadowtls {

const Error ErrBadRecord = Error::Sentinel("shadow-tls: malformed TLS record");

namespace {
// The receive buffer of a stream that carries large records: several a read, a pool class of
// its own. A connection starts with a small one, so that a peer that sends a few bytes and
// stops holds little.
constexpr size_t kRecordReadBuffer = pool::kMaxClassSize;
constexpr size_t kFirstReadBuffer = 4096;
constexpr size_t kMaxWholeRecord = kHeaderSize + kMaxRecordBody;
static_assert(kRecordReadBuffer >= 2 * kMaxWholeRecord);
}  // namespace

RecordReader::RecordReader(net::ConnPtr conn) : conn_(std::move(conn)) {
  if (dynamic_cast<const net::StreamSocket*>(conn_.get())) socket_ = conn_.get();
}

bool RecordReader::BytesQueued() const {
  if (!socket_) return false;
  int n = 0;
  const bool asked = socket_->WithSystemFd([&](int fd) {
    if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
  });
  return asked && n > 0;
}

Result<ByteView> RecordReader::Next(bool read) {
  for (;;) {
    const size_t have = end_ - pos_;
    // What the record being received takes whole (its header, until that is in).
    size_t need = kHeaderSize;
    if (have >= kHeaderSize) {
      const uint8_t* h = buf_.data() + pos_;
      const size_t len = static_cast<size_t>(h[3]) << 8 | h[4];
      if (h[0] < kChangeCipherSpec || h[0] > kApplicationData || h[1] != 3 || len > kMaxRecordBody)
        return ErrBadRecord;
      need = kHeaderSize + len;
      if (have >= need) {
        ByteView r(h, need);
        pos_ += r.size();
        if (record_) recorded_.insert(recorded_.end(), r.begin(), r.end());
        return r;
      }
    }
    if (!read) return ByteView();
    if (before_wait_ && !BytesQueued()) before_wait_();
    if (have == 0) {
      // Everything handed out (the last view is no longer valid now): a quiet connection
      // waits for bytes without a buffer (a layer that cannot tell says so, and the read
      // below waits instead).
      buf_.Reset();
      pos_ = end_ = 0;
      (void)conn_->WaitReadable();
    }
    if (need > kFirstReadBuffer) large_ = true;
    const size_t size = large_ ? kRecordReadBuffer : kFirstReadBuffer;
    if (buf_.size() < size) {
      // A larger buffer: what was received moves into it.
      pool::Buffer next = pool::Get(static_cast<int64_t>(size));
      if (have) std::memcpy(next.data(), buf_.data() + pos_, have);
      buf_ = std::move(next);
      pos_ = 0;
      end_ = have;
    } else if (buf_.size() - end_ < std::min(buf_.size(), kMaxWholeRecord) - have) {
      // The tail cannot take the rest of this record: the part received moves to the front.
      std::memmove(buf_.data(), buf_.data() + pos_, have);
      end_ = have;
      pos_ = 0;
    }
    const size_t room = buf_.size() - end_;
    auto r = conn_->Read(std::span<uint8_t>(buf_.data() + end_, room));
    end_ += r.n;
    if (r.n == room) large_ = true;  // more may be waiting: a busy stream
    if (r.n == 0) {
      if (end_ == pos_) {
        buf_.Reset();
        pos_ = end_ = 0;
      }
      return r.err ? r.err : errors::EOF_;
    }
  }
}

Bytes RecordReader::TakeBuffered() {
  Bytes out(buf_.data() + pos_, buf_.data() + end_);
  buf_.Reset();
  pos_ = end_ = 0;
  return out;
}

pool::Buffer RecordReader::TakeBuffer() {
  const size_t have = end_ - pos_;
  pool::Buffer out = std::move(buf_);
  buf_ = pool::Buffer();
  if (have) {
    buf_ = pool::Get(static_cast<int64_t>(out.size()));
    std::memcpy(buf_.data(), out.data() + pos_, have);
  }
  pos_ = 0;
  end_ = have;
  return out;
}

void RecordReader::Unread(ByteView b) {
  if (b.empty()) return;
  const size_t have = end_ - pos_;
  pool::Buffer next = pool::Get(static_cast<int64_t>(std::max(kRecordReadBuffer, b.size() + have)));
  std::memcpy(next.data(), b.data(), b.size());
  if (have) std::memcpy(next.data() + b.size(), buf_.data() + pos_, have);
  buf_ = std::move(next);
  pos_ = 0;
  end_ = b.size() + have;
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

// The running MAC keeps SHA-1 states and copies them: libcrypto's plain SHA-1 calls, marked
// deprecated in favour of the provider interface, whose contexts are allocated objects that
// cost an allocation a copy.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {
SHA_CTX& Sha(uint8_t* state) { return *reinterpret_cast<SHA_CTX*>(state); }
const SHA_CTX& Sha(const uint8_t* state) { return *reinterpret_cast<const SHA_CTX*>(state); }
}  // namespace

RunningHmac::RunningHmac(std::string_view key) {
  static_assert(kStateSize >= sizeof(SHA_CTX));
  uint8_t block[SHA_CBLOCK] = {};
  if (key.size() > SHA_CBLOCK) {
    SHA1(reinterpret_cast<const uint8_t*>(key.data()), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[SHA_CBLOCK];
  for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x36;
  SHA1_Init(&Sha(inner_));
  SHA1_Update(&Sha(inner_), pad, SHA_CBLOCK);
  for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = block[i] ^ 0x5c;
  SHA1_Init(&Sha(outer_));
  SHA1_Update(&Sha(outer_), pad, SHA_CBLOCK);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

void RunningHmac::Update(ByteView data) {
  if (!data.empty()) SHA1_Update(&Sha(inner_), data.data(), data.size());
}

void RunningHmac::DigestTo(uint8_t* out, size_t n) const {
  SHA_CTX c = Sha(inner_);
  uint8_t md[SHA_DIGEST_LENGTH];
  SHA1_Final(md, &c);
  c = Sha(outer_);
  SHA1_Update(&c, md, sizeof md);
  SHA1_Final(md, &c);
  std::memcpy(out, md, std::min<size_t>(n, sizeof md));
}

Bytes RunningHmac::Digest(size_t n) const {
  Bytes out(std::min<size_t>(n, SHA_DIGEST_LENGTH));
  DigestTo(out.data(), out.size());
  return out;
}

bool RunningHmac::CheckTagged(ByteView body) {
  if (body.size() < kTagSize) return false;
  const SHA_CTX before = Sha(inner_);
  Update(body.subspan(kTagSize));
  uint8_t tag[kTagSize];
  DigestTo(tag, kTagSize);
  if (CRYPTO_memcmp(tag, body.data(), kTagSize) == 0) return true;
  Sha(inner_) = before;
  return false;
}

#pragma GCC diagnostic pop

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
