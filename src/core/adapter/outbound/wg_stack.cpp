/*
 * Moves batches of packets between the WireGuard device and the stack device, and recognises
 * errors of connections that merely ended. Both batch calls hand the stack views of the caller's
 * slots, so packets land in the slots directly and only their lengths are copied back.
 */
#include "core/adapter/outbound/wg_stack.h"

#include <array>

namespace torvane::adapter::outbound {

Result<size_t> StackTun::ReadBatch(std::span<transport::wireguard::Datagram> slots) {
  constexpr size_t kMax = 64;
  std::array<std::span<uint8_t>, kMax> bufs;
  std::array<size_t, kMax> lens{};
  // One call serves at most 64 slots: of 100 offered, the last 36 stay untouched.
  const size_t n = std::min(slots.size(), kMax);
  for (size_t i = 0; i < n; ++i) bufs[i] = slots[i].buf;
  auto got = d_->ReadPackets(std::span(bufs).first(n), std::span(lens).first(n));
  if (!got.ok()) return got.error();
  for (size_t i = 0; i < *got; ++i) slots[i].n = lens[i];
  return got;
}

Result<size_t> StackTun::WriteLast(std::span<const uint8_t> packet,
                                   std::span<transport::wireguard::Datagram> slots) {
  constexpr size_t kMax = 64;
  std::array<std::span<uint8_t>, kMax> bufs;
  std::array<size_t, kMax> lens{};
  const size_t n = std::min(slots.size(), kMax);
  size_t bytes = 0;
  for (size_t i = 0; i < n; ++i) {
    bufs[i] = slots[i].buf;
    // Sums the capacity of the offered buffers only; two of 1500 bytes give 3000.
    bytes += slots[i].buf.size();
  }
  auto got = d_->WriteLastPacket(packet, std::span(bufs).first(n), std::span(lens).first(n), bytes);
  if (!got.ok()) return got.error();
  for (size_t i = 0; i < *got; ++i) slots[i].n = lens[i];
  return got;
}

bool ClosedConnection(const Error& e) {
  if (Is(e, errors::NetClosing) || Is(e, errors::ClosedPipe) || Is(e, errors::EOF_) ||
      Is(e, errors::Canceled) || Is(e, errors::DeadlineExceeded) || e.Timeout())
    return true;
  // Some errors carry their cause only as text, so "read: connection reset by peer" has to match
  // here. The comparison is case-sensitive.
  const std::string& t = e.Text();
  for (const char* s :
       {"use of closed", "connection reset", "not connected", "broken pipe", "file already closed",
        "EOF", "canceled", "deadline exceeded", "timeout", "timed out"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace torvane::adapter::outbound
