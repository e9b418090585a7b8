// The Snell server's request loop over a client stream (the framing taken as read): ping,
// connect and reusable connect with the client id and host, UDP with every request packet
// through `ParseUDPRequest`. Whatever comes, the tunnel sees destinations that every reader
// sees alike and no TCP connection aimed at port 0; the upload handed on never holds more than
// the input. Each packet is also parsed alone.
#include <cstdint>
#include <cstdlib>

#include "core/listener/snell/snell.h"
#include "listener_fuzz.h"

namespace sn = torvane::transport::snell;
namespace snell = torvane::listener::snell;

namespace {

// Reads each connection's upload to its end, answers once and closes; answers each datagram.
class ServingTunnel final : public torvane::constant::Tunnel {
 public:
  void HandleTCPConn(torvane::net::ConnPtr conn, torvane::constant::MetadataPtr m) override {
    torvane::fuzzing::AssertAcceptedDestination(*m);
    uint8_t buf[512];
    size_t total = 0;
    for (;;) {
      auto r = conn->Read(buf);
      total += r.n;
      if (r.err) break;
    }
    if (total > 1 << 20) std::abort();
    if (m->DstPort & 1) conn->Write(buf);
    conn->Close();
  }
  void HandleUDPPacket(torvane::constant::UDPPacketPtr packet,
                       torvane::constant::MetadataPtr m) override {
    torvane::fuzzing::AssertAcceptedDestination(*m);
    if (packet->LocalAddr().String().empty()) std::abort();
    packet->WriteBack(packet->Data(), {});
    packet->Drop();
  }
  torvane::constant::NatTable& NatTable() override { std::abort(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    auto req = sn::ParseUDPRequest({data + 1, size - 1});
    if (req.ok() &&
        (req->payload.data() < data || req->payload.data() + req->payload.size() > data + size))
      std::abort();
    return 0;
  }
  torvane::fuzzing::TaskBaseline();
  auto in = std::make_shared<torvane::fuzzing::OwnedInputConn>(data + 1, size - 1, data[0]);
  auto stream = std::make_shared<sn::Snell>(in, true);
  snell::Service service{std::make_shared<ServingTunnel>(), {}, (data[0] & 2) != 0};
  snell::ServeStream(stream, *in, service);
  return 0;
}
