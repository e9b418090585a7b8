#pragma once
// The gost-plugin transport: the Shadowsocks stream inside a WebSocket, optionally over TLS,
// optionally as the one stream of an smux (version 1) session over it.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/transport/mux/session.h"
#include "core/transport/v2ray-plugin/v2ray_plugin.h"

namespace torvane::transport::gost {

// The gost-plugin settings are the v2ray-plugin ones without the HTTP-upgrade pair.
using Option = v2rayplugin::Option;

// Opens the WebSocket over conn under ctx; with Mux, an smux session in it carrying one
// stream. On failure conn is left to the caller.
Result<net::ConnPtr> NewGostWebsocket(const ContextPtr& ctx, const net::ConnPtr& conn,
                                      const Option& option,
                                      const tls::TLSClientConfigPtr& tls_config);

// The smux settings of GOST's one-stream sessions: keep-alive off (its interval 10 s and time-out
// 30 s unused), frames of at most 32768 bytes, a 4 MiB session buffer, 64 KiB stream buffers.
mux::SmuxConfig SmuxSettings();

// The client end of an smux (version 1) session over carrier with its one stream opened;
// closing the stream ends the session and the carrier.
Result<net::ConnPtr> OpenSmuxStream(net::ConnPtr carrier, const mux::SmuxConfig& config);

}  // namespace torvane::transport::gost
