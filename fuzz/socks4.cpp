// The SOCKS4 and SOCKS4a server handshake over arbitrary bytes from a client.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/common/auth/auth.h"
#include "core/common/net/hostname.h"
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
    size_t colon = r.addr.rfind(':');
    std::string_view host = std::string_view(r.addr).substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    if (!net::IsValidHostName(host) || r.addr.substr(colon + 1) == "0") std::abort();
  }
  return 0;
}
