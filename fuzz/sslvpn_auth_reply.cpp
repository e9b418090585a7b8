// Gateway replies to the authentication posts: the HTTP reply read in pieces of varying size,
// then its body decoded as a "config-auth" document (hostile DOCTYPEs, deep nesting, huge
// bodies and headers).
#include <cstdint>
#include <memory>

#include "fuzz_conn.h"
#include "sslvpn/auth/reader.h"
#include "sslvpn/proto/dtd.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  (void)sslvpn::proto::DecodeDTD({reinterpret_cast<const char*>(data + 1), size - 1});
  auto conn = std::make_shared<fuzzing::InputConn>(data + 1, size - 1, data[0]);
  sslvpn::auth::BufferedReader reader(conn);
  for (int i = 0; i < 3; ++i) {
    auto reply = sslvpn::auth::ReadResponse(reader, false);
    if (!reply.ok()) break;
    (void)sslvpn::auth::WebvpnCookie(reply->Headers);
    (void)sslvpn::proto::DecodeDTD(reply->Body);
  }
  return 0;
}
