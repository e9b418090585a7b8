// The STUN reader over arbitrary datagrams: no fault; a message it accepts as a Binding answer
// has the STUN shape and a valid mapped address; a request it writes has that shape too and is
// never taken for an answer.
#include <cstdint>
#include <span>

#include "core/transport/hysteria2/stun.h"

using namespace torvane;
namespace hy2 = transport::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  auto r = hy2::ParseStunBindingResponse(b);
  if (r && (!hy2::LooksLikeStun(b) || !r->mapped.IsValid())) __builtin_trap();
  hy2::StunTxID id;
  auto req = hy2::EncodeStunBindingRequest(id);
  if (!hy2::LooksLikeStun(req) || hy2::ParseStunBindingResponse(req)) __builtin_trap();
  return 0;
}
