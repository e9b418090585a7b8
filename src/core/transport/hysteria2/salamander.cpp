#include "core/transport/hysteria2/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/common/pool/pool.h"
#include "core/transport/quic/datagram_codec.h"

namespace torvane::transport::hysteria2 {

namespace {

// out[i] = in[i] ^ key[i % kKeyLen], a whole key at a time (the compiler turns the inner loop
// into vector operations); out may be in.
void XorKey(const uint8_t* in, uint8_t* out, size_t n, const uint8_t* key) {
  constexpr size_t k = Salamander::kKeyLen;
  size_t i = 0;
  for (; i + k <= n; i += k) {
    uint8_t block[k];
    std::memcpy(block, in + i, k);
    for (size_t j = 0; j < k; ++j) block[j] ^= key[j];
    std::memcpy(out + i, block, k);
  }
  for (size_t j = 0; i < n; ++i, ++j) out[i] = in[i] ^ key[j];
}

}  // namespace

void Salamander::Salt(uint8_t out[kSaltLen]) const {
  // Salts are drawn from the system's generator in bulk: one call for many packets.
  std::lock_guard lk(salt_mu_);
  if (salt_used_ + kSaltLen > salts_.size()) {
    if (RAND_bytes(salts_.data(), static_cast<int>(salts_.size())) != 1) {
      // The generator failed (it does not on a working system): this packet's salt alone.
      RAND_bytes(out, kSaltLen);
      return;
    }
    salt_used_ = 0;
  }
  std::memcpy(out, salts_.data() + salt_used_, kSaltLen);
  salt_used_ += kSaltLen;
}

void Salamander::Key(std::span<const uint8_t> salt, uint8_t key[kKeyLen]) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kKeyLen);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password_.data()),
                            password_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key, kKeyLen);
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  Salt(out.data());
  uint8_t key[kKeyLen];
  Key(out.first(kSaltLen), key);
  XorKey(in.data(), out.data() + kSaltLen, in.size(), key);
  return in.size() + kSaltLen;
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen) return 0;
  uint8_t key[kKeyLen];
  Key(in.first(kSaltLen), key);
  const size_t n = in.size() - kSaltLen;
  XorKey(in.data() + kSaltLen, out.data(), n, key);
  return n;
}

namespace {

// Salamander as a datagram codec, for the QUIC endpoint's batched reads and writes.
class SalamanderCodec final : public quic::DatagramCodec {
 public:
  explicit SalamanderCodec(std::string password) : obfs_(std::move(password)) {}
  size_t Overhead() const override { return Salamander::kSaltLen; }
  void Encode(std::span<const uint8_t> in, std::span<uint8_t> out) const override {
    obfs_.Obfuscate(in, out);
  }
  bool DecodeInPlace(std::span<uint8_t> data) const override {
    // The plain bytes land where they lie, after the salt (the key is XORed byte for byte).
    return obfs_.Deobfuscate(data, data.subspan(std::min(data.size(), Salamander::kSaltLen))) > 0;
  }
  const Salamander& obfs() const { return obfs_; }

 private:
  const Salamander obfs_;
};

class SalamanderConn final : public quic::CodedPacketConn {
 public:
  SalamanderConn(net::PacketConnPtr inner, std::string password)
      : inner_(std::move(inner)), codec_(std::make_shared<SalamanderCodec>(std::move(password))) {}

  // The obfuscated bytes go through a pooled buffer (no allocation or clearing per datagram).
  // A UDP datagram never passes the largest size class, so a read needs no more room.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    const size_t want = std::min(p.size() + Salamander::kSaltLen, pool::kMaxClassSize);
    pool::Buffer buf = pool::Get(static_cast<int64_t>(want));
    const std::span<uint8_t> room = buf.room().first(want);
    for (;;) {
      auto r = inner_->ReadFrom(room, from);
      if (r.err) return r;
      size_t n = codec_->obfs().Deobfuscate(room.first(r.n), p);
      if (n > 0) return {n, Error()};
    }
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    pool::Buffer buf = pool::Get(static_cast<int64_t>(p.size() + Salamander::kSaltLen));
    const std::span<uint8_t> out = buf.room().first(p.size() + Salamander::kSaltLen);
    codec_->obfs().Obfuscate(p, out);
    auto r = inner_->WriteTo(out, to);
    if (r.err) return {0, r.err};
    return {p.size(), Error()};
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

  const net::PacketConnPtr& Inner() const override { return inner_; }
  std::shared_ptr<const quic::DatagramCodec> Codec() const override { return codec_; }

 private:
  const net::PacketConnPtr inner_;
  const std::shared_ptr<const SalamanderCodec> codec_;
};

}  // namespace

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, std::string password) {
  return std::make_shared<SalamanderConn>(std::move(pc), std::move(password));
}

}  // namespace torvane::transport::hysteria2
