#include "core/listener/redir/redir.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/adapter/inbound/admission.h"
#include "core/adapter/inbound/metadata.h"
#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
#include "core/common/task.h"
#include "core/listener/local/loop_exit.h"
#include "core/listener/local/local.h"

// From the kernel's netfilter headers, which clash with the C library's network headers.
#ifndef SO_ORIGINAL_DST
#define SO_ORIGINAL_DST 80
#endif
#ifndef IP6T_SO_ORIGINAL_DST
#define IP6T_SO_ORIGINAL_DST 80
#endif

namespace torvane::listener::redir {

struct Listener::State {
  net::ListenerPtr ln;
  std::string raw;
  constant::TunnelPtr tunnel;
  adapter::inbound::Additions additions;
  std::atomic<bool> closed{false};
  local::LoopExit exit;
};

const std::string& Listener::RawAddress() const { return s_->raw; }
std::string Listener::Address() const { return s_->ln->Address().String(); }
Error Listener::Close() {
  s_->closed.store(true);
  adapter::inbound::WakeAdmissionWaiters();
  Error e = s_->ln->Close();
  s_->exit.Wait();
  return e;
}

Result<net::AddrPort> OriginalDst(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockopt(fd, SOL_IP, SO_ORIGINAL_DST, &ss, &len) == 0) {
    return net::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  len = sizeof ss;
  if (::getsockopt(fd, SOL_IPV6, IP6T_SO_ORIGINAL_DST, &ss, &len) == 0) {
    return net::FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  return ErrnoError(errno);
}

namespace {

void Serve(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  Result<net::AddrPort> dst = errors::NetClosing;  // closed meanwhile
  conn->WithSystemFd([&](int fd) { dst = OriginalDst(fd); });
  net::AddrPort self = conn->LocalAddr().AddrPort();
  if (!dst.ok() || !dst->IsValid() ||
      (dst->Addr().Unmap() == self.Addr().Unmap() && dst->Port() == self.Port())) {
    conn->Close();  // not redirected: serving it would loop back here
    return;
  }
  auto target = transport::socks5::AddrFromStdAddrPort(net::AddrPort(dst->Addr().Unmap(), dst->Port()));
  auto [c, m] = adapter::inbound::NewSocket(target, std::move(conn), constant::Type::REDIR, s->additions);
  s->tunnel->HandleTCPConn(std::move(c), std::move(m));
}

}  // namespace

Result<ListenerPtr> New(std::string_view addr, constant::TunnelPtr tunnel, adapter::inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-REDIR");
  auto ln = net::Listen("tcp", addr);
  if (!ln.ok()) return ln.error();
  auto s = std::make_shared<Listener::State>();
  s->ln = std::move(ln).value();
  s->raw = std::string(addr);
  s->tunnel = std::move(tunnel);
  s->additions = std::move(additions);
  StartTask("redir accept", [s] {
    local::AdmittedAcceptLoop("redir conn", *s->ln, [&s] { return s->closed.load(); },
                              [s](net::ConnPtr conn) { Serve(s, conn); });
    s->exit.Done();
  });
  return std::make_shared<Listener>(s);
}

}  // namespace torvane::listener::redir
