#include "core/listener/vmess/mux.h"

#include <mutex>

#include "core/common/net/addr.h"
#include "core/listener/vmess/xudp_flows.h"

namespace torvane::listener::vmess {

namespace mux = transport::vmessmux;

namespace {

bridge::Socksaddr FromTarget(const mux::Target& t) {
  if (auto ip = net::IP::Parse(t.host); ip.ok()) return {ip->Unmap(), "", t.port};
  return {{}, t.host, t.port};
}

}  // namespace

std::string XudpFlowKey(const void* listener, std::string_view user, const mux::GlobalId& id) {
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(listener));
  key += '/';
  key += std::to_string(user.size());
  key += ':';
  key.append(user);
  key += '/';
  static constexpr char kHex[] = "0123456789abcdef";
  for (uint8_t b : id) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

Error ServeMux(const ContextPtr& ctx, net::ConnPtr conn, const bridge::InboundContext& metadata,
               const bridge::ListenerHandlerPtr& handler, mux::Limits limits) {
  auto on_stream = [ctx, metadata, handler](net::ConnPtr c, const mux::Target& target) {
    if (target.host == mux::kDestination) {
      c->Close();
      return;
    }
    bridge::InboundContext m = metadata;
    m.Destination = FromTarget(target);
    if (handler->NewConnection(ctx, c, m)) c->Close();
  };
  auto on_packet = [ctx, metadata, handler](net::PacketConnPtr pc, const mux::Target& target,
                                            const std::optional<mux::GlobalId>& global_id) {
    bridge::InboundContext m = metadata;
    m.Destination = FromTarget(target);
    if (global_id && *global_id != mux::GlobalId{}) {
      // The flow of one local source may come back on another connection of the client.
      XudpFlows::Process().Serve(
          XudpFlowKey(handler.get(), bridge::UserOf(ctx), *global_id), pc,
          [&](net::PacketConnPtr flow) { handler->NewPacketConnection(ctx, flow, m); });
    } else {
      handler->NewPacketConnection(ctx, pc, m);
    }
    pc->Close();
  };
  Error err = mux::Session::Serve(std::move(conn), on_stream, on_packet, limits);
  // A session that ends by the peer's hanging up or going idle ended normally.
  return bridge::ShouldIgnorePacketError(err) ? Error() : err;
}

void RegisterMuxLayer() {
  static std::once_flag once;
  std::call_once(once, [] {
    bridge::RegisterSpecialLayer(
        bridge::SpecialLayer::VmessMux, std::string(mux::kDestination),
        [](const ContextPtr& ctx, net::ConnPtr conn, const bridge::InboundContext& m,
           const std::shared_ptr<bridge::ListenerHandler>& h) -> Error {
          return ServeMux(ctx, std::move(conn), m, h);
        });
  });
}

}  // namespace torvane::listener::vmess
