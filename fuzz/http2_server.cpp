// The HTTP/2 server of the protocol servers' front against a fuzzed client: the input (after one
// byte that sizes the reads) is what the client sends after its preface; requests reach the
// gRPC handler, whose carried streams echo what they read.
#include <cstdint>
#include <vector>

#include "core/common/http2/session.h"
#include "core/transport/gun/gun.h"
#include "fuzz_conn.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, data[0]);
  auto handler = transport::gun::NewServerHandler("GunService", [](net::ConnPtr c) {
    uint8_t buf[512];
    for (int i = 0; i < 64; ++i) {
      auto r = c->Read(buf);
      if (r.err || c->Write(std::span(buf, r.n)).err) break;
    }
  });
  const std::string_view preface = http2::kClientPreface;
  http2::ServeConn(conn, handler, {},
                   {reinterpret_cast<const uint8_t*>(preface.data()), preface.size()});
  return 0;
}
