// The Hysteria2 stream messages: byte 0 seeds the read sizes, byte 1 picks the reader (even:
// the service's TCP request after its 0x401, odd: the client's answer), the rest is what the
// peer sends. Whatever a reader takes must round-trip through its encoder.
#include <cstdint>

#include "core/transport/hysteria2/protocol.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace hy2 = transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzing::InputConn conn(data + 2, size - 2, data[0]);
  if (data[1] % 2 == 0) {
    auto addr = hy2::ReadTCPRequest(conn);
    if (!addr.ok()) return 0;
    if (addr->empty() || addr->size() > hy2::kMaxAddressLength) __builtin_trap();
    hy2::Bytes again = hy2::EncodeTCPRequest(*addr);
    fuzzing::InputConn back(again.data() + 2, again.size() - 2, 0);
    auto addr2 = hy2::ReadTCPRequest(back);
    if (!addr2.ok() || *addr2 != *addr) __builtin_trap();
    return 0;
  }
  auto resp = hy2::ReadTCPResponse(conn);
  if (!resp.ok()) return 0;
  hy2::Bytes again = hy2::EncodeTCPResponse(resp->ok, resp->message);
  fuzzing::InputConn back(again.data(), again.size(), 0);
  auto resp2 = hy2::ReadTCPResponse(back);
  if (!resp2.ok() || resp2->ok != resp->ok || resp2->message != resp->message) __builtin_trap();
  return 0;
}
