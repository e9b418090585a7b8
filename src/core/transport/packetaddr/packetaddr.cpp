/*
 * Carries the peer's address inside each datagram, so that one inner connection with a fixed
 * remote can serve many peers. WriteTo runs the payload through Encode and sends the result to
 * inner_remote_. ReadFrom fills buf_, has Decode split it and copies out the bytes after the
 * returned offset. read_mu_ keeps concurrent readers off buf_; writes build their own vector and
 * take no lock.
 */
#include "core/transport/packetaddr/packetaddr.h"

#include <cstring>

#include "core/common/net/addr.h"

namespace torvane::transport::packetaddr {

const Error ErrBadAddress = Error::Sentinel("packet-addr: invalid address");

Result<std::vector<uint8_t>> Encode(const net::Addr& to, std::span<const uint8_t> payload) {
  net::AddrPort ap = to.AddrPort();
  if (!ap.IsValid()) {
    auto parsed = net::AddrPort::Parse(to.String());
    if (!parsed.ok()) return Errorf("%w: %s", ErrBadAddress, to.String());
    ap = *parsed;
  }
  // Unmapped first, so that an IPv4-mapped IPv6 address travels as type 1 with 4 bytes, not as
  // type 2 with 16.
  const net::IP ip = ap.Addr().Unmap();
  std::vector<uint8_t> out;
  out.reserve(19 + payload.size());
  out.push_back(static_cast<uint8_t>(ap.Port() >> 8));
  out.push_back(static_cast<uint8_t>(ap.Port()));
  out.push_back(ip.Is4() ? 1 : 2);
  auto b = ip.Bytes();
  out.insert(out.end(), b.begin(), b.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<std::pair<net::Addr, size_t>> Decode(std::span<const uint8_t> d) {
  if (d.size() < 3) return ErrBadAddress;
  const uint16_t port = static_cast<uint16_t>(d[0] << 8 | d[1]);
  switch (d[2]) {
    case 1:
      if (d.size() < 7) return ErrBadAddress;
      return std::pair{net::Addr::UDP({net::IP::V4(d[3], d[4], d[5], d[6]), port}), size_t(7)};
    case 2: {
      if (d.size() < 19) return ErrBadAddress;
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), d.data() + 3, 16);
      return std::pair{net::Addr::UDP({net::IP::V6(b).Unmap(), port}), size_t(19)};
    }
    default: return ErrBadAddress;
  }
}

net::IoResult PacketConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::lock_guard lk(read_mu_);
  for (;;) {
    net::Addr ignored;
    auto r = inner_->ReadFrom(buf_, ignored);
    if (r.err) return {0, r.err};
    auto d = Decode(std::span(buf_.data(), r.n));
    if (!d.ok()) continue;
    // Cannot wrap: Decode succeeds only with the whole header present, so a 7-byte IPv4 datagram
    // gives n = 0.
    const size_t n = r.n - d->second;
    if (n > p.size()) return {0, errors::ShortBuffer};
    std::memcpy(p.data(), buf_.data() + d->second, n);
    from = d->first;
    return {n, Error()};
  }
}

net::IoResult PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  auto d = Encode(to, p);
  if (!d.ok()) return {0, d.error()};
  auto r = inner_->WriteTo(*d, inner_remote_);
  if (r.err) return {0, r.err};
  // The count leaves out the 7 or 19 header bytes.
  return {p.size(), Error()};
}

}  // namespace torvane::transport::packetaddr
