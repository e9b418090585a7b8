#include "core/transport/hysteria/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <mutex>

#include "core/common/pool/pool.h"
#include "core/log/log.h"

namespace torvane::transport::hysteria {

// Hashes the key first and the salt second. Both ends must feed them in this order, or they derive
// different bytes.
void XPlusObfuscator::Digest(std::span<const uint8_t> salt, uint8_t out[32]) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned n = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, key_.data(), key_.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  EVP_DigestFinal_ex(ctx, out, &n);
  EVP_MD_CTX_free(ctx);
}

// Writes the salt, then the packet XORed with the digest. Too little room gives 0 before anything
// is written.
size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  RAND_bytes(out.data(), kSaltLen);
  uint8_t d[32];
  Digest(out.first(kSaltLen), d);
  // The digest has 32 bytes and is used again from its start: packet byte 33 is XORed with d[1].
  for (size_t i = 0; i < in.size(); ++i) out[kSaltLen + i] = in[i] ^ d[i % 32];
  return in.size() + kSaltLen;
}

// Reads the salt from the front, derives the same digest and XORs again, which restores the
// packet. No checksum is involved: a datagram made with another key still gives a nonzero length,
// and the layer above has to reject its contents.
size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  uint8_t d[32];
  Digest(in.first(kSaltLen), d);
  const size_t n = in.size() - kSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltLen + i] ^ d[i % 32];
  return n;
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  const size_t n = std::min(in.size(), out.size());
  if (n) std::memcpy(out.data(), in.data(), n);
  return n;
}

// An empty datagram gives 0 as well, which the socket wrapper treats as nothing to deliver.
size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

namespace {

constexpr uint8_t kWeChatTail[7] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
constexpr size_t kWeChatHeader = 13;

class ObfsConn final : public net::PacketConn {
 public:
  ObfsConn(net::PacketConnPtr inner, ObfuscatorPtr obfs, bool wechat)
      : inner_(std::move(inner)), obfs_(std::move(obfs)), wechat_(wechat) {
    uint32_t sn = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&sn), sizeof sn);
    sn_ = sn % 65536;
  }

  // Loops until a datagram yields data or the inner socket reports an error, so a read deadline
  // set on the inner socket also ends a run of skipped datagrams. A packet larger than p counts as
  // unreadable and is dropped, not cut short.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    const size_t skip = wechat_ ? kWeChatHeader : 0;
    // Pooled storage for the obfuscated datagram: no allocation or clearing per read.
    pool::Buffer storage = pool::Get(65535);
    const std::span<uint8_t> buf = storage.room().first(65535);
    for (;;) {
      auto r = inner_->ReadFrom(buf, from);
      if (r.err && r.n == 0) return {0, r.err};
      // With the header on, at least 14 bytes are needed: 13 to step over and one to decode.
      if (r.n > skip && !(wechat_ && r.n < skip + 1)) {
        size_t n = obfs_->Deobfuscate(std::span(buf.data() + skip, r.n - skip), p);
        if (n > 0) return {n, r.err};
      }
      if (r.err) return {0, r.err};
    }
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    const size_t skip = wechat_ ? kWeChatHeader : 0;
    pool::Buffer storage = pool::Get(static_cast<int64_t>(skip + p.size() + obfs_->Overhead()));
    const std::span<uint8_t> buf = storage.room().first(skip + p.size() + obfs_->Overhead());
    if (wechat_) {
      uint32_t sn;
      {
        // The lock covers just the taking of a number. Concurrent writers get different numbers,
        // but their datagrams may leave in another order.
        std::lock_guard lk(mu_);
        sn = sn_++;
      }
      buf[0] = 0xA1;
      buf[1] = 0x08;
      // Highest byte first: 0x0000ABCD is sent as 00 00 AB CD.
      for (int i = 0; i < 4; ++i) buf[2 + i] = static_cast<uint8_t>(sn >> (24 - 8 * i));
      std::memcpy(buf.data() + 6, kWeChatTail, sizeof kWeChatTail);
    }
    const size_t n = obfs_->Obfuscate(p, std::span(buf.data() + skip, buf.size() - skip));
    auto r = inner_->WriteTo(std::span(buf.data(), skip + n), to);
    if (r.err) return {0, r.err};
    // Reports the caller's own byte count, since the header and the salt are of no concern to the
    // layer above.
    return {p.size(), Error()};
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  const net::PacketConnPtr inner_;
  const ObfuscatorPtr obfs_;
  const bool wechat_;
  std::mutex mu_;
  uint32_t sn_ = 0;
};

// At most five digits keeps v at 99999 or below, so it cannot overflow before the range check.
// Signs and spaces are refused; leading zeros are accepted.
std::optional<uint16_t> ParsePort(std::string_view t) {
  if (t.empty() || t.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

net::PacketConnPtr NewObfsConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) {
  return std::make_shared<ObfsConn>(std::move(pc), std::move(obfs), false);
}

net::PacketConnPtr NewWeChatConn(net::PacketConnPtr pc, ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  return std::make_shared<ObfsConn>(std::move(pc), std::move(obfs), true);
}

Result<std::vector<uint16_t>> ParsePorts(std::string_view text) {
  std::vector<uint16_t> out;
  size_t start = 0;
  // The bound includes text.size(), so an empty text and a trailing comma each produce one empty
  // entry, which is refused as an invalid port.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view e = text.substr(start, comma - start);
    start = comma + 1;
    size_t dash = e.find('-');
    if (dash == std::string_view::npos) {
      auto p = ParsePort(e);
      if (!p) return Error::New("invalid port");
      out.push_back(*p);
      continue;
    }
    auto a = ParsePort(e.substr(0, dash)), b = ParsePort(e.substr(dash + 1));
    if (!a || !b) return Error::New("invalid port range");
    const uint16_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    // The counter is wider than a port: with hi at 65535 a 16-bit one would wrap to 0 and the loop
    // would not end.
    for (uint32_t p = lo; p <= hi; ++p) out.push_back(static_cast<uint16_t>(p));
  }
  if (out.empty()) return Error::New("invalid port");
  return out;
}

}  // namespace torvane::transport::hysteria
