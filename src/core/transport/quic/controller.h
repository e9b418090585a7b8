#pragma once
// Choosing a connection's congestion controller by name, for the protocols that name one in
// their options (TUIC, Hysteria2, MASQUE).
#include <cstdint>
#include <string_view>

#include "core/transport/quic/connection.h"

namespace torvane::transport::quic {

// Installs the controller named `name` (with the initial window cwnd, 0 for the default, and
// the BBR profile) on conn; nothing happens for a name outside the table.
void SetCongestionController(Connection& conn, std::string_view name, int64_t cwnd,
                             std::string_view profile);

}  // namespace torvane::transport::quic
