/*
 * Turns what a listener knows about a new connection or datagram into a metadata record. The
 * destination is parsed first, from SOCKS bytes or from the text of an HTTP request host, and a
 * malformed one simply leaves its fields unset instead of raising an error. The builders then fill
 * in kind and addresses, apply the caller's additions last, and return the record together with
 * the connection or packet, whose ownership passes through them.
 */
#include "core/listener/inbound/metadata.h"

#include <string>

#include "core/common/net/hostname.h"
#include "core/log/log.h"

namespace torvane::adapter::inbound {

namespace {

// Network byte order: the bytes 0x01 0xBB give 1 * 256 + 187 = 443. The caller must have checked
// that at + 1 lies inside b.
uint16_t PortAt(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

std::string TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

void AddressAdditions(constant::Metadata& m, const net::Conn& conn) {
  WithSrcAddr(conn.RemoteAddr())(m);
  WithInAddr(conn.LocalAddr())(m);
}

}  // namespace

bool AcceptedName(std::string_view name) {
  Error err = net::CheckHostName(name);
  if (err) log::Debugln("[Inbound] refused destination: %s", err);
  return !err;
}

void ParseSocksAddr(const socks5Addr& target, constant::Metadata& m) {
  std::span<const uint8_t> b = target.bytes();
  if (b.empty()) return;
  switch (b[0]) {
    case transport::socks5::kAtypIPv4:
      // One type byte, four address bytes and two port bytes; the IPv6 form below needs 1 + 16 + 2
      // = 19 in the same way.
      if (b.size() < 7) return;
      m.DstIP = net::IP::FromBytes(b.subspan(1, 4));
      m.DstPort = PortAt(b, 5);
      break;
    case transport::socks5::kAtypDomainName: {
      if (b.size() < 2) return;
      size_t n = b[1];
      // The length byte comes from the client, so it is checked against the real size before the
      // name is read. A name of 11 bytes needs 15 in all, with its port at offset 13.
      if (b.size() < 2 + n + 2) return;
      std::string name = TrimTrailingDots({reinterpret_cast<const char*>(b.data() + 2), n});
      // Returns before Host or DstPort is written, so a refused name leaves no half-filled
      // destination.
      if (!AcceptedName(name)) return;
      m.Host = std::move(name);
      m.DstPort = PortAt(b, 2 + n);
      break;
    }
    case transport::socks5::kAtypIPv6:
      if (b.size() < 19) return;
      m.DstIP = net::IP::FromBytes(b.subspan(1, 16));
      m.DstPort = PortAt(b, 17);
      break;
    default: return;
  }
  m.DstIP = m.DstIP.Unmap();
}

void ParseHTTPAddr(std::string_view request_host, constant::Metadata& m) {
  std::string host(request_host);
  std::string port;
  // The URL way of splitting: a trailing ":digits" is the port; brackets come off a v6 host.
  if (size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string_view p = std::string_view(host).substr(colon + 1);
    bool digits = true;
    for (char c : p) digits = digits && c >= '0' && c <= '9';
    // "example.com:" also comes here with no digits at all: the colon is cut off and port 80
    // applies below. In "[::1]" the last colon stands before the bracket, so the condition above
    // keeps it from being taken for a port separator.
    if (digits) {
      port = std::string(p);
      host.resize(colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  host = TrimTrailingDots(host);
  // IP literals skip the host name check. JoinHostPort puts the brackets back on an IPv6 host, so
  // "[::1]" ends up as "[::1]:80".
  if (!net::IP::Parse(host).ok() && !AcceptedName(host)) return;
  if (port.empty()) port = "80";
  (void)m.SetRemoteAddress(net::JoinHostPort(host, port));
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(const socks5Addr& target,
                                                         net::ConnPtr conn, constant::Type type,
                                                         const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  // Reads the addresses while conn is still held here; the return statement moves it away.
  AddressAdditions(*m, *conn);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(const socks5Addr& target,
                                                                   constant::UDPPacketPtr packet,
                                                                   constant::Type type,
                                                                   const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->RawSrcAddr = packet->LocalAddr();
  // Must follow ParseSocksAddr, since the address is derived from the destination stored there;
  // without one RawDstAddr stays unset.
  if (auto dst = m->UDPAddr()) m->RawDstAddr = *dst;
  WithSrcAddr(packet->LocalAddr())(*m);
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get()))
    WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(const socks5Addr& target,
                                                       const net::Conn& source, net::ConnPtr conn,
                                                       const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseSocksAddr(target, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  // Taken from the client's connection, because the ends of the pipe in conn would not tell who
  // the client is.
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  AddressAdditions(*m, source);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view request_host,
                                                        net::ConnPtr conn,
                                                        const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  ParseHTTPAddr(request_host, *m);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  AddressAdditions(*m, *conn);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

}  // namespace torvane::adapter::inbound
