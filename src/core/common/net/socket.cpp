#include "core/common/net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/common/net/sockaddr.h"

// The runtime's workers keep running fibers while the process exits, and some of them still
// draw random bytes or seal records then. OpenSSL's exit handler would free its locks and
// tables under them, so it is never registered: the kernel takes the memory back anyway.
[[maybe_unused]] static const bool kOpenSSLStaysUpAtExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

namespace torvane::net {

namespace {
// One system call moves at most this much, so that a huge span never overflows ssize_t.
constexpr size_t kMaxRW = size_t{1} << 30;

const Error& ErrWriteToConnected() {
  static const Error e = Error::Sentinel("use of WriteTo with pre-connected connection");
  return e;
}
const Error& ErrInvalidAddr() {
  static const Error e = Error::Sentinel("invalid address");
  return e;
}
}  // namespace

// ---- SocketCore ----

Error SocketCore::OpErr(std::string_view op, const Error& cause) const {
  return OpError(op, network_, AddrPairText(local_, remote_), cause);
}

Error SocketCore::OpErrTo(std::string_view op, const Addr& remote, const Error& cause) const {
  return OpError(op, network_, AddrPairText(local_, remote), cause);
}

Error SocketCore::Close() {
  if (!fd_.Close()) return OpErr("close", errors::NetClosing);
  return {};
}

Error SocketCore::SetDeadline(TimePoint t) {
  if (fd_.IsClosed()) return OpErr("set", errors::NetClosing);
  fd_.SetDeadline(NetFD::kRead, t);
  fd_.SetDeadline(NetFD::kWrite, t);
  return {};
}

Error SocketCore::SetReadDeadline(TimePoint t) {
  if (fd_.IsClosed()) return OpErr("set", errors::NetClosing);
  fd_.SetDeadline(NetFD::kRead, t);
  return {};
}

Error SocketCore::SetWriteDeadline(TimePoint t) {
  if (fd_.IsClosed()) return OpErr("set", errors::NetClosing);
  fd_.SetDeadline(NetFD::kWrite, t);
  return {};
}

Error SocketCore::SetOption(int level, int name, int value) {
  NetFD::Use use(fd_);
  if (!use) return OpErr("set", errors::NetClosing);
  if (::setsockopt(fd_.Sysfd(), level, name, &value, sizeof value) != 0)
    return OpErr("set", ErrnoError(errno));
  return {};
}

int SocketCore::SystemFd() const { return fd_.IsClosed() ? -1 : fd_.Sysfd(); }

bool SocketCore::WithSystemFd(const std::function<void(int)>& fn) const {
  NetFD::Use use(fd_);
  if (!use) return false;
  fn(fd_.Sysfd());
  return true;
}

// ---- StreamSocket ----

IoResult StreamSocket::Read(std::span<uint8_t> p) {
  NetFD& fd = core_.fd();
  NetFD::Use use(fd);
  if (!use) return {0, core_.OpErr("read", errors::NetClosing)};
  if (Error e = fd.Check(NetFD::kRead)) return {0, core_.OpErr("read", e)};
  if (p.empty()) return {0, {}};
  if (ended_.load(std::memory_order_relaxed)) return {0, errors::EOF_};
  for (;;) {
    const uint32_t edges = fd.Edges(NetFD::kRead);
    ssize_t n = ::recv(fd.Sysfd(), p.data(), std::min(p.size(), kMaxRW), 0);
    if (n > 0) return {static_cast<size_t>(n), {}};
    if (n == 0) return {0, errors::EOF_};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kRead, edges)) return {0, core_.OpErr("read", e)};
      continue;
    }
    return {0, core_.OpErr("read", ErrnoError(errno))};
  }
}

Error StreamSocket::WaitReadable() {
  NetFD& fd = core_.fd();
  NetFD::Use use(fd);
  if (!use) return core_.OpErr("read", errors::NetClosing);
  if (ended_.load(std::memory_order_relaxed)) return Error();
  for (;;) {
    if (Error e = fd.Check(NetFD::kRead)) return core_.OpErr("read", e);
    // A peek first: bytes that came before (a short read left them) raise no new edge.
    const uint32_t edges = fd.Edges(NetFD::kRead);
    uint8_t b;
    ssize_t n = ::recv(fd.Sysfd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Error();
    if (n == 0) {
      ended_.store(true, std::memory_order_relaxed);
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error();  // the read reports it
    // Peeks again after the wake-up: an edge handled late may announce bytes a read before the
    // first peek already took, and a caller takes a buffer on this answer.
    if (Error e = fd.Wait(NetFD::kRead, edges)) return core_.OpErr("read", e);
  }
}

IoResult StreamSocket::Write(std::span<const uint8_t> p) {
  NetFD& fd = core_.fd();
  NetFD::Use use(fd);
  if (!use) return {0, core_.OpErr("write", errors::NetClosing)};
  if (Error e = fd.Check(NetFD::kWrite)) return {0, core_.OpErr("write", e)};
  size_t done = 0;
  while (done < p.size()) {
    const uint32_t edges = fd.Edges(NetFD::kWrite);
    ssize_t n =
        ::send(fd.Sysfd(), p.data() + done, std::min(p.size() - done, kMaxRW), MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kWrite, edges)) return {done, core_.OpErr("write", e)};
      continue;
    }
    return {done, core_.OpErr("write", ErrnoError(errno))};
  }
  return {done, {}};
}

Error StreamSocket::Shutdown(int how) {
  NetFD::Use use(core_.fd());
  if (!use) return core_.OpErr("close", errors::NetClosing);
  if (::shutdown(core_.fd().Sysfd(), how) != 0) return core_.OpErr("close", ErrnoError(errno));
  return {};
}

Error StreamSocket::CloseWrite() { return Shutdown(SHUT_WR); }
Error StreamSocket::CloseRead() { return Shutdown(SHUT_RD); }
Error StreamSocket::SetReadBuffer(int bytes) {
  return core_.SetOption(SOL_SOCKET, SO_RCVBUF, bytes);
}
Error StreamSocket::SetWriteBuffer(int bytes) {
  return core_.SetOption(SOL_SOCKET, SO_SNDBUF, bytes);
}

// ---- TCPConn ----

Error TCPConn::SetNoDelay(bool on) { return core_.SetOption(IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

Error TCPConn::SetKeepAlive(bool on) {
  return core_.SetOption(SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0);
}

Error TCPConn::SetKeepAlivePeriod(Duration d) {
  auto secs = std::chrono::ceil<std::chrono::seconds>(d).count();
  int v = static_cast<int>(std::clamp<int64_t>(secs, 1, 32767));
  if (Error e = core_.SetOption(IPPROTO_TCP, TCP_KEEPIDLE, v)) return e;
  return core_.SetOption(IPPROTO_TCP, TCP_KEEPINTVL, v);
}

Error TCPConn::SetLinger(int seconds) {
  NetFD::Use use(core_.fd());
  if (!use) return core_.OpErr("set", errors::NetClosing);
  linger l{seconds >= 0 ? 1 : 0, seconds >= 0 ? seconds : 0};
  if (::setsockopt(core_.fd().Sysfd(), SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
    return core_.OpErr("set", ErrnoError(errno));
  return {};
}

// ---- UDPConn ----

UDPConn::UDPConn(int fd, std::string network, Addr local, Addr remote, int family)
    : core_(fd, std::move(network), std::move(local), std::move(remote)), family_(AF_INET6) {
  if (family != 0) {
    family_ = family;
    return;
  }
  // IPv4 destinations go out mapped on an IPv6 socket.
  SockAddr self;
  self.len = sizeof self.ss;
  if (::getsockname(fd, self.get(), &self.len) == 0) family_ = self.get()->sa_family;
}

IoResult UDPConn::Read(std::span<uint8_t> p) {
  NetFD& fd = core_.fd();
  NetFD::Use use(fd);
  if (!use) return {0, core_.OpErr("read", errors::NetClosing)};
  if (Error e = fd.Check(NetFD::kRead)) return {0, core_.OpErr("read", e)};
  for (;;) {
    // An empty datagram is a valid read of 0 bytes, not an end of stream. MSG_TRUNC makes
    // the kernel report a datagram's whole length: one longer than the buffer would arrive cut
    // short and be passed on as if whole, so it is dropped and the next one read instead.
    const size_t cap = std::min(p.size(), kMaxRW);
    ssize_t n = ::recv(fd.Sysfd(), p.data(), cap, MSG_TRUNC);
    if (n >= 0 && static_cast<size_t>(n) > cap) continue;
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kRead)) return {0, core_.OpErr("read", e)};
      continue;
    }
    return {0, core_.OpErr("read", ErrnoError(errno))};
  }
}

IoResult UDPConn::Write(std::span<const uint8_t> p) {
  NetFD& fd = core_.fd();
  NetFD::Use use(fd);
  if (!use) return {0, core_.OpErr("write", errors::NetClosing)};
  if (Error e = fd.Check(NetFD::kWrite)) return {0, core_.OpErr("write", e)};
  for (;;) {
    ssize_t n = ::send(fd.Sysfd(), p.data(), p.size(), MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kWrite)) return {0, core_.OpErr("write", e)};
      continue;
    }
    return {0, core_.OpErr("write", ErrnoError(errno))};
  }
}

IoResult UDPConn::ReadFromAddrPort(std::span<uint8_t> p, AddrPort& from) {
  NetFD& fd = core_.fd();
  NetFD::Use use(fd);
  if (!use) return {0, core_.OpErr("read", errors::NetClosing)};
  if (Error e = fd.Check(NetFD::kRead)) return {0, core_.OpErr("read", e)};
  for (;;) {
    SockAddr sa;
    sa.len = sizeof sa.ss;
    // A datagram longer than the buffer is dropped rather than handed on cut short (see Read).
    const size_t cap = std::min(p.size(), kMaxRW);
    ssize_t n = ::recvfrom(fd.Sysfd(), p.data(), cap, MSG_TRUNC, sa.get(), &sa.len);
    if (n >= 0 && static_cast<size_t>(n) > cap) continue;
    if (n >= 0) {
      from = FromSockAddr(sa.get(), sa.len);
      return {static_cast<size_t>(n), {}};
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kRead)) return {0, core_.OpErr("read", e)};
      continue;
    }
    return {0, core_.OpErr("read", ErrnoError(errno))};
  }
}

IoResult UDPConn::ReadFrom(std::span<uint8_t> p, Addr& from) {
  AddrPort ap;
  IoResult r = ReadFromAddrPort(p, ap);
  if (!r.err) from = Addr::UDP(ap);
  return r;
}

IoResult UDPConn::SendTo(std::span<const uint8_t> p, const AddrPort& to, const Addr& shown) {
  NetFD& fd = core_.fd();
  if (Connected()) return {0, core_.OpErrTo("write", shown, ErrWriteToConnected())};
  NetFD::Use use(fd);
  if (!use) return {0, core_.OpErrTo("write", shown, errors::NetClosing)};
  if (Error e = fd.Check(NetFD::kWrite)) return {0, core_.OpErrTo("write", shown, e)};
  SockAddr sa;
  if (!ToSockAddr(to, family_, sa)) return {0, core_.OpErrTo("write", shown, ErrInvalidAddr())};
  for (;;) {
    ssize_t n = ::sendto(fd.Sysfd(), p.data(), p.size(), MSG_NOSIGNAL, sa.get(), sa.len);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kWrite)) return {0, core_.OpErrTo("write", shown, e)};
      continue;
    }
    return {0, core_.OpErrTo("write", shown, ErrnoError(errno))};
  }
}

IoResult UDPConn::WriteToAddrPort(std::span<const uint8_t> p, const AddrPort& to) {
  return SendTo(p, to, Addr::UDP(to));
}

IoResult UDPConn::WriteTo(std::span<const uint8_t> p, const Addr& to) {
  AddrPort ap = to.AddrPort();
  if (!ap.IsValid()) {
    // Addresses that only carry a text (custom addresses) may still name an IP and port.
    if (auto parsed = AddrPort::Parse(to.String())) ap = *parsed;
  }
  return SendTo(p, ap, to);
}

Error UDPConn::SetReadBuffer(int bytes) { return core_.SetOption(SOL_SOCKET, SO_RCVBUF, bytes); }
Error UDPConn::SetWriteBuffer(int bytes) { return core_.SetOption(SOL_SOCKET, SO_SNDBUF, bytes); }

// ---- listeners ----

namespace {

// Accepts one connection: the new descriptor and the peer address, or the error.
constexpr Duration kAcceptBackoff = std::chrono::milliseconds(20);

Result<int> AcceptOne(SocketCore& core, SockAddr& peer) {
  NetFD& fd = core.fd();
  NetFD::Use use(fd);
  if (!use) return core.OpErr("accept", errors::NetClosing);
  for (;;) {
    if (Error e = fd.Check(NetFD::kRead)) return core.OpErr("accept", e);
    peer.len = sizeof peer.ss;
    const uint32_t edges = fd.Edges(NetFD::kRead);
    int nfd = ::accept4(fd.Sysfd(), peer.get(), &peer.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (nfd >= 0) return nfd;
    // A connection reset before it was accepted is not the listener's failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN) {
      if (Error e = fd.Wait(NetFD::kRead, edges)) return core.OpErr("accept", e);
      continue;
    }
    const int e = errno;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors or memory: the connection stays queued and the listener stays
      // readable, so an accept loop that retries at once would spin. Pause before reporting it.
      if (Error p = fd.Pause(NetFD::kRead, kAcceptBackoff)) return core.OpErr("accept", p);
    }
    return core.OpErr("accept", ErrnoError(e));
  }
}

}  // namespace

Result<std::shared_ptr<TCPConn>> TCPListener::AcceptTCP() {
  SockAddr peer;
  auto nfd = AcceptOne(core_, peer);
  if (!nfd) return nfd.error();
  int inherit = inherit_.load(std::memory_order_acquire);
  if (inherit == kUnknown) inherit = LearnInherited(*nfd);
  if (!(inherit & kNoDelayInherited)) {
    int one = 1;
    ::setsockopt(*nfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  AddrPort remote = FromSockAddr(peer.get(), peer.len);
  return std::make_shared<TCPConn>(
      *nfd, core_.Network(),
      (inherit & kLocalIsListener) ? core_.Local() : LocalAddrOf(*nfd, "tcp"),
      remote.IsValid() ? Addr::TCP(remote) : RemoteAddrOf(*nfd, "tcp"));
}

// Two system calls per accepted connection can go: TCP_NODELAY, set on the listening socket
// when it is made, is taken over by the sockets it accepts (seen on the first one, not
// assumed), and a listener bound to one address (not a wildcard, not transparent, where
// connections keep the address they were sent to) accepts connections only on that address,
// so asking each accepted socket for its local address tells nothing new.
int TCPListener::LearnInherited(int accepted) {
  int flags = kLearnt;
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0)
    flags |= kNoDelayInherited;
  const AddrPort local = core_.Local().AddrPort();
  if (local.IsValid() && !local.Addr().IsUnspecified()) {
    const bool is6 = local.Addr().Is6();
    int transparent = 1;
    core_.WithSystemFd([&](int lfd) {
      socklen_t tlen = sizeof transparent;
      if (::getsockopt(lfd, is6 ? IPPROTO_IPV6 : IPPROTO_IP,
                       is6 ? IPV6_TRANSPARENT : IP_TRANSPARENT, &transparent, &tlen) != 0)
        transparent = 1;
    });
    if (transparent == 0) flags |= kLocalIsListener;
  }
  int expected = kUnknown;
  if (!inherit_.compare_exchange_strong(expected, flags, std::memory_order_acq_rel))
    return expected;
  return flags;
}

TCPListener::TCPListener(int fd, std::string network, Addr local)
    : core_(fd, std::move(network), std::move(local), Addr()) {
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<ConnPtr> TCPListener::Accept() {
  auto c = AcceptTCP();
  if (!c) return c.error();
  return ConnPtr(std::move(*c));
}

UnixListener::UnixListener(int fd, Addr local, bool unlink_path)
    : core_(fd, "unix", std::move(local), Addr()), unlink_(unlink_path) {
  if (unlink_) {
    struct stat st;
    if (::stat(core_.Local().String().c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    } else {
      unlink_ = false;
    }
  }
}

Result<std::shared_ptr<UnixConn>> UnixListener::AcceptUnix() {
  SockAddr peer;
  auto nfd = AcceptOne(core_, peer);
  if (!nfd) return nfd.error();
  return std::make_shared<UnixConn>(*nfd, LocalAddrOf(*nfd, "unix"),
                                    Addr::Unix(FromUnixSockAddr(peer.get(), peer.len)));
}

Result<ConnPtr> UnixListener::Accept() {
  auto c = AcceptUnix();
  if (!c) return c.error();
  return ConnPtr(std::move(*c));
}

Error UnixListener::Close() {
  Error err = core_.Close();
  if (!err && unlink_) {
    // Remove the socket file only when it is still ours, not one bound by someone since.
    const std::string path = core_.Local().String();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
      ::unlink(path.c_str());
  }
  return err;
}

}  // namespace torvane::net
