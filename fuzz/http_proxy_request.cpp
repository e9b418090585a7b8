// The HTTP proxy listener's request path, from the client's first bytes to its replies:
// request parsing, authentication, CONNECT, forwarding, upgrades and the reply rules.
#include <cstdint>

#include "core/listener/authstore/authstore.h"
#include "core/listener/http/http.h"
#include "listener_fuzz.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::TaskBaseline();
  static const auto tunnel = std::make_shared<fuzzing::ClosingTunnel>();
  static const auto users =
      listener::authstore::NewAuthStore(auth::NewAuthenticator({{"user", "pass"}}));
  const uint8_t mode = data[0];
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, mode);
  listener::http::HandleConn(conn, tunnel, (mode & 1) ? users : listener::authstore::Nil(), {});
  conn->Close();
  fuzzing::WaitConnectionTasks();
  return 0;
}
