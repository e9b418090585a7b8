#pragma once
// Session tickets of the server: what a resumed handshake needs (suite, the TLS 1.3 resumption
// PSK or the TLS 1.2 master secret, server name, ALPN, issue time, lifetime), sealed with
// AES-256-GCM under a key that is drawn at random when the sealer is made and never leaves
// memory. Tickets therefore last as long as the
// process (or the sealer); one that does not open is simply not taken.
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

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
  uint32_t max_early_data = 0;      // announced with the ticket (0: no early data)
  Bytes quic_transport_parameters;  // QUIC: our parameters when the ticket was issued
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

// Refuses a second use of one early-data hello (RFC 8446 section 8.2): the binders of hellos
// whose early data was taken are kept for as long as a ticket's age may be off (the window),
// at most `capacity`. A full guard takes no more early data until entries age out, so that a
// flood turns early data off instead of growing memory.
class ReplayGuard {
 public:
  explicit ReplayGuard(Duration window = seconds(10), size_t capacity = 100000)
      : window_(window), capacity_(capacity) {}
  Duration Window() const { return window_; }
  // True the first time this binder is seen within the window.
  bool FirstUse(ByteView binder, WallTime now);

 private:
  const Duration window_;
  const size_t capacity_;
  std::mutex mu_;
  std::deque<std::pair<WallTime, std::string>> order_;
  std::unordered_set<std::string> seen_;
};

}  // namespace torvane::tls
