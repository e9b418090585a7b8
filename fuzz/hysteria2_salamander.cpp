// Salamander: any datagram reads back without fault (or is dropped when too short), and what
// it obfuscates reads back as itself. Byte 0 splits the password from the packet.
#include <cstdint>
#include <string>
#include <vector>

#include "core/transport/hysteria2/salamander.h"

using namespace torvane;
namespace hy2 = transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  hy2::Salamander s(std::string(reinterpret_cast<const char*>(data + 1), split));
  std::span<const uint8_t> packet(data + 1 + split, size - 1 - split);
  std::vector<uint8_t> out(packet.size() + hy2::Salamander::kSaltLen);
  const size_t n = s.Deobfuscate(packet, out);
  if (packet.size() <= hy2::Salamander::kSaltLen ? n != 0 : n != packet.size() - 8)
    __builtin_trap();
  std::vector<uint8_t> sealed(packet.size() + hy2::Salamander::kSaltLen), back(packet.size());
  s.Obfuscate(packet, sealed);
  if (!packet.empty() && (s.Deobfuscate(sealed, back) != packet.size() ||
                          !std::equal(back.begin(), back.end(), packet.begin())))
    __builtin_trap();
  return 0;
}
