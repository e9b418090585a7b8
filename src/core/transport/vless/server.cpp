/*
 * Parses a client's request header and gives the server the two wrappers it answers through.
 * ReadRequest must run first on the connection: it asks for exact byte counts, each derived from
 * bytes already read. ServerConn then puts the response bytes in front of the first write, and
 * ServerPacketConn sends its packets through that same Write, so the first packet sent back
 * carries them too. HostOf turns the parsed address into the text from which the packet session
 * builds its destination.
 */
#include "core/transport/vless/server.h"

#include <algorithm>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/net/copy.h"
#include "core/common/net/readfull.h"
#include "core/common/pool/pool.h"

namespace torvane::transport::vless {

namespace {

Error ReadExact(net::Conn& c, std::span<uint8_t> p) { return net::ReadFull(c, p).err; }

}  // namespace

Result<Request> ReadRequest(net::Conn& c) {
  Request req;
  // Version, UUID and addons length: 18 bytes in one read.
  uint8_t head[18];
  if (Error e = ReadExact(c, head)) return e;
  if (head[0] != kVersion) return Errorf("unknown version: %d", int{head[0]});
  std::copy_n(head + 1, 16, req.uuid.begin());
  // The addons and the command byte behind them.
  const size_t addons_len = head[17];
  // The length is a single byte, so at most 255 bytes of addons and the command byte have to fit.
  uint8_t rest[256];
  if (Error e = ReadExact(c, std::span(rest, addons_len + 1))) return e;
  if (addons_len > 0) {
    auto addons = DecodeAddons(std::span(rest, addons_len));
    if (!addons.ok()) return addons.error();
    req.addons = std::move(addons).value();
  }
  req.command = rest[addons_len];
  if (req.command == kCommandMux) {
    req.dst.Mux = true;
    req.dst.AddrType = 0;
    return req;
  }
  req.dst.UDP = req.command == kCommandUDP;
  // Port, address type and the address's first byte.
  uint8_t pa[4];
  if (Error e = ReadExact(c, pa)) return e;
  req.dst.Port = static_cast<uint16_t>(pa[0] << 8 | pa[1]);
  req.dst.AddrType = pa[2];
  // Counts the address bytes still unread after pa[3]. For a name pa[3] is its length, so that
  // value is itself the count.
  size_t more = 0;
  switch (pa[2]) {
    case kAtypIPv4: more = 3; break;
    case kAtypIPv6: more = 15; break;
    case kAtypDomain:
      if (pa[3] == 0) return ErrBadAddress;
      more = pa[3];
      break;
    default: return ErrBadAddress;
  }
  // A name keeps its length byte in front: "a.io" is stored as five bytes, 4 and then the letters.
  // HostOf skips that byte.
  req.dst.Addr.resize(1 + more);
  req.dst.Addr[0] = pa[3];
  if (Error e = ReadExact(c, std::span(req.dst.Addr).subspan(1))) return e;
  return req;
}

// Gives an empty string when the byte count does not match the address type, and for type 0, which
// ReadRequest sets for a multiplexed session.
std::string HostOf(const DstAddr& dst) {
  switch (dst.AddrType) {
    case kAtypIPv4:
      if (dst.Addr.size() == 4)
        return net::IP::V4(dst.Addr[0], dst.Addr[1], dst.Addr[2], dst.Addr[3]).String();
      return "";
    case kAtypIPv6:
      if (dst.Addr.size() == 16) {
        std::array<uint8_t, 16> b;
        std::copy_n(dst.Addr.begin(), 16, b.begin());
        return net::IP::V6(b).String();
      }
      return "";
    case kAtypDomain:
      if (dst.Addr.empty()) return "";
      return std::string(dst.Addr.begin() + 1, dst.Addr.end());
    default: return "";
  }
}

net::IoResult ServerConn::Write(std::span<const uint8_t> p) {
  if (!written_.load(std::memory_order_acquire)) {
    // Of several first writers one sends the header; the others wait here, find the flag set,
    // release the lock and write plainly below.
    std::unique_lock lock(first_mu_);
    if (!written_.load(std::memory_order_relaxed)) {
      pool::Buffer buf = pool::Get(static_cast<int64_t>(p.size() + 2));
      buf[0] = kVersion;
      buf[1] = 0;
      std::copy(p.begin(), p.end(), buf.data() + 2);
      auto r = inner_->Write(buf.span());
      // Marked whatever the outcome: a failed first write is not repeated with the response.
      written_.store(true, std::memory_order_release);
      if (r.err) return {0, r.err};
      // The count leaves out the two header bytes, so it matches what the caller passed in.
      return {p.size(), Error()};
    }
  }
  return inner_->Write(p);
}

Error ServerConn::CloseWrite() {
  if (!written_.load(std::memory_order_acquire))
    if (auto r = Write({}); r.err) return r.err;
  return net::CloseWrite(inner_);
}

ServerPacketConn::ServerPacketConn(std::shared_ptr<ServerConn> stream, const DstAddr& dst)
    : stream_(std::move(stream)) {
  const std::string host = HostOf(dst);
  // The text decides, not the address type: a name that spells an IP address also becomes a
  // numeric address. Other names stay unresolved.
  if (auto ip = net::IP::Parse(host); ip.ok())
    dest_ = net::Addr::UDP({*ip, dst.Port});
  else
    dest_ = net::Addr("udp", net::JoinHostPort(host, std::to_string(dst.Port)));
}

net::IoResult ServerPacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  // Held for the whole packet, since a second reader between length and payload would take payload
  // bytes for a length.
  std::lock_guard lock(read_mu_);
  for (;;) {
    uint8_t len[2];
    if (Error e = ReadExact(*stream_, len)) return {0, e};
    // Big-endian: 0x05 0xDC gives 1500. A length of 0 is returned as an empty packet without an
    // error.
    const size_t n = size_t{len[0]} << 8 | len[1];
    if (n <= p.size()) {
      if (Error e = ReadExact(*stream_, p.first(n))) return {0, e};
      from = dest_;
      return {n, Error()};
    }
    // Too long for the caller: read past it whole and take the next packet.
    uint8_t skip[4096];
    // With a length of 10000 the reads are 4096, 4096 and 1808 bytes, which ends exactly at the
    // next length field.
    for (size_t left = n; left > 0;) {
      const size_t k = std::min(left, sizeof skip);
      if (Error e = ReadExact(*stream_, std::span(skip, k))) return {0, e};
      left -= k;
    }
  }
}

net::IoResult ServerPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  if (p.size() > 0xFFFF) return {0, ErrPacketTooLong};
  pool::Buffer buf = pool::Get(static_cast<int64_t>(2 + p.size()));
  buf[0] = static_cast<uint8_t>(p.size() >> 8);
  buf[1] = static_cast<uint8_t>(p.size());
  std::copy(p.begin(), p.end(), buf.data() + 2);
  std::lock_guard lock(write_mu_);
  auto r = stream_->Write(buf.span());
  if (r.err) return {0, r.err};
  return {p.size(), Error()};
}

}  // namespace torvane::transport::vless
