#pragma once
// The serving end of the multiplexed sessions that VMess (command 3, the reserved destination
// "v1.mux.cool") and VLESS (command 3) clients open: every sub-stream reaches the tunnel through
// the listener bridge as a stream or a packet flow of its own, with the connection's protocol,
// source and user and the sub-stream's destination. A UDP flow that carries a global id can be
// taken over by a later sub-stream with the same id (xudp_flows.h).
#include <string>
#include <string_view>

#include "core/listener/bridge/bridge.h"
#include "core/transport/vmessmux/mux.h"

namespace torvane::listener::vmess {

// Serves the session on conn until it ends, then closes conn. Sub-streams that name the
// session's own reserved name (a session inside a session) are refused.
Error ServeMux(const ContextPtr& ctx, net::ConnPtr conn, const bridge::InboundContext& metadata,
               const bridge::ListenerHandlerPtr& handler, transport::vmessmux::Limits limits = {});

// The key under which a UDP flow with a global id may be resumed: flows of one listener and
// one user with the same id (xudp_flows.h).
std::string XudpFlowKey(const void* listener, std::string_view user,
                        const transport::vmessmux::GlobalId& id);

// Lets the bridge open sessions for streams to the reserved name (once per process).
void RegisterMuxLayer();

}  // namespace torvane::listener::vmess
