// Response heads of upstream HTTP proxies and test servers over arbitrary bytes, read in
// pieces of varying size as the CONNECT exchange and URL tests read them, and a byte at a time
// as the WebSocket handshake reads them.
#include <cstdint>

#include "core/common/http/utils/response_head.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::InputConn conn(data + 1, size - 1, data[0]);
  httputils::ResponseReader reader(conn);
  for (int i = 0; i < 4; ++i) {
    auto head = reader.Read();
    if (!head.ok()) break;
    (void)head->Get("content-length");
  }
  (void)reader.TakeBuffered();
  fuzzing::InputConn exact(data + 1, size - 1, data[0]);
  for (int i = 0; i < 4; ++i) {
    auto head = httputils::ReadResponseHeadExact(exact);
    if (!head.ok()) break;
  }
  return 0;
}
