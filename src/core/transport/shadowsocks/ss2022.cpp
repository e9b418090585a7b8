#include "core/transport/shadowsocks/ss2022.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>

#include "core/common/format.h"
#include "core/common/net/readfull.h"
#include "core/common/pool/pool.h"
#include "core/transport/shadowsocks/blake3.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::shadowsocks::ss2022 {

const Error ErrBadTimestamp = Error::Sentinel("shadowsocks 2022: timestamp out of range");
const Error ErrBadHeaderType = Error::Sentinel("shadowsocks 2022: bad header type");
const Error ErrBadRequestSalt = Error::Sentinel("shadowsocks 2022: response for another request");
const Error ErrNoRequest = Error::Sentinel("shadowsocks 2022: the first write must start with the target");

namespace {

constexpr uint8_t kHeaderTypeClient = 0;
constexpr uint8_t kHeaderTypeServer = 1;
constexpr size_t kTag = 16;
constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";

struct MethodInfo {
  std::string_view name;
  AeadKind kind;
  size_t key;
};
constexpr MethodInfo kMethods[] = {
    {"2022-blake3-aes-128-gcm", AeadKind::AesGcm, 16},
    {"2022-blake3-aes-256-gcm", AeadKind::AesGcm, 32},
    {"2022-blake3-chacha20-poly1305", AeadKind::ChaCha20Poly1305, 32},
    {"2022-blake3-chacha8-poly1305", AeadKind::ChaCha8Poly1305, 32},
    {"2022-blake3-aes-128-ccm", AeadKind::AesCcm, 16},
    {"2022-blake3-aes-256-ccm", AeadKind::AesCcm, 32},
};

void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void PutU16(uint8_t* p, size_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
size_t GetU16(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

class Cipher2022;

// What both directions share: the chunk sealing of the stream after its header.
struct Sealer {
  AeadPtr aead;
  uint8_t nonce[12] = {};
  void Seal(uint8_t* b, size_t n) {
    aead->Seal(nonce, b, n);
    shadowaead::Increment(nonce);
  }
};

struct Opener {
  AeadPtr aead;
  uint8_t nonce[12] = {};
  Error Open(uint8_t* b, size_t n) {
    Error e = aead->Open(nonce, b, n);
    shadowaead::Increment(nonce);
    return e;
  }
};

class Cipher2022 final : public core::Cipher, public std::enable_shared_from_this<Cipher2022> {
 public:
  Cipher2022(const MethodInfo& m, std::vector<uint8_t> psk, std::function<int64_t()> clock)
      : m_(m), psk_(std::move(psk)), clock_(std::move(clock)) {}

  net::packet::EnhancePacketConnPtr PacketConn(net::packet::EnhancePacketConnPtr pc) const override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::ConnPtr ServerStreamConn(net::ConnPtr c, const shadowaead::SaltFilterPtr& filter) const override;
  bool SupportsPackets() const override { return false; }

  size_t KeySize() const { return m_.key; }
  AeadPtr Session(std::span<const uint8_t> salt) const {
    std::vector<uint8_t> material(psk_);
    material.insert(material.end(), salt.begin(), salt.end());
    uint8_t key[32];
    Blake3DeriveKey(kSessionContext, material, std::span(key, m_.key));
    AeadPtr a = NewAead(m_.kind, std::span(key, m_.key));
    std::memset(key, 0, sizeof key);
    return a;
  }
  int64_t Now() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  bool FreshTimestamp(uint64_t t) const {
    const int64_t d = static_cast<int64_t>(t) - Now();
    return d <= kMaxTimeDifference && d >= -kMaxTimeDifference;
  }

 private:
  MethodInfo m_;
  std::vector<uint8_t> psk_;
  std::function<int64_t()> clock_;
};

// The stream after the headers, both sides: length chunks and payload chunks of at most 65535
// bytes, each sealed with the next nonce.
class Conn2022 : public net::Conn {
 public:
  Conn2022(net::ConnPtr inner, std::shared_ptr<const Cipher2022> cipher)
      : inner_(std::move(inner)), cipher_(std::move(cipher)) {}

  net::IoResult Read(std::span<uint8_t> p) override {
    if (p.empty()) return {};
    if (off_ == pending_.size()) {
      pending_.Reset();
      off_ = 0;
      if (!opener_.aead) {
        if (Error e = ReadHeader()) return {0, e};
      } else {
        if (Error e = ReadChunk()) return {0, e};
      }
      if (pending_.empty()) return Read(p);
    }
    const size_t n = std::min(p.size(), pending_.size() - off_);
    std::memcpy(p.data(), pending_.data() + off_, n);
    off_ += n;
    if (off_ == pending_.size()) {
      pending_.Reset();
      off_ = 0;
    }
    return {n, Error()};
  }

  net::IoResult Write(std::span<const uint8_t> p) override {
    if (p.empty()) return {};
    std::vector<uint8_t> out;
    size_t taken = 0;
    if (!sealer_.aead) {
      auto first = WriteHeader(p, out);
      if (!first.ok()) return {0, first.error()};
      taken = *first;
    }
    while (taken < p.size()) {
      const size_t n = std::min(kMaxPayload, p.size() - taken);
      const size_t at = out.size();
      out.resize(at + 2 + kTag + n + kTag);
      PutU16(out.data() + at, n);
      sealer_.Seal(out.data() + at, 2);
      std::memcpy(out.data() + at + 2 + kTag, p.data() + taken, n);
      sealer_.Seal(out.data() + at + 2 + kTag, n);
      taken += n;
      if (out.size() >= 65536) {
        if (Error e = WriteAll(out)) return {taken, e};
        out.clear();
      }
    }
    if (!out.empty()) {
      if (Error e = WriteAll(out)) return {taken, e};
    }
    return {p.size(), Error()};
  }

  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }

 protected:
  // Reads and checks the peer's salt and header; leaves its first data in pending_.
  virtual Error ReadHeader() = 0;
  // Builds this side's salt and header into out; the count of p it carries.
  virtual Result<size_t> WriteHeader(std::span<const uint8_t> p, std::vector<uint8_t>& out) = 0;

  Error WriteAll(std::span<const uint8_t> b) {
    auto r = inner_->Write(b);
    if (r.err) return r.err;
    return r.n == b.size() ? Error() : errors::ShortWrite;
  }
  Error Full(std::span<uint8_t> b) {
    auto r = net::ReadFull(*inner_, b);
    return r.err;
  }
  // n sealed bytes (plus the tag) opened into pending_.
  Error ReadSealed(size_t n) {
    pending_ = pool::Get(static_cast<int64_t>(n + kTag));
    if (Error e = Full(pending_.span())) {
      pending_.Reset();
      return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    }
    if (Error e = opener_.Open(pending_.data(), n + kTag)) {
      pending_.Reset();
      return e;
    }
    pending_.resize(n);
    off_ = 0;
    return Error();
  }
  Error ReadChunk() {
    uint8_t len[2 + kTag];
    if (Error e = Full(len)) return e;
    if (Error e = opener_.Open(len, sizeof len)) return e;
    return ReadSealed(GetU16(len));
  }

  net::ConnPtr inner_;
  std::shared_ptr<const Cipher2022> cipher_;
  Sealer sealer_;
  Opener opener_;
  pool::Buffer pending_;
  size_t off_ = 0;
  std::vector<uint8_t> write_salt_;
};

class ClientConn2022 final : public Conn2022 {
 public:
  using Conn2022::Conn2022;

 private:
  // The first write is the target in SOCKS form and the first data: the request header holds
  // both, with padding when there is no data yet.
  Result<size_t> WriteHeader(std::span<const uint8_t> p, std::vector<uint8_t>& out) override {
    socks5::Addr target = socks5::SplitAddr(p);
    if (target.empty()) return ErrNoRequest;
    const size_t keylen = cipher_->KeySize();
    std::span<const uint8_t> data = p.subspan(target.size());
    size_t padding = 0;
    if (data.empty()) {
      uint8_t r[2];
      RandomBytes(r);
      padding = 1 + GetU16(r) % kMaxPadding;
    }
    const size_t fixed = target.size() + 2 + padding;
    data = data.first(std::min(data.size(), kMaxPayload - fixed));
    const size_t var = fixed + data.size();

    write_salt_.resize(keylen);
    if (Error e = RandomBytes(write_salt_)) return e;
    sealer_.aead = cipher_->Session(write_salt_);
    out.assign(write_salt_.begin(), write_salt_.end());
    size_t at = out.size();
    out.resize(at + 1 + 8 + 2 + kTag);
    out[at] = kHeaderTypeClient;
    PutU64(out.data() + at + 1, static_cast<uint64_t>(cipher_->Now()));
    PutU16(out.data() + at + 9, var);
    sealer_.Seal(out.data() + at, 11);
    at = out.size();
    out.resize(at + var + kTag);
    uint8_t* v = out.data() + at;
    std::memcpy(v, target.data(), target.size());
    PutU16(v + target.size(), padding);
    if (padding) RandomBytes(std::span(v + target.size() + 2, padding));
    if (!data.empty()) std::memcpy(v + fixed, data.data(), data.size());
    sealer_.Seal(v, var);
    return target.size() + data.size();
  }

  Error ReadHeader() override {
    const size_t keylen = cipher_->KeySize();
    uint8_t salt[32];
    if (Error e = Full(std::span(salt, keylen))) return e;
    opener_.aead = cipher_->Session(std::span(salt, keylen));
    uint8_t head[1 + 8 + 32 + 2 + kTag];
    const size_t n = 1 + 8 + keylen + 2;
    if (Error e = Full(std::span(head, n + kTag))) return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    if (Error e = opener_.Open(head, n + kTag)) return e;
    if (head[0] != kHeaderTypeServer) return ErrBadHeaderType;
    if (!cipher_->FreshTimestamp(GetU64(head + 1))) return ErrBadTimestamp;
    if (write_salt_.size() != keylen || std::memcmp(head + 9, write_salt_.data(), keylen) != 0) return ErrBadRequestSalt;
    return ReadSealed(GetU16(head + 9 + keylen));
  }
};

class ServerConn2022 final : public Conn2022 {
 public:
  ServerConn2022(net::ConnPtr inner, std::shared_ptr<const Cipher2022> cipher, shadowaead::SaltFilterPtr filter)
      : Conn2022(std::move(inner), std::move(cipher)), filter_(std::move(filter)) {}

 private:
  // The request: its target and first data are handed out as the stream's first bytes (the
  // padding is dropped), so the server reads the target as from any Shadowsocks stream.
  Error ReadHeader() override {
    const size_t keylen = cipher_->KeySize();
    uint8_t salt[32];
    if (Error e = Full(std::span(salt, keylen))) return e;
    if (filter_ && !filter_->CheckAndAdd(std::span(salt, keylen))) return shadowaead::ErrRepeatedSalt;
    request_salt_.assign(salt, salt + keylen);
    opener_.aead = cipher_->Session(request_salt_);
    uint8_t head[1 + 8 + 2 + kTag];
    if (Error e = Full(head)) return e == errors::EOF_ ? errors::UnexpectedEOF : e;
    if (Error e = opener_.Open(head, sizeof head)) return e;
    if (head[0] != kHeaderTypeClient) return ErrBadHeaderType;
    if (!cipher_->FreshTimestamp(GetU64(head + 1))) return ErrBadTimestamp;
    const size_t var = GetU16(head + 9);
    if (Error e = ReadSealed(var)) return e;
    std::span<const uint8_t> v = pending_.span();
    socks5::Addr target = socks5::SplitAddr(v);
    if (target.empty() || v.size() < target.size() + 2) return socks5::ErrAddressInvalid;
    const size_t padding = GetU16(v.data() + target.size());
    const size_t data_at = target.size() + 2 + padding;
    if (data_at > v.size()) return socks5::ErrAddressInvalid;
    std::memmove(pending_.data() + target.size(), pending_.data() + data_at, v.size() - data_at);
    pending_.resize(v.size() - 2 - padding);
    return Error();
  }

  // The response header names the request's salt and the length of the first data.
  Result<size_t> WriteHeader(std::span<const uint8_t> p, std::vector<uint8_t>& out) override {
    const size_t keylen = cipher_->KeySize();
    if (request_salt_.size() != keylen) return ErrNoRequest;  // answering before the request was read
    write_salt_.resize(keylen);
    if (Error e = RandomBytes(write_salt_)) return e;
    if (filter_) filter_->CheckAndAdd(write_salt_);
    sealer_.aead = cipher_->Session(write_salt_);
    const size_t n = std::min(p.size(), kMaxPayload);
    out.assign(write_salt_.begin(), write_salt_.end());
    size_t at = out.size();
    const size_t head = 1 + 8 + keylen + 2;
    out.resize(at + head + kTag);
    uint8_t* h = out.data() + at;
    h[0] = kHeaderTypeServer;
    PutU64(h + 1, static_cast<uint64_t>(cipher_->Now()));
    std::memcpy(h + 9, request_salt_.data(), keylen);
    PutU16(h + 9 + keylen, n);
    sealer_.Seal(h, head);
    at = out.size();
    out.resize(at + n + kTag);
    std::memcpy(out.data() + at, p.data(), n);
    sealer_.Seal(out.data() + at, n);
    return n;
  }

  shadowaead::SaltFilterPtr filter_;
  std::vector<uint8_t> request_salt_;
};

net::ConnPtr Cipher2022::StreamConn(net::ConnPtr c) const {
  return std::make_shared<ClientConn2022>(std::move(c), shared_from_this());
}
net::ConnPtr Cipher2022::ServerStreamConn(net::ConnPtr c, const shadowaead::SaltFilterPtr& filter) const {
  return std::make_shared<ServerConn2022>(std::move(c), shared_from_this(),
                                          filter);
}

Result<std::vector<uint8_t>> DecodeKey(std::string_view text, size_t size) {
  if (text.empty()) return Error::New("shadowsocks 2022: missing key (the password is the base64 key)");
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return Errorf("shadowsocks 2022: the key is not standard base64");
  size_t len = static_cast<size_t>(n);
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  if (len != size) return Errorf("shadowsocks 2022: bad key length %d, need %d bytes", len, size);
  out.resize(len);
  return out;
}

}  // namespace

bool IsMethod(std::string_view name) {
  for (const auto& m : kMethods)
    if (m.name == name) return true;
  return false;
}

Result<core::CipherPtr> New(std::string_view method, std::string_view password, std::function<int64_t()> clock) {
  for (const auto& m : kMethods) {
    if (m.name != method) continue;
    if (password.find(':') != std::string_view::npos)
      return Error::New("shadowsocks 2022: several keys (identity headers) are not supported yet");
    auto key = DecodeKey(password, m.key);
    if (!key.ok()) return key.error();
    return core::CipherPtr(std::make_shared<Cipher2022>(m, std::move(*key), std::move(clock)));
  }
  return Errorf("unknown method: %s", method);
}

}  // namespace torvane::transport::shadowsocks::ss2022
