/*
 * Receives TCP connections and UDP datagrams that the kernel redirected here, recovers where the
 * client meant to send them, and passes them to the tunnel with that address as the target. Both
 * start functions open a socket, make it transparent and hand it to a serving loop with a callback
 * that shares one Destination. TCP finds the target in the accepted socket's local address; UDP
 * has no socket per client, so ReceiveOne takes it from control data. Answers to datagrams go out
 * through Packet, from a fresh socket for each.
 */
#include "core/listener/tproxy/tproxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/common/net/netfd.h"
#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
#include "core/common/pool/pool.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/local/local.h"
#include "core/listener/serve/packet.h"

namespace torvane::listener::tproxy {

namespace inbound = adapter::inbound;

const Error ErrNotSupported = Error::Sentinel("not supported on current platform");

namespace {

constexpr size_t kUDPBufferSize = 16384;

// v6 must be the family of the socket itself, since the option sits at a separate level for IPv4
// and IPv6. False means the kernel refused it, as it does without the needed capability.
bool SetTransparent(int fd, bool v6) {
  int one = 1;
  if (v6) return ::setsockopt(fd, SOL_IPV6, IPV6_TRANSPARENT, &one, sizeof one) == 0;
  return ::setsockopt(fd, SOL_IP, IP_TRANSPARENT, &one, sizeof one) == 0;
}

bool IsV6(const net::Addr& a) { return a.AddrPort().Addr().Is6() && !a.AddrPort().Addr().Is4In6(); }

}  // namespace

namespace {

// Where the listener's connections and datagrams go.
struct Destination {
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
};

}  // namespace

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-TPROXY");
  auto ln = net::Listen("tcp", addr);  // a plain socket: multipath TCP stays off
  if (!ln.ok()) return ln.error();
  bool transparent = false;
  (*ln)->WithSystemFd([&](int fd) { transparent = SetTransparent(fd, IsV6((*ln)->Address())); });
  if (!transparent) {
    (*ln)->Close();
    return ErrNotSupported;
  }
  auto s = std::make_shared<Destination>(Destination{std::move(tunnel), std::move(additions)});
  net::AddrPort self = (*ln)->Address().AddrPort();
  auto serve = [s, self](net::ConnPtr conn) {
    net::AddrPort dst = conn->LocalAddr().AddrPort();
    if (dst.Port() == self.Port() &&
        (self.Addr().IsUnspecified() || dst.Addr().Unmap() == self.Addr().Unmap())) {
      conn->Close();  // addressed to this listener itself: nothing to proxy
      return;
    }
    auto target =
        transport::socks5::AddrFromStdAddrPort(net::AddrPort(dst.Addr().Unmap(), dst.Port()));
    auto [cc, m] =
        inbound::NewSocket(target, std::move(conn), constant::Type::TPROXY, s->additions);
    s->tunnel->HandleTCPConn(std::move(cc), std::move(m));
  };
  return serve::StreamListener::Start(std::move(ln).value(), std::string(addr), "tproxy accept",
                                      "tproxy conn", std::move(serve));
}

namespace {

// One datagram with its original destination; answers leave from a transparent socket bound
// to the address the answer comes from, so the client sees the server it meant to reach.
class Packet final : public serve::PooledPacket {
 public:
  Packet(net::AddrPort from, net::AddrPort dst, pool::Buffer buf)
      : PooledPacket(std::move(buf)), from_(std::move(from)), dst_(std::move(dst)) {}
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    net::AddrPort src = addr.AddrPort().IsValid() ? addr.AddrPort() : dst_;
    bool v6 = !from_.Addr().Unmap().Is4();
    int af = v6 ? AF_INET6 : AF_INET;
    int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {0, ErrnoError(errno)};
    // Without address reuse, two answers sent from the same server address at the same moment
    // would collide in bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    net::SockAddr local, remote;
    net::IP sip = v6 ? src.Addr() : src.Addr().Unmap();
    net::IP cip = v6 ? from_.Addr() : from_.Addr().Unmap();
    // The transparent option has to come before bind, which otherwise refuses an address that is
    // not local to this machine.
    if (!SetTransparent(fd, v6) || !net::ToSockAddr(net::AddrPort(sip, src.Port()), af, local) ||
        ::bind(fd, local.get(), local.len) != 0 ||
        !net::ToSockAddr(net::AddrPort(cip, from_.Port()), af, remote)) {
      // errno is read before close can change it; EINVAL serves when an address could not be
      // converted and errno is zero.
      Error e = ErrnoError(errno ? errno : EINVAL);
      ::close(fd);
      return {0, e};
    }
    ssize_t n = ::sendto(fd, b.data(), b.size(), 0, remote.get(), remote.len);
    Error e = n < 0 ? ErrnoError(errno) : Error();
    ::close(fd);
    return {n < 0 ? 0 : static_cast<size_t>(n), e};
  }
  // The client's address stands as the local one, and InAddr gives the client's original
  // destination, not the listener's address.
  net::Addr LocalAddr() const override { return net::Addr::UDP(from_); }
  net::Addr InAddr() const override { return net::Addr::UDP(dst_); }

 private:
  net::AddrPort from_, dst_;
};

// One datagram with the destination it was sent to (IP_RECVORIGDSTADDR).
struct Received {
  size_t n = 0;
  net::AddrPort from, dst;
  Error err;
};

// Calls recvmsg on the descriptor itself, because the original destination arrives as control
// data. When nothing is queued it waits for readability and tries again; a failed check or wait
// ends it with that error.
Received ReceiveOne(net::UDPConn& pc, std::span<uint8_t> buf) {
  net::NetFD& nfd = pc.Core().fd();
  for (;;) {
    net::NetFD::Use use(nfd);
    if (Error e = nfd.Check(net::NetFD::kRead)) return {0, {}, {}, e};
    sockaddr_storage from{};
    char control[256];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(nfd.Sysfd(), &msg, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (Error e = nfd.Wait(net::NetFD::kRead)) return {0, {}, {}, e};
        continue;
      }
      return {0, {}, {}, ErrnoError(errno)};
    }
    Received r;
    r.n = static_cast<size_t>(n);
    r.from = net::FromSockAddr(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if ((c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR) ||
          (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_ORIGDSTADDR)) {
        // cmsg_len counts its own header: on 64-bit Linux an IPv4 message leaves 32 - 16 = 16
        // bytes, the size of sockaddr_in, and an IPv6 one 44 - 16 = 28.
        r.dst =
            net::FromSockAddr(reinterpret_cast<sockaddr*>(CMSG_DATA(c)), c->cmsg_len - CMSG_LEN(0));
      }
    }
    if (!r.dst.IsValid()) r.err = Error::New("tproxy: datagram without original destination");
    return r;
  }
}

}  // namespace

Result<UDPListenerPtr> NewUDP(std::string_view addr, constant::TunnelPtr tunnel,
                              inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-TPROXY");
  auto ap = net::AddrPort::Parse(addr);
  net::AddrPort local;
  if (ap.ok()) {
    local = *ap;
  } else if (auto split = net::SplitHostPort(addr); split.ok() && split->first.empty()) {
    // ":7893" has no host and does not parse as an address, so it becomes [::]:7893. A host name,
    // as in "localhost:7893", returns the parse error.
    local = net::AddrPort(net::IP::IPv6Unspecified(),
                          static_cast<uint16_t>(std::atoi(split->second.c_str())));
  } else {
    return ap.error();
  }
  auto pc = net::ListenUDP("udp", local);
  if (!pc.ok()) return pc.error();
  bool v6 = IsV6((*pc)->LocalAddr());
  bool ok = false;
  (*pc)->WithSystemFd([&](int fd) {
    int one = 1;
    // Both options must take: without the second, datagrams would arrive with no original
    // destination and ReceiveOne would report an error for them.
    ok = SetTransparent(fd, v6) &&
         (v6 ? ::setsockopt(fd, SOL_IPV6, IPV6_RECVORIGDSTADDR, &one, sizeof one) == 0
             : ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one) == 0);
    if (v6 && ok)
      ::setsockopt(fd, SOL_IP, IP_RECVORIGDSTADDR, &one, sizeof one);  // v4 on a dual socket
  });
  if (!ok) {
    (*pc)->Close();
    return ErrNotSupported;
  }
  auto s = std::make_shared<Destination>(Destination{std::move(tunnel), std::move(additions)});
  std::shared_ptr<net::UDPConn> udp = std::move(pc).value();
  auto read_one = [s, udp] {
    pool::Buffer buf = pool::Get(kUDPBufferSize);
    Received r = ReceiveOne(*udp, buf.span());
    if (r.err) {
      buf.Reset();
      return false;
    }
    buf.resize(r.n);
    auto target =
        transport::socks5::AddrFromStdAddrPort(net::AddrPort(r.dst.Addr().Unmap(), r.dst.Port()));
    auto packet = std::make_shared<Packet>(r.from, r.dst, std::move(buf));
    auto [p, m] = inbound::NewPacket(target, packet, constant::Type::TPROXY, s->additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return true;
  };
  return serve::PacketListener::Start(udp, std::string(addr), "tproxy udp", std::move(read_one));
}

}  // namespace torvane::listener::tproxy
