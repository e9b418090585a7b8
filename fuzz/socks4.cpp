// The SOCKS4 and SOCKS4a server handshake over arbitrary bytes from a client.
#include <cstdint>

#include "core/component/auth/auth.h"
#include "core/transport/socks4/socks4.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto users = auth::NewAuthenticator({{"user", ""}});
  fuzzing::InputConn conn(data + 1, size - 1, data[0]);
  auto r = transport::socks4::ServerHandshake(conn, (data[0] & 1) ? users.get() : nullptr);
  (void)r;
  return 0;
}
