#include <atomic>

#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/metadata.h"
#include "core/common/net/packet/packet.h"
#include "core/common/sockopt/reuse.h"
#include "core/common/runtime/task.h"
#include "core/listener/local/loop_exit.h"
#include "core/listener/socks/socks.h"
#include "core/log/log.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::socks {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;

struct UDPListener::State {
  net::packet::EnhancePacketConnPtr pc;
  std::string raw;
  TunnelPtr tunnel;
  Additions additions;
  bool is_default = false;
  std::atomic<bool> closed{false};
  local::LoopExit exit;
};

namespace {

// One received datagram; the payload is a view into the pooled buffer it arrived in.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::PacketConnPtr pc, net::Addr from, pool::Buffer buf, std::span<const uint8_t> payload)
      : pc_(std::move(pc)), from_(std::move(from)), buf_(std::move(buf)), payload_(payload) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    auto packet = s5::EncodeUDPPacket(s5::ParseAddrToSocksAddr(addr), b);
    if (!packet.ok()) return {0, packet.error()};
    return pc_->WriteTo(*packet, from_);
  }
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = {};
    buf_.Reset();
  }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Addr from_;
  std::mutex mu_;
  pool::Buffer buf_;
  std::span<const uint8_t> payload_;
};

void ReadLoop(std::shared_ptr<UDPListener::State> s) {
  uint16_t port = s->pc->LocalAddr().AddrPort().Port();
  for (;;) {
    net::packet::WaitReadResult r = s->pc->WaitReadFrom();
    if (r.err) {
      r.data.Reset();
      if (s->closed.load()) return s->exit.Done();
      continue;
    }
    if (!association::MayRelay(port, r.addr, s->is_default)) continue;  // buffer goes back with r
    s5::UDPPacket decoded = s5::DecodeUDPPacket(r.data.span());
    if (decoded.err) continue;
    auto packet = std::make_shared<Packet>(s->pc, r.addr, std::move(r.data), decoded.payload);
    auto [p, m] = inbound::NewPacket(decoded.addr, packet, constant::Type::SOCKS5, s->additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

}  // namespace

const std::string& UDPListener::RawAddress() const { return s_->raw; }
std::string UDPListener::Address() const { return s_->pc->LocalAddr().String(); }
Error UDPListener::Close() {
  s_->closed.store(true);
  Error e = s_->pc->Close();
  s_->exit.Wait();
  return e;
}

Result<UDPListenerPtr> NewUDP(std::string_view addr, TunnelPtr tunnel, Additions additions) {
  auto s = std::make_shared<UDPListener::State>();
  s->is_default = additions.empty();
  s->additions = s->is_default ? local::DefaultAdditions("DEFAULT-SOCKS") : std::move(additions);
  auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
  if (!pc.ok()) return pc.error();
  if (Error e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
  s->pc = net::packet::NewEnhancePacketConn(std::move(pc).value());
  s->raw = std::string(addr);
  s->tunnel = std::move(tunnel);
  StartTask("socks udp", [s] { ReadLoop(s); });
  return std::make_shared<UDPListener>(s);
}

}  // namespace torvane::listener::socks
