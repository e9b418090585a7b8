// The stack device over the user-space TCP/IP service: the output queue, dials and UDP sockets.
#include "core/component/tunstack/device.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/sync.h"
#include "core/component/tunstack/lwip.h"

namespace torvane::tunstack {

namespace {

// A dial without a deadline of its own gives up after this long.
constexpr Duration kDialLimit = seconds(75);
// Datagrams (and their bytes) waiting in one UDP socket, at most.
constexpr size_t kUdpQueue = 256;
constexpr size_t kUdpQueueBytes = 1 << 20;

// What a UDP socket shares with the stack's receive callback.
struct UdpState {
  std::mutex mu;
  CondVar cv;
  struct Datagram {
    net::AddrPort from;
    std::vector<uint8_t> payload;
  };
  std::deque<Datagram> queue;
  size_t queued = 0;
  bool closed = false;
  TimePoint deadline = kNoDeadline;

  // Under the core lock: never waits.
  void Deliver(const net::AddrPort& from, std::span<const uint8_t> payload) {
    std::lock_guard lk(mu);
    if (closed || queue.size() >= kUdpQueue || queued + payload.size() > kUdpQueueBytes) return;
    queue.push_back({from, std::vector<uint8_t>(payload.begin(), payload.end())});
    queued += payload.size();
    cv.notify_one();
  }
};

class UdpSocket final : public net::PacketConn {
 public:
  UdpSocket(lwip::NetifPtr netif, std::shared_ptr<UdpState> state, net::AddrPort local, bool v6)
      : netif_(std::move(netif)), state_(std::move(state)), local_(std::move(local)), v6_(v6) {}
  ~UdpSocket() override { Close(); }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::unique_lock lk(state_->mu);
    for (;;) {
      if (state_->closed) return {0, errors::NetClosing};
      if (state_->deadline != kNoDeadline && Now() >= state_->deadline) return {0, errors::Timeout};
      if (!state_->queue.empty()) {
        UdpState::Datagram d = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->queued -= d.payload.size();
        // A datagram longer than the buffer is dropped, as a socket does.
        if (d.payload.size() > p.size()) continue;
        std::copy(d.payload.begin(), d.payload.end(), p.begin());
        from = net::Addr::UDP(d.from);
        return {d.payload.size(), {}};
      }
      state_->cv.wait_until(lk, state_->deadline);
    }
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    {
      std::lock_guard lk(state_->mu);
      if (state_->closed) return {0, errors::NetClosing};
    }
    const net::AddrPort& dst = to.AddrPort();
    if (!dst.IsValid() || dst.Addr().Unmap().Is4() == v6_)
      return {0, Errorf("write to %s: address of the other family than %s", to.String(),
                        local_.String())};
    if (Error e = netif_->SendUDP(local_.Port(), dst, p)) return {0, e};
    return {p.size(), {}};
  }

  Error Close() override {
    {
      std::lock_guard lk(state_->mu);
      if (state_->closed) return {};
      state_->closed = true;
      state_->queue.clear();
      state_->cv.notify_all();
    }
    netif_->UnbindUDP(v6_, local_.Port());
    return {};
  }

  net::Addr LocalAddr() const override { return net::Addr::UDP(local_); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(state_->mu);
    state_->deadline = t;
    state_->cv.notify_all();
    return {};
  }
  Error SetWriteDeadline(TimePoint) override { return {}; }  // a write never waits

 private:
  lwip::NetifPtr netif_;
  std::shared_ptr<UdpState> state_;
  net::AddrPort local_;
  bool v6_;
};

class StackDevice final : public Device {
 public:
  explicit StackDevice(DeviceOptions o) : o_(std::move(o)) {
    for (const net::Prefix& p : o_.Prefixes) {
      const net::Prefix unmapped(p.Addr().Unmap(), p.Addr().Is4In6() ? p.Bits() - 96 : p.Bits());
      net::Prefix& slot = unmapped.Addr().Is4() ? inet4_ : inet6_;
      if (!slot.IsValid()) slot = unmapped;
    }
  }
  ~StackDevice() override { Close(); }

  Error Start() override {
    lwip::NetifConfig c;
    c.Name = o_.Name;
    c.Inet4 = inet4_;
    c.Inet6 = inet6_;
    c.MTU = o_.MTU;
    c.Shared = true;
    // The interface calls back only while it is joined, and Close leaves the service before
    // this object goes: a plain pointer is safe.
    StackDevice* self = this;
    c.Output = [self](std::vector<uint8_t>& b) { self->Queue(b); };
    {
      std::lock_guard lk(mu_);
      if (closed_) return errors::NetClosing;
      if (netif_) return Error::New("user-space stack: the device is running already");
    }
    auto n = lwip::Join(std::move(c));
    if (!n.ok()) return n.error();
    std::lock_guard lk(mu_);
    if (closed_) {
      lwip::NetifPtr late = *n;
      late->Close();
      return errors::NetClosing;
    }
    netif_ = *n;
    return {};
  }

  net::IoResult ReadPacket(std::span<uint8_t> p) override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return {0, errors::NetClosing};
      if (!out_.empty()) break;
      Wait(lk);
    }
    std::vector<uint8_t> b = std::move(out_.front());
    out_.pop_front();
    lk.unlock();
    const size_t n = std::min(p.size(), b.size());
    std::memcpy(p.data(), b.data(), n);
    return {n, {}};
  }

  Result<size_t> ReadPackets(std::span<const std::span<uint8_t>> slots,
                             std::span<size_t> lens) override {
    constexpr size_t kMaxBatch = 64;
    const size_t max = std::min({slots.size(), lens.size(), kMaxBatch});
    if (max == 0) return size_t(0);
    std::array<std::vector<uint8_t>, kMaxBatch> got;
    size_t n = 0;
    {
      std::unique_lock lk(mu_);
      for (;;) {
        if (closed_) return errors::NetClosing;
        if (!out_.empty()) break;
        Wait(lk);
      }
      while (n < max && !out_.empty()) {
        got[n++] = std::move(out_.front());
        out_.pop_front();
      }
    }
    for (size_t i = 0; i < n; ++i) {
      lens[i] = std::min(slots[i].size(), got[i].size());
      std::memcpy(slots[i].data(), got[i].data(), lens[i]);
    }
    return n;
  }

  Error WritePacket(std::span<const uint8_t> packet, bool more) override {
    lwip::NetifPtr n = Writing(more);
    if (!n) return errors::NetClosing;
    n->Input(packet, more);
    if (!more) {
      std::lock_guard lk(mu_);
      if (std::exchange(wake_, false)) cv_.notify_one();
    }
    return {};
  }

  Result<size_t> WriteLastPacket(std::span<const uint8_t> packet,
                                 std::span<const std::span<uint8_t>> slots, std::span<size_t> lens,
                                 size_t max_bytes) override {
    // What the stack sends while it takes the packet waits for the end, below.
    lwip::NetifPtr n = Writing(true);
    if (!n) return errors::NetClosing;
    n->Input(packet, false);
    std::lock_guard lk(mu_);
    batch_ = false;
    size_t taken = 0;
    // Only while the reader waits: then it holds nothing taken before these (which would go
    // after them), and whatever waits here is all the stack has sent since.
    if (waiting_ > 0 && !out_.empty() && out_.size() <= std::min(slots.size(), lens.size())) {
      // All or none, each packet whole in its slot (a cut packet would be a corrupted one).
      size_t bytes = 0, i = 0;
      bool fit = true;
      for (const std::vector<uint8_t>& b : out_) {
        bytes += b.size();
        fit = fit && b.size() <= slots[i++].size();
      }
      if (fit && bytes <= max_bytes) {
        for (std::vector<uint8_t>& b : out_) {
          lens[taken] = b.size();
          std::memcpy(slots[taken].data(), b.data(), b.size());
          ++taken;
        }
        out_.clear();
        wake_ = false;
      }
    }
    if (std::exchange(wake_, false)) cv_.notify_one();
    return taken;
  }

  Result<net::ConnPtr> DialTCP(const ContextPtr& ctx, const net::AddrPort& dst) override {
    lwip::NetifPtr n = Netif();
    if (!n) return errors::NetClosing;
    if (Error e = ctx->Err()) return e;
    auto c =
        n->DialTCP({dst.Addr().Unmap(), dst.Port()}, ctx->Deadline().value_or(After(kDialLimit)));
    if (!c.ok() && ctx->Err()) return ctx->Err();
    return c;
  }

  Result<net::ConnPtr> DialContext(const ContextPtr& ctx, std::string_view network,
                                   std::string_view address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
      return Errorf("unsupported network %s", network);
    auto dst = net::AddrPort::Parse(address);
    if (!dst.ok()) return Errorf("dial %s %s: %w", network, address, dst.error());
    return DialTCP(ctx, *dst);
  }

  Result<net::PacketConnPtr> ListenUDP(const net::AddrPort& remote) override {
    lwip::NetifPtr n = Netif();
    if (!n) return errors::NetClosing;
    const bool v6 = !remote.Addr().Unmap().Is4();
    const net::Prefix& self = v6 ? inet6_ : inet4_;
    if (!self.IsValid())
      return Errorf("listen udp toward %s: the device has no %s address", remote.String(),
                    v6 ? "IPv6" : "IPv4");
    auto state = std::make_shared<UdpState>();
    auto port = n->BindUDP(
        v6, [state](const net::AddrPort& from, const net::AddrPort&,
                    std::span<const uint8_t> payload) { state->Deliver(from, payload); });
    if (!port.ok()) return port.error();
    return net::PacketConnPtr(
        std::make_shared<UdpSocket>(n, state, net::AddrPort(self.Addr(), *port), v6));
  }

  Error Close() override {
    lwip::NetifPtr n;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
      n = std::move(netif_);
      out_.clear();
      cv_.notify_all();
    }
    if (n) n->Close();
    return {};
  }

  const DeviceOptions& Options() const override { return o_; }

 private:
  lwip::NetifPtr Netif() {
    std::lock_guard lk(mu_);
    return netif_;
  }

  // The interface for the tunnel's write; hold: the reader's wake for what the stack sends
  // meanwhile waits for the end of the batch.
  lwip::NetifPtr Writing(bool hold) {
    std::lock_guard lk(mu_);
    batch_ = hold;
    return netif_;
  }

  // The tunnel's reader waits for a packet (under mu_).
  void Wait(std::unique_lock<std::mutex>& lk) {
    ++waiting_;
    cv_.wait(lk);
    --waiting_;
  }

  // Under the core lock: never waits.
  void Queue(std::vector<uint8_t>& b) {
    std::lock_guard lk(mu_);
    if (closed_ || out_.size() >= o_.OutQueue) return;
    out_.push_back(std::move(b));
    // Inside a batch the tunnel's reader wakes once, at its end.
    if (batch_) {
      wake_ = true;
      return;
    }
    cv_.notify_one();
  }

  DeviceOptions o_;
  net::Prefix inet4_, inet6_;
  std::mutex mu_;
  CondVar cv_;
  lwip::NetifPtr netif_;
  std::deque<std::vector<uint8_t>> out_;
  bool closed_ = false;
  // The tunnel writes a batch of packets (WritePacket with more): the wake of ReadPacket for what
  // the stack sends meanwhile waits for its end.
  bool batch_ = false, wake_ = false;
  int waiting_ = 0;  // readers in Wait
};

}  // namespace

Result<DevicePtr> Device::New(DeviceOptions options) {
  if (options.MTU < 576 || options.MTU > 65535)
    return Errorf("user-space stack: MTU %d out of range", options.MTU);
  if (options.OutQueue == 0) options.OutQueue = 1;
  bool any = false;
  for (const net::Prefix& p : options.Prefixes) {
    if (!p.IsValid()) return Errorf("user-space stack: invalid prefix %s", p.String());
    any = true;
  }
  if (!any) return Error::New("user-space stack: the device has no address");
  return DevicePtr(std::make_shared<StackDevice>(std::move(options)));
}

}  // namespace torvane::tunstack
