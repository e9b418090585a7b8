// Dialing and listening: network names, address texts, connecting under a context.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "core/common/net/netfd.h"
#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"

namespace torvane::net {

namespace {

// With kAny the family follows from the address itself; k4 and k6 refuse an address of the other
// family.
enum class Family { kAny, k4, k6 };

struct Network {
  std::string base;  // "tcp", "udp" or "unix"; empty when unknown
  Family family = Family::kAny;
};

// An unknown name gives an empty base, so a caller that compares base with the one it serves
// refuses unknown names in the same test. Matching is exact: "TCP" is unknown.
Network ParseNetwork(std::string_view n) {
  if (n == "tcp") return {"tcp", Family::kAny};
  if (n == "tcp4") return {"tcp", Family::k4};
  if (n == "tcp6") return {"tcp", Family::k6};
  if (n == "udp") return {"udp", Family::kAny};
  if (n == "udp4") return {"udp", Family::k4};
  if (n == "udp6") return {"udp", Family::k6};
  if (n == "unix") return {"unix", Family::kAny};
  return {};
}

Error UnknownNetwork(std::string_view op, std::string_view network) {
  return OpError(op, network, "", Error::New("unknown network " + std::string(network)));
}

const Error& ErrOperationCanceled() {
  static const Error e = Error::Wrap("operation was canceled", errors::Canceled);
  return e;
}

// How an ended context shows in a dial: its deadline as the socket timeout, its cancellation
// as "operation was canceled" (still Is(errors::Canceled)), a custom cause as itself.
Error ContextDialError(const Error& e) {
  if (Is(e, errors::DeadlineExceeded)) return errors::Timeout;
  if (Is(e, errors::Canceled)) return ErrOperationCanceled();
  return e;
}

// The address of "host:port" for dialing or listening. Host names are the resolver's business;
// here the host is an IP literal, "localhost", or empty (dial: this machine; listen: every
// address, returned as an invalid IP).
Result<AddrPort> ResolveAddr(std::string_view op, std::string_view network, Family family,
                             std::string_view address, bool listen) {
  auto split = SplitHostPort(address);
  if (!split) return OpError(op, network, "", split.error());
  const auto& [host, port_text] = *split;
  int port = -1;
  // The digit test refuses service names and signs, and the limit of five characters keeps
  // std::stoi from overflowing. "99999" gets through here and fails the range check below; an
  // empty port leaves -1 and fails there too.
  if (!port_text.empty() && port_text.size() <= 5 &&
      port_text.find_first_not_of("0123456789") == std::string::npos) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) {
    return OpError(op, network, "", Error::New("address " + port_text + ": invalid port"));
  }
  IP ip;
  // The invalid IP is how BoundSocket learns that no address was given, so it can choose the
  // wildcard for the family.
  if (host.empty() && listen) {
    return AddrPort(IP(), static_cast<uint16_t>(port));
  } else if (host.empty() || host == "localhost") {
    ip = family == Family::k6 ? *IP::Parse("::1") : IP::V4(127, 0, 0, 1);
  } else {
    auto parsed = IP::Parse(host);
    if (!parsed) {
      return OpError(
          op, network, "",
          Error::New("lookup " + host + ": host names need a resolver; give an IP address"));
    }
    ip = *parsed;
  }
  if (family == Family::k4) ip = ip.Unmap();
  if ((family == Family::k4 && !ip.Is4()) || (family == Family::k6 && !ip.Is6())) {
    return OpError(op, network, "",
                   Error::New("address " + std::string(address) + ": no suitable address found"));
  }
  return AddrPort(ip, static_cast<uint16_t>(port));
}

// Non-blocking from the start, so connect reports EINPROGRESS and the wait can be tied to a
// context. Setting close-on-exec in the same call leaves no moment in which a fork and exec could
// inherit the descriptor.
int NewSocket(int family, int type) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// Owns a descriptor until release(), so each early error return closes it. After release() the
// destructor does nothing, and the new owner must close it.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The context's after-function pokes the dialing thread's wake-up descriptor; the dialer clears
// it under the lock before it returns, so a late after-function never pokes a descriptor that
// has gone with its thread.
struct DialWake {
  std::mutex mu;
  // The dialing thread's descriptor, or -1 when it has none or the dial is over.
  int fd = -1;
};

// The fiber's way to wait for a connect: parked on the worker's epoll, woken by writability, by
// the context (its after-function wakes the waiter) or by the context's deadline.
struct DialPark {
  std::mutex mu;
  // Null once the dial is over; the after-function tests it under mu before waking anyone.
  runtime::PollDesc* pd = nullptr;
};

// Outcome of a connect that was in progress: 0 when connected, EINPROGRESS while pending, or
// the error.
int ConnectState(int fd) {
  // A TCP socket tells its state in one call: connected or still connecting. Only a failed one
  // (or a socket that is not TCP) takes the way below, which reads the error.
  uint8_t state = 0;
  // The state is the first byte of the kernel's tcp_info, and getsockopt cuts its answer to the
  // length given, so a one-byte buffer is enough.
  socklen_t state_len = sizeof state;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &state, &state_len) == 0 && state_len == 1) {
    if (state == TCP_SYN_SENT || state == TCP_SYN_RECV) return EINPROGRESS;
    if (state != TCP_CLOSE) return 0;  // established (the peer may have ended its side since)
  }
  // A zero timeout only asks and never waits. Not ready means the connect is still pending.
  pollfd p{fd, POLLOUT, 0};
  int r;
  while ((r = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return errno;
  if (r == 0) return EINPROGRESS;
  // Reading SO_ERROR also clears it, so a failure is reported once. A caller must act on the value
  // it gets: a second call could find 0 and look like success.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr == EALREADY || soerr == EINTR) soerr = EINPROGRESS;
  return soerr;
}

Error ConnectThread(int fd, const ContextPtr& ctx);

// Each turn of the loop checks the context, then its deadline, then the socket, and parks only
// when all three say to go on. The descriptor stays the caller's on success and on failure.
Error ConnectParked(int fd, const ContextPtr& ctx) {
  // A connect that completed at once (loopback, often) needs neither a registration nor the
  // context's signal, whose first use would arm the context's deadline timer.
  int st = ConnectState(fd);
  if (st == 0) return {};
  // The first turn must use the state read above. If that was an error, asking again would find
  // SO_ERROR already cleared and take the failed connect for a finished one.
  bool known = true;  // st is fresh
  auto park = std::make_shared<DialPark>();
  park->pd = runtime::NewPollDesc();
  std::function<bool()> stop;
  TimePoint deadline = kNoDeadline;
  if (ctx) {
    // The after-function holds its own reference to park, so it may run after this function has
    // returned; it then finds pd null and does nothing.
    stop = AfterFunc(ctx, [park] {
      std::lock_guard lock(park->mu);
      if (park->pd) runtime::WakeWaiters(park->pd, 1);
    });
    if (auto d = ctx->Deadline()) deadline = *d;
  }
  Error err;
  bool thread_way = false;
  for (;;) {
    if (ctx) {
      if (Error e = ctx->Err()) {
        err = ContextDialError(e);
        break;
      }
    }
    if (deadline != kNoDeadline && Now() >= deadline) {
      err = errors::Timeout;
      break;
    }
    if (!known) st = ConnectState(fd);
    known = false;
    if (st == 0) break;
    if (st != EINPROGRESS) {
      err = ErrnoError(st);
      break;
    }
    // The context can end between the check at the top of the loop and the park; this test lets
    // the wait notice that as well.
    auto ended = [&] { return ctx && ctx->Done()->Fired(); };
    // When the wait cannot be done on this worker, the connect is still in progress on the socket,
    // so the thread way takes over the waiting without calling connect again.
    if (!runtime::WaitReady(park->pd, fd, 1, deadline, ended)) {
      thread_way = true;
      break;
    }
  }
  runtime::ForgetFd(park->pd, fd);  // the connection registers the descriptor anew
  {
    // Freeing and clearing under the lock means the after-function sees either a live descriptor
    // object or null, never a freed one.
    std::lock_guard lock(park->mu);
    runtime::FreePollDesc(park->pd);
    park->pd = nullptr;
  }
  // Called with the lock released, because the after-function takes the same lock. Whether it has
  // run already does not matter, since pd is null by now.
  if (stop) stop();
  // Only after this wait's registration and after-function are put away; ConnectThread sets up its
  // own pair.
  if (thread_way) return ConnectThread(fd, ctx);
  return err;
}

// Connects a non-blocking socket under ctx: a fiber parks on its worker's epoll, a plain thread
// waits on the socket and on the thread's wake-up descriptor, which the context pokes when it
// ends; the context's deadline bounds the wait.
Error ConnectContext(int fd, const SockAddr& sa, const ContextPtr& ctx) {
  // A context that has already ended fails the dial before a single packet is sent.
  if (ctx) {
    if (Error e = ctx->Err()) return ContextDialError(e);
  }
  for (;;) {
    if (::connect(fd, sa.get(), sa.len) == 0) return {};
    // An interrupted connect goes on in the kernel just as one in progress does, so EINTR leads to
    // the wait and not to a second connect call.
    if (errno == EINPROGRESS || errno == EINTR || errno == EALREADY) break;
    return ErrnoError(errno);
  }
  // A fiber must not block its worker thread in ppoll, so it parks instead; code outside a fiber
  // has no worker to park on.
  if (runtime::Current()) return ConnectParked(fd, ctx);
  return ConnectThread(fd, ctx);
}

Error ConnectThread(int fd, const ContextPtr& ctx) {
  auto wake = std::make_shared<DialWake>();
  wake->fd = ThreadWakeFd();
  std::function<bool()> stop;
  // Zero stands for no deadline, which TimeoutUntil turns into an infinite wait.
  int64_t deadline = 0;
  if (ctx) {
    stop = AfterFunc(ctx, [wake] {
      std::lock_guard lock(wake->mu);
      PokeWakeFd(wake->fd);
    });
    if (auto d = ctx->Deadline()) deadline = DeadlineNanos(*d);
  }
  Error err;
  for (;;) {
    if (ctx) {
      if (Error e = ctx->Err()) {
        err = ContextDialError(e);
        break;
      }
    }
    // Computed anew each turn from the fixed deadline, so signals and stray wake-ups do not
    // lengthen the dial.
    PollTimeout t = TimeoutUntil(deadline);
    if (t.expired) {
      err = errors::Timeout;
      break;
    }
    if (wake->fd < 0) {  // no wake-up descriptor: re-check the context now and then
      t.nanos = t.infinite ? kNoWakeFdRecheckNanos : std::min(t.nanos, kNoWakeFdRecheckNanos);
      t.infinite = false;
    }
    // For example 1'500'000'000 ns becomes 1 s and 500'000'000 ns; tv_nsec must stay below one
    // second.
    timespec ts{static_cast<time_t>(t.nanos / 1'000'000'000),
                static_cast<long>(t.nanos % 1'000'000'000)};
    // ppoll skips an entry with a negative descriptor and leaves its revents at 0, so a missing
    // wake-up descriptor needs no separate call.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
    // A timeout returns 0 with both revents clear; the loop then comes round and finds the
    // deadline expired or the context ended.
    int r = ::ppoll(fds, 2, t.infinite ? nullptr : &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError(errno);
      break;
    }
    // Drained first, or the next ppoll would return at once again. The top of the loop decides
    // whether the context really ended, so a leftover poke costs only one extra turn. A socket
    // that became ready at the same time is still ready on the next poll.
    if (fds[1].revents) {
      DrainWakeFd(wake->fd);
      continue;
    }
    // Any event counts, not just POLLOUT: a refused connect shows as POLLERR or POLLHUP, which
    // poll reports unasked. SO_ERROR then tells success from failure.
    if (fds[0].revents) {
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
      if (soerr == 0) break;
      if (soerr == EINPROGRESS || soerr == EALREADY || soerr == EINTR) continue;
      err = ErrnoError(soerr);
      break;
    }
  }
  {
    // From here on a late after-function finds -1 and not a descriptor that belongs to this
    // thread's next dial.
    std::lock_guard lock(wake->mu);
    wake->fd = -1;
  }
  if (stop) stop();
  return err;
}

// Read once per process, so a later change of the system setting is not seen. A missing,
// unreadable or non-positive value gives 4096, and larger ones are capped: 100000 becomes 65535.
int ListenBacklog() {
  static const int backlog = [] {
    int n = 0;
    std::ifstream f("/proc/sys/net/core/somaxconn");
    if (!(f >> n) || n <= 0) n = 4096;
    return std::min(n, 65535);
  }();
  return backlog;
}

int FamilyOf(const IP& ip) { return ip.Is4() ? AF_INET : AF_INET6; }

// A socket bound to local for listening (TCP) or receiving (UDP), with the wildcard rules:
// "tcp"/"udp" with no or a wildcard address takes both families on one IPv6 socket where the
// system has IPv6.
Result<int> BoundSocket(Family family, int type, IP ip, uint16_t port, bool reuseaddr) {
  bool dual = false;
  if (family == Family::k4) {
    // No address means this family's wildcard; an address of the other family is refused with
    // EAFNOSUPPORT and not converted.
    ip = ip.IsValid() ? ip.Unmap() : IP::IPv4Unspecified();
    if (!ip.Is4()) return ErrnoError(EAFNOSUPPORT);
  } else if (family == Family::k6) {
    if (!ip.IsValid()) ip = IP::IPv6Unspecified();
    if (!ip.Is6()) return ErrnoError(EAFNOSUPPORT);
  } else if (!ip.IsValid() || ip.IsUnspecified()) {
    dual = true;
    ip = IP::IPv6Unspecified();
  } else {
    ip = ip.Unmap();
  }
  int af = FamilyOf(ip);
  int fd = NewSocket(af, type);
  // Only a missing IPv6 falls back to IPv4, and only for a wildcard. Other failures, such as
  // running out of descriptors, are reported as they are.
  if (fd < 0 && dual && errno == EAFNOSUPPORT) {
    dual = false;
    ip = IP::IPv4Unspecified();
    af = AF_INET;
    fd = NewSocket(af, type);
  }
  if (fd < 0) return ErrnoError(errno);
  FdCloser closer(fd);
  int one = 1, zero = 0;
  // Set either way because the system default can be changed. With 0 a wildcard socket also takes
  // IPv4; with 1 it leaves the same IPv4 port free for another socket. It must come before bind.
  if (af == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
  // For TCP this lets a restarted listener bind while old connections are in TIME_WAIT. UDP
  // callers pass false, since on Linux the option would let two sockets bind the same port.
  if (reuseaddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SockAddr sa;
  if (!ToSockAddr(AddrPort(ip, port), af, sa)) return ErrnoError(EAFNOSUPPORT);
  if (::bind(fd, sa.get(), sa.len) != 0) return ErrnoError(errno);
  return closer.release();
}

// With no address only the port is shown, so port 8080 reads ":8080".
std::string ListenAddrText(const AddrPort& local) {
  if (local.Addr().IsValid()) return local.String();
  return ":" + std::to_string(local.Port());
}

Result<std::shared_ptr<TCPConn>> DialTCPNetwork(const ContextPtr& ctx, std::string_view network,
                                                const AddrPort& local, const AddrPort& remote) {
  std::string shown = AddrPairText(local.IsValid() ? Addr::TCP(local) : Addr(), Addr::TCP(remote));
  auto fail = [&](const Error& e) { return OpError("dial", network, shown, e); };
  if (!remote.IsValid()) return fail(Error::New("missing address"));
  // An IPv4-mapped remote is dialed over an IPv4 socket, and the local address is unmapped the
  // same way before the two families are compared.
  IP rip = remote.Addr().Unmap();
  int af = FamilyOf(rip);
  if (local.IsValid() && FamilyOf(local.Addr().Unmap()) != af)
    return fail(ErrnoError(EAFNOSUPPORT));
  // A dial to a free port of this machine can connect the socket to itself; try again then.
  for (int attempt = 0;; attempt++) {
    // Each attempt needs a socket of its own; the closer of the one before has closed it when the
    // loop came round.
    int fd = NewSocket(af, SOCK_STREAM);
    if (fd < 0) return fail(ErrnoError(errno));
    FdCloser closer(fd);
    if (local.IsValid()) {
      SockAddr lsa;
      ToSockAddr(AddrPort(local.Addr().Unmap(), local.Port()), af, lsa);
      if (::bind(fd, lsa.get(), lsa.len) != 0) return fail(ErrnoError(errno));
    }
    SockAddr rsa;
    ToSockAddr(AddrPort(rip, remote.Port()), af, rsa);
    if (Error e = ConnectContext(fd, rsa, ctx)) return fail(e);
    Addr laddr = LocalAddrOf(fd, "tcp");
    Addr raddr = RemoteAddrOf(fd, "tcp");
    // Equal ends mean the kernel picked the target port as the source port. It is retried only
    // where the kernel chose the local address, and attempts count 0, 1, 2, so at most three
    // sockets are made; the third is returned whatever its addresses.
    if (!local.IsValid() && laddr == raddr && attempt < 2) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // If the socket no longer names its peer, for instance because the connection was reset
    // meanwhile, the dialed address stands in.
    return std::make_shared<TCPConn>(closer.release(), std::string(network), laddr,
                                     raddr.IsValid() ? raddr : Addr::TCP(remote));
  }
}

Result<std::shared_ptr<UDPConn>> DialUDPNetwork(const ContextPtr& ctx, std::string_view network,
                                                const AddrPort& local, const AddrPort& remote) {
  std::string shown = AddrPairText(local.IsValid() ? Addr::UDP(local) : Addr(), Addr::UDP(remote));
  auto fail = [&](const Error& e) { return OpError("dial", network, shown, e); };
  if (!remote.IsValid()) return fail(Error::New("missing address"));
  // One check is enough here: connecting a datagram socket sends nothing and does not wait, so
  // there is nothing later for the context to interrupt.
  if (ctx) {
    if (Error e = ctx->Err()) return fail(ContextDialError(e));
  }
  IP rip = remote.Addr().Unmap();
  int af = FamilyOf(rip);
  if (local.IsValid() && FamilyOf(local.Addr().Unmap()) != af)
    return fail(ErrnoError(EAFNOSUPPORT));
  int fd = NewSocket(af, SOCK_DGRAM);
  if (fd < 0) return fail(ErrnoError(errno));
  FdCloser closer(fd);
  if (local.IsValid()) {
    SockAddr lsa;
    ToSockAddr(AddrPort(local.Addr().Unmap(), local.Port()), af, lsa);
    if (::bind(fd, lsa.get(), lsa.len) != 0) return fail(ErrnoError(errno));
  }
  SockAddr rsa;
  ToSockAddr(AddrPort(rip, remote.Port()), af, rsa);
  if (::connect(fd, rsa.get(), rsa.len) != 0) return fail(ErrnoError(errno));
  Addr laddr = LocalAddrOf(fd, "udp");
  // A connected datagram socket's peer is the address it was connected to (asked of the socket
  // only for a zoned address, whose zone the kernel reports by its index); a short exchange, as
  // a DNS query on a socket of its own, then costs two system calls fewer.
  Addr raddr =
      rip.Zone().empty() ? Addr::UDP(AddrPort(rip, remote.Port())) : RemoteAddrOf(fd, "udp");
  return std::make_shared<UDPConn>(closer.release(), std::string(network), laddr,
                                   raddr.IsValid() ? raddr : Addr::UDP(remote), af);
}

// shown is the address text for errors: Listen passes what its caller wrote, ListenTCP a text
// built from the parsed address.
Result<std::shared_ptr<TCPListener>> ListenTCPShown(std::string_view network, const AddrPort& local,
                                                    const std::string& shown) {
  Network n = ParseNetwork(network);
  if (n.base != "tcp") return UnknownNetwork("listen", network);
  auto fd = BoundSocket(n.family, SOCK_STREAM, local.Addr(), local.Port(), true);
  if (!fd) return OpError("listen", network, shown, fd.error());
  FdCloser closer(*fd);
  if (::listen(*fd, ListenBacklog()) != 0)
    return OpError("listen", network, shown, ErrnoError(errno));
  // Asked of the socket after bind, so a listener on port 0 reports the port the kernel chose.
  Addr laddr = LocalAddrOf(*fd, "tcp");
  return std::make_shared<TCPListener>(closer.release(), std::string(network), laddr);
}

Result<std::shared_ptr<UDPConn>> ListenUDPShown(std::string_view network, const AddrPort& local,
                                                const std::string& shown) {
  Network n = ParseNetwork(network);
  if (n.base != "udp") return UnknownNetwork("listen", network);
  auto fd = BoundSocket(n.family, SOCK_DGRAM, local.Addr(), local.Port(), false);
  if (!fd) return OpError("listen", network, shown, fd.error());
  Addr laddr = LocalAddrOf(*fd, "udp");
  // The empty remote address goes with a socket that is not connected and can receive from any
  // sender.
  return std::make_shared<UDPConn>(*fd, std::string(network), laddr, Addr());
}

}  // namespace

// Reads the socket's own family, so the address is encoded to match it. The socket must be
// non-blocking, or connect itself would wait beyond the reach of ctx. The caller keeps the
// descriptor, also after an error.
Error ConnectFd(int fd, const AddrPort& remote, const ContextPtr& ctx) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return ErrnoError(errno);
  return ConnectFd(fd, domain, remote, ctx);
}

// For a caller that already knows the socket's family; it saves the system call that asks for it.
Error ConnectFd(int fd, int domain, const AddrPort& remote, const ContextPtr& ctx) {
  SockAddr sa;
  if (!ToSockAddr(AddrPort(remote.Addr().Unmap(), remote.Port()), domain, sa))
    return ErrnoError(EAFNOSUPPORT);
  return ConnectContext(fd, sa, ctx);
}

Result<std::shared_ptr<TCPConn>> DialTCP(const ContextPtr& ctx, const AddrPort& local,
                                         const AddrPort& remote) {
  return DialTCPNetwork(ctx, "tcp", local, remote);
}

Result<std::shared_ptr<UDPConn>> DialUDP(const AddrPort& local, const AddrPort& remote) {
  return DialUDPNetwork(nullptr, "udp", local, remote);
}

Result<std::shared_ptr<UnixConn>> DialUnix(const ContextPtr& ctx, const std::string& path) {
  auto fail = [&](const Error& e) { return OpError("dial", "unix", path, e); };
  SockAddr sa;
  if (!ToUnixSockAddr(path, sa)) return fail(ErrnoError(EINVAL));
  int fd = NewSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return fail(ErrnoError(errno));
  FdCloser closer(fd);
  // On Linux a Unix connect either finishes at once or fails; a full backlog gives EAGAIN, which
  // comes back as an error and is not waited for.
  if (Error e = ConnectContext(fd, sa, ctx)) return fail(e);
  return std::make_shared<UnixConn>(closer.release(), LocalAddrOf(fd, "unix"), Addr::Unix(path));
}

// The family in the network name only steers the address parsing; the name as given goes on into
// the connection and its errors. Errors from the inner dials already carry operation and address
// and are passed on unwrapped.
Result<ConnPtr> Dial(const ContextPtr& ctx, std::string_view network, std::string_view address) {
  Network n = ParseNetwork(network);
  if (n.base.empty()) return UnknownNetwork("dial", network);
  if (n.base == "unix") {
    auto c = DialUnix(ctx, std::string(address));
    if (!c) return c.error();
    return ConnPtr(std::move(*c));
  }
  auto remote = ResolveAddr("dial", network, n.family, address, false);
  if (!remote) return remote.error();
  if (n.base == "tcp") {
    auto c = DialTCPNetwork(ctx, network, AddrPort(), *remote);
    if (!c) return c.error();
    return ConnPtr(std::move(*c));
  }
  auto c = DialUDPNetwork(ctx, network, AddrPort(), *remote);
  if (!c) return c.error();
  return ConnPtr(std::move(*c));
}

Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view network, const AddrPort& local) {
  return ListenTCPShown(network, local, ListenAddrText(local));
}

Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, const AddrPort& local) {
  return ListenUDPShown(network, local, ListenAddrText(local));
}

Result<std::shared_ptr<UnixListener>> ListenUnix(const std::string& path) {
  auto fail = [&](const Error& e) { return OpError("listen", "unix", path, e); };
  SockAddr sa;
  if (!ToUnixSockAddr(path, sa)) return fail(ErrnoError(EINVAL));
  int fd = NewSocket(AF_UNIX, SOCK_STREAM);
  if (fd < 0) return fail(ErrnoError(errno));
  FdCloser closer(fd);
  // Binding to a path creates the socket file, so a path that already exists fails with
  // EADDRINUSE.
  if (::bind(fd, sa.get(), sa.len) != 0) return fail(ErrnoError(errno));
  if (::listen(fd, ListenBacklog()) != 0) return fail(ErrnoError(errno));
  // A leading '@' is the usual way to write a Linux abstract name, which has no file behind it;
  // the flag is false for those.
  return std::make_shared<UnixListener>(closer.release(), Addr::Unix(path), path[0] != '@');
}

Result<ListenerPtr> Listen(std::string_view network, std::string_view address) {
  Network n = ParseNetwork(network);
  if (n.base == "unix") {
    auto l = ListenUnix(std::string(address));
    if (!l) return l.error();
    return ListenerPtr(std::move(*l));
  }
  // Also catches unknown names, whose base is empty, and the datagram networks, which ListenPacket
  // serves.
  if (n.base != "tcp") return UnknownNetwork("listen", network);
  auto local = ResolveAddr("listen", network, n.family, address, true);
  if (!local) return local.error();
  auto l = ListenTCPShown(network, *local, std::string(address));
  if (!l) return l.error();
  return ListenerPtr(std::move(*l));
}

// Only the udp names are served; "unix" is refused like an unknown network.
Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address) {
  Network n = ParseNetwork(network);
  if (n.base != "udp") return UnknownNetwork("listen", network);
  auto local = ResolveAddr("listen", network, n.family, address, true);
  if (!local) return local.error();
  auto c = ListenUDPShown(network, *local, std::string(address));
  if (!c) return c.error();
  return PacketConnPtr(std::move(*c));
}

// ---- existing descriptors ----

namespace {

struct FdKind {
  int domain = 0;
  int type = 0;
  bool listening = false;
};

// Reads what kind of socket fd is and makes it non-blocking and close-on-exec. A descriptor that
// is no socket fails at the first query with ENOTSOCK, before its flags are touched.
Result<FdKind> PrepareFd(int fd) {
  FdKind k;
  socklen_t len = sizeof k.domain;
  int acc = 0;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &k.domain, &len) != 0) return ErrnoError(errno);
  // getsockopt writes the answer's size back into len, so it is set again before each query.
  len = sizeof k.type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &k.type, &len) != 0) return ErrnoError(errno);
  len = sizeof acc;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) != 0) return ErrnoError(errno);
  k.listening = acc != 0;
  // Reading the flags first keeps the others set. O_NONBLOCK belongs to the open file, so
  // duplicates of this descriptor become non-blocking too, while close-on-exec applies to this one
  // alone.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return ErrnoError(errno);
  int fdfl = ::fcntl(fd, F_GETFD);
  if (fdfl < 0 || ::fcntl(fd, F_SETFD, fdfl | FD_CLOEXEC) != 0) return ErrnoError(errno);
  return k;
}

Error FileError(int fd, const Error& cause) {
  return OpError("file", "file+net", std::to_string(fd), cause);
}

}  // namespace

// Takes ownership at the call: every failure closes fd, so the caller must not close it or use it
// again.
Result<ConnPtr> ConnFromFd(int fd) {
  FdCloser closer(fd);
  auto k = PrepareFd(fd);
  if (!k) return FileError(fd, k.error());
  bool inet = k->domain == AF_INET || k->domain == AF_INET6;
  // Tested before the types, because a listening TCP or Unix socket is also SOCK_STREAM and would
  // pass as a connection below.
  if (k->listening) return FileError(fd, ErrnoError(EINVAL));
  // The address lookups may run after release(), which is fine: release() only gives up ownership
  // and the descriptor stays open.
  if (k->type == SOCK_STREAM && inet)
    return ConnPtr(std::make_shared<TCPConn>(closer.release(), "tcp", LocalAddrOf(fd, "tcp"),
                                             RemoteAddrOf(fd, "tcp")));
  if (k->type == SOCK_STREAM && k->domain == AF_UNIX)
    return ConnPtr(std::make_shared<UnixConn>(closer.release(), LocalAddrOf(fd, "unix"),
                                              RemoteAddrOf(fd, "unix")));
  if (k->type == SOCK_DGRAM && inet)
    return ConnPtr(std::make_shared<UDPConn>(closer.release(), "udp", LocalAddrOf(fd, "udp"),
                                             RemoteAddrOf(fd, "udp")));
  return FileError(fd, ErrnoError(EPROTONOSUPPORT));
}

// Owns fd from the call on, as ConnFromFd does. Only IPv4 and IPv6 datagram sockets are taken; a
// Unix datagram socket gives EPROTONOSUPPORT.
Result<PacketConnPtr> PacketConnFromFd(int fd) {
  FdCloser closer(fd);
  auto k = PrepareFd(fd);
  if (!k) return FileError(fd, k.error());
  if (k->type != SOCK_DGRAM || (k->domain != AF_INET && k->domain != AF_INET6))
    return FileError(fd, ErrnoError(EPROTONOSUPPORT));
  return PacketConnPtr(std::make_shared<UDPConn>(closer.release(), "udp", LocalAddrOf(fd, "udp"),
                                                 RemoteAddrOf(fd, "udp")));
}

Result<ListenerPtr> ListenerFromFd(int fd) {
  FdCloser closer(fd);
  auto k = PrepareFd(fd);
  if (!k) return FileError(fd, k.error());
  // A stream socket on which listen was not called is refused with EINVAL; it is not put into the
  // listening state here.
  if (k->type != SOCK_STREAM || !k->listening) return FileError(fd, ErrnoError(EINVAL));
  // The flag is false whatever the name, unlike in ListenUnix, because this process did not
  // necessarily create the socket file.
  if (k->domain == AF_UNIX)
    return ListenerPtr(
        std::make_shared<UnixListener>(closer.release(), LocalAddrOf(fd, "unix"), false));
  if (k->domain == AF_INET || k->domain == AF_INET6)
    return ListenerPtr(
        std::make_shared<TCPListener>(closer.release(), "tcp", LocalAddrOf(fd, "tcp")));
  return FileError(fd, ErrnoError(EPROTONOSUPPORT));
}

}  // namespace torvane::net
