/*
 * Maps protocol names to Protocol values and back, and builds the session for a chosen framing
 * over a carrier, which moves into that framing's factory.
 */
#include "core/transport/mux/session.h"

#include "core/common/encoding/format.h"

namespace torvane::transport::mux {

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::H2Mux;
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::Yamux;
  return Error::New("unknown protocol: " + std::string(name));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::H2Mux: return "h2mux";
    case Protocol::Smux: return "smux";
    case Protocol::Yamux: return "yamux";
  }
  return "h2mux";
}

Result<SessionPtr> NewSession(Protocol protocol, net::ConnPtr carrier, bool client) {
  switch (protocol) {
    // A client must name its smux version, here 1; the server passes 0 and takes the version from
    // the client's first frame.
    case Protocol::Smux: return NewSmuxSession(std::move(carrier), client, client ? 1 : 0);
    case Protocol::Yamux: return NewYamuxSession(std::move(carrier), client);
    case Protocol::H2Mux: return NewH2MuxSession(std::move(carrier), client);
  }
  return Error::New("unknown protocol");
}

}  // namespace torvane::transport::mux
