#pragma once
// The core cipher registry: a Shadowsocks cipher name and a password (or key) to a cipher that
// wraps streams and packet connections. Names are case-insensitive; "dummy" passes data through.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/shadowsocks/shadowaead.h"
#include "core/transport/shadowsocks/shadowstream.h"

namespace torvane::transport::shadowsocks::core {

extern const Error ErrUnsupportedCipher;  // "cipher not supported"

class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual net::packet::EnhancePacketConnPtr PacketConn(
      net::packet::EnhancePacketConnPtr pc) const = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
  // A server's stream: the same, refusing salts that the filter has seen (AEAD only).
  virtual net::ConnPtr ServerStreamConn(net::ConnPtr c, const shadowaead::SaltFilterPtr&) const {
    return StreamConn(std::move(c));
  }
  // A server's datagrams (the 2022 methods tell the two sides apart).
  virtual net::packet::EnhancePacketConnPtr ServerPacketConn(
      net::packet::EnhancePacketConnPtr pc) const {
    return PacketConn(std::move(pc));
  }
  // Whether PacketConn works (every cipher built here has datagrams).
  virtual bool SupportsPackets() const { return true; }
};
using CipherPtr = std::shared_ptr<const Cipher>;

struct AeadCipher final : Cipher {
  shadowaead::CipherPtr Aead;
  std::vector<uint8_t> Key;
  net::packet::EnhancePacketConnPtr PacketConn(
      net::packet::EnhancePacketConnPtr pc) const override {
    return shadowaead::NewPacketConn(std::move(pc), Aead);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return shadowaead::NewConn(std::move(c), Aead);
  }
  net::ConnPtr ServerStreamConn(net::ConnPtr c,
                                const shadowaead::SaltFilterPtr& filter) const override {
    return shadowaead::NewConn(std::move(c), Aead, filter);
  }
};

struct StreamCipher final : Cipher {
  shadowstream::CipherPtr Stream;
  std::vector<uint8_t> Key;
  net::packet::EnhancePacketConnPtr PacketConn(
      net::packet::EnhancePacketConnPtr pc) const override {
    return shadowstream::NewPacketConn(std::move(pc), Stream);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return shadowstream::NewConn(std::move(c), Stream);
  }
};

struct DummyCipher final : Cipher {
  net::packet::EnhancePacketConnPtr PacketConn(
      net::packet::EnhancePacketConnPtr pc) const override {
    return pc;
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

// The cipher for a name; an empty key is derived from the password with Kdf.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key,
                             std::string_view password);

// EVP_BytesToKey with MD5, no salt, one round: MD5(password), MD5(previous + password), ...
// truncated to keyLen bytes.
std::vector<uint8_t> Kdf(std::string_view password, size_t keyLen);

}  // namespace torvane::transport::shadowsocks::core
