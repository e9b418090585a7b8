// The DHCPv4 messages of the discovery and the discovery itself: a UDP socket on port 68 bound
// to the interface, a broadcast DISCOVER, and a task that reads replies until the first OFFER
// with the transaction id arrives.
#include "core/dns/dhcp/dhcp.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"
#include "core/component/tls/crypto.h"

namespace torvane::dhcp {

const Error ErrNoDNSOption = Error::Sentinel("DNS option not found");
const Error ErrNotResponding = Error::Sentinel("DHCP not responding");

namespace {

constexpr size_t kFixed = 236;  // op .. file, before the magic cookie
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kReceiveBuffer = 576;

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

}  // namespace

Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hardware, uint32_t xid) {
  if (hardware.size() > 16) return Error::New("dhcp: hardware address longer than 16 bytes");
  std::vector<uint8_t> b(kFixed, 0);
  b[0] = 1;                             // BOOTREQUEST
  b[1] = hardware.size() == 6 ? 1 : 0;  // Ethernet
  b[2] = static_cast<uint8_t>(hardware.size());
  Put32(b, 4, xid);
  b[10] = 0x80;  // broadcast flag: the server answers to 255.255.255.255
  std::copy(hardware.begin(), hardware.end(), b.begin() + 28);
  b.insert(b.end(), std::begin(kCookie), std::end(kCookie));
  const uint8_t options[] = {53,
                             1,
                             kDiscover,  // message type
                             kOptionParameterList,
                             4,
                             1,
                             3,
                             15,
                             kOptionDNS,  // mask, router, ...
                             255};
  b.insert(b.end(), std::begin(options), std::end(options));
  while (b.size() < 300) b.push_back(0);  // the BOOTP minimum some servers expect
  return b;
}

std::optional<Reply> ParseReply(std::span<const uint8_t> b) {
  if (b.size() < kFixed + 4 ||
      !std::equal(std::begin(kCookie), std::end(kCookie), b.begin() + kFixed))
    return std::nullopt;
  Reply r;
  r.op = b[0];
  r.xid = uint32_t{b[4]} << 24 | uint32_t{b[5]} << 16 | uint32_t{b[6]} << 8 | b[7];
  for (size_t i = kFixed + 4; i < b.size();) {
    const uint8_t code = b[i++];
    if (code == 0) continue;  // pad
    if (code == 255) return r;
    if (i >= b.size()) return std::nullopt;
    const size_t len = b[i++];
    if (len > b.size() - i) return std::nullopt;
    auto value = b.subspan(i, len);
    if (code == 53 && len >= 1) r.message_type = value[0];
    if (code == kOptionDNS) {
      r.has_dns = true;
      r.dns.insert(r.dns.end(), value.begin(), value.end());
    }
    i += len;
  }
  return r;  // options that end without the end option are taken as they are
}

std::vector<net::IP> DNSServers(std::span<const uint8_t> value) {
  std::vector<net::IP> out;
  for (size_t i = 0; i + 4 <= value.size(); i += 4)
    out.push_back(net::IP::V4(value.subspan(i).first<4>()));
  return out;
}

Result<std::vector<net::IP>> ResolveDNSFromDHCP(const ContextPtr& ctx, std::string_view name) {
  const net::AddrPort broadcast(net::IP::V4(255, 255, 255, 255), 67);
  // Bound to the device on 0.0.0.0:68: the offer comes to the broadcast address, which a socket
  // bound to the interface's own address would not receive.
  auto sock =
      dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", broadcast, {dialer::WithAddrReuse(true)});
  if (!sock.ok()) return sock.error();
  net::PacketConnPtr conn = *sock;
  struct Closer {
    net::PacketConnPtr c;
    ~Closer() { c->Close(); }
  } closer{conn};
  Error opt;
  const std::string ifname(name);
  conn->WithSystemFd([&](int fd) {
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.data(),
                     static_cast<socklen_t>(ifname.size())) != 0)
      opt = Error::New(std::string("dhcp: socket option: ") + std::strerror(errno));
  });
  if (opt) return opt;

  auto ifc = iface::ResolveInterface(name);
  if (!ifc.ok()) return ifc.error();
  uint8_t x[4];
  tls::RandomBytes(x);
  const uint32_t xid = uint32_t{x[0]} << 24 | uint32_t{x[1]} << 16 | uint32_t{x[2]} << 8 | x[3];
  auto msg = BuildDiscover(ifc->HardwareAddr, xid);
  if (!msg.ok()) return msg.error();

  auto results = std::make_shared<Chan<std::vector<net::IP>>>(1);
  StartTask("dhcp offer reader", [conn, xid, results] {
    std::vector<uint8_t> buf(kReceiveBuffer);
    for (;;) {
      net::Addr from;
      auto r = conn->ReadFrom(buf, from);
      if (r.err) break;
      auto reply = ParseReply(std::span<const uint8_t>(buf.data(), r.n));
      if (!reply || reply->op != 2 || reply->message_type != kOffer || reply->xid != xid) continue;
      auto servers = DNSServers(reply->dns);
      if (!servers.empty()) results->TrySend(std::move(servers));
      break;
    }
    results->Close();
  });

  if (auto w = conn->WriteTo(*msg, net::Addr::UDP(broadcast)); w.err) return w.err;
  ChanStatus status = ChanStatus::kOk;
  auto got = results->Recv(ctx, &status);
  if (got) return std::move(*got);
  return status == ChanStatus::kClosed ? ErrNoDNSOption : ErrNotResponding;
}

}  // namespace torvane::dhcp
