// The rendezvous client's event-stream reader over arbitrary bytes, fed in pieces whose sizes
// come from byte 0: no fault, and every event it hands on has a name and data within the line
// limit.
#include <cstdint>
#include <string>

#include "core/transport/hysteria2/realm.h"

using namespace torvane;
namespace hy2 = transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 17;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  hy2::EventStreamReader r;
  size_t events = 0;
  auto on_event = [&](const std::string& kind, const std::string& body) {
    if (kind.empty() || kind.size() > 64 * 1024 || body.size() > 64 * 1024) __builtin_trap();
    ++events;
  };
  for (size_t at = 0; at < text.size(); at += piece)
    if (!r.Feed(text.substr(at, piece), on_event)) break;
  if (events > text.size()) __builtin_trap();
  return 0;
}
