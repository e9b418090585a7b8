/*
 * Carries UDP packets over a snell stream, one record per packet. Outgoing requests go through
 * WritePacket, which sizes the header, checks the record limit, fills a pooled buffer and hands it
 * over in one call; ParseUDPRequest decodes that request layout. Replies have a shorter header
 * with no command byte, built by WritePacketResponse and decoded by ReadPacket. NewPacketConn
 * wraps a snell connection so that callers can use WritePacket and ReadPacket as an ordinary
 * packet connection, with one lock for each direction.
 */
#include "core/transport/snell/snell.h"

#include <cstring>
#include <mutex>

#include "core/common/pool/pool.h"
#include "core/common/runtime/sync.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::transport::snell {

namespace socks5 = transport::socks5;

const Error ErrUDPAddressTooLarge = Error::Sentinel("snell UDP address too large");
const Error ErrUDPPayloadTooLarge = Error::Sentinel("snell UDP payload too large");
const Error ErrUDPAddressInvalid = Error::Sentinel("snell UDP address invalid");
const Error ErrInsufficientUDPLength = Error::Sentinel("insufficient UDP length");
const Error ErrIPVersionInvalid = Error::Sentinel("ip version invalid");
const Error ErrUDPResponseAddress = Error::Sentinel("snell UDP response address invalid");

namespace {

// These stay private to this file, so a caller of ParseUDPRequest can report them but has no name
// to compare against.
const Error ErrInvalidRequest = Error::Sentinel("snell invalid UDP request");
const Error ErrInvalidDomainRequest = Error::Sentinel("snell invalid UDP domain request");
const Error ErrInvalidIPRequest = Error::Sentinel("snell invalid UDP IP request");
const Error ErrInvalidIPv4Request = Error::Sentinel("snell invalid UDP IPv4 request");
const Error ErrInvalidIPv6Request = Error::Sentinel("snell invalid UDP IPv6 request");
const Error ErrInvalidAddressType = Error::Sentinel("snell invalid UDP address type");

// Bounds header and payload together. HeaderLength's 16384 lies just past it, which is how an
// address without a usable header gets refused.
constexpr size_t kMaxRecord = 16383;

// One packet out as one record: the writer's own packet frame when it has one.
net::IoResult WriteRecord(net::Conn& w, std::span<const uint8_t> packet) {
  // A plain Write may split its input: V4Conn::Write cuts at its current payload limit, while
  // V4Conn::WritePacketFrame puts the whole packet in one frame or fails.
  if (auto* framed = dynamic_cast<PacketFrameWriter*>(&w)) return framed->WritePacketFrame(packet);
  return w.Write(packet);
}

// The bytes of a header for a SOCKS5-form address (the header that follows the command byte).
size_t HeaderLength(std::span<const uint8_t> a) {
  if (a.empty()) return 16384;
  switch (a[0]) {
    // Command, zero, version, 4 address bytes and 2 port bytes; IPv6 has 16 address bytes instead,
    // hence 21. The address's real length is not checked here but in BuildRequest.
    case socks5::kAtypIPv4: return 9;
    case socks5::kAtypIPv6: return 21;
    // For an 11-byte host name this gives 15: command, length byte, 11 name bytes, 2 port bytes.
    case socks5::kAtypDomainName: return a.size() >= 2 ? size_t(a[1]) + 4 : 16384;
    default: return 16384;
  }
}

// The request packet (command 1, the address, the payload) into out; false when the address
// is shorter than its type needs or of another type.
bool BuildRequest(std::span<const uint8_t> a, std::span<const uint8_t> payload, pool::Buffer& out) {
  size_t at = 0;
  uint8_t* o = out.data();
  o[at++] = 1;
  if (a.size() >= 7 && a[0] == socks5::kAtypIPv4) {
    // A zero where a domain request has its name length marks an IP request, and the version byte
    // follows. This is also why an empty domain name is refused below.
    o[at++] = 0;
    o[at++] = 4;
    std::memcpy(o + at, a.data() + 1, 6);
    at += 6;
  } else if (a.size() >= 19 && a[0] == socks5::kAtypIPv6) {
    o[at++] = 0;
    o[at++] = 6;
    std::memcpy(o + at, a.data() + 1, 18);
    at += 18;
  } else if (a.size() >= 2 && a[0] == socks5::kAtypDomainName && a[1] > 0 &&
             a.size() >= size_t(a[1]) + 4) {
    // Length byte, name and port already sit in wire order in the SOCKS5 form, so one copy that
    // skips the type byte moves all three.
    std::memcpy(o + at, a.data() + 1, size_t(a[1]) + 3);
    at += size_t(a[1]) + 3;
  } else {
    return false;
  }
  // By now at equals what HeaderLength returned for this address. WritePacket sized the buffer
  // from that value, so the two functions must change together or this copy would overrun.
  if (!payload.empty()) std::memcpy(o + at, payload.data(), payload.size());
  out.resize(at + payload.size());
  return true;
}

// Close and the deadline setters take neither lock, so they can be called while a read or write is
// blocked holding its own.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(SnellPtr conn) : conn_(std::move(conn)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::lock_guard lock(rmu_);
    auto r = ReadPacket(*conn_, p);
    // Assigned on failure too, so an error leaves from as an empty address.
    from = r.from;
    return {r.n, r.err};
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    std::lock_guard lock(wmu_);
    socks5::Addr a = socks5::ParseAddrToSocksAddr(to);
    return WritePacket(*conn_, a.bytes(), p);
  }
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  SnellPtr conn_;
  Mutex rmu_, wmu_;  // held across the stream's read and write
};

}  // namespace

net::IoResult WritePacket(net::Conn& w, std::span<const uint8_t> socks_addr,
                          std::span<const uint8_t> payload) {
  const size_t header = HeaderLength(socks_addr);
  if (header >= kMaxRecord) return {0, ErrUDPAddressTooLarge};
  // Subtracting is safe from wraparound only because the header was checked first. An IPv4 target
  // leaves 16383 - 9 = 16374 payload bytes.
  if (payload.size() > kMaxRecord - header) return {0, ErrUDPPayloadTooLarge};
  pool::Buffer buf = pool::Get(static_cast<int64_t>(header + payload.size()));
  if (!BuildRequest(socks_addr, payload, buf)) return {0, ErrUDPAddressInvalid};
  auto r = WriteRecord(w, buf.span());
  if (r.err) return {0, r.err};
  // Counts payload bytes only, so the caller sees its own length and not that of the record.
  return {payload.size(), Error()};
}

ReadPacketResult ReadPacket(net::Conn& r, std::span<uint8_t> buffer) {
  pool::Buffer buf = pool::Get(pool::kPacketSize);
  // One Read has to deliver the whole packet: the header checks below use this count alone, and
  // nothing is kept for a later call.
  auto got = r.Read(buf.room());
  if (got.err) return {{}, 0, got.err};
  if (got.n == 0) return {{}, 0, ErrInsufficientUDPLength};
  const uint8_t* b = buf.data();
  size_t header = 0;
  net::IP ip;
  if (b[0] == 4) {
    if (got.n < 7) return {{}, 0, ErrInsufficientUDPLength};
    ip = net::IP::V4(b[1], b[2], b[3], b[4]);
    header = 7;
  } else if (b[0] == 6) {
    if (got.n < 19) return {{}, 0, ErrInsufficientUDPLength};
    ip = net::IP::FromBytes(std::span(b + 1, 16));
    header = 19;
  } else {
    return {{}, 0, ErrIPVersionInvalid};
  }
  // Both header forms end with the port, high byte first: 0x01 0xBB gives 443.
  const uint16_t port = static_cast<uint16_t>(b[header - 2] << 8 | b[header - 1]);
  // A payload longer than the caller's buffer is cut to fit and the rest is dropped without an
  // error.
  const size_t n = std::min(buffer.size(), got.n - header);
  if (n) std::memcpy(buffer.data(), b + header, n);
  return {net::Addr::UDP(net::AddrPort(ip, port)), n, Error()};
}

// A successful result has either host or ip filled in, depending on whether the length byte is
// nonzero.
Result<UDPRequest> ParseUDPRequest(std::span<const uint8_t> p) {
  if (p.size() < 2 || p[0] != 1) return ErrInvalidRequest;
  UDPRequest req;
  const size_t l = p[1];
  if (l > 0) {
    if (p.size() <= l + 4) return ErrInvalidDomainRequest;
    req.host.assign(reinterpret_cast<const char*>(p.data() + 2), l);
    req.port = static_cast<uint16_t>(p[2 + l] << 8 | p[3 + l]);
    req.payload = p.subspan(4 + l);
    return req;
  }
  if (p.size() < 3) return ErrInvalidIPRequest;
  size_t len = 0;
  if (p[2] == 4) {
    // The IPv4 header takes 9 bytes (3 + 4 + 2), so a 9-byte packet passes with an empty payload;
    // for IPv6 the same holds at 21.
    if (p.size() <= 8) return ErrInvalidIPv4Request;
    len = 4;
  } else if (p[2] == 6) {
    if (p.size() <= 20) return ErrInvalidIPv6Request;
    len = 16;
  } else {
    return ErrInvalidAddressType;
  }
  req.ip = net::IP::FromBytes(p.subspan(3, len)).Unmap();
  req.port = static_cast<uint16_t>(p[3 + len] << 8 | p[4 + len]);
  req.payload = p.subspan(5 + len);
  return req;
}

net::IoResult WritePacketResponse(net::Conn& w, const net::Addr& from,
                                  std::span<const uint8_t> payload) {
  socks5::Addr a = socks5::ParseAddrToSocksAddr(from);
  auto b = a.bytes();
  // Sized for the larger IPv6 header and trimmed before sending: 100 payload bytes from an IPv4
  // source take 119 here and go out as 107.
  pool::Buffer buf = pool::Get(static_cast<int64_t>(19 + payload.size()));
  size_t at = 0;
  if (b.size() >= 7 && b[0] == socks5::kAtypIPv4) {
    buf[at++] = 4;
    std::memcpy(buf.data() + at, b.data() + 1, 6);
    at += 6;
  } else if (b.size() >= 19 && b[0] == socks5::kAtypIPv6) {
    buf[at++] = 6;
    std::memcpy(buf.data() + at, b.data() + 1, 18);
    at += 18;
  } else {
    // The reply header has no form for a domain name, so only IP sources can be sent.
    return {0, ErrUDPResponseAddress};
  }
  if (!payload.empty()) std::memcpy(buf.data() + at, payload.data(), payload.size());
  buf.resize(at + payload.size());
  auto r = WriteRecord(w, buf.span());
  if (r.err) return {0, r.err};
  return {payload.size(), Error()};
}

// The locks belong to the returned object, so two of them over the same connection would not keep
// each other's reads or writes apart.
net::PacketConnPtr NewPacketConn(SnellPtr conn) {
  return std::make_shared<PacketConn>(std::move(conn));
}

}  // namespace torvane::transport::snell
