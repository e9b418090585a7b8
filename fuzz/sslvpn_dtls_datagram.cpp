// What the DTLS channel does with a datagram from the gateway, and the session identifier text
// of the tunnel reply.
#include <cstdint>
#include <string>

#include "sslvpn/utils/utils.h"
#include "sslvpn/vpn/dtls.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> d(data, size);
  auto action = sslvpn::vpn::ClassifyDatagram(d);
  if (action == sslvpn::vpn::DatagramAction::kDeliver)
    (void)sslvpn::utils::ResolvePacket(d.subspan(1));
  (void)sslvpn::vpn::DecodeSessionId(std::string(reinterpret_cast<const char*>(data), size));
  (void)sslvpn::vpn::DtlsCipherSuite(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
