#pragma once
// The datagram side of a WireGuard device: where its messages go out and come in.
//
// `UDPBind` is a plain UDP socket of its own (a listening server, the tests' peers). `ClientBind`
// is the client's: its socket comes from a caller's function (the adapter's dialer), either one
// socket toward one server (connected mode: the device then never moves a peer's endpoint, and
// a new connect address closes the socket so that the next send or receive opens one toward
// it), or one socket for every peer (unconnected mode). It may also write three reserved bytes
// into every message it sends (bytes 1 to 3, per endpoint or a default) and zero them in every
// message it receives, for servers that mark their clients' messages so.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::wireguard {

// One datagram of a batch: a slot of the caller's, filled with n bytes sent from `from`.
struct Datagram {
  std::span<uint8_t> buf;
  size_t n = 0;
  net::AddrPort from;
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Waits for the next datagram into p, its sender into from; errors::NetClosing once closed.
  virtual Result<size_t> Receive(std::span<uint8_t> p, net::AddrPort& from) = 0;
  // Waits for the next datagrams and fills as many slots as are ready at once (at least one),
  // with one recvmmsg where the bind owns a system socket; the count, or Receive's errors. A
  // slot whose datagram did not fit is left with n = 0.
  virtual Result<size_t> ReceiveBatch(std::span<Datagram> slots);
  // Sends one datagram; the bind may rewrite p's reserved bytes in place.
  virtual Error Send(std::span<uint8_t> p, const net::AddrPort& to) = 0;
  // Sends datagrams to one address, with one sendmmsg where the bind owns a system socket; the
  // first failure ends it. The default sends one by one.
  virtual Error SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to);
  virtual Error Close() = 0;
  // Whether every datagram goes to one fixed server (the device then keeps peers' endpoints).
  virtual bool Connected() const { return false; }
  // The listen_port of the device's configuration, where the bind listens itself.
  virtual Error SetListenPort(uint16_t) { return {}; }
  virtual uint16_t ListenPort() const { return 0; }
};
using BindPtr = std::shared_ptr<Bind>;

// A UDP socket on an address of its own ("127.0.0.1:0"); listen_port moves it to that port.
class UDPBind final : public Bind {
 public:
  static Result<std::shared_ptr<UDPBind>> Listen(const net::AddrPort& local);
  Result<size_t> Receive(std::span<uint8_t> p, net::AddrPort& from) override;
  Result<size_t> ReceiveBatch(std::span<Datagram> slots) override;
  Error Send(std::span<uint8_t> p, const net::AddrPort& to) override;
  Error SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to) override;
  Error Close() override;
  Error SetListenPort(uint16_t port) override;
  uint16_t ListenPort() const override;

 private:
  net::PacketConnPtr Conn() const;
  mutable std::mutex mu_;
  net::PacketConnPtr conn_;
  net::IP ip_;
  bool closed_ = false;
  CondVar changed_;
};

using Reserved = std::array<uint8_t, 3>;

struct ClientBindOptions {
  // Opens a socket for datagrams toward remote.
  std::function<Result<net::PacketConnPtr>(const net::AddrPort& remote)> Listen;
  // Errors met while receiving (the socket could not be opened, a read failed).
  std::function<void(const Error&)> OnError;
  bool Connected = true;
  net::AddrPort ConnectAddr;
  Reserved DefaultReserved{};
  bool RewriteReserved = true;
};

class ClientBind final : public Bind {
 public:
  explicit ClientBind(ClientBindOptions options) : o_(std::move(options)) {}
  Result<size_t> Receive(std::span<uint8_t> p, net::AddrPort& from) override;
  Result<size_t> ReceiveBatch(std::span<Datagram> slots) override;
  Error Send(std::span<uint8_t> p, const net::AddrPort& to) override;
  Error SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to) override;
  Error Close() override;
  bool Connected() const override { return o_.Connected; }

  // A new server address (connected mode): a socket toward another one is closed.
  void SetConnectAddr(const net::AddrPort& addr);
  net::AddrPort ConnectAddr() const;
  void SetReserved(const net::AddrPort& endpoint, const Reserved& reserved);
  void ClearReserved();
  void SetRewriteReserved(bool on);

 private:
  // The socket, opened toward remote when there is none; null once closed.
  Result<net::PacketConnPtr> Socket(const net::AddrPort& remote, bool open);

  ClientBindOptions o_;
  mutable std::mutex mu_;  // conn_, conn_remote_, closed_, the connect address, reserved_
  net::PacketConnPtr conn_;
  bool closed_ = false;
  CondVar opened_;
  Mutex open_mu_;  // one open at a time
  std::map<net::AddrPort, Reserved> reserved_;
};

}  // namespace torvane::transport::wireguard
