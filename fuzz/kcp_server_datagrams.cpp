// Datagrams at a KCP tunnel server from a few senders: the conversation lookup, the
// error-correction decoder with its rebuilds, and the engine of every session they open.
// Nothing may crash, and the sessions stay within the server's cap.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/common/net/socket.h"
#include "core/transport/kcp/kcptun.h"

namespace kcp = torvane::transport::kcp;
namespace net = torvane::net;

namespace {

struct Rig {
  std::shared_ptr<kcp::Server> server;
  net::PacketConnPtr pc;
  Rig() {
    kcp::Config c;
    c.Crypt = "null";
    c.DataShard = 3;
    c.ParityShard = 2;
    c.NoComp = true;
    kcp::ServerOptions o;
    o.max_sessions = 4;
    o.verify_parity = true;
    server = *kcp::Server::New(c, o);
    pc = *net::ListenPacket("udp", "127.0.0.1:0");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 1) return 0;
  auto front = rig->server->NewFront(rig->pc, [](net::ConnPtr c) { c->Close(); });
  // Records: sender (1 byte), length (1 byte, times 8), datagram.
  size_t off = 0;
  std::vector<uint8_t> d;
  while (off + 2 <= size) {
    const uint8_t sender = data[off] % 6;
    const size_t len = std::min<size_t>(static_cast<size_t>(data[off + 1]) * 8, size - off - 2);
    d.assign(data + off + 2, data + off + 2 + len);
    off += 2 + len;
    // The senders are ports nobody listens on: the sessions' answers go nowhere.
    auto from = net::Addr::UDP(*net::AddrPort::Parse("127.0.0.1:" + std::to_string(9 + sender)));
    front->Input(from, d);
    if (front->Sessions() > 4) std::abort();
  }
  front->CloseAll();
  return 0;
}
