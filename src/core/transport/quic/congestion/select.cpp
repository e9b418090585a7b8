/*
 * Maps a configured name to a newly built congestion controller and works out its window sizes in
 * bytes. SetCongestionController takes the packet size from the connection, lets
 * NewCongestionController build the controller, and hands ownership of the result to the
 * connection. An unknown name travels between the two as a null pointer.
 */
#include "core/transport/quic/congestion/select.h"

#include "core/transport/quic/congestion/arith.h"
#include "core/transport/quic/congestion/bbr_sender.h"
#include "core/transport/quic/congestion/cubic.h"
#include "core/transport/quic/congestion/v2/bbr_sender.h"

namespace torvane::transport::quic::congestion {

namespace {

constexpr int64_t kDefaultWindowPackets = 32;
constexpr ByteCount kMaxWindowPackets = 20000;
// The first BBR counts its initial window in datagrams of this size.
constexpr ByteCount kBBRv1WindowDatagram = 1280;
constexpr ByteCount kBBRv1MaxWindow = 12800000;

}  // namespace

std::unique_ptr<CongestionControl> NewCongestionController(std::string_view name,
                                                           uint16_t initialPacketSize, int64_t cwnd,
                                                           std::string_view profile) {
  const ByteCount p = initialPacketSize;
  // A window of no datagrams (or fewer) would never send: the default stands in.
  if (cwnd <= 0) cwnd = kDefaultWindowPackets;
  if (name == "cubic" || name == "new_reno") {
    // Both names build the same sender, and the first argument switches it to Reno. With 1350-byte
    // packets it starts at 32 x 1350 = 43200 bytes.
    return NewCubicSender(name == "new_reno", p, kDefaultWindowPackets * p, kMaxWindowPackets * p);
  }
  if (name == "bbr_selvane_v1") {
    // The window does not depend on the packet size here: a cwnd of 20 gives 25600 bytes.
    return NewBBRSender(p, WrapMul(cwnd, kBBRv1WindowDatagram), kBBRv1MaxWindow);
  }
  if (name == "bbr_selvane_v2" || name == "bbr") {
    return v2::NewBBRSender(p, WrapMul(cwnd, p), kMaxWindowPackets * p, profile);
  }
  return nullptr;
}

void SetCongestionController(ControllerHost& conn, std::string_view name, int64_t cwnd,
                             std::string_view profile) {
  auto controller = NewCongestionController(name, conn.InitialPacketSize(), cwnd, profile);
  // Without this check an unknown name would replace the connection's working controller with
  // null.
  if (controller != nullptr) conn.SetCongestionControl(std::move(controller));
}

}  // namespace torvane::transport::quic::congestion
