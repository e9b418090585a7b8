#pragma once
// Session tickets of the server: what a resumed handshake needs (suite, the TLS 1.3 resumption
// PSK or the TLS 1.2 master secret, server name, ALPN, issue time, lifetime), sealed with
// AES-256-GCM under a key that is drawn at random when the sealer is made and never leaves
// memory. Tickets therefore last as long as the
// process (or the sealer); one that does not open is simply not taken.
#include <optional>
#include <string>

#include "core/common/runtime/time.h"
#include "core/component/tls/clock.h"
#include "core/component/tls/wire.h"

namespace torvane::tls {

struct TicketState {
  uint16_t suite = 0;
  Bytes psk;
  std::string server_name, alpn;
  uint32_t age_add = 0;
  WallTime issued{};
  Duration lifetime{};
};

class TicketSealer {
 public:
  TicketSealer();  // a fresh random key
  Bytes Seal(const TicketState& state) const;
  // The state of a ticket this sealer made, nullopt for anything else.
  std::optional<TicketState> Open(ByteView ticket) const;

 private:
  Bytes name_, key_;  // the name tells our tickets from others at a glance
};

}  // namespace torvane::tls
