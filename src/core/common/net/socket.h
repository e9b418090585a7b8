#pragma once
// System sockets as connections: TCP and Unix stream sockets, UDP sockets, and their listeners,
// plus the dial and listen entry points. All descriptors are non-blocking and close-on-exec;
// calls block the calling task, deadlines and Close work from any thread (see netfd.h).
//
// Error texts follow the usual socket wording, "<op> <network> <local>-><remote>: <cause>":
//   "dial tcp 127.0.0.1:1: connection refused"
//   "read tcp 127.0.0.1:5000->127.0.0.1:6000: i/o timeout"   (cause errors::Timeout)
//   "accept tcp 127.0.0.1:5000: use of closed network connection"  (cause errors::NetClosing)
// and the end of a stream is errors::EOF_ itself.
//
// Host names are not resolved here (that is the resolver's job): addresses take IP literals,
// "localhost" or an empty host.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/net/netfd.h"
#include "core/common/runtime/context.h"

namespace torvane::net {

// What every socket connection and listener shares: the descriptor, the network name used in
// error texts, and the two addresses.
class SocketCore {
 public:
  SocketCore(int fd, std::string network, Addr local, Addr remote)
      : fd_(fd),
        network_(std::move(network)),
        local_(std::move(local)),
        remote_(std::move(remote)) {}

  NetFD& fd() { return fd_; }
  const std::string& Network() const { return network_; }
  const Addr& Local() const { return local_; }
  const Addr& Remote() const { return remote_; }

  // "<op> <network> <local>-><remote>: <cause>", keeping cause.
  Error OpErr(std::string_view op, const Error& cause) const;
  // The same with another address part (a datagram's destination, a listener's address).
  Error OpErrTo(std::string_view op, const Addr& remote, const Error& cause) const;

  Error Close();
  Error SetDeadline(TimePoint t);
  Error SetReadDeadline(TimePoint t);
  Error SetWriteDeadline(TimePoint t);
  // setsockopt under the in-use guard; errors read "set <network> ...: <cause>".
  Error SetOption(int level, int name, int value);
  int SystemFd() const;
  bool WithSystemFd(const std::function<void(int)>& fn) const;

 private:
  mutable NetFD fd_;
  std::string network_;
  Addr local_;
  Addr remote_;
};

// A connected stream socket (TCP or Unix). Writes loop until every byte is written.
class StreamSocket : public Conn {
 public:
  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return core_.Close(); }
  Addr LocalAddr() const override { return core_.Local(); }
  Addr RemoteAddr() const override { return core_.Remote(); }
  Error SetDeadline(TimePoint t) override { return core_.SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return core_.SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return core_.SetWriteDeadline(t); }
  bool CanCloseWrite() const override { return true; }
  // Shuts the write side: the peer reads end of stream, reads here go on.
  Error CloseWrite() override;
  // Shuts the read side.
  Error CloseRead();
  int SystemFd() const override { return core_.SystemFd(); }
  bool WithSystemFd(const std::function<void(int)>& fn) const override {
    return core_.WithSystemFd(fn);
  }
  Error WaitReadable() override;

  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);

  SocketCore& Core() { return core_; }

 protected:
  StreamSocket(int fd, std::string network, Addr local, Addr remote)
      : core_(fd, std::move(network), std::move(local), std::move(remote)) {}
  Error Shutdown(int how);

  SocketCore core_;
  // WaitReadable's peek found the end of the stream: reads report it without a system call
  // (nothing can follow a stream's end).
  std::atomic<bool> ended_{false};
};

class TCPConn final : public StreamSocket {
 public:
  // Takes ownership of a connected non-blocking TCP socket; network is "tcp", "tcp4" or "tcp6".
  TCPConn(int fd, std::string network, Addr local, Addr remote)
      : StreamSocket(fd, std::move(network), std::move(local), std::move(remote)) {}

  // Connections made here start with no-delay on, as interactive proxy traffic wants.
  Error SetNoDelay(bool on);
  Error SetKeepAlive(bool on);
  // Idle time before the first probe and between probes, rounded up to whole seconds.
  Error SetKeepAlivePeriod(Duration d);
  // Seconds to linger on close with unsent data; negative restores the default behaviour.
  Error SetLinger(int seconds);
};

class UnixConn final : public StreamSocket {
 public:
  UnixConn(int fd, Addr local, Addr remote)
      : StreamSocket(fd, "unix", std::move(local), std::move(remote)) {}
};

// A UDP socket. Connected (from Dial): Read and Write exchange datagrams with the one peer.
// Unconnected (from ListenPacket): ReadFrom and WriteTo. A datagram longer than the buffer is
// dropped, and the read waits for the next one: a cut datagram would reach its peer as if whole.
class UDPConn final : public Conn, public PacketConn {
 public:
  // family is the socket's address family; 0 asks the socket for it.
  UDPConn(int fd, std::string network, Addr local, Addr remote, int family = 0);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  IoResult ReadFrom(std::span<uint8_t> p, Addr& from) override;
  // Fails with "use of WriteTo with pre-connected connection" on a connected socket.
  IoResult WriteTo(std::span<const uint8_t> p, const Addr& to) override;
  IoResult ReadFromAddrPort(std::span<uint8_t> p, AddrPort& from);
  IoResult WriteToAddrPort(std::span<const uint8_t> p, const AddrPort& to);

  Error Close() override { return core_.Close(); }
  Addr LocalAddr() const override { return core_.Local(); }
  Addr RemoteAddr() const override { return core_.Remote(); }
  Error SetDeadline(TimePoint t) override { return core_.SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return core_.SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return core_.SetWriteDeadline(t); }
  int SystemFd() const override { return core_.SystemFd(); }
  bool WithSystemFd(const std::function<void(int)>& fn) const override {
    return core_.WithSystemFd(fn);
  }

  Error SetReadBuffer(int bytes);
  Error SetWriteBuffer(int bytes);
  bool Connected() const { return core_.Remote().IsValid(); }
  SocketCore& Core() { return core_; }

 private:
  IoResult SendTo(std::span<const uint8_t> p, const AddrPort& to, const Addr& shown);
  SocketCore core_;
  int family_;  // of the socket: how destinations are written
};

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, std::string network, Addr local);
  Result<ConnPtr> Accept() override;
  Result<std::shared_ptr<TCPConn>> AcceptTCP();
  Error Close() override { return core_.Close(); }
  Addr Address() const override { return core_.Local(); }
  int SystemFd() const override { return core_.SystemFd(); }
  bool WithSystemFd(const std::function<void(int)>& fn) const override {
    return core_.WithSystemFd(fn);
  }
  // A deadline for Accept.
  Error SetDeadline(TimePoint t) { return core_.SetReadDeadline(t); }

 private:
  // What accepted sockets take over from this one, learnt at the first accept.
  enum Inherit : int { kUnknown = 0, kNoDelayInherited = 1, kLocalIsListener = 2, kLearnt = 4 };
  int LearnInherited(int accepted);

  SocketCore core_;
  std::atomic<int> inherit_{kUnknown};
};

class UnixListener final : public Listener {
 public:
  // unlink_path: the socket file is removed on Close (when it is still the one bound here).
  UnixListener(int fd, Addr local, bool unlink_path);
  Result<ConnPtr> Accept() override;
  Result<std::shared_ptr<UnixConn>> AcceptUnix();
  Error Close() override;
  Addr Address() const override { return core_.Local(); }
  int SystemFd() const override { return core_.SystemFd(); }
  bool WithSystemFd(const std::function<void(int)>& fn) const override {
    return core_.WithSystemFd(fn);
  }
  Error SetDeadline(TimePoint t) { return core_.SetReadDeadline(t); }

 private:
  SocketCore core_;
  bool unlink_ = false;
  uint64_t dev_ = 0, ino_ = 0;  // identity of the bound socket file
};

// Connects to address on network "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" or "unix"
// ("host:port"; for unix a path, "@name" for an abstract socket). The connect honours ctx: its
// deadline ends it with "i/o timeout", its cancellation with "operation was canceled".
Result<ConnPtr> Dial(const ContextPtr& ctx, std::string_view network, std::string_view address);
// A TCP connection to remote, from local when local is valid (port 0: any port).
Result<std::shared_ptr<TCPConn>> DialTCP(const ContextPtr& ctx, const AddrPort& local,
                                         const AddrPort& remote);
Result<std::shared_ptr<UDPConn>> DialUDP(const AddrPort& local, const AddrPort& remote);
Result<std::shared_ptr<UnixConn>> DialUnix(const ContextPtr& ctx, const std::string& path);

// Connects a non-blocking socket that the caller made and prepared itself (socket options, a
// local bind), honouring ctx as Dial does: its deadline ends the connect with "i/o timeout", its
// cancellation with "operation was canceled". The error is the bare cause (no "dial ..."
// prefix); the descriptor stays the caller's.
Error ConnectFd(int fd, const AddrPort& remote, const ContextPtr& ctx);
// The same for a socket of a known address family (AF_INET, AF_INET6), which saves asking it.
Error ConnectFd(int fd, int family, const AddrPort& remote, const ContextPtr& ctx);

// Listens on network "tcp", "tcp4", "tcp6" or "unix". An empty or wildcard host on "tcp" listens
// on both IPv4 and IPv6 where the system has IPv6. Listening sockets have SO_REUSEADDR set.
Result<ListenerPtr> Listen(std::string_view network, std::string_view address);
Result<std::shared_ptr<TCPListener>> ListenTCP(std::string_view network, const AddrPort& local);
Result<std::shared_ptr<UnixListener>> ListenUnix(const std::string& path);
// An unconnected UDP socket on network "udp", "udp4" or "udp6".
Result<PacketConnPtr> ListenPacket(std::string_view network, std::string_view address);
Result<std::shared_ptr<UDPConn>> ListenUDP(std::string_view network, const AddrPort& local);

// Wrap an existing socket descriptor, which passes to the result (and is closed when the call
// fails). It is made non-blocking and close-on-exec. The kind follows the socket: TCP or Unix
// stream sockets give connections, UDP sockets packet connections, listening sockets listeners.
Result<ConnPtr> ConnFromFd(int fd);
Result<PacketConnPtr> PacketConnFromFd(int fd);
Result<ListenerPtr> ListenerFromFd(int fd);

}  // namespace torvane::net
