#include "core/component/loopback/detector.h"

#include <cstdlib>

#include "core/common/callback/callback.h"
#include "core/common/format.h"
#include "core/component/iface/iface.h"

namespace torvane::loopback {

const Error ErrReject = Error::Sentinel("reject loopback connection");

namespace {

// The local address of a connection as a destination would read it; invalid when unknown.
net::AddrPort LocalOf(const net::Addr& local) {
  constant::Metadata m;
  if (m.SetRemoteAddr(local) || !m.DstIP.IsValid()) return {};
  return net::AddrPort(m.DstIP.Unmap(), m.DstPort);
}

Error Reject(const constant::Metadata& metadata) { return Errorf("%w to: %s", ErrReject, metadata.RemoteAddress()); }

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

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  net::AddrPort key = LocalOf(conn->LocalAddr());
  if (!key.IsValid()) return conn;
  connMap.Store(key, LocalOf(conn->RemoteAddr()));
  return callback::NewCloseCallbackConn(std::move(conn), [weak = weak_from_this(), key] {
    if (auto self = weak.lock()) self->connMap.Delete(key);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  net::AddrPort key = LocalOf(conn->LocalAddr());
  if (!key.IsValid()) return conn;
  uint16_t port = key.Port();
  packetConnMap.Store(port, true);
  return callback::NewCloseCallbackPacketConn(std::move(conn), [weak = weak_from_this(), port] {
    if (auto self = weak.lock()) self->packetConnMap.Delete(port);
  });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  net::IP src = metadata.SrcIP.Unmap();
  if (!src.IsValid()) return {};
  auto [remote, ours] = connMap.Load(net::AddrPort(src, metadata.SrcPort));
  if (!ours) return {};
  // Where the captured connection arrived: the listener's own address for a proxy port, the
  // destination for a connection taken from the TUN device. With neither known, or our
  // connection's remote unknown, the shared source decides.
  if (!remote.IsValid()) return Reject(metadata);
  net::IP in = metadata.InIP.Unmap();
  net::IP dst = metadata.DstIP.Unmap();
  bool inKnown = in.IsValid() && metadata.InPort != 0;
  bool dstKnown = dst.IsValid() && metadata.DstPort != 0;
  if (!inKnown && !dstKnown) return Reject(metadata);
  if (inKnown && net::AddrPort(in, metadata.InPort) == remote) return Reject(metadata);
  if (dstKnown && net::AddrPort(dst, metadata.DstPort) == remote) return Reject(metadata);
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

DetectorPtr NewDetector() { return Disabled() ? nullptr : std::make_shared<Detector>(); }

}  // namespace torvane::loopback
