#include "core/transport/hysteria2/salamander.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <vector>

namespace torvane::transport::hysteria2 {

void Salamander::Key(std::span<const uint8_t> salt, uint8_t key[kKeyLen]) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, kKeyLen);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(password_.data()),
                            password_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key, kKeyLen);
}

size_t Salamander::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  RAND_bytes(out.data(), kSaltLen);
  uint8_t key[kKeyLen];
  Key(out.first(kSaltLen), key);
  for (size_t i = 0; i < in.size(); ++i) out[kSaltLen + i] = in[i] ^ key[i % kKeyLen];
  return in.size() + kSaltLen;
}

size_t Salamander::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const {
  if (in.size() <= kSaltLen) return 0;
  uint8_t key[kKeyLen];
  Key(in.first(kSaltLen), key);
  const size_t n = in.size() - kSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = in[kSaltLen + i] ^ key[i % kKeyLen];
  return n;
}

namespace {

class SalamanderConn final : public net::PacketConn {
 public:
  SalamanderConn(net::PacketConnPtr inner, std::string password)
      : inner_(std::move(inner)), obfs_(std::move(password)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::vector<uint8_t> buf(p.size() + Salamander::kSaltLen);
    for (;;) {
      auto r = inner_->ReadFrom(buf, from);
      if (r.err) return r;
      size_t n = obfs_.Deobfuscate(std::span(buf.data(), r.n), p);
      if (n > 0) return {n, Error()};
    }
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    std::vector<uint8_t> buf(p.size() + Salamander::kSaltLen);
    obfs_.Obfuscate(p, buf);
    auto r = inner_->WriteTo(buf, to);
    if (r.err) return {0, r.err};
    return {p.size(), Error()};
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  const net::PacketConnPtr inner_;
  const Salamander obfs_;
};

}  // namespace

net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, std::string password) {
  return std::make_shared<SalamanderConn>(std::move(pc), std::move(password));
}

}  // namespace torvane::transport::hysteria2
