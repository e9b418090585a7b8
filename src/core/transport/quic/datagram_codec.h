#pragma once
// A rewrite of every datagram on a socket (an obfuscation such as Hysteria2's Salamander). A
// PacketConn that applies one over a system UDP socket says so through CodedPacketConn: the
// QUIC endpoint then reads and writes that socket in batches itself (GSO trains, recvmmsg, GRO)
// and applies the codec per datagram, rather than going through the wrapper one datagram and
// one system call at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/common/net/conn.h"

namespace torvane::transport::quic {

class DatagramCodec {
 public:
  virtual ~DatagramCodec() = default;
  // The bytes an encoded datagram has beyond its plain bytes.
  virtual size_t Overhead() const = 0;
  // Writes the encoded in to out, which holds in.size() + Overhead() bytes.
  virtual void Encode(std::span<const uint8_t> in, std::span<uint8_t> out) const = 0;
  // Decodes data in place: the plain bytes are data.subspan(Overhead()) afterwards. False (the
  // datagram is dropped) when it is too short to carry anything.
  virtual bool DecodeInPlace(std::span<uint8_t> data) const = 0;
};

// A PacketConn that is `Codec()` over `Inner()`: what it reads and writes is what the codec
// makes of the inner socket's datagrams.
class CodedPacketConn : public net::PacketConn {
 public:
  virtual const net::PacketConnPtr& Inner() const = 0;
  virtual std::shared_ptr<const DatagramCodec> Codec() const = 0;
};

}  // namespace torvane::transport::quic
