// The Hysteria (wire version 3) stream messages: byte 0 seeds the read sizes, byte 1 picks the
// reader (client hello, server hello, client request, server response), the rest is what the
// peer sends. What a reader takes must encode back to a message that reads the same.
#include <cstdint>

#include "core/transport/hysteria/protocol.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace hy = transport::hysteria;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzing::InputConn conn(data + 2, size - 2, data[0]);
  auto check = [](const Result<hy::Bytes>& enc, auto read, auto same) {
    if (!enc.ok()) __builtin_trap();
    fuzzing::InputConn back(enc->data(), enc->size(), 0);
    auto again = read(back);
    if (!again.ok() || !same(*again)) __builtin_trap();
  };
  switch (data[1] % 4) {
    case 0: {
      auto h = hy::ReadClientHello(conn);
      if (h.ok())
        check(hy::EncodeClientHello(*h), hy::ReadClientHello, [&](const hy::ClientHello& g) {
          return g.auth == h->auth && g.send_bps == h->send_bps;
        });
      break;
    }
    case 1: {
      auto h = hy::ReadServerHello(conn);
      if (h.ok())
        check(hy::EncodeServerHello(*h), hy::ReadServerHello,
              [&](const hy::ServerHello& g) { return g.ok == h->ok && g.message == h->message; });
      break;
    }
    case 2: {
      auto r = hy::ReadClientRequest(conn);
      if (r.ok())
        check(hy::EncodeClientRequest(*r), hy::ReadClientRequest,
              [&](const hy::ClientRequest& g) { return g.host == r->host && g.port == r->port; });
      break;
    }
    default: {
      auto r = hy::ReadServerResponse(conn);
      if (r.ok())
        check(hy::EncodeServerResponse(*r), hy::ReadServerResponse,
              [&](const hy::ServerResponse& g) { return g.message == r->message; });
      break;
    }
  }
  return 0;
}
