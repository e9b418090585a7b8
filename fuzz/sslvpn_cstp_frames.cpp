// CSTP frames from the gateway over arbitrary bytes, read in pieces of varying size into pooled
// buffers, each reframed as the sender would frame it back.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz_conn.h"
#include "sslvpn/auth/reader.h"
#include "sslvpn/vpn/cstp.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  sslvpn::auth::BufferedReader reader(conn);
  for (;;) {
    auto p = sslvpn::proto::GetPayloadBuffer();
    auto fr = sslvpn::vpn::ReadFrame(reader, *p);
    if (fr.err) {
      sslvpn::proto::PutPayloadBuffer(std::move(p));
      break;
    }
    if (!fr.dropped) {
      size_t len = p->Data.size();
      uint8_t type = p->Type;
      sslvpn::vpn::FramePayload(*p);
      if (type == sslvpn::vpn::kData && p->Data.size() != len + sslvpn::vpn::kCstpHeader)
        std::abort();
      if (p->Data.capacity() != sslvpn::proto::kPayloadSize)
        std::abort();  // framing stays in the buffer
    }
    sslvpn::proto::PutPayloadBuffer(std::move(p));
  }
  return 0;
}
