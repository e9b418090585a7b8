// The TrustTunnel service against a fuzzed client: byte 0 seeds the read sizes, byte 1 picks
// HTTP/2 (the input follows the client preface) or HTTP/1.1 (the input is what the client
// sends). Requests with authorities, pseudo-hosts and headers of any shape pass authorization
// and dispatch; streams that reach the handler are read to their end.
#include <cstdint>
#include <memory>

#include "core/common/http2/session.h"
#include "core/transport/trusttunnel/protocol.h"
#include "core/transport/trusttunnel/service.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace tt = transport::trusttunnel;

namespace {

class Drain final : public tt::Handler {
 public:
  Error NewConnection(const ContextPtr&, net::ConnPtr conn, const tt::Metadata&) override {
    uint8_t buf[512];
    for (int i = 0; i < 256; ++i)
      if (conn->Read(buf).err) break;
    return Error();
  }
  Error NewPacketConnection(const ContextPtr&, net::PacketConnPtr pc,
                            const tt::Metadata&) override {
    uint8_t buf[512];
    for (int i = 0; i < 256; ++i) {
      net::Addr to;
      if (pc->ReadFrom(buf, to).err) break;
    }
    return Error();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The fuzzer's seeds carry "Basic dTpw" (u:p) where they want to get past authorization.
  static auto service = std::make_shared<tt::Service>(tt::ServiceOptions{
      Background(), tt::UserMap{{"u", "p"}}, std::make_shared<Drain>(), nullptr});
  const bool h2 = data[1] & 1;
  auto conn = std::make_shared<fuzzing::OwnedInputConn>(
      data + 2, size - 2, data[0], h2 ? http2::kClientPreface : std::string_view());
  service->ServeConn(conn);
  return 0;
}
