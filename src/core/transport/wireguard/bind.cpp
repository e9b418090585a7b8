#include "core/transport/wireguard/bind.h"

#include "core/common/net/socket.h"

namespace torvane::transport::wireguard {

Result<std::shared_ptr<UDPBind>> UDPBind::Listen(const net::AddrPort& local) {
  auto conn = net::ListenUDP("udp", local);
  if (!conn.ok()) return conn.error();
  auto b = std::make_shared<UDPBind>();
  b->conn_ = *conn;
  b->ip_ = local.Addr();
  return b;
}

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
    std::unique_lock lk(mu_);
    if (closed_) return errors::NetClosing;
    // A socket closed by SetListenPort: read from the new one.
    if (conn_ == c) return r.err;
  }
}

Error UDPBind::Send(std::span<uint8_t> p, const net::AddrPort& to) {
  net::PacketConnPtr c = Conn();
  if (!c) return errors::NetClosing;
  return c->WriteTo(p, net::Addr::UDP(to)).err;
}

Error UDPBind::Close() {
  net::PacketConnPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  return c ? c->Close() : Error();
}

Error UDPBind::SetListenPort(uint16_t port) {
  if (port == ListenPort()) return {};
  auto conn = net::ListenUDP("udp", net::AddrPort(ip_, port));
  if (!conn.ok()) return conn.error();
  net::PacketConnPtr old;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      (*conn)->Close();
      return errors::NetClosing;
    }
    old = std::exchange(conn_, *conn);
  }
  if (old) old->Close();
  return {};
}

uint16_t UDPBind::ListenPort() const {
  net::PacketConnPtr c = Conn();
  return c ? c->LocalAddr().AddrPort().Port() : 0;
}

Result<net::PacketConnPtr> ClientBind::Socket(const net::AddrPort& remote, bool open) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::NetClosing;
    if (conn_ || !open) return conn_;
  }
  std::lock_guard serial(open_mu_);
  net::AddrPort toward;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::NetClosing;
    if (conn_) return conn_;
    toward = o_.Connected ? o_.ConnectAddr : remote;
  }
  if (!toward.IsValid()) return Error::New("wireguard bind: no server address");
  auto conn = o_.Listen(toward);
  if (!conn.ok()) return conn.error();
  std::lock_guard lk(mu_);
  if (closed_ || (o_.Connected && o_.ConnectAddr != toward)) {
    // Closed, or moved to another server while this one opened: not used.
    (*conn)->Close();
    if (closed_) return errors::NetClosing;
    return Error::New("wireguard bind: server address changed");
  }
  conn_ = *conn;
  opened_.notify_all();
  return conn_;
}

Result<size_t> ClientBind::Receive(std::span<uint8_t> p, net::AddrPort& from) {
  for (;;) {
    // Connected mode opens its socket here too; unconnected mode waits for the first send.
    auto c = Socket({}, o_.Connected);
    if (!c.ok()) {
      if (Is(c.error(), errors::NetClosing)) return c.error();
      if (o_.OnError) o_.OnError(c.error());
      std::unique_lock lk(mu_);
      opened_.wait_for(lk, std::chrono::milliseconds(500), [&] { return closed_ || conn_; });
      continue;
    }
    if (!*c) {
      std::unique_lock lk(mu_);
      opened_.wait(lk, [&] { return closed_ || conn_; });
      continue;
    }
    net::Addr addr;
    net::IoResult r = (*c)->ReadFrom(p, addr);
    bool rewrite;
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::NetClosing;
      rewrite = o_.RewriteReserved;
      if (r.err) {
        // A socket replaced by a new connect address ends its reads: go on with the next one.
        if (conn_ == *c) {
          conn_.reset();
        } else {
          continue;
        }
      }
    }
    if (r.err) {
      (*c)->Close();
      if (o_.OnError) o_.OnError(r.err);
      continue;
    }
    from = addr.AddrPort();
    if (rewrite && r.n > 3) p[1] = p[2] = p[3] = 0;
    return r.n;
  }
}

Error ClientBind::Send(std::span<uint8_t> p, const net::AddrPort& to) {
  auto c = Socket(to, true);
  if (!c.ok()) return c.error();
  net::AddrPort dst;
  {
    std::lock_guard lk(mu_);
    dst = o_.Connected ? o_.ConnectAddr : to;
    if (o_.RewriteReserved && p.size() > 3) {
      auto it = reserved_.find(dst);
      const Reserved& r = it != reserved_.end() ? it->second : o_.DefaultReserved;
      p[1] = r[0];
      p[2] = r[1];
      p[3] = r[2];
    }
  }
  net::IoResult w = (*c)->WriteTo(p, net::Addr::UDP(dst));
  if (w.err && !Is(w.err, errors::NetClosing)) {
    // A socket that failed to send is dropped; the next send opens another.
    std::lock_guard lk(mu_);
    if (conn_ == *c) {
      conn_.reset();
      (*c)->Close();
    }
  }
  return w.err;
}

Error ClientBind::Close() {
  net::PacketConnPtr c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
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
  reserved_[endpoint] = reserved;
}

void ClientBind::ClearReserved() {
  std::lock_guard lk(mu_);
  reserved_.clear();
}

void ClientBind::SetRewriteReserved(bool on) {
  std::lock_guard lk(mu_);
  o_.RewriteReserved = on;
}

}  // namespace torvane::transport::wireguard
