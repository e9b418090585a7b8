/*
 * Accepts traffic on a local TCP or UDP address and hands it to the tunnel with one fixed
 * destination, parsed once from the target string. New and NewUDP check their input, fill a State
 * and start a background task that shares it with the returned handle. A TCP connection goes
 * through NewSocket to HandleTCPConn; a datagram is read into a pooled buffer, wrapped as a Packet
 * and passed to HandleUDPPacket. Closing sets the closed flag first, then closes the socket, then
 * waits on exit until the task has finished.
 */
#include "core/listener/tunnel/tunnel.h"

#include "core/adapter/inbound/admission.h"
#include "core/adapter/inbound/listen.h"
#include "core/adapter/inbound/metadata.h"
#include "core/common/format.h"
#include "core/common/net/socket.h"
#include "core/common/pool/pool.h"
#include "core/common/task.h"
#include "core/listener/local/local.h"
#include "core/listener/local/loop_exit.h"

namespace torvane::listener::tunnel {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;

namespace {

// Upper bound for one read; the buffer is cut to the received length afterwards.
constexpr size_t kUDPBufferSize = 16384;

// Puts the proxy entry ahead of the caller's additions; an empty proxy returns them unchanged.
inbound::Additions WithProxy(std::string_view proxy, inbound::Additions additions) {
  if (proxy.empty()) return additions;
  inbound::Additions out{inbound::WithSpecialProxy(std::string(proxy))};
  out.insert(out.end(), additions.begin(), additions.end());
  return out;
}

// One forwarded datagram: answers go back from the forward's own socket, bare.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(net::PacketConnPtr pc, net::Addr from, pool::Buffer buf)
      : pc_(std::move(pc)), from_(std::move(from)), buf_(std::move(buf)) {}
  std::span<const uint8_t> Data() const override { return buf_.span(); }
  // The address argument is ignored: with a fixed destination, the answer goes to the sender of
  // this datagram, whoever is named as its source.
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr&) override { return pc_->WriteTo(b, from_); }
  void Drop() override {
    // Data() takes no lock, so a span obtained from it must not be used once Drop has run.
    std::lock_guard lk(mu_);
    buf_.Reset();
  }
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;
  net::Addr from_;
  std::mutex mu_;
  pool::Buffer buf_;
};

}  // namespace

struct Listener::State {
  net::ListenerPtr ln;
  std::string raw;
  s5::Addr target;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::atomic<bool> closed{false};
  local::LoopExit exit;
};

struct PacketConn::State {
  net::PacketConnPtr pc;
  std::string raw;
  s5::Addr target;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
  std::atomic<bool> closed{false};
  local::LoopExit exit;
};

const std::string& Listener::RawAddress() const { return s_->raw; }
std::string Listener::Address() const { return s_->ln->Address().String(); }
Error Listener::Close() {
  // Set before the wake and the close, so that a loop stirred by either finds the flag already
  // true.
  s_->closed.store(true);
  inbound::WakeAdmissionWaiters();
  Error e = s_->ln->Close();
  s_->exit.Wait();
  return e;
}

const std::string& PacketConn::RawAddress() const { return s_->raw; }
std::string PacketConn::Address() const { return s_->pc->LocalAddr().String(); }
Error PacketConn::Close() {
  // The read loop retries a failed read unless this flag is set, so it has to be true before the
  // close makes ReadFrom fail.
  s_->closed.store(true);
  Error e = s_->pc->Close();
  s_->exit.Wait();
  return e;
}

Result<ListenerPtr> New(std::string_view addr, std::string_view target, std::string_view proxy,
                        constant::TunnelPtr tunnel, inbound::Additions additions) {
  auto ln = inbound::ListenContext(Background(), "tcp", addr);
  if (!ln.ok()) return ln.error();
  s5::Addr t = s5::ParseAddr(target);
  // The socket is already bound at this point, so a bad target has to close it before returning.
  if (t.empty()) {
    (*ln)->Close();
    return Errorf("invalid target address %s", CutForError(target));
  }
  auto s = std::make_shared<Listener::State>();
  s->ln = std::move(ln).value();
  s->raw = std::string(addr);
  s->target = t;
  s->tunnel = std::move(tunnel);
  s->additions = WithProxy(proxy, std::move(additions));
  StartTask("tunnel accept", [s] {
    // The stop check may borrow s because it runs while the task holds it; the connection handler
    // keeps its own reference.
    local::AdmittedAcceptLoop("tunnel conn", *s->ln, [&s] { return s->closed.load(); }, [s](net::ConnPtr conn) {
      auto [cc, m] = inbound::NewSocket(s->target, std::move(conn), constant::Type::TUNNEL, s->additions);
      s->tunnel->HandleTCPConn(std::move(cc), std::move(m));
    });
    s->exit.Done();
  });
  return std::make_shared<Listener>(s);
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
  auto s = std::make_shared<PacketConn::State>();
  s->pc = std::move(pc).value();
  s->raw = std::string(addr);
  s->target = t;
  s->tunnel = std::move(tunnel);
  s->additions = WithProxy(proxy, std::move(additions));
  StartTask("tunnel udp", [s] {
    for (;;) {
      // A new buffer for each datagram, because the packet takes ownership and may outlive this
      // round.
      pool::Buffer buf = pool::Get(kUDPBufferSize);
      net::Addr from;
      auto r = s->pc->ReadFrom(buf.span(), from);
      if (r.err) {
        buf.Reset();
        // Only a failure after Close ends the task; other read errors are skipped and the port
        // keeps serving.
        if (s->closed.load()) return s->exit.Done();
        continue;
      }
      // After a 100-byte datagram, Data() spans 100 bytes, not 16384.
      buf.resize(r.n);
      auto packet = std::make_shared<Packet>(s->pc, from, std::move(buf));
      auto [p, m] = inbound::NewPacket(s->target, packet, constant::Type::TUNNEL, s->additions);
      s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
    }
  });
  return std::make_shared<PacketConn>(s);
}

}  // namespace torvane::listener::tunnel
