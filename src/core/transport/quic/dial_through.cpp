/*
 * Splits a dial in two: ResolveUDP turns a name into an address string, and DialThrough parses
 * that string and runs QUIC to it over a new packet socket.
 */
#include "core/transport/quic/dial_through.h"

#include "core/transport/quic/endpoint.h"

namespace torvane::transport::quic {

Result<std::string> ResolveUDP(const ContextPtr& ctx, const constant::DialerPtr& dialer,
                               const std::string& address) {
  auto c = dialer->DialContext(ctx, "udp", address);
  if (!c.ok()) return c.error();
  // The address the dialer connected to is the answer; it is taken as text before the socket
  // closes.
  std::string remote = (*c)->RemoteAddr().String();
  (*c)->Close();
  return remote;
}

Result<ConnectionPtr> DialThrough(const ContextPtr& ctx, const constant::DialerPtr& dialer,
                                  const std::string& resolved, const tls::TLSClientConfigPtr& tls,
                                  const std::string& server_name, const Config& config,
                                  bool early) {
  auto ap = net::AddrPort::Parse(resolved);
  if (!ap.ok()) return ap.error();
  // Built before the socket is opened, so a failure here leaves no socket to close.
  auto engine = tls::QUICClientConfig(ctx, tls, server_name);
  if (!engine.ok()) return engine.error();
  auto pc = dialer->ListenPacket(ctx, "udp", "", *ap);
  if (!pc.ok()) return pc.error();
  return Dial(ctx, *pc, net::Addr::UDP(*ap), *engine, config, early);
}

}  // namespace torvane::transport::quic
