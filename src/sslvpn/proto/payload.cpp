#include "sslvpn/proto/payload.h"

#include <mutex>

namespace torvane::sslvpn::proto {
namespace {
// Buffers kept for reuse; beyond this many a returned buffer is freed, so a burst does not pin
// its memory for the life of the process.
constexpr size_t kKept = 1024;
std::mutex g_mu;
std::vector<PayloadPtr> g_free;
}  // namespace

PayloadPtr GetPayloadBuffer() {
  {
    std::lock_guard lock(g_mu);
    if (!g_free.empty()) {
      PayloadPtr p = std::move(g_free.back());
      g_free.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<Payload>();
  p->Data.reserve(kPayloadSize);
  p->Data.resize(kPayloadSize);
  return p;
}

void PutPayloadBuffer(PayloadPtr p) {
  if (!p || p->Data.capacity() != kPayloadSize) return;
  p->Type = 0;
  p->Data.resize(kPayloadSize);
  std::lock_guard lock(g_mu);
  if (g_free.size() < kKept) g_free.push_back(std::move(p));
}

}  // namespace torvane::sslvpn::proto
