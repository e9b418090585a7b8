#include "core/component/dialer/system.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"

#ifndef IPPROTO_MPTCP
#define IPPROTO_MPTCP 262
#endif
#ifndef TCP_FASTOPEN_CONNECT
#define TCP_FASTOPEN_CONNECT 30
#endif

namespace torvane::dialer {

namespace {

struct Network {
  std::string base;  // "tcp" or "udp"; empty when unknown
  int family = AF_UNSPEC;
};

Network ParseNetwork(std::string_view n) {
  if (n == "tcp") return {"tcp", AF_UNSPEC};
  if (n == "tcp4") return {"tcp", AF_INET};
  if (n == "tcp6") return {"tcp", AF_INET6};
  if (n == "udp") return {"udp", AF_UNSPEC};
  if (n == "udp4") return {"udp", AF_INET};
  if (n == "udp6") return {"udp", AF_INET6};
  return {};
}

Error UnknownNetwork(std::string_view op, std::string_view network) {
  return OpError(op, network, "", Error::New("unknown network " + std::string(network)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A socket of the family and type; multipath TCP when asked and the kernel has it, else TCP.
int NewSocket(int family, int type, bool mptcp) {
  if (mptcp && type == SOCK_STREAM && MPTCPAvailable()) {
    int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd >= 0) return fd;
  }
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

Error SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return ErrnoError(errno);
  return {};
}

int Seconds(Duration d, Duration fallback) {
  if (d == Duration(0)) d = fallback;
  auto s = std::chrono::ceil<seconds>(d).count();
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(s, 32767)));
}

// The kernel's keep-alive values for a socket that sets none of its own (idle seconds, interval
// seconds, probe count); -1 where unreadable. Read once.
struct KernelKeepAlive {
  int idle = -1, interval = -1, count = -1;
};

const KernelKeepAlive& KernelKeepAliveDefaults() {
  static const KernelKeepAlive defaults = [] {
    auto read = [](const char* path) {
      std::ifstream f(path);
      int v = -1;
      return (f >> v) ? v : -1;
    };
    return KernelKeepAlive{read("/proc/sys/net/ipv4/tcp_keepalive_time"),
                           read("/proc/sys/net/ipv4/tcp_keepalive_intvl"),
                           read("/proc/sys/net/ipv4/tcp_keepalive_probes")};
  }();
  return defaults;
}

// One keep-alive value of a new socket, set only where it differs from what the kernel would use.
Error SetKeepAliveValue(int fd, int name, int value, int kernel) {
  if (value == kernel) return {};
  return SetInt(fd, IPPROTO_TCP, name, value);
}

// Keep-alive of a new socket (keep-alive is off on one), with as few system calls as the settings
// allow: the common case is one to switch it on and two for the idle time and interval.
Error ApplyKeepAlive(int fd, Duration period, const KeepAliveConfig& cfg) {
  constexpr Duration kDefault = seconds(15);
  const KernelKeepAlive& kernel = KernelKeepAliveDefaults();
  if (!cfg.Enable) {
    if (period < Duration(0)) return {};
    // A plain period: probes every period after that much idle time.
    if (Error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
    if (Error e = SetKeepAliveValue(fd, TCP_KEEPIDLE, Seconds(period, kDefault), kernel.idle))
      return e;
    return SetKeepAliveValue(fd, TCP_KEEPINTVL, Seconds(period, kDefault), kernel.interval);
  }
  if (Error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) return e;
  if (cfg.Idle >= Duration(0)) {
    if (Error e = SetKeepAliveValue(fd, TCP_KEEPIDLE, Seconds(cfg.Idle, kDefault), kernel.idle))
      return e;
  }
  if (cfg.Interval >= Duration(0)) {
    if (Error e =
            SetKeepAliveValue(fd, TCP_KEEPINTVL, Seconds(cfg.Interval, kDefault), kernel.interval))
      return e;
  }
  if (cfg.Count >= 0) {
    if (Error e = SetKeepAliveValue(fd, TCP_KEEPCNT, cfg.Count == 0 ? 9 : cfg.Count, kernel.count))
      return e;
  }
  return {};
}

std::string FamilyNetwork(const std::string& base, int af) {
  return base + (af == AF_INET ? "4" : "6");
}

// The local address of a listen: an empty host is every address (both families on "tcp" and
// "udp"), returned as an invalid IP.
Result<net::AddrPort> ParseListenAddr(std::string_view address) {
  if (address.empty()) return net::AddrPort();
  auto split = net::SplitHostPort(address);
  if (!split) return split.error();
  const auto& [host, port_text] = *split;
  int port = 0;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port_text) > 65535)
      return Error::New("address " + port_text + ": invalid port");
    port = std::stoi(port_text);
  }
  if (host.empty()) return net::AddrPort(net::IP(), static_cast<uint16_t>(port));
  if (host == "localhost")
    return net::AddrPort(net::IP::V4(127, 0, 0, 1), static_cast<uint16_t>(port));
  auto ip = net::IP::Parse(host);
  if (!ip) return Error::New("address " + std::string(address) + ": an IP address is needed");
  return net::AddrPort(*ip, static_cast<uint16_t>(port));
}

struct Bound {
  int fd;
  int af;
};

// A socket bound to local with the listen configuration's hooks applied.
Result<Bound> ListenSocket(const ListenConfig& lc, const Network& n, std::string_view address,
                           int type) {
  auto local = ParseListenAddr(address);
  if (!local) return local.error();
  net::IP ip = local->Addr();
  bool dual = false;
  if (n.family == AF_INET) {
    ip = ip.IsValid() ? ip.Unmap() : net::IP::IPv4Unspecified();
    if (!ip.Is4()) return ErrnoError(EAFNOSUPPORT);
  } else if (n.family == AF_INET6) {
    if (!ip.IsValid()) ip = net::IP::IPv6Unspecified();
    if (!ip.Is6()) return ErrnoError(EAFNOSUPPORT);
  } else if (!ip.IsValid() || ip.IsUnspecified()) {
    dual = true;
    ip = net::IP::IPv6Unspecified();
  } else {
    ip = ip.Unmap();
  }
  int af = ip.Is4() ? AF_INET : AF_INET6;
  int raw = NewSocket(af, type, lc.multipathTCP);
  if (raw < 0 && dual && errno == EAFNOSUPPORT) {
    dual = false;
    ip = net::IP::IPv4Unspecified();
    af = AF_INET;
    raw = NewSocket(af, type, lc.multipathTCP);
  }
  if (raw < 0) return ErrnoError(errno);
  Fd fd(raw);
  if (af == AF_INET6) SetInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, dual ? 0 : 1);
  if (type == SOCK_STREAM) {
    SetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
    // Accepted connections inherit these from the listening socket.
    if (Error e = ApplyKeepAlive(fd.get(), lc.keepAlive, lc.keepAliveConfig)) return e;
    if (lc.fastOpen) SetInt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN, 256);
  }
  if (lc.control) {
    std::string shown = address.empty() ? ":0" : std::string(address);
    if (Error e = lc.control(FamilyNetwork(n.base, af), shown, fd.get())) return e;
  }
  net::SockAddr sa;
  if (!net::ToSockAddr(net::AddrPort(ip, local->Port()), af, sa)) return ErrnoError(EAFNOSUPPORT);
  if (::bind(fd.get(), sa.get(), sa.len) != 0) return ErrnoError(errno);
  return Bound{fd.release(), af};
}

}  // namespace

Control ChainControl(Control first, Control added) {
  if (!first) return added;
  if (!added) return first;
  return [first = std::move(first), added = std::move(added)](
             std::string_view network, std::string_view address, int fd) -> Error {
    if (Error e = first(network, address, fd)) return e;
    return added(network, address, fd);
  };
}

bool MPTCPAvailable() {
  static const bool available = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_MPTCP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return available;
}

bool TFOAvailable() {
  static const bool available = [] {
    std::ifstream f("/proc/sys/net/ipv4/tcp_fastopen");
    int v = 0;
    return static_cast<bool>(f >> v) && (v & 1) != 0;
  }();
  return available;
}

namespace {
class FuncDialer final : public NetDialer {
 public:
  using Fn =
      std::function<Result<net::ConnPtr>(const ContextPtr&, std::string_view, std::string_view)>;
  explicit FuncDialer(Fn fn) : fn_(std::move(fn)) {}
  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    return fn_(ctx, network, address);
  }

 private:
  Fn fn_;
};
}  // namespace

NetDialerPtr NetDialerFunc(
    std::function<Result<net::ConnPtr>(const ContextPtr&, std::string_view, std::string_view)> fn) {
  return std::make_shared<FuncDialer>(std::move(fn));
}

Result<net::ConnPtr> SystemDialer::DialContext(const ContextPtr& ctx, std::string_view network,
                                               std::string_view address) {
  Network n = ParseNetwork(network);
  if (n.base.empty()) return UnknownNetwork("dial", network);
  auto remote = net::AddrPort::Parse(address);
  if (!remote) return OpError("dial", network, address, remote.error());
  const bool stream = n.base == "tcp";
  net::IP rip = remote->Addr().Unmap();
  net::AddrPort target(rip, remote->Port());
  net::Addr shown_remote = stream ? net::Addr::TCP(target) : net::Addr::UDP(target);
  net::Addr shown_local;
  if (localAddr.IsValid())
    shown_local = stream ? net::Addr::TCP(localAddr) : net::Addr::UDP(localAddr);
  auto fail = [&](const Error& e) {
    return OpError("dial", network, net::AddrPairText(shown_local, shown_remote), e);
  };
  if ((n.family == AF_INET && !rip.Is4()) || (n.family == AF_INET6 && rip.Is4()))
    return fail(Error::New("address " + std::string(address) + ": no suitable address found"));
  int af = rip.Is4() ? AF_INET : AF_INET6;
  if (localAddr.IsValid() && localAddr.Addr().Unmap().Is4() != rip.Is4())
    return fail(ErrnoError(EAFNOSUPPORT));
  if (ctx) {
    if (Error e = ctx->Err()) return fail(Is(e, errors::DeadlineExceeded) ? errors::Timeout : e);
  }

  int raw = NewSocket(af, stream ? SOCK_STREAM : SOCK_DGRAM, multipathTCP);
  if (raw < 0) return fail(ErrnoError(errno));
  Fd fd(raw);
  if (stream) {
    if (Error e = ApplyKeepAlive(fd.get(), keepAlive, keepAliveConfig)) return fail(e);
    // Deferred connect: the SYN leaves with the first write and carries it when the kernel
    // holds a Fast Open cookie for the server.
    if (fastOpen) SetInt(fd.get(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1);
  }
  if (control) {
    if (Error e = control(FamilyNetwork(n.base, af), target.String(), fd.get())) return fail(e);
  }
  if (localAddr.IsValid()) {
    net::SockAddr lsa;
    net::ToSockAddr(net::AddrPort(localAddr.Addr().Unmap(), localAddr.Port()), af, lsa);
    if (::bind(fd.get(), lsa.get(), lsa.len) != 0) return fail(ErrnoError(errno));
  }
  if (stream) {
    if (Error e = net::ConnectFd(fd.get(), af, target, ctx)) return fail(e);
    SetInt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    net::Addr laddr = net::LocalAddrOf(fd.get(), "tcp");
    // A connected TCP socket's peer is the address it was connected to: no need to ask.
    return net::ConnPtr(
        std::make_shared<net::TCPConn>(fd.release(), std::string(network), laddr, shown_remote));
  }
  net::SockAddr rsa;
  net::ToSockAddr(target, af, rsa);
  if (::connect(fd.get(), rsa.get(), rsa.len) != 0) return fail(ErrnoError(errno));
  net::Addr laddr = net::LocalAddrOf(fd.get(), "udp");
  // So is a connected datagram socket's (asked only for a zoned address, whose zone the kernel
  // reports by its index), and the socket's family is known: a DNS exchange on a socket of its
  // own makes two system calls fewer.
  net::Addr raddr = rip.Zone().empty() ? shown_remote : net::RemoteAddrOf(fd.get(), "udp");
  return net::ConnPtr(std::make_shared<net::UDPConn>(fd.release(), std::string(network), laddr,
                                                     raddr.IsValid() ? raddr : shown_remote, af));
}

Result<net::ListenerPtr> ListenConfig::Listen(const ContextPtr&, std::string_view network,
                                              std::string_view address) const {
  Network n = ParseNetwork(network);
  if (n.base != "tcp") return UnknownNetwork("listen", network);
  auto bound = ListenSocket(*this, n, address, SOCK_STREAM);
  if (!bound) return OpError("listen", network, address, bound.error());
  Fd fd(bound->fd);
  if (::listen(fd.get(), SOMAXCONN) != 0)
    return OpError("listen", network, address, ErrnoError(errno));
  net::Addr laddr = net::LocalAddrOf(fd.get(), "tcp");
  return net::ListenerPtr(
      std::make_shared<net::TCPListener>(fd.release(), std::string(network), laddr));
}

Result<net::PacketConnPtr> ListenConfig::ListenPacket(const ContextPtr&, std::string_view network,
                                                      std::string_view address) const {
  Network n = ParseNetwork(network);
  if (n.base != "udp") return UnknownNetwork("listen", network);
  auto bound = ListenSocket(*this, n, address, SOCK_DGRAM);
  if (!bound) return OpError("listen", network, address, bound.error());
  net::Addr laddr = net::LocalAddrOf(bound->fd, "udp");
  return net::PacketConnPtr(
      std::make_shared<net::UDPConn>(bound->fd, std::string(network), laddr, net::Addr()));
}

}  // namespace torvane::dialer
