#pragma once
// The congestion controllers of a Hysteria2 connection: the fixed-rate sender (Brutal) at an
// agreed rate, or BBR when no rate was agreed.
#include <cstdint>
#include <string_view>

#include "core/transport/quic/connection.h"

namespace torvane::transport::hysteria2 {

// Runs conn under the fixed-rate sender at bytes_per_second.
void UseBrutal(quic::Connection& conn, uint64_t bytes_per_second);
// Runs conn under BBR ("bbr") with the initial window cwnd (0: 32 packets) and the profile.
void UseBBR(quic::Connection& conn, int64_t cwnd, std::string_view profile);

}  // namespace torvane::transport::hysteria2
