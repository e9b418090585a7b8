// The multiplexed-session layer of the bridge: a stream to the session destination carries a
// multiplexed session, whose inner streams and packet flows come back to the same handler with
// their own destinations (and the context of the outer stream: its additions and user).
#include <mutex>

#include "core/common/utils/bps.h"
#include "core/listener/bridge/bridge.h"
#include "core/log/log.h"
#include "core/transport/mux/protocol.h"
#include "core/transport/mux/service.h"

namespace torvane::listener::bridge {

namespace {

namespace mux = transport::mux;
namespace s5 = transport::socks5;

Socksaddr FromSocks(const s5::Addr& a) {
  if (net::Addr u = a.UDPAddr(); u.IsValid()) {
    return {u.AddrPort().Addr(), "", u.AddrPort().Port()};
  }
  Socksaddr out;
  if (auto split = net::SplitHostPort(a.String()); split.ok()) {
    out.Fqdn = split->first;
    out.Port = static_cast<uint16_t>(std::atoi(split->second.c_str()));
  }
  return out;
}

Error ServeMux(const ContextPtr& ctx, net::ConnPtr conn, const InboundContext& m,
               const std::shared_ptr<ListenerHandler>& h) {
  const auto& opt = h->Config().MuxOption;
  mux::ServiceOptions o;
  o.Padding = opt.Padding;
  o.Brutal.Enabled = opt.Brutal.Enabled;
  o.Brutal.SendBps = utils::StringToBps(opt.Brutal.Up);
  o.Brutal.ReceiveBps = utils::StringToBps(opt.Brutal.Down);
  const InboundContext outer = UpstreamMetadata(m);
  mux::ServiceHandler handler;
  handler.Stream = [ctx, h, outer](net::ConnPtr s, const s5::Addr& dest) {
    InboundContext inner = outer;
    inner.Destination = FromSocks(dest);
    if (Error e = h->NewConnection(ctx, s, inner)) {
      log::Debugln("[Mux] inner stream to %s: %s", dest.String(), e.Text());
      s->Close();
    }
  };
  handler.Packet = [ctx, h, outer](net::PacketConnPtr pc, const s5::Addr& dest) {
    InboundContext inner = outer;
    inner.Destination = FromSocks(dest);
    if (Error e = h->NewPacketConnection(ctx, std::move(pc), inner))
      log::Debugln("[Mux] inner packet flow: %s", e.Text());
  };
  return mux::ServeSession(std::move(conn), o, handler);
}

}  // namespace

void RegisterMuxLayer() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSpecialLayer(SpecialLayer::Mux, std::string(mux::kSessionDestination), ServeMux);
  });
}

}  // namespace torvane::listener::bridge
