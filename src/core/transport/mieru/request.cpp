#include "core/transport/mieru/request.h"

#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"

namespace torvane::transport::mieru {

std::string NetAddrSpec::String() const {
  std::string host = fqdn;
  if (host.empty() && (ip.size() == 4 || ip.size() == 16)) {
    host = net::IP::FromBytes(ip).String();
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

socks5::Addr NetAddrSpec::SocksAddr() const {
  std::vector<uint8_t> b;
  if (!fqdn.empty()) {
    if (fqdn.size() > 255) return {};
    b.push_back(socks5::kAtypDomainName);
    b.push_back(static_cast<uint8_t>(fqdn.size()));
    b.insert(b.end(), fqdn.begin(), fqdn.end());
  } else if (ip.size() == 4) {
    b.push_back(socks5::kAtypIPv4);
    b.insert(b.end(), ip.begin(), ip.end());
  } else if (ip.size() == 16) {
    b.push_back(socks5::kAtypIPv6);
    b.insert(b.end(), ip.begin(), ip.end());
  } else {
    return {};
  }
  b.push_back(static_cast<uint8_t>(port >> 8));
  b.push_back(static_cast<uint8_t>(port));
  return socks5::Addr::FromBytes(b);
}

NetAddrSpec NetAddrSpec::FromSocks(const socks5::Addr& a, std::string network) {
  NetAddrSpec s;
  s.network = std::move(network);
  auto b = a.bytes();
  if (b.size() < 3) return s;
  s.port = static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
  switch (a.Type()) {
    case socks5::kAtypDomainName: s.fqdn.assign(b.begin() + 2, b.end() - 2); break;
    case socks5::kAtypIPv4:
    case socks5::kAtypIPv6: s.ip.assign(b.begin() + 1, b.end() - 2); break;
    default: break;
  }
  return s;
}

std::vector<uint8_t> EncodeRequest(uint8_t command, const socks5::Addr& dst) {
  std::vector<uint8_t> out{5, command, 0};
  out.insert(out.end(), dst.bytes().begin(), dst.bytes().end());
  return out;
}

Result<ParsedRequest> ReadRequest(net::Conn& c) {
  uint8_t head[3];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  if (head[0] != 5) return Errorf("mieru: request version %d is not SOCKS5", head[0]);
  if (head[2] != 0) return socks5::ErrReservedNotZero;
  auto addr = socks5::ReadAddr0(c);
  if (!addr.ok()) return addr.error();
  return ParsedRequest{head[1], *addr};
}

Result<ParsedRequest> ParseRequest(std::span<const uint8_t> b, size_t* used) {
  if (b.size() < 3) return socks5::ErrShortPacket;
  if (b[0] != 5) return Errorf("mieru: request version %d is not SOCKS5", b[0]);
  if (b[2] != 0) return socks5::ErrReservedNotZero;
  auto addr = socks5::SplitAddr(b.subspan(3));
  if (addr.empty()) return socks5::ErrAddressInvalid;
  if (used) *used = 3 + addr.size();
  return ParsedRequest{b[1], addr};
}

std::vector<uint8_t> SuccessReply() { return {5, 0, 0, 1, 0, 0, 0, 0, 0, 0}; }

Error ReadReply(net::Conn& c) {
  uint8_t head[3];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  if (head[0] != 5) return socks5::ErrVersion;
  auto addr = socks5::ReadAddr0(c);
  if (!addr.ok()) return addr.error();
  if (head[1] != 0) return socks5::SocksError(head[1]);
  return Error();
}

Result<std::vector<uint8_t>> EncodeFrame(std::span<const uint8_t> datagram) {
  if (datagram.size() > kMaxDatagram)
    return Errorf("mieru: datagram of %d bytes is too long", datagram.size());
  std::vector<uint8_t> out;
  out.reserve(datagram.size() + 4);
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(datagram.size() >> 8));
  out.push_back(static_cast<uint8_t>(datagram.size()));
  out.insert(out.end(), datagram.begin(), datagram.end());
  out.push_back(0xFF);
  return out;
}

Error ReadFrame(net::Conn& c, std::vector<uint8_t>& out) {
  uint8_t head[3];
  if (auto r = net::ReadFull(c, head); r.err) return r.err;
  if (head[0] != 0) return Error::New("mieru: bad datagram frame start");
  out.resize(size_t{head[1]} << 8 | head[2]);
  if (auto r = net::ReadFull(c, out); r.err)
    return r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err;
  uint8_t end = 0;
  if (auto r = net::ReadFull(c, {&end, 1}); r.err)
    return r.err == errors::EOF_ ? errors::UnexpectedEOF : r.err;
  if (end != 0xFF) return Error::New("mieru: bad datagram frame end");
  return Error();
}

std::optional<std::span<const uint8_t>> SplitFrame(std::span<const uint8_t> b, size_t& used,
                                                   bool& bad) {
  bad = false;
  if (b.empty()) return std::nullopt;
  if (b[0] != 0) {
    bad = true;
    return std::nullopt;
  }
  if (b.size() < 3) return std::nullopt;
  const size_t n = size_t{b[1]} << 8 | b[2];
  if (b.size() < n + 4) return std::nullopt;
  if (b[3 + n] != 0xFF) {
    bad = true;
    return std::nullopt;
  }
  used = n + 4;
  return b.subspan(3, n);
}

net::IoResult AssociateConn::ReadFrom(std::span<uint8_t> p, net::Addr& from) {
  std::lock_guard lk(read_mu_);
  for (;;) {
    if (Error e = ReadFrame(*stream_, frame_)) return {0, e};
    auto pkt = socks5::DecodeUDPPacket(frame_);
    if (pkt.err) continue;  // a datagram that is not a SOCKS5 UDP request is dropped
    if (pkt.payload.size() > p.size()) continue;
    std::memcpy(p.data(), pkt.payload.data(), pkt.payload.size());
    from = pkt.addr.UDPAddr();
    return {pkt.payload.size(), Error()};
  }
}

net::IoResult AssociateConn::WriteTo(std::span<const uint8_t> p, const net::Addr& to) {
  auto dg = socks5::EncodeUDPPacket(socks5::ParseAddrToSocksAddr(to), p);
  if (!dg.ok()) return {0, dg.error()};
  auto frame = EncodeFrame(*dg);
  if (!frame.ok()) return {0, frame.error()};
  // One write a frame: the session keeps a write whole against other writers.
  auto r = stream_->Write(*frame);
  if (r.err) return {0, r.err};
  return {p.size(), Error()};
}

}  // namespace torvane::transport::mieru
