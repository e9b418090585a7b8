// The TrustTunnel server's "Proxy-Authorization" reader: any value either gives no credentials
// or a user and password that, built into a value again, read back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/transport/trusttunnel/protocol.h"

using namespace torvane::transport::trusttunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto creds = ParseBasicAuth(value);
  if (!creds) return 0;
  if (creds->user.find(':') != std::string::npos) std::abort();
  auto again = ParseBasicAuth(BuildAuth(creds->user, creds->password));
  if (!again || again->user != creds->user || again->password != creds->password) std::abort();
  return 0;
}
