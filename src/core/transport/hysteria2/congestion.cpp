/*
 * Installs the chosen congestion controller on a QUIC connection, replacing whatever it ran
 * before.
 */
#include "core/transport/hysteria2/congestion.h"

#include "core/transport/quic/congestion/brutal.h"
#include "core/transport/quic/controller.h"

namespace torvane::transport::hysteria2 {

// The rate is capped at 2^50 bytes per second before the cast, so a huge 64-bit value cannot reach
// ByteCount unbounded.
void UseBrutal(quic::Connection& conn, uint64_t bytes_per_second) {
  conn.SetCongestionControl(
      quic::congestion::NewBrutalSender(static_cast<quic::congestion::ByteCount>(
          std::min<uint64_t>(bytes_per_second, uint64_t{1} << 50))));
}

void UseBBR(quic::Connection& conn, int64_t cwnd, std::string_view profile) {
  quic::SetCongestionController(conn, "bbr", cwnd, profile);
}

}  // namespace torvane::transport::hysteria2
