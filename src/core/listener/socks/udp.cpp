
/*
 * Relays SOCKS5 UDP datagrams between clients and the tunnel. ReadOne takes one datagram, asks the
 * association registry whether its sender may relay, strips the SOCKS5 header and hands the
 * payload on as a Packet, through which answers return to that sender. Credentials are not
 * examined here; they reach the relay only through the registry entry for its port.
 */
#include "core/common/net/packet/packet.h"
#include "core/common/sockopt/reuse.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/serve/packet.h"
#include "core/listener/socks/socks.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::socks {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;

namespace {

// The relay's socket and where its datagrams go.
struct Relay {
  net::packet::EnhancePacketConnPtr pc;
  uint16_t port = 0;
  TunnelPtr tunnel;
  Additions additions;
  bool is_default = false;
  inbound::ClientListsPtr lists;  // of the core that started the relay
};

// One received datagram; the payload is a view into the pooled buffer it arrived in.
class Packet final : public serve::PooledPacket {
 public:
  Packet(net::PacketConnPtr pc, net::Addr from, pool::Buffer buf, std::span<const uint8_t> payload)
      : PooledPacket(std::move(buf), payload), pc_(std::move(pc)), from_(std::move(from)) {}

  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    auto packet = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(addr), b);
    // An address or payload that can't be encoded sends nothing and reports zero bytes written.
    if (!packet.ok()) return {0, packet.error()};
    return pc_->WriteTo(*packet, from_);
  }
  // Gives the client's address, not the socket's; InAddr gives the socket's.
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Addr from_;
};

// Reads one datagram and relays it; false when the read failed.
bool ReadOne(const Relay& s) {
  net::packet::WaitReadResult r = s.pc->WaitReadFrom();
  if (r.err) {
    r.data.Reset();
    return false;
  }
  // Checked before decoding, so a refused sender's bytes are not parsed. Refusal still returns
  // true, because the read itself succeeded.
  if (!association::MayRelay(s.port, r.addr, s.is_default, *s.lists))
    return true;  // buffer goes back with r
  s5::UDPPacket decoded = s5::DecodeUDPPacket(r.data.span());
  if (decoded.err) return true;
  // The payload points into the pooled buffer, so the buffer moves into the packet along with it
  // and lives as long as the packet does.
  auto packet = std::make_shared<Packet>(s.pc, r.addr, std::move(r.data), decoded.payload);
  auto [p, m] = inbound::NewPacket(decoded.addr, packet, constant::Type::SOCKS5, s.additions);
  s.tunnel->HandleUDPPacket(std::move(p), std::move(m));
  return true;
}

}  // namespace

Result<UDPListenerPtr> NewUDP(std::string_view addr, TunnelPtr tunnel, Additions additions) {
  auto s = std::make_shared<Relay>();
  // Has to precede the move of additions below.
  s->is_default = additions.empty();
  s->lists = inbound::CurrentClientLists();
  s->additions = s->is_default ? local::DefaultAdditions("DEFAULT-SOCKS") : std::move(additions);
  auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
  if (!pc.ok()) return pc.error();
  if (Error e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
  s->pc = net::packet::NewEnhancePacketConn(std::move(pc).value());
  // Taken after binding, so port 0 resolves to the real one; it must equal the TCP listener's port
  // for the registry lookup to match.
  s->port = s->pc->LocalAddr().AddrPort().Port();
  s->tunnel = std::move(tunnel);
  // The callback's copy of s keeps the relay state alive after this function returns.
  return serve::PacketListener::Start(s->pc, std::string(addr), "socks udp",
                                      [s] { return ReadOne(*s); });
}

}  // namespace torvane::listener::socks
