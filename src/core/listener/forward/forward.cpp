/*
 * Relays every accepted TCP connection or received datagram to one target fixed at start. New and
 * NewUDP open the local socket, parse the target, then bundle target, tunnel and additions in a
 * shared Destination. The handler given to the serve listener holds that Destination, builds the
 * connection or packet with its metadata and passes both to the tunnel. UDP answers return through
 * Packet, which remembers who sent its datagram.
 */
#include "core/listener/forward/forward.h"

#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/common/pool/pool.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/serve/packet.h"

namespace torvane::listener::forward {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;

namespace {

// The most payload one read can take; NewUDP then shrinks the buffer to the bytes received.
constexpr size_t kUDPBufferSize = 16384;

// The proxy's addition goes in front of the caller's, so two additions and a named proxy give
// three entries; an empty name leaves the list as it is.
inbound::Additions WithProxy(std::string_view proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  inbound::Additions out{inbound::WithSpecialProxy(std::string(proxy))};
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

// One forwarded datagram: answers go back from the forward's own socket, bare.
class Packet final : public serve::PooledPacket {
 public:
  Packet(net::PacketConnPtr pc, net::Addr from, pool::Buffer buf)
      : PooledPacket(std::move(buf)), pc_(std::move(pc)), from_(std::move(from)) {}
  // The address argument is ignored: whatever source the tunnel reports, the answer goes to the
  // client that sent this datagram.
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr&) override {
    return pc_->WriteTo(b, from_);
  }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Addr from_;
};

// Where the forward's connections or datagrams go.
struct Destination {
  s5::Addr target;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
};

}  // namespace

Result<ListenerPtr> New(std::string_view addr, std::string_view target, std::string_view proxy,
                        constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto ln = inbound::ListenContext(Background(), "tcp", addr);
  if (!ln.ok()) return ln.error();
  s5::Addr t = s5::ParseAddr(target);
  if (t.empty()) {
    (*ln)->Close();
    return Errorf("invalid target address %s", CutForError(target));
  }
  auto s = std::make_shared<Destination>(
      Destination{t, std::move(tunnel), WithProxy(proxy, std::move(additions))});
  // The lambda's shared pointer keeps the Destination alive after New has returned, for as long as
  // the handler exists.
  return serve::StreamListener::Start(
      std::move(ln).value(), std::string(addr), "tunnel accept", "tunnel conn",
      [s](net::ConnPtr conn) {
        auto [cc, m] =
            inbound::NewSocket(s->target, std::move(conn), constant::Type::TUNNEL, s->additions);
        s->tunnel->HandleTCPConn(std::move(cc), std::move(m));
      });
}

Result<PacketConnPtr> NewUDP(std::string_view addr, std::string_view target, std::string_view proxy,
                             constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto pc = net::ListenPacket("udp", addr);
  if (!pc.ok()) return pc.error();
  s5::Addr t = s5::ParseAddr(target);
  if (t.empty()) {
    (*pc)->Close();
    return Errorf("invalid target address %s", CutForError(target));
  }
  auto s = std::make_shared<Destination>(
      Destination{t, std::move(tunnel), WithProxy(proxy, std::move(additions))});
  net::PacketConnPtr socket = std::move(pc).value();
  auto read_one = [s, socket] {
    pool::Buffer buf = pool::Get(kUDPBufferSize);
    net::Addr from;
    auto r = socket->ReadFrom(buf.span(), from);
    if (r.err) {
      buf.Reset();
      return false;
    }
    buf.resize(r.n);
    // The packet holds its own pointer to the socket, so an answer can still be written while
    // read_one is busy with later datagrams.
    auto packet = std::make_shared<Packet>(socket, from, std::move(buf));
    auto [p, m] = inbound::NewPacket(s->target, packet, constant::Type::TUNNEL, s->additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return true;
  };
  return serve::PacketListener::Start(socket, std::string(addr), "tunnel udp", std::move(read_one));
}

}  // namespace torvane::listener::forward
