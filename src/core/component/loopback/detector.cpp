#include "core/component/loopback/detector.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/component/callbackconn/callbackconn.h"
#include "core/component/iface/iface.h"

namespace torvane::loopback {

const Error ErrReject = Error::Sentinel("reject loopback connection");

namespace {

// The local address of a connection as a destination would read it; invalid when unknown.
net::AddrPort LocalOf(const net::Addr& local) {
  if (!local.IsValid()) return {};
  // A socket's address (the usual case) needs no text parsed.
  if (const net::AddrPort& ap = local.AddrPort(); ap.Port() != 0 && ap.Addr().IsValid())
    return net::AddrPort(ap.Addr().Unmap(), ap.Port());
  constant::Metadata m;
  if (m.SetRemoteAddr(local) || !m.DstIP.IsValid()) return {};
  return net::AddrPort(m.DstIP.Unmap(), m.DstPort);
}

Error Reject(const constant::Metadata& metadata) {
  return Errorf("%w to: %s", ErrReject, metadata.RemoteAddress());
}

bool Disabled() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v != nullptr && ParseEnvBool(v);
  }();
  return disabled;
}

}  // namespace

bool ParseEnvBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

void Detector::Remotes::Add(net::AddrPort remote) {
  if (count++ == 0)
    first = std::move(remote);
  else
    more.push_back(std::move(remote));
}

void Detector::Remotes::Remove(const net::AddrPort& remote) {
  if (count == 0) return;
  if (first == remote) {
    if (!more.empty()) {
      first = std::move(more.back());
      more.pop_back();
    } else {
      first = {};
    }
    --count;
    return;
  }
  if (auto it = std::find(more.begin(), more.end(), remote); it != more.end()) {
    more.erase(it);
    --count;
  }
}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  net::AddrPort key = LocalOf(conn->LocalAddr());
  if (!key.IsValid()) return conn;
  net::AddrPort remote = LocalOf(conn->RemoteAddr());
  connMap.Compute(key, [&](const Remotes& old, bool) {
    Remotes remotes = old;
    remotes.Add(remote);
    return std::pair{std::move(remotes), xsync::ComputeUpdate};
  });
  return callbackconn::NewCloseCallbackConn(std::move(conn), [weak = weak_from_this(), key,
                                                              remote] {
    auto self = weak.lock();
    if (!self) return;
    self->connMap.Compute(key, [&](const Remotes& old, bool loaded) {
      if (!loaded) return std::pair{Remotes(), xsync::ComputeCancel};
      Remotes remotes = old;
      remotes.Remove(remote);
      const xsync::ComputeOp op = remotes.count == 0 ? xsync::ComputeDelete : xsync::ComputeUpdate;
      return std::pair{std::move(remotes), op};
    });
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  net::AddrPort key = LocalOf(conn->LocalAddr());
  if (!key.IsValid()) return conn;
  uint16_t port = key.Port();
  packetConnMap.Store(port, true);
  return callbackconn::NewCloseCallbackPacketConn(std::move(conn), [weak = weak_from_this(), port] {
    if (auto self = weak.lock()) self->packetConnMap.Delete(port);
  });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  net::IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  const auto loaded = connMap.Load(net::AddrPort(src, metadata.SrcPort));
  const Remotes& remotes = loaded.first;
  if (!loaded.second || remotes.count == 0) return {};
  // With our connection's remote unknown, the shared source decides.
  auto wentTo = [&remotes](const net::AddrPort& where) {
    return remotes.Any([&](const net::AddrPort& r) { return !r.IsValid() || r == where; });
  };
  net::IP in = metadata.InIP.Unmap();
  net::IP dst = metadata.DstIP.Unmap();
  bool inKnown = in.IsValid() && metadata.InPort != 0;
  bool dstKnown = dst.IsValid() && metadata.DstPort != 0;
  if (!inKnown && !dstKnown) return Reject(metadata);
  // The listener it was accepted on.
  if (inKnown && wentTo(net::AddrPort(in, metadata.InPort))) return Reject(metadata);
  // The destination, when that is where the connection itself was headed (taken transparently)
  // or nothing else is known. A proxy client's requested destination is not where its own
  // connection went.
  const bool transparent = metadata.Type == constant::Type::TUN ||
                           metadata.Type == constant::Type::REDIR ||
                           metadata.Type == constant::Type::TPROXY;
  if (dstKnown && (transparent || !inKnown) && wentTo(net::AddrPort(dst, metadata.DstPort)))
    return Reject(metadata);
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  net::IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if (!*local && !src.IsLoopback()) return {};
  if (packetConnMap.Load(metadata.SrcPort).second) return Reject(metadata);
  return {};
}

constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr conn) {
  return d ? d->NewConn(std::move(conn)) : conn;
}
constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr conn) {
  return d ? d->NewPacketConn(std::move(conn)) : conn;
}
Error CheckConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckConn(metadata) : Error();
}
Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata) {
  return d ? d->CheckPacketConn(metadata) : Error();
}

namespace {

struct ControlAPIAddresses {
  std::mutex mu;  // writers only; readers take the snapshot
  std::atomic<std::shared_ptr<const std::vector<net::AddrPort>>> list{
      std::make_shared<const std::vector<net::AddrPort>>()};
};

ControlAPIAddresses& ControlAPI() {
  static ControlAPIAddresses* const a =
      new ControlAPIAddresses;  // never destroyed: dials may run at exit
  return *a;
}

net::AddrPort Normalized(const net::AddrPort& a) {
  return net::AddrPort(a.Addr().Unmap(), a.Port());
}

// Whether a connection to `remote` can land on a listener bound to `api` (same port).
bool ReachesListener(const net::IP& remote, const net::IP& api) {
  if (remote == api) return true;
  // A connection to an unspecified address (0.0.0.0, "0", ::, ::ffff:0.0.0.0) goes to this
  // host: the kernel takes the source address as the destination, loopback when nothing is
  // bound. Wherever on this host the API listens, such a dial may reach it.
  if (remote.IsUnspecified()) return true;
  // A listener on the unspecified address takes connections to every address of this host.
  if (api.IsUnspecified()) {
    if (remote.IsLoopback()) return true;
    auto local = iface::IsLocalIp(remote);
    return local.ok() && *local;
  }
  return false;
}

}  // namespace

void AddControlAPIAddress(const net::AddrPort& address) {
  auto& a = ControlAPI();
  std::lock_guard lk(a.mu);
  auto next = std::make_shared<std::vector<net::AddrPort>>(*a.list.load());
  next->push_back(Normalized(address));
  a.list.store(std::move(next));
}

void RemoveControlAPIAddress(const net::AddrPort& address) {
  auto& a = ControlAPI();
  std::lock_guard lk(a.mu);
  auto next = std::make_shared<std::vector<net::AddrPort>>(*a.list.load());
  if (auto it = std::find(next->begin(), next->end(), Normalized(address)); it != next->end())
    next->erase(it);
  a.list.store(std::move(next));
}

Error CheckControlAPI(const net::AddrPort& remote) {
  if (!remote.IsValid()) return {};
  auto list = ControlAPI().list.load();
  if (list->empty()) return {};
  const net::AddrPort r = Normalized(remote);
  for (const net::AddrPort& api : *list) {
    if (api.Port() != r.Port() || !ReachesListener(r.Addr(), api.Addr())) continue;
    return Errorf("%w to: %s: it is the core's control API", ErrReject, r.String());
  }
  return {};
}

DetectorPtr NewDetector() { return Disabled() ? nullptr : std::make_shared<Detector>(); }

}  // namespace torvane::loopback
