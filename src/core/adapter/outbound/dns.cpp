/*
 * Answers DNS traffic inside the process instead of dialling. A stream becomes an in-memory pipe
 * whose far end is served by the DNS relay on its own task. A packet flow becomes a DnsPacketConn:
 * each accepted write starts a task that asks the relay, and the task passes its answer through a
 * channel to the reader. One context per packet connection ties these together, and cancelling it
 * ends reads, lookups and waiting sends.
 */
#include "core/adapter/outbound/dns.h"

#include <atomic>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/options.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/dns/service.h"
#include "core/log/log.h"

namespace torvane::adapter::outbound {
namespace {

constexpr Duration kAnswerBudget = std::chrono::seconds(5);

struct Answer {
  std::vector<uint8_t> data;
  net::Addr addr;
};

// Queries written to it are answered on tasks of their own; answers are read back in the order
// they come, from the address each query was written to.
class DnsPacketConn final : public net::PacketConn,
                            public std::enable_shared_from_this<DnsPacketConn> {
 public:
  DnsPacketConn() : ctx_(WithCancel(Background())) {}
  ~DnsPacketConn() override { ctx_.second(); }

  // Blocks until an answer arrives or the connection is closed. As with a UDP socket, an answer
  // longer than the buffer is cut: 300 bytes read into 200 return 200, and the rest is lost.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    ChanStatus status;
    auto a = answers_.Recv(ctx_.first, &status);
    if (!a) return {0, errors::NetClosing};
    const size_t n = std::min(p.size(), a->data.size());
    std::copy_n(a->data.begin(), n, p.begin());
    from = a->addr;
    return {n, Error()};
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    if (ctx_.first->Err()) return {0, errors::NetClosing};
    if (p.size() > kDnsMaxPacket) return {p.size(), Error()};
    // fetch_add returns the count before the add, so the 64th query sees 63 and goes ahead, while
    // the next sees 64, undoes its own add and is dropped.
    if (in_flight_.fetch_add(1) >= kDnsMaxInFlight) {
      in_flight_.fetch_sub(1);
      return {p.size(), Error()};
    }
    // The caller may reuse its buffer once the write returns, so the task needs its own copy.
    auto query = std::make_shared<std::vector<uint8_t>>(p.begin(), p.end());
    // The task holds a reference to the connection, so the channel and counter outlive the
    // caller's handle. This needs an object owned by a shared_ptr, as ListenPacketContext creates
    // it.
    StartTask("dns outbound packet", [self = shared_from_this(), query, to] {
      auto [ctx, cancel] = WithTimeout(self->ctx_.first, kAnswerBudget);
      auto answer = dns::RelayDnsPacket(ctx, *query, kDnsMaxPacket);
      cancel();
      // The send waits on the connection's context, not the timed one: the five seconds limit the
      // lookup, not a slow reader. The slot is given back only afterwards, so answers waiting to
      // be read also count towards the limit.
      if (answer.ok()) self->answers_.Send(Answer{std::move(*answer), to}, self->ctx_.first);
      self->in_flight_.fetch_sub(1);
    });
    return {p.size(), Error()};
  }

  Error Close() override {
    ctx_.second();
    return Error();
  }
  net::Addr LocalAddr() const override {
    return net::Addr::UDP(net::AddrPort(net::IP::V4(127, 0, 0, 1), 53));
  }
  // Deadlines are accepted but have no effect; a pending read ends only with an answer or a close.
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  std::pair<ContextPtr, CancelFunc> ctx_;
  Chan<Answer> answers_{1};
  std::atomic<int> in_flight_{0};
};

}  // namespace

const structure::RecordInfo& DnsOption::Fields() {
  using S = DnsOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
  };
  return info;
}

Dns::Dns(BaseOption option) : Base(std::move(option)) {}

Result<constant::ConnPtr> Dns::DialContext(const ContextPtr&, const constant::MetadataPtr&) {
  auto [near, far] = net::deadline::Pipe();
  StartTask("dns outbound stream",
            [far = far] { (void)dns::RelayDnsConn(Background(), *far, Duration::zero()); });
  return NewConn(near, *this);
}

Result<constant::PacketConnPtr> Dns::ListenPacketContext(const ContextPtr& ctx,
                                                         const constant::MetadataPtr& metadata) {
  // Logged before ResolveUDP, so the line shows the destination as the flow gave it and not the
  // filled-in address.
  log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddress());
  ResolveUDP(ctx, *metadata);
  return NewPacketConn(std::make_shared<DnsPacketConn>(), Self());
}

Error Dns::ResolveUDP(const ContextPtr&, constant::Metadata& m) {
  if (!m.DstIP.IsValid()) m.DstIP = net::IP::V4(127, 0, 0, 2);
  return Error();
}

std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& option) {
  BaseOption b = NewBaseOption(option.Basic, option.Name, "", constant::AdapterType::Dns, true);
  b.DialerProxy.clear();  // it answers in place and dials nothing
  return std::make_shared<Dns>(std::move(b));
}

ProxyKind DnsKind() { return DecodedKind<DnsOption, &NewDnsWithOption>("dns"); }

}  // namespace torvane::adapter::outbound
