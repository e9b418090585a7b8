#pragma once
// The legacy Shadowsocks stream ciphers: each direction starts with a random IV and goes on as
// the data XORed with a keystream of the key and that IV, without framing or integrity. A packet
// is a fresh IV and the XORed payload.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/shadowsocks/primitives.h"

namespace torvane::transport::shadowsocks::shadowstream {

extern const Error ErrPacketTooShort;  // "short packet"
Error KeySizeError(int size);          // "key size error: need N bytes"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual KeyStreamPtr Decrypter(std::span<const uint8_t> iv) const = 0;
  virtual KeyStreamPtr Encrypter(std::span<const uint8_t> iv) const = 0;
  virtual size_t IVSize() const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

Result<CipherPtr> ChaCha20(std::span<const uint8_t> key);
Result<CipherPtr> Chacha20IETF(std::span<const uint8_t> key);
Result<CipherPtr> Xchacha20(std::span<const uint8_t> key);
Result<CipherPtr> AESCTR(std::span<const uint8_t> key);
Result<CipherPtr> AESCFB(std::span<const uint8_t> key);
Result<CipherPtr> RC4MD5(std::span<const uint8_t> key);

// The stream connection; the IVs are chosen and read on first use.
class Conn : public net::Conn {
 public:
  Conn(net::ConnPtr inner, CipherPtr cipher)
      : inner_(std::move(inner)), cipher_(std::move(cipher)) {}
  // The IV the first write sends (chosen now when not yet chosen). Called by the writing side.
  Result<std::vector<uint8_t>> ObtainWriteIV();
  // The peer's IV (read now when not yet read). Called by the reading side.
  Result<std::vector<uint8_t>> ObtainReadIV();

  net::IoResult Read(std::span<uint8_t> p) override;
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }

 private:
  net::ConnPtr inner_;
  CipherPtr cipher_;
  std::vector<uint8_t> read_iv_, write_iv_;
  KeyStreamPtr r_, w_;
};

net::ConnPtr NewConn(net::ConnPtr c, CipherPtr cipher);

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> plaintext,
                                const Cipher& cipher);
// Deciphers everything behind the IV in place.
Result<std::span<uint8_t>> UnpackInplace(std::span<uint8_t> packet, const Cipher& cipher);

net::packet::EnhancePacketConnPtr NewPacketConn(net::packet::EnhancePacketConnPtr pc,
                                                CipherPtr cipher);

}  // namespace torvane::transport::shadowsocks::shadowstream
