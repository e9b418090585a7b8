/*
 * Decides who answers each TCP or UDP flow and each ICMP echo that the adapter's stack reports. A
 * flow whose destination matches the hijack list is served by the DNS relay; the rest go to the
 * bridge with metadata made from the flow's two endpoints. The list comes from BuildHijackList and
 * is only read after construction, so matching takes no lock. Echo is handled in two steps:
 * EchoLocally says whether the stack should answer, and ForwardEcho sends a real echo and reports
 * whether its answer came back.
 */
#include "core/listener/tun/handler.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/netfd.h"
#include "core/common/net/sockaddr.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/task.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tunstack/packet.h"
#include "core/dns/service.h"
#include "core/log/log.h"

namespace torvane::listener::tun {

namespace {

constexpr Duration kDnsReadTimeout = std::chrono::seconds(10);
constexpr Duration kDnsRelayTimeout = std::chrono::seconds(5);
// Also the size of the buffer that hijacked UDP queries are read into, so changing it affects both
// directions.
constexpr size_t kMaxDnsReply = 2048;

bridge::InboundContext Metadata(const tunstack::Flow& f) {
  return {"tun",
          {f.Source.Addr(), "", f.Source.Port()},
          {f.Destination.Addr(), "", f.Destination.Port()}};
}

// The queries of one hijacked UDP flow, each answered on a task of its own; the writer is
// cleared (under its lock) before the flow's connection closes, so no reply follows the end.
struct ReplyWriter {
  std::mutex mu;
  net::PacketConnPtr conn;
};

// Waits for the answer without holding the lock, then keeps the lock across the null check and the
// write, so NewPacketConnection cannot close the connection between the two. An answer that
// arrives after the flow has ended finds a null conn and is dropped.
void RelayQuery(std::shared_ptr<ReplyWriter> w, std::vector<uint8_t> query, net::Addr from) {
  auto [ctx, cancel] = WithTimeout(Background(), kDnsRelayTimeout);
  auto reply = dns::RelayDnsPacket(ctx, query, kMaxDnsReply);
  cancel();
  if (!reply.ok()) return;  // not a DNS message: nothing is sent
  std::lock_guard lk(w->mu);
  if (w->conn) w->conn->WriteTo(*reply, from);
}

}  // namespace

Result<std::vector<net::AddrPort>> BuildHijackList(const std::vector<std::string>& entries,
                                                   const std::vector<net::Prefix>& inet4,
                                                   const std::vector<net::Prefix>& inet6,
                                                   std::vector<std::string>* dns_texts) {
  std::vector<net::AddrPort> out;
  for (const auto& entry : entries) {
    std::string s = entry;
    if (size_t at = s.find("://"); at != std::string::npos) s = s.substr(at + 3);
    if (size_t any = s.find("any"); any != std::string::npos) s.replace(any, 3, "0.0.0.0");
    auto ap = net::AddrPort::Parse(s);
    if (!ap.ok())
      return Error::Wrap("parse dns-hijack url error: " + ap.error().Text(), ap.error());
    out.push_back(*ap);
  }
  for (const auto* list : {&inet4, &inet6})
    for (const auto& p : *list) {
      net::IP dns = p.Addr().Next();
      if (dns_texts && dns.IsValid()) dns_texts->push_back(dns.String());
      out.emplace_back(dns, 53);
    }
  return out;
}

bool Handler::ShouldHijackDns(const net::AddrPort& destination) const {
  net::AddrPort d(destination.Addr().Unmap(), destination.Port());
  for (const auto& e : dns_) {
    if (!e.Addr().IsValid()) continue;
    if (e == d) return true;
    // The entry's own port plays no part here: [::]:5353 catches port 53 of every address and not
    // port 5353, since no exact match applies.
    if (e.Addr().IsUnspecified() && d.Port() == 53) return true;
  }
  return false;
}

void Handler::NewConnection(net::ConnPtr conn, const tunstack::Flow& flow) {
  if (ShouldHijackDns(flow.Destination)) {
    log::Debugln("[DNS] hijack tcp:%s", flow.Destination.String());
    // The relay works inside this call, so the stack's call lasts as long as the DNS exchange
    // does.
    if (Error e = dns::RelayDnsConn(Background(), *conn, kDnsReadTimeout))
      log::Debugln("[DNS] hijack tcp:%s: %s", flow.Destination.String(), e.Text());
    return;
  }
  if (Error e = bridge_->NewConnection(Background(), conn, Metadata(flow))) {
    bridge_->NewError(Background(), e);
    conn->Close();
  }
}

// For a hijacked flow this call is the read loop: it takes one query per datagram, hands it to a
// task and reads on, so answers may leave in another order than the queries came. It ends on the
// first read error, the idle timeout included.
void Handler::NewPacketConnection(net::PacketConnPtr conn, const tunstack::Flow& flow) {
  if (!ShouldHijackDns(flow.Destination)) {
    if (Error e = bridge_->NewPacketConnection(Background(), conn, Metadata(flow)))
      bridge_->NewError(Background(), e);
    return;
  }
  log::Debugln("[DNS] hijack udp:%s from %s", flow.Destination.String(), flow.Source.String());
  auto writer = std::make_shared<ReplyWriter>();
  writer->conn = conn;
  std::vector<uint8_t> buf(kMaxDnsReply);
  for (;;) {
    // Renewed before each read, so the 10 seconds measure silence between queries and not the life
    // of the flow.
    conn->SetReadDeadline(Now() + kDnsReadTimeout);
    net::Addr from;
    auto r = conn->ReadFrom(buf, from);
    if (r.err) break;
    // The query needs its own copy: the next read overwrites buf while the task may still be using
    // this one.
    std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    StartTask("tun dns hijack", [writer, q = std::move(query), from]() mutable {
      RelayQuery(writer, std::move(q), from);
    });
  }
  {
    std::lock_guard lk(writer->mu);
    writer->conn = nullptr;
  }
  conn->Close();
}

bool Handler::EchoLocally(std::string_view network, const tunstack::Flow& flow) {
  const net::IP& dst = flow.Destination.Addr();
  bool local = disable_icmp_forwarding_;
  for (const auto* list : {&inet4_, &inet6_})
    for (const auto& p : *list) local = local || p.Masked().Contains(dst);
  if (local) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", network, flow.Source.Addr().String(),
                dst.String());
    return true;
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", network, flow.Source.Addr().String(),
              dst.String());
  return false;
}

namespace {

// One echo to dst from a socket of its own: a ping socket where the system allows them (the
// kernel then picks the identifier), else a raw ICMP socket (root or CAP_NET_RAW). True when
// an answer with the request's sequence (and identifier, on a raw socket) came from dst.
Error EchoOnce(const net::IP& dst, std::span<const uint8_t> icmp, const std::string& iface) {
  bool v4 = dst.Is4();
  int family = v4 ? AF_INET : AF_INET6;
  int proto = v4 ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  bool raw = false;
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
  if (fd < 0) {
    fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, proto);
    raw = true;
  }
  if (fd < 0) return Errorf("icmp socket: %s", std::strerror(errno));
  net::NetFD nfd(fd);
  if (!iface.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(),
                                   static_cast<socklen_t>(iface.size())) != 0)
    return Errorf("bind icmp socket to %s: %s", iface, std::strerror(errno));
  std::vector<uint8_t> msg(icmp.begin(), icmp.end());
  // IPv4 raw sockets send the checksum as given; the kernel fills it for ping and ICMPv6 sockets.
  if (raw && v4) {
    // The checksum is computed over the message with its own field set to zero, then stored high
    // byte first.
    msg[2] = msg[3] = 0;
    uint16_t c = tunstack::Checksum(msg);
    msg[2] = static_cast<uint8_t>(c >> 8), msg[3] = static_cast<uint8_t>(c);
  }
  net::SockAddr sa;
  if (!net::ToSockAddr(net::AddrPort(dst, 0), family, sa))
    return Errorf("bad address %s", dst.String());
  if (sendto(fd, msg.data(), msg.size(), 0, sa.get(), sa.len) < 0)
    return Errorf("send echo: %s", std::strerror(errno));
  // Set once before the loop, so packets that are skipped below do not extend the wait.
  nfd.SetDeadline(net::NetFD::kRead, Now() + std::chrono::seconds(3));
  // Echo reply is type 0 in ICMP and 129 in ICMPv6.
  uint8_t reply_type = v4 ? 0 : 129;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) return Errorf("read echo: %s", std::strerror(errno));
      if (Error e = nfd.Wait(net::NetFD::kRead)) return e;
      continue;
    }
    std::span<const uint8_t> r(buf.data(), static_cast<size_t>(n));
    if (raw && v4) {  // an IPv4 raw socket reads the IP header too
      // The low four bits of the first byte count the header in 32-bit words: 0x45 means 5 * 4 =
      // 20 bytes to skip. A header longer than the packet is ignored.
      if (r.empty() || (r[0] & 0x0f) * 4u > r.size()) continue;
      r = r.subspan((r[0] & 0x0f) * 4u);
    }
    // A raw socket also sees ICMP traffic meant for others, so a packet that does not fit is
    // passed over and the loop reads on instead of failing.
    if (r.size() < 8 || r[0] != reply_type) continue;
    if (net::FromSockAddr(reinterpret_cast<sockaddr*>(&from), flen).Addr().Unmap() != dst.Unmap())
      continue;
    bool same_seq = r[6] == msg[6] && r[7] == msg[7];
    // On a ping socket the kernel replaces the identifier, so comparing it with the request's
    // would reject the right answer.
    bool same_id = !raw || (r[4] == msg[4] && r[5] == msg[5]);
    if (same_seq && same_id) return {};
  }
}

}  // namespace

bool Handler::ForwardEcho(std::string_view network, const tunstack::Flow& flow,
                          std::span<const uint8_t> icmp) {
  const net::IP& dst = flow.Destination.Addr();
  if (icmp.size() < 8) return false;
  // The configured interface comes first, the finder only when there is none. A finder that gives
  // up returns "<invalid>", and binding to that name fails, so the echo is not sent back into the
  // adapter.
  std::string iface = dialer::DefaultInterface();
  if (iface.empty())
    if (auto finder = dialer::GetInterfaceFinder()) iface = finder->FindInterfaceName(dst);
  if (Error e = EchoOnce(dst, icmp, iface)) {
    log::Warnln("[ICMP] failed to connect to %s", dst.String());
    log::Debugln("[ICMP] %s: %s", dst.String(), e.Text());
    return false;
  }
  log::Debugln("[ICMP] success connect to %s", dst.String());
  return true;
}

}  // namespace torvane::listener::tun
