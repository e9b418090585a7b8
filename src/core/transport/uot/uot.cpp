/*
 * Frames UDP datagrams onto a stream and takes them off again. AppendPacket and ReadPacket
 * translate between SOCKS address types and the framing's own family bytes, and both connection
 * classes build on them. The client side can put an encoded request in front of its first
 * datagram; ReadRequest decodes it at the other end, and its connect flag decides whether the
 * server side's frames carry addresses. Each connection holds a mutex over its stream writes so
 * that frames do not mix, while reads take no lock and must come from one reader at a time.
 */
#include "core/transport/uot/uot.h"
#include "core/common/net/packet_over_stream.h"

#include <cstring>
#include <mutex>

#include "core/common/net/readfull.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::uot {

const Error ErrBadFamily = Error::Sentinel("uot: unknown address family");
const Error ErrPayloadSize = Error::Sentinel("uot: datagram longer than 65535 bytes");

std::string_view MagicName(int version) {
  return version == 2 ? kMagicAddress : kLegacyMagicAddress;
}

bool AppendPacket(std::vector<uint8_t>& out, const socks5::Addr& dest,
                  std::span<const uint8_t> payload) {
  auto b = dest.bytes();
  // The address must fill its bytes exactly, with nothing missing or left over. This test and the
  // switch come before the first push_back, so a false return leaves out unchanged.
  if (b.size() < 1 + 2 || payload.size() > 0xFFFF || socks5::AddrLen(b) != b.size()) return false;
  uint8_t family;
  switch (b[0]) {
    case socks5::kAtypIPv4: family = 0; break;
    case socks5::kAtypIPv6: family = 1; break;
    case socks5::kAtypDomainName: family = 2; break;
    default: return false;
  }
  out.push_back(family);
  out.insert(out.end(), b.begin() + 1, b.end());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return true;
}

ReadResult ReadPacket(net::Conn& c, std::span<uint8_t> p) {
  // Room for the longest header: family, name length, 255 name bytes, port and payload length.
  uint8_t head[1 + 1 + 255 + 2 + 2];
  auto r = net::ReadFull(c, std::span(head, 1));
  // An end of stream before the family byte is passed on as it is, being the boundary between
  // datagrams. Further in, it becomes UnexpectedEOF, since a datagram was cut.
  if (r.err) return {0, {}, r.err};
  uint8_t atyp;
  size_t addr_len;  // address bytes after the family byte, port included
  switch (head[0]) {
    case 0: atyp = socks5::kAtypIPv4, addr_len = 4 + 2; break;
    case 1: atyp = socks5::kAtypIPv6, addr_len = 16 + 2; break;
    case 2:
      r = net::ReadFull(c, std::span(head + 1, 1));
      if (r.err) return {0, {}, r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err};
      atyp = socks5::kAtypDomainName, addr_len = 1 + head[1] + 2;
      break;
    default: return {0, {}, ErrBadFamily};
  }
  // A name's length byte has already been read and must not be read again. For an 11-byte name
  // addr_len is 14, so 14 - 1 + 2 = 15 bytes remain: name, port and payload length. For IPv4 it is
  // 6 + 2 = 8.
  const size_t have = head[0] == 2 ? 1 : 0;
  r = net::ReadFull(c, std::span(head + 1 + have, addr_len - have + 2));
  if (r.err) return {0, {}, r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err};
  // Replacing the family byte turns the head into a SOCKS address in place. It has to wait until
  // the family has been tested for the last time, just above.
  head[0] = atyp;
  socks5::Addr addr = socks5::Addr::FromBytes(std::span(head, 1 + addr_len));
  const size_t n = size_t(head[1 + addr_len]) << 8 | head[2 + addr_len];
  if (n > p.size()) {
    // Read the datagram to its end in the caller's room, so the framing stays in step.
    size_t left = n;
    // The datagram is dropped through this scratch buffer and p stays untouched. One of 1300 bytes
    // takes reads of 512, 512 and 276.
    uint8_t sink[512];
    while (left > 0) {
      auto d = net::ReadFull(c, std::span(sink, std::min(left, sizeof sink)));
      if (d.err) return {0, {}, d.err == errors::EOF_ ? errors::UnexpectedEOF : d.err};
      left -= d.n;
    }
    return {0, addr, errors::ShortBuffer};
  }
  r = net::ReadFull(c, p.first(n));
  if (r.err) return {0, {}, r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err};
  return {n, addr, Error()};
}

std::vector<uint8_t> EncodeRequest(const Request& r) {
  std::vector<uint8_t> out{static_cast<uint8_t>(r.IsConnect ? 1 : 0)};
  out.insert(out.end(), r.Destination.bytes().begin(), r.Destination.bytes().end());
  return out;
}

Result<Request> ReadRequest(net::Conn& c) {
  uint8_t flag;
  auto r = net::ReadFull(c, std::span(&flag, 1));
  if (r.err) return r.err;
  auto addr = socks5::ReadAddr0(c);
  if (!addr.ok()) return addr.error();
  // Any flag byte other than 0 means connect mode.
  return Request{flag != 0, *addr};
}

namespace {

// The client's side: each datagram carries an address in both directions, and the request, if one
// is due, travels with the first datagram written.
class UotConn final : public net::PacketConnOverStream {
 public:
  UotConn(net::ConnPtr c, bool sendRequest, Request request)
      : PacketConnOverStream(std::move(c)),
        pending_request_(sendRequest),
        request_(std::move(request)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = ReadPacket(*stream_, p);
    if (r.err) return {0, r.err};
    from = r.addr.UDPAddr();
    // The datagram has been consumed by now, so the next read starts at the following frame.
    if (!from.IsValid()) return {0, socks5::ErrAddressInvalid};
    return {r.n, Error()};
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    socks5::Addr dest = socks5::ParseAddrToSocksAddr(to);
    if (dest.empty()) return {0, socks5::ErrAddressInvalid};
    // AppendPacket returns false for a long payload as well as for a bad address; testing the size
    // first keeps the two errors apart.
    if (p.size() > 0xFFFF) return {0, ErrPayloadSize};
    std::vector<uint8_t> frame;
    // Taken before pending_request_ is read, so two concurrent first writers cannot both send the
    // request.
    std::lock_guard lock(mu_);
    if (pending_request_) frame = EncodeRequest(request_);
    if (!AppendPacket(frame, dest, p)) return {0, socks5::ErrAddressInvalid};
    auto r = stream_->Write(frame);
    if (r.err) return {0, r.err};
    // Cleared only after a successful write. A datagram refused for its address sends nothing, so
    // the next one still carries the request.
    pending_request_ = false;
    return {p.size(), Error()};
  }

 private:
  Mutex mu_;  // held across the stream write: one framed datagram at a time
  bool pending_request_;
  Request request_;
};

class UotServerConn final : public net::PacketConnOverStream {
 public:
  UotServerConn(net::ConnPtr c, Request request)
      : PacketConnOverStream(std::move(c)), request_(std::move(request)) {}

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    socks5::Addr dest = request_.Destination;
    size_t n = 0;
    // In connect mode a frame is just length and payload, and the request's destination is
    // reported for each datagram.
    if (request_.IsConnect) {
      uint8_t len[2];
      auto r = net::ReadFull(*stream_, len);
      if (r.err) return {0, r.err};
      n = size_t(len[0]) << 8 | len[1];
      if (n > p.size()) return {0, errors::ShortBuffer};
      r = net::ReadFull(*stream_, p.first(n));
      if (r.err) return {0, r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err};
    } else {
      auto r = ReadPacket(*stream_, p);
      if (r.err) return {0, r.err};
      n = r.n;
      dest = r.addr;
    }
    // Here the address is where the client wants the datagram to go, not where it came from.
    from = dest.UDPAddr();
    if (!from.IsValid()) from = net::Addr("udp", dest.String());
    return {n, Error()};
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (p.size() > 0xFFFF) return {0, ErrPayloadSize};
    std::vector<uint8_t> frame;
    // Connect mode ignores the source address. A 300-byte answer starts with the length bytes 1
    // and 44.
    if (request_.IsConnect) {
      frame = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
      frame.insert(frame.end(), p.begin(), p.end());
    } else {
      socks5::Addr src = socks5::ParseAddrToSocksAddr(to);
      if (src.empty() || !AppendPacket(frame, src, p)) return {0, socks5::ErrAddressInvalid};
    }
    // The frame depends only on the arguments and on request_, which never changes after
    // construction, so the lock need cover only the write.
    std::lock_guard lock(mu_);
    auto r = stream_->Write(frame);
    if (r.err) return {0, r.err};
    return {p.size(), Error()};
  }

 private:
  Request request_;
  Mutex mu_;
};

}  // namespace

net::PacketConnPtr NewServerConn(net::ConnPtr c, Request request) {
  return std::make_shared<UotServerConn>(std::move(c), std::move(request));
}

// With sendRequest false the request is never used, and the stream begins directly with the first
// datagram.
net::PacketConnPtr NewConn(net::ConnPtr c, bool sendRequest, Request request) {
  return std::make_shared<UotConn>(std::move(c), sendRequest, std::move(request));
}

}  // namespace torvane::transport::uot
