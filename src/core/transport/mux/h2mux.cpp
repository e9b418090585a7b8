#include "core/transport/mux/session.h"

namespace torvane::transport::mux {

Result<SessionPtr> NewH2MuxSession(net::ConnPtr carrier, bool) {
  carrier->Close();
  return Error::New("h2mux is not available yet");
}

}  // namespace torvane::transport::mux
