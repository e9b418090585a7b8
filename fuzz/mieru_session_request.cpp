// The SOCKS5 request a mieru client sends inside a session, and the reply a server sends back,
// each read from a stream in pieces and from bytes.
#include <cstdint>
#include <memory>

#include "core/transport/mieru/request.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace mt = transport::mieru;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t used = 0;
  auto parsed = mt::ParseRequest({data + 1, size - 1}, &used);
  fuzzing::InputConn c(data + 1, size - 1, data[0]);
  auto read = mt::ReadRequest(c);
  // Both readers agree on every request they both take.
  if (parsed.ok() && read.ok() && !(parsed->dst == read->dst && parsed->command == read->command))
    std::abort();
  if (parsed.ok()) (void)mt::NetAddrSpec::FromSocks(parsed->dst).String();
  fuzzing::InputConn r(data + 1, size - 1, data[0]);
  (void)mt::ReadReply(r);
  return 0;
}
