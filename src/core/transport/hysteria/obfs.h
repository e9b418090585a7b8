#pragma once
// The packet layers under a Hysteria QUIC connection: the XPlus obfuscation (a 16-byte salt and
// the packet XOR SHA-256(key || salt), the digest repeated), the dummy obfuscator, a socket that
// obfuscates every datagram, the WeChat-video disguise (a 13-byte header before each obfuscated
// datagram), and the port list of port hopping.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::transport::hysteria {

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes written to out (which must hold in.size() + Overhead()).
  virtual size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // Bytes written to out; 0 when in is not valid.
  virtual size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  virtual size_t Overhead() const = 0;
};
using ObfuscatorPtr = std::shared_ptr<const Obfuscator>;

class XPlusObfuscator final : public Obfuscator {
 public:
  static constexpr size_t kSaltLen = 16;
  explicit XPlusObfuscator(std::vector<uint8_t> key) : key_(std::move(key)) {}
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return kSaltLen; }

 private:
  void Digest(std::span<const uint8_t> salt, uint8_t out[32]) const;
  const std::vector<uint8_t> key_;
};

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const override;
  size_t Overhead() const override { return 0; }
};

// pc with every datagram obfuscated; datagrams that do not read back are skipped.
net::PacketConnPtr NewObfsConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);
// pc with the WeChat-video header (0xA1 0x08, a 32-bit sequence number from a random start,
// 00 10 11 18 30 22 30) before every obfuscated datagram; shorter datagrams are skipped.
net::PacketConnPtr NewWeChatConn(net::PacketConnPtr pc, ObfuscatorPtr obfs);

// "20000-20010,443": entries split at ",", each a port or a range (either order) of ports
// 0..65535, in order with duplicates kept. "invalid port" or "invalid port range"; an empty
// list is "invalid port".
Result<std::vector<uint16_t>> ParsePorts(std::string_view text);

}  // namespace torvane::transport::hysteria
