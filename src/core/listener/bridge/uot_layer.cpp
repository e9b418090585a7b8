// The UDP-over-TCP layers of the bridge: the stream after the reserved name carries datagrams.
#include <mutex>

#include "core/listener/bridge/bridge.h"
#include "core/transport/uot/uot.h"

namespace torvane::listener::bridge {

namespace uot = transport::uot;

// Registers both layers at most once per process: std::call_once lets repeated or concurrent calls
// return without registering again.
void RegisterUoTLayers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterSpecialLayer(SpecialLayer::UoTV1, std::string(uot::kLegacyMagicAddress),
                         [](const ContextPtr& ctx, net::ConnPtr conn, const InboundContext& m,
                            const std::shared_ptr<ListenerHandler>& h) -> Error {
                           // Nothing is read from the stream before the handover; the second
                           // argument stays empty where the newer layer passes its parsed request.
                           return h->NewPacketConnection(
                               ctx, uot::NewServerConn(std::move(conn), {}), UpstreamMetadata(m));
                         });
    RegisterSpecialLayer(SpecialLayer::UoTV2, std::string(uot::kMagicAddress),
                         [](const ContextPtr& ctx, net::ConnPtr conn, const InboundContext& m,
                            const std::shared_ptr<ListenerHandler>& h) -> Error {
                           // The request has to arrive within 60 seconds, so a client that opens
                           // the stream and stays silent cannot hold this call open.
                           conn->SetReadDeadline(After(std::chrono::seconds(60)));
                           auto req = uot::ReadRequest(*conn);
                           if (!req.ok()) return req.error();
                           // Lifted before the handover, or the limit meant for the request would
                           // also end reads of the datagram flow.
                           conn->SetReadDeadline(kNoDeadline);
                           return h->NewPacketConnection(
                               ctx, uot::NewServerConn(std::move(conn), *req), UpstreamMetadata(m));
                         });
  });
}

}  // namespace torvane::listener::bridge
