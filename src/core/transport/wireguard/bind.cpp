/*
 * Moves WireGuard datagrams through a UDP socket that can be replaced while other threads use it.
 * UDPBind listens on a fixed local address, and ClientBind opens its socket on demand and opens
 * another after a failure. Both copy the socket pointer under mu_, do their I/O without the lock,
 * and on an error compare conn_ with their copy to tell a broken socket from a replaced one.
 * System sockets take the batched calls, while other packet connections go one datagram at a time.
 */
#include "core/transport/wireguard/bind.h"

#include <sys/socket.h>

#include <cerrno>

#include "core/common/net/sockaddr.h"
#include "core/common/net/socket.h"

namespace torvane::transport::wireguard {

namespace {

// Bounds the arrays kept on the stack. ReadBatch fills at most this many slots a call, while
// WriteBatch loops: 150 messages go as 64, 64 and 22 if the system takes each batch whole.
constexpr size_t kMaxBatch = 64;
// As large as the system lets us: a burst of a fast sender waits here instead of being dropped.
constexpr int kSocketBuffer = 7 << 20;

// Large socket buffers on a system socket (forced where we may, else up to the system's cap).
void GrowBuffers(const net::PacketConnPtr& conn) {
  auto udp = std::dynamic_pointer_cast<net::UDPConn>(conn);
  if (!udp) return;
  // The forced option passes the system's cap but needs privilege; when it fails, the ordinary
  // request follows.
  if (udp->Core().SetOption(SOL_SOCKET, SO_RCVBUFFORCE, kSocketBuffer))
    udp->SetReadBuffer(kSocketBuffer);
  if (udp->Core().SetOption(SOL_SOCKET, SO_SNDBUFFORCE, kSocketBuffer))
    udp->SetWriteBuffer(kSocketBuffer);
}

// Datagrams from a system socket with one recvmmsg, waiting for the first.
Result<size_t> ReadBatch(net::UDPConn& conn, std::span<Datagram> slots) {
  const size_t count = std::min(slots.size(), kMaxBatch);
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> from{};
  for (size_t i = 0; i < count; ++i) {
    iov[i] = iovec{slots[i].buf.data(), slots[i].buf.size()};
    msgs[i].msg_hdr.msg_name = &from[i];
    // The kernel overwrites this with the length of the sender's address, so it has to start as
    // the room available.
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  net::NetFD& fd = conn.Core().fd();
  net::NetFD::Use use(fd);
  if (!use) return errors::NetClosing;
  for (;;) {
    if (Error e = fd.Check(net::NetFD::kRead)) return conn.Core().OpErr("read", e);
    // The call itself does not block: it takes what is queued, and waiting is left to fd.Wait
    // below.
    const int n =
        ::recvmmsg(fd.Sysfd(), msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        // A datagram larger than its slot has lost its tail and is useless, so it is reported with
        // length 0. It still occupies its slot, and callers must expect empty entries.
        const bool cut = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        slots[i].n = cut ? 0 : msgs[i].msg_len;
        slots[i].from = net::FromSockAddr(reinterpret_cast<const sockaddr*>(&from[i]),
                                          msgs[i].msg_hdr.msg_namelen);
        // A dual-stack socket reports IPv4 senders as mapped IPv6 addresses; unmapping makes them
        // equal to the plain IPv4 form.
        slots[i].from = net::AddrPort(slots[i].from.Addr().Unmap(), slots[i].from.Port());
      }
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN) {
      if (Error e = fd.Wait(net::NetFD::kRead)) return conn.Core().OpErr("read", e);
      continue;
    }
    return conn.Core().OpErr("read", ErrnoError(errno));
  }
}

// Datagrams to one address from a system socket, with as few sendmmsg calls as it takes.
Error WriteBatch(net::UDPConn& conn, std::span<const std::span<uint8_t>> msgs,
                 const net::AddrPort& to) {
  net::NetFD& fd = conn.Core().fd();
  net::NetFD::Use use(fd);
  const net::Addr shown = net::Addr::UDP(to);
  if (!use) return conn.Core().OpErrTo("write", shown, errors::NetClosing);
  int family = 0;
  socklen_t family_len = sizeof family;
  // The destination has to be written in the socket's own family, which may differ from that of
  // the address, so the socket is asked for it.
  if (::getsockopt(fd.Sysfd(), SOL_SOCKET, SO_DOMAIN, &family, &family_len) != 0)
    return conn.Core().OpErrTo("write", shown, ErrnoError(errno));
  net::SockAddr sa;
  if (!net::ToSockAddr(to, family, sa))
    return conn.Core().OpErrTo("write", shown, Error::New("address of another family"));
  std::array<mmsghdr, kMaxBatch> hdr{};
  std::array<iovec, kMaxBatch> iov{};
  size_t done = 0;
  while (done < msgs.size()) {
    const size_t count = std::min(msgs.size() - done, kMaxBatch);
    for (size_t i = 0; i < count; ++i) {
      iov[i] = iovec{msgs[done + i].data(), msgs[done + i].size()};
      // Starts each header afresh, since sendmmsg writes its results into the entries of the round
      // before.
      hdr[i] = mmsghdr{};
      hdr[i].msg_hdr.msg_name = sa.get();
      hdr[i].msg_hdr.msg_namelen = sa.len;
      hdr[i].msg_hdr.msg_iov = &iov[i];
      hdr[i].msg_hdr.msg_iovlen = 1;
    }
    if (Error e = fd.Check(net::NetFD::kWrite)) return conn.Core().OpErrTo("write", shown, e);
    const int n = ::sendmmsg(fd.Sysfd(), hdr.data(), static_cast<unsigned>(count),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // The system may take only part of a batch. If 40 of the first 64 messages went out, the
      // next round starts at message 40.
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (Error e = fd.Wait(net::NetFD::kWrite)) return conn.Core().OpErrTo("write", shown, e);
    } else {
      // A result of 0 sets no errno, so it is reported as EIO rather than retried without end.
      // Messages sent in earlier rounds stay sent, and the caller is not told how many.
      return conn.Core().OpErrTo("write", shown, ErrnoError(n < 0 ? errno : EIO));
    }
  }
  return {};
}

// Datagrams one by one through a packet connection that is not the system's (a proxy's).
Error WriteEach(net::PacketConn& conn, std::span<const std::span<uint8_t>> msgs,
                const net::AddrPort& to) {
  for (const std::span<uint8_t>& m : msgs)
    if (Error e = conn.WriteTo(m, net::Addr::UDP(to)).err) return e;
  return {};
}

// One datagram into the first slot, for sockets that are not the system's (a proxy's).
Result<size_t> ReadOne(Bind& bind, std::span<Datagram> slots) {
  // Goes through the bind's own Receive, so a bind whose Receive is built on ReceiveBatch must not
  // come here.
  auto n = bind.Receive(slots[0].buf, slots[0].from);
  if (!n.ok()) return n.error();
  slots[0].n = *n;
  return size_t(1);
}

}  // namespace

Result<size_t> Bind::ReceiveBatch(std::span<Datagram> slots) {
  if (slots.empty()) return size_t(0);
  return ReadOne(*this, slots);
}

Error Bind::SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to) {
  for (const std::span<uint8_t>& m : msgs)
    if (Error e = Send(m, to)) return e;
  return {};
}

Result<std::shared_ptr<UDPBind>> UDPBind::Listen(const net::AddrPort& local) {
  auto conn = net::ListenUDP("udp", local);
  if (!conn.ok()) return conn.error();
  GrowBuffers(*conn);
  auto b = std::make_shared<UDPBind>();
  b->conn_ = *conn;
  // Kept so that SetListenPort can bind the new port on the same address.
  b->ip_ = local.Addr();
  return b;
}

// The returned copy keeps the socket object alive, so a caller can block on it without mu_ while
// Close or SetListenPort swaps conn_.
net::PacketConnPtr UDPBind::Conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

Result<size_t> UDPBind::Receive(std::span<uint8_t> p, net::AddrPort& from) {
  for (;;) {
    net::PacketConnPtr c = Conn();
    if (!c) return errors::NetClosing;
    net::Addr addr;
    net::IoResult r = c->ReadFrom(p, addr);
    if (!r.err) {
      from = addr.AddrPort();
      return r.n;
    }
    // A failed read has three causes: the bind was closed, the socket was swapped, or the socket
    // itself failed. Only the last passes the socket's own error to the caller.
    std::unique_lock lk(mu_);
    if (closed_) return errors::NetClosing;
    // A socket closed by SetListenPort: read from the new one.
    if (conn_ == c) return r.err;
  }
}

Result<size_t> UDPBind::ReceiveBatch(std::span<Datagram> slots) {
  if (slots.empty()) return size_t(0);
  for (;;) {
    net::PacketConnPtr c = Conn();
    if (!c) return errors::NetClosing;
    auto udp = std::dynamic_pointer_cast<net::UDPConn>(c);
    if (!udp) return ReadOne(*this, slots);
    auto n = ReadBatch(*udp, slots);
    if (n.ok()) return n;
    std::unique_lock lk(mu_);
    if (closed_) return errors::NetClosing;
    // A socket closed by SetListenPort: read from the new one.
    if (conn_ == c) return n.error();
  }
}

Error UDPBind::Send(std::span<uint8_t> p, const net::AddrPort& to) {
  net::PacketConnPtr c = Conn();
  if (!c) return errors::NetClosing;
  return c->WriteTo(p, net::Addr::UDP(to)).err;
}

Error UDPBind::SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to) {
  net::PacketConnPtr c = Conn();
  if (!c) return errors::NetClosing;
  if (auto udp = std::dynamic_pointer_cast<net::UDPConn>(c)) return WriteBatch(*udp, msgs, to);
  return WriteEach(*c, msgs, to);
}

Error UDPBind::Close() {
  net::PacketConnPtr c;
  {
    // closed_ is set before the socket is closed, so a reader woken by the closing finds the
    // reason. A second Close finds no socket and succeeds.
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  return c ? c->Close() : Error();
}

Error UDPBind::SetListenPort(uint16_t port) {
  if (port == ListenPort()) return {};
  // The new socket is opened while the old one still works, so a port that cannot be bound leaves
  // the bind as it was.
  auto conn = net::ListenUDP("udp", net::AddrPort(ip_, port));
  if (!conn.ok()) return conn.error();
  GrowBuffers(*conn);
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    // Close may have run while the new socket was being opened; storing it now would leave it open
    // for good.
    if (closed_) {
      (*conn)->Close();
      return errors::NetClosing;
    }
    // The swap must come before the old socket is closed. A reader woken by the closing then sees
    // another conn_ and carries on; in the reverse order it could take the closing for a real
    // failure.
    old = std::exchange(conn_, *conn);
  }
  if (old) old->Close();
  return {};
}

uint16_t UDPBind::ListenPort() const {
  net::PacketConnPtr c = Conn();
  // Asks the socket rather than remembering the request, so a port picked by the system is
  // reported as it is; 0 means closed.
  return c ? c->LocalAddr().AddrPort().Port() : 0;
}

// Returns the current socket, opening one if allowed. With open false and no socket yet, the
// result is a success holding null, which the caller must test for.
Result<net::PacketConnPtr> ClientBind::Socket(const net::AddrPort& remote, bool open) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::NetClosing;
    if (conn_ || !open) return conn_;
  }
  // One thread opens at a time, and mu_ is free during the opening so that Close and
  // SetConnectAddr need not wait for it. The order is open_mu_ first, then mu_.
  std::lock_guard serial(open_mu_);
  net::AddrPort toward;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::NetClosing;
    // Another thread may have opened the socket while this one waited for open_mu_.
    if (conn_) return conn_;
    toward = o_.Connected ? o_.ConnectAddr : remote;
  }
  if (!toward.IsValid()) return Error::New("wireguard bind: no server address");
  auto conn = o_.Listen(toward);
  if (!conn.ok()) return conn.error();
  GrowBuffers(*conn);
  std::lock_guard lk(mu_);
  if (closed_ || (o_.Connected && o_.ConnectAddr != toward)) {
    // Closed, or moved to another server while this one opened: not used.
    (*conn)->Close();
    if (closed_) return errors::NetClosing;
    return Error::New("wireguard bind: server address changed");
  }
  conn_ = *conn;
  // Wakes a receiver that waits in ReceiveBatch for the first socket.
  opened_.notify_all();
  return conn_;
}

Result<size_t> ClientBind::Receive(std::span<uint8_t> p, net::AddrPort& from) {
  Datagram d{p};
  auto n = ReceiveBatch(std::span(&d, 1));
  if (!n.ok()) return n.error();
  from = d.from;
  return d.n;
}

// Keeps going through socket failures, which are reported to OnError, and returns no error but
// NetClosing.
Result<size_t> ClientBind::ReceiveBatch(std::span<Datagram> slots) {
  if (slots.empty()) return size_t(0);
  for (;;) {
    // Connected mode opens its socket here too; unconnected mode waits for the first send.
    auto c = Socket({}, o_.Connected);
    if (!c.ok()) {
      if (Is(c.error(), errors::NetClosing)) return c.error();
      if (o_.OnError) o_.OnError(c.error());
      std::unique_lock lk(mu_);
      // The pause keeps an opening that fails repeatedly from spinning; Close or a socket opened
      // by a sender ends it early.
      opened_.wait_for(lk, std::chrono::milliseconds(500), [&] { return closed_ || conn_; });
      continue;
    }
    if (!*c) {
      std::unique_lock lk(mu_);
      // In unconnected mode there is nothing to read until a send has opened the socket, so this
      // wait has no time limit.
      opened_.wait(lk, [&] { return closed_ || conn_; });
      continue;
    }
    Result<size_t> got = Error();
    if (auto udp = std::dynamic_pointer_cast<net::UDPConn>(*c)) {
      got = ReadBatch(*udp, slots);
    } else {
      // Reads directly instead of calling ReadOne, because this class's Receive calls ReceiveBatch
      // and the two would recurse without end.
      net::Addr addr;
      net::IoResult r = (*c)->ReadFrom(slots[0].buf, addr);
      if (r.err) {
        got = r.err;
      } else {
        slots[0].n = r.n;
        slots[0].from = addr.AddrPort();
        got = size_t(1);
      }
    }
    bool rewrite;
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::NetClosing;
      rewrite = o_.RewriteReserved;
      if (!got.ok()) {
        // A socket replaced by a new connect address ends its reads: go on with the next one.
        if (conn_ == *c) {
          // Only the socket still in use is dropped and reported. Closing it and calling OnError
          // happen below, after mu_ is released.
          conn_.reset();
        } else {
          continue;
        }
      }
    }
    if (!got.ok()) {
      (*c)->Close();
      if (o_.OnError) o_.OnError(got.error());
      continue;
    }
    // Bytes 1 to 3 are the reserved bytes of a WireGuard message, zero in the plain protocol, so
    // whatever the server put there is cleared before the message is handled.
    if (rewrite)
      for (size_t i = 0; i < *got; ++i)
        if (slots[i].n > 3) slots[i].buf[1] = slots[i].buf[2] = slots[i].buf[3] = 0;
    return got;
  }
}

Error ClientBind::Send(std::span<uint8_t> p, const net::AddrPort& to) {
  auto c = Socket(to, true);
  if (!c.ok()) return c.error();
  net::AddrPort dst;
  {
    std::lock_guard lk(mu_);
    // In connected mode the caller's address is ignored in favour of the configured one, which
    // also selects the reserved bytes.
    dst = o_.Connected ? o_.ConnectAddr : to;
    if (o_.RewriteReserved && p.size() > 3) {
      auto it = reserved_.find(dst);
      const Reserved& r = it != reserved_.end() ? it->second : o_.DefaultReserved;
      // Written straight into the caller's buffer, which is therefore changed by sending.
      p[1] = r[0];
      p[2] = r[1];
      p[3] = r[2];
    }
  }
  net::IoResult w = (*c)->WriteTo(p, net::Addr::UDP(dst));
  if (w.err && !Is(w.err, errors::NetClosing)) {
    // A socket that failed to send is dropped; the next send opens another.
    std::lock_guard lk(mu_);
    // Another thread may have replaced the socket already, and the new one must survive this
    // failure. A receiver still blocked on the dropped socket finds conn_ changed and moves on
    // without calling OnError.
    if (conn_ == *c) {
      conn_.reset();
      (*c)->Close();
    }
  }
  return w.err;
}

Error ClientBind::SendBatch(std::span<const std::span<uint8_t>> msgs, const net::AddrPort& to) {
  // Returns before Socket, so an empty batch does not open one.
  if (msgs.empty()) return {};
  auto c = Socket(to, true);
  if (!c.ok()) return c.error();
  net::AddrPort dst;
  {
    std::lock_guard lk(mu_);
    dst = o_.Connected ? o_.ConnectAddr : to;
    if (o_.RewriteReserved) {
      // The whole batch has one destination, so a single lookup serves every message.
      auto it = reserved_.find(dst);
      const Reserved& r = it != reserved_.end() ? it->second : o_.DefaultReserved;
      for (const std::span<uint8_t>& p : msgs)
        if (p.size() > 3) std::copy(r.begin(), r.end(), p.begin() + 1);
    }
  }
  auto udp = std::dynamic_pointer_cast<net::UDPConn>(*c);
  Error err = udp ? WriteBatch(*udp, msgs, dst) : WriteEach(**c, msgs, dst);
  if (err && !Is(err, errors::NetClosing)) {
    // A socket that failed to send is dropped; the next send opens another.
    std::lock_guard lk(mu_);
    if (conn_ == *c) {
      conn_.reset();
      (*c)->Close();
    }
  }
  return err;
}

Error ClientBind::Close() {
  net::PacketConnPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
    // Releases a receiver in either wait of ReceiveBatch, which then sees closed_ and returns.
    opened_.notify_all();
  }
  return c ? c->Close() : Error();
}

void ClientBind::SetConnectAddr(const net::AddrPort& addr) {
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    if (o_.ConnectAddr == addr) return;
    o_.ConnectAddr = addr;
    // Only a connected socket is tied to the server's address. Taking it out makes the next Socket
    // call open one toward the new address, and an opening already under way is discarded there
    // when it finds the address changed.
    if (o_.Connected) old = std::move(conn_);
  }
  if (old) old->Close();
}

net::AddrPort ClientBind::ConnectAddr() const {
  std::lock_guard lk(mu_);
  return o_.ConnectAddr;
}

void ClientBind::SetReserved(const net::AddrPort& endpoint, const Reserved& reserved) {
  std::lock_guard lk(mu_);
  // Matches address and port exactly; destinations without an entry use DefaultReserved.
  reserved_[endpoint] = reserved;
}

void ClientBind::ClearReserved() {
  std::lock_guard lk(mu_);
  reserved_.clear();
}

void ClientBind::SetRewriteReserved(bool on) {
  std::lock_guard lk(mu_);
  // Governs both directions: filling the bytes on sending and clearing them on receipt.
  o_.RewriteReserved = on;
}

}  // namespace torvane::transport::wireguard
