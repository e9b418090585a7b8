/*
 * Accepts TCP connections that the kernel has redirected and passes them to the tunnel under the
 * address the client first asked for. New opens the socket and starts a stream listener with Serve
 * as its callback. Serve runs in the connection's own task, gets the address through OriginalDst
 * and either closes the connection or hands it over.
 */
#include "core/listener/redir/redir.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/local/local.h"

// From the kernel's netfilter headers, which clash with the C library's network headers.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif

namespace torvane::listener::redir {

Result<net::AddrPort> OriginalDst(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) == 0) {
    return net::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  // getsockopt may have changed len, so the full buffer size is set again before the IPv6 query.
  len = sizeof ss;
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len) == 0) {
    return net::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  return ErrnoError(errno);
}

namespace {

// Where the listener's connections go.
struct Destination {
  constant::TunnelPtr tunnel;
  adapter::inbound::Additions additions;
};

void Serve(const std::shared_ptr<Destination>& s, net::ConnPtr conn) {
  Result<net::AddrPort> dst = errors::NetClosing;  // closed meanwhile
  conn->WithSystemFd([&](int fd) { dst = OriginalDst(fd); });
  net::AddrPort self = conn->LocalAddr().AddrPort();
  // Unmap makes an IPv4 address in IPv6-mapped form equal to its plain form. With the listener on
  // port 7892, a client dialling that port directly has dst equal to self and is closed, while
  // port 443 as the original destination goes on.
  if (!dst.ok() || !dst->IsValid() ||
      (dst->Addr().Unmap() == self.Addr().Unmap() && dst->Port() == self.Port())) {
    conn->Close();  // not redirected: serving it would loop back here
    return;
  }
  auto target =
      transport::socks5::AddrFromStdAddrPort(net::AddrPort(dst->Addr().Unmap(), dst->Port()));
  auto [c, m] =
      adapter::inbound::NewSocket(target, std::move(conn), constant::Type::REDIR, s->additions);
  s->tunnel->HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel,
                        adapter::inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-REDIR");
  auto ln = net::Listen("tcp", addr);
  if (!ln.ok()) return ln.error();
  // Shared, so the tunnel and additions live until the last connection task using them ends.
  auto s = std::make_shared<Destination>(Destination{std::move(tunnel), std::move(additions)});
  return serve::StreamListener::Start(std::move(ln).value(), std::string(addr), "redir accept",
                                      "redir conn",
                                      [s](net::ConnPtr conn) { Serve(s, std::move(conn)); });
}

}  // namespace torvane::listener::redir
