#pragma once
// QUIC connections of the core's clients (DNS upstreams, HTTP/3 carriers) through one of its
// dialers: the name is resolved once by a connected UDP socket that sends nothing, and the
// connection runs over a packet socket of the dialer toward that address and owns it.
#include <string>

#include "core/component/tls/tls_client.h"
#include "core/constant/adapters.h"
#include "core/transport/quic/connection.h"

namespace torvane::transport::quic {

// The resolved "ip:port" of address, through the dialer's UDP socket (no packet is sent).
Result<std::string> ResolveUDP(const ContextPtr& ctx, const constant::DialerPtr& dialer,
                               const std::string& address);

// Dials QUIC to resolved ("ip:port") over a packet socket of the dialer, with the TLS settings of
// tls for server_name (its verification, pin, client certificate, sessions and ECH), allowing
// 0-RTT when early. The socket is closed with the connection, also when the dial fails.
Result<ConnectionPtr> DialThrough(const ContextPtr& ctx, const constant::DialerPtr& dialer,
                                  const std::string& resolved, const tls::TLSClientConfigPtr& tls,
                                  const std::string& server_name, const Config& config, bool early);

}  // namespace torvane::transport::quic
