#pragma once
// Salamander, the packet obfuscation of Hysteria2: every UDP packet goes out as 8 random salt
// bytes and the packet XORed with BLAKE2b-256(password || salt), the key repeated. A packet of 8
// bytes or fewer carries nothing and is dropped.
#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "core/common/net/conn.h"

namespace torvane::transport::hysteria2 {

class Salamander {
 public:
  static constexpr size_t kSaltLen = 8;
  static constexpr size_t kKeyLen = 32;

  explicit Salamander(std::string password) : password_(std::move(password)) {}
  // out must hold in.size() + kSaltLen bytes; returns that size.
  size_t Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;
  // out must hold in.size() - kSaltLen bytes; 0 for a packet too short to carry anything.
  size_t Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) const;

 private:
  void Key(std::span<const uint8_t> salt, uint8_t key[kKeyLen]) const;
  void Salt(uint8_t out[kSaltLen]) const;
  const std::string password_;
  mutable std::mutex salt_mu_;
  mutable std::array<uint8_t, 64 * kSaltLen> salts_{};
  mutable size_t salt_used_ = salts_.size();  // none drawn yet
};

// pc with every datagram obfuscated on the way out and read back on the way in; a datagram that
// does not read back (too short) is skipped.
net::PacketConnPtr NewSalamanderConn(net::PacketConnPtr pc, std::string password);

}  // namespace torvane::transport::hysteria2
