// What a MASQUE service sends a CONNECT-IP client: the input (after one byte that sizes the
// pieces) is the response body of an HTTP/2 tunnel, read packet by packet through the tunnel's
// own reader (capsules skipped or collected, packets checked); the whole input is also taken as
// an HTTP/3 datagram payload. Every packet that comes out goes through the sending side's TTL
// rules and the ICMP answer builder.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/http2/body.h"
#include "core/common/http2/session.h"
#include "core/transport/masque/packet.h"
#include "core/transport/masque/tunnel.h"

using namespace torvane;
using namespace torvane::transport::masque;

namespace {

// A stream whose response body holds the input.
class FakeStream final : public http2::ClientStream {
 public:
  FakeStream() : body_(std::make_shared<http2::Body>(1 << 20)) {}
  Result<http2::ResponseHead> WaitResponse(const ContextPtr&) override {
    return http2::ResponseHead{200, {}};
  }
  const std::shared_ptr<http2::Body>& ResponseBody() const override { return body_; }
  void Finish() override {}
  void Cancel() override { body_->Fail(errors::NetClosing); }

 private:
  std::shared_ptr<http2::Body> body_;
};

void Exercise(ByteView packet) {
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  (void)PrepareOutgoing(copy);
  (void)BuildTooBig(packet, packet.size() / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0];
  ByteView in(data + 1, size - 1);
  if (auto p = PacketOfDatagram(in); p && !CheckIncoming(*p)) Exercise(*p);

  auto stream = std::make_shared<FakeStream>();
  for (ByteView rest = in; !rest.empty();) {
    ByteView piece = rest.first(std::min(chunk, rest.size()));
    rest = rest.subspan(piece.size());
    stream->ResponseBody()->Push(piece);
  }
  stream->ResponseBody()->CloseWrite();
  auto request = std::make_shared<http2::Body>(1 << 20);
  IpConnPtr conn = NewH2IpConn(stream, request);
  std::vector<uint8_t> buf(2048);
  for (;;) {
    net::IoResult r = conn->ReadPacket(buf);
    if (r.err) break;
    Exercise(ByteView(buf.data(), r.n));
  }
  conn->Close();
  return 0;
}
