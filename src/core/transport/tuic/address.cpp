/*
 * Turns request destinations and network addresses into the address form on the wire, and reads
 * that form back from a stream or from one datagram. The read helpers take big-endian integers
 * through whichever ReadFull the reader supplies, and ReadAddress builds on them; the Append
 * functions write the same layout in reverse. An Address keeps its bytes as they travel, so a name
 * carries its length byte in front, and each conversion must allow for that byte.
 */
#include "core/transport/tuic/address.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/constant/metadata.h"

namespace torvane::transport::tuic {

std::string CommandTypeString(uint8_t type, bool with_response) {
  switch (type) {
    case kAuthenticate: return "Authenticate";
    case kConnect: return "Connect";
    case kPacket: return "Packet";
    case kDissociate: return "Dissociate";
    case kHeartbeat: return "Heartbeat";
    // Without with_response the value 0xFF is an unknown type and comes out as "UnknowCommand:
    // 0xff".
    case kResponse:
      if (with_response) return "Response";
      break;
    default: break;
  }
  return Format("UnknowCommand: %#x", static_cast<unsigned>(type));
}

Error ErrCommandType(uint8_t type, bool with_response) {
  return Errorf("error command type: %s", CommandTypeString(type, with_response));
}

Error ErrHostTooLong(size_t len) { return Errorf("tuic: host name too long: %d bytes", len); }

Result<uint8_t> Reader::ReadU8() {
  uint8_t b[1];
  if (Error e = ReadFull(b)) return e;
  return b[0];
}

Result<uint16_t> Reader::ReadU16() {
  uint8_t b[2];
  if (Error e = ReadFull(b)) return e;
  // High byte first: 0x01 0xBB gives 443.
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

Result<uint32_t> Reader::ReadU32() {
  uint8_t b[4];
  if (Error e = ReadFull(b)) return e;
  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

Error ConnReader::ReadFull(std::span<uint8_t> p) {
  if (p.empty()) return {};
  return net::ReadFull(c_, p).err;
}

Error BytesReader::ReadFull(std::span<uint8_t> p) {
  // An empty read succeeds even at the end of the bytes, which a zero-length name relies on.
  if (p.empty()) return {};
  size_t left = b_.size() - pos_;
  if (left == 0) return errors::EOF_;
  if (left < p.size()) {
    // A short read uses up what was left, so the next non-empty read reports EOF_.
    pos_ = b_.size();
    return errors::UnexpectedEOF;
  }
  std::memcpy(p.data(), b_.data() + pos_, p.size());
  pos_ += p.size();
  return {};
}

void AppendU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void AppendU32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void Address::AppendTo(Bytes& out, bool v5) const {
  out.push_back(type);
  // In version 5 the type byte is the whole encoding; BytesLen counts it the same way, as 1.
  if (v5 && type == kAddrNone) return;
  out.insert(out.end(), addr.begin(), addr.end());
  AppendU16(out, port);
}

socks5::Addr Address::SocksAddr() const {
  uint8_t b[socks5::kMaxAddrLen];
  size_t n = 0;
  switch (type) {
    case kAddrDomain: b[n++] = socks5::kAtypDomainName; break;
    case kAddrIPv4: b[n++] = socks5::kAtypIPv4; break;
    case kAddrIPv6: b[n++] = socks5::kAtypIPv6; break;
    default: b[n++] = 0; break;
  }
  // The address bytes are at most a length byte and 255 name bytes when they were read.
  size_t len = std::min(addr.size(), socks5::kMaxAddrLen - 3);
  if (len) std::memcpy(b + n, addr.data(), len);
  n += len;
  b[n++] = static_cast<uint8_t>(port >> 8);
  b[n++] = static_cast<uint8_t>(port);
  return socks5::Addr::FromBytes({b, n});
}

net::Addr Address::UDPAddr() const {
  net::IP ip = net::IP::FromBytes(addr);
  // The type has to be tested too: a three-letter name also fills four bytes with its length byte,
  // as an IPv4 address does.
  if (type == kAddrDomain || !ip.IsValid()) return {};
  return net::Addr::UDP(net::AddrPort(ip, port));
}

std::string Address::String() const {
  switch (type) {
    case kAddrDomain: {
      std::string host;
      // Skips the length byte; an Address that was never filled has none to skip.
      if (!addr.empty()) host.assign(addr.begin() + 1, addr.end());
      return net::JoinHostPort(host, std::to_string(port));
    }
    default: {
      net::IP ip = net::IP::FromBytes(addr);
      if (!ip.IsValid()) return "invalid AddrPort";
      return net::AddrPort(ip, port).String();
    }
  }
}

Result<Address> ReadAddress(Reader& r, bool allow_none) {
  Address a;
  auto t = r.ReadU8();
  if (!t) return t.error();
  a.type = *t;
  if (a.type == kAddrNone && allow_none) return a;
  switch (a.type) {
    case kAddrDomain: {
      auto l = r.ReadU8();
      if (!l) return l.error();
      // The length byte is kept in front of the name, so a name takes up to 256 bytes here.
      a.addr.resize(1 + *l);
      a.addr[0] = *l;
      if (Error e = r.ReadFull(std::span(a.addr).subspan(1))) return e;
      break;
    }
    case kAddrIPv4:
      a.addr.resize(4);
      if (Error e = r.ReadFull(a.addr)) return e;
      break;
    case kAddrIPv6:
      a.addr.resize(16);
      if (Error e = r.ReadFull(a.addr)) return e;
      break;
    default: break;
  }
  auto p = r.ReadU16();
  if (!p) return p.error();
  a.port = *p;
  return a;
}

Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  a.port = m.DstPort;
  // With neither a host nor a valid IP the result is a zero-length name, a single 0 byte, and not
  // an error.
  if (!m.Host.empty() || !m.DstIP.IsValid()) {
    if (m.Host.size() > 255) return ErrHostTooLong(m.Host.size());
    a.type = kAddrDomain;
    a.addr.reserve(1 + m.Host.size());
    a.addr.push_back(static_cast<uint8_t>(m.Host.size()));
    a.addr.insert(a.addr.end(), m.Host.begin(), m.Host.end());
    return a;
  }
  net::IP ip = m.DstIP.Unmap();
  a.type = ip.Is4() ? kAddrIPv4 : kAddrIPv6;
  auto b = ip.Bytes();
  a.addr.assign(b.begin(), b.end());
  return a;
}

Address NewAddressAddrPort(const net::AddrPort& ap) {
  Address a;
  a.port = ap.Port();
  net::IP ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    a.type = kAddrIPv4;
  } else {
    a.type = kAddrIPv6;
  }
  if (ip.IsValid()) {
    auto b = ip.Bytes();
    a.addr.assign(b.begin(), b.end());
  }
  return a;
}

Result<Address> NewAddressNetAddr(const net::Addr& a) {
  if (a.AddrPort().IsValid()) return NewAddressAddrPort(a.AddrPort());
  std::string text = a.String();
  if (auto ap = net::AddrPort::Parse(text)) return NewAddressAddrPort(*ap);
  constant::Metadata m;
  if (Error e = m.SetRemoteAddress(text)) return e;
  return NewAddress(m);
}

}  // namespace torvane::transport::tuic
