// The datagram frames of a mieru UDP association (0x00, length, SOCKS5 UDP request, 0xFF) as the
// server's request handler and the client's packet connection read them from a session.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/constant/tunnel.h"
#include "core/listener/mieru/mieru.h"
#include "core/transport/mieru/request.h"
#include "fuzz_conn.h"

using namespace torvane;
namespace mt = transport::mieru;

namespace {

class DropTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override { conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override {
    p->WriteBack(p->Data(), p->LocalAddr());
    p->Drop();
  }
  constant::NatTable& NatTable() override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  for (;;) {
    size_t used = 0;
    bool bad = false;
    auto frame = mt::SplitFrame(rest, used, bad);
    if (!frame) break;
    (void)transport::socks5::DecodeUDPPacket(*frame);
    rest = rest.subspan(used);
  }
  auto tunnel = std::make_shared<DropTunnel>();
  listener::mieru::Handle(std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, data[0]),
                          "fuzz", tunnel, {transport::socks5::kCmdUDPAssociate, {}}, {});
  mt::AssociateConn pc(std::make_shared<fuzzing::OwnedInputConn>(data + 1, size - 1, data[0]));
  std::vector<uint8_t> buf(1 + data[0] * 200u);
  for (;;) {
    net::Addr from;
    if (pc.ReadFrom(buf, from).err) break;
  }
  return 0;
}
