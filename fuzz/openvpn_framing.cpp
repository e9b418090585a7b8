// Outside text and bytes of the OpenVPN client: a static key file (tls-crypt) as the user gives
// it, and the length-prefixed packets of a TCP transport read from a server.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/transport/openvpn/config.h"
#include "core/transport/openvpn/packet_io.h"
#include "fuzz_conn.h"

namespace ovpn = torvane::transport::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto key = ovpn::DecodeStaticKey(std::string_view(reinterpret_cast<const char*>(data), size));
  if (key.ok() && key->size() != 256) std::abort();

  auto io = ovpn::NewTCPPacketIO(
      std::make_shared<torvane::fuzzing::InputConn>(data + 1, size - 1, data[0]));
  size_t total = 0;
  for (int i = 0; i < 4096; ++i) {
    auto p = io->ReadPacket(torvane::Background());
    if (!p.ok()) break;
    total += p->size() + 2;
    if (p->size() > 65535 || total > size - 1) std::abort();
  }
  return 0;
}
