// The SOCKS4 and SOCKS4a server handshake over arbitrary bytes from a client.
#include <cstdint>
#include <cstdlib>

#include "core/common/net/addr.h"
#include "core/common/net/hostname.h"
#include "core/component/auth/auth.h"
#include "core/transport/socks4/socks4.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const auto users = auth::NewAuthenticator({{"user", ""}});
  fuzzing::InputConn conn(data + 1, size - 1, data[0]);
  auto r = transport::socks4::ServerHandshake(conn, (data[0] & 1) ? users.get() : nullptr);
  // A granted request names a host that every reader sees alike, on a port other than 0.
  if (!r.err) {
    auto split = net::SplitHostPort(r.addr);
    if (!split.ok() || !net::IsValidHostName(split->first) || split->second == "0") std::abort();
  }
  return 0;
}
