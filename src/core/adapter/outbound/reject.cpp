/*
 * Provides an adapter that never opens a network connection and answers with stub connections
 * instead. DialContext picks between two stream stubs by drop_: one ends reads at once, the other
 * holds them back first. ListenPacketContext hands out a packet stub that accepts datagrams and
 * discards them. The factory functions at the end differ in the name, type, UDP flag and
 * constructor they use, and so share all of this behaviour.
 */
#include "core/adapter/outbound/reject.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/options.h"
#include "core/common/runtime/signal.h"

namespace torvane::adapter::outbound {

namespace {

// The connection of REJECT: reads end at once, writes fail at once.
class NopConn : public net::Conn {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, errors::EOF_}; }
  net::IoResult Write(std::span<const uint8_t>) override { return {0, errors::EOF_}; }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

// The connection of REJECT-DROP: a read waits for the drop time before it ends, so that the
// client sees a silent peer. The relay reads with plain reads, so the wait applies to them;
// closing the connection ends the wait early, as any blocked read ends on close.
class DropConn final : public NopConn {
 public:
  explicit DropConn(Duration wait) : wait_(wait) {}
  // Each read starts a wait of its own, and the outcome is EOF however the wait ends. Deadlines do
  // not shorten it, as the inherited setters do nothing. Writes are inherited too and fail without
  // waiting.
  net::IoResult Read(std::span<uint8_t>) override {
    closed_.WaitFor(wait_);
    return {0, errors::EOF_};
  }
  Error Close() override {
    closed_.Fire();
    return Error();
  }

 private:
  Duration wait_;
  Signal closed_;
};

// The packet stub: receiving ends at once with EOF and leaves the address argument untouched,
// while sending succeeds.
class NopPacketConn final : public net::PacketConn {
 public:
  net::IoResult ReadFrom(std::span<uint8_t>, net::Addr&) override { return {0, errors::EOF_}; }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    // Reports the full length, so the sender sees a complete write and no error for a datagram
    // that goes nowhere.
    return {p.size(), Error()};
  }
  Error Close() override { return Error(); }
  net::Addr LocalAddr() const override {
    return net::Addr::UDP(net::AddrPort(net::IP::IPv4Unspecified(), 0));
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

// Fills in the three settings in which the built-in adapters differ; the rest of BaseOption keeps
// its defaults.
BaseOption Builtin(std::string name, constant::AdapterType type, bool udp) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = udp;
  return o;
}

}  // namespace

const structure::RecordInfo& RejectOption::Fields() {
  using S = RejectOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
  };
  return info;
}

Reject::Reject(BaseOption option, bool drop, Duration drop_wait)
    : Base(std::move(option)), drop_(drop), drop_wait_(drop_wait) {}
// Leaves drop_ at false, so a dial on an adapter built this way ends like a plain reject.
Reject::Reject(BaseOption option, utils::UUID id) : Base(std::move(option), id) {}

Result<constant::ConnPtr> Reject::DialContext(const ContextPtr&, const constant::MetadataPtr&) {
  net::ConnPtr c;
  if (drop_)
    c = std::make_shared<DropConn>(drop_wait_);
  else
    c = std::make_shared<NopConn>();
  return NewConn(std::move(c), *this);
}

Result<constant::PacketConnPtr> Reject::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  // The result can be ignored because this ResolveUDP has no failing path; the call is made for
  // its change to the metadata.
  ResolveUDP(ctx, *metadata);
  return NewPacketConn(std::make_shared<NopPacketConn>(), Self());
}

Error Reject::ResolveUDP(const ContextPtr&, constant::Metadata& m) {
  // Changes the caller's metadata in place and looks nothing up: a destination known just by name
  // gets the unspecified address, and a valid address stays as it is.
  if (!m.DstIP.IsValid()) m.DstIP = net::IP::IPv4Unspecified();
  return Error();
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return std::make_shared<Reject>(Builtin(option.Name, constant::AdapterType::Reject, true), false);
}
std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(Builtin("REJECT", constant::AdapterType::Reject, true), false);
}
// Passes no wait time, so the constructor's default, kDropWait, applies to its connections.
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(Builtin("REJECT-DROP", constant::AdapterType::RejectDrop, true),
                                  true);
}
std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(Builtin("PASS", constant::AdapterType::Pass, false),
                                  utils::kNilUUID);
}
std::shared_ptr<Reject> NewPassRule() {
  return std::make_shared<Reject>(Builtin("PASS-RULE", constant::AdapterType::PassRule, false),
                                  utils::kNilUUID);
}

ProxyKind RejectKind() { return DecodedKind<RejectOption, &NewRejectWithOption>("reject"); }

}  // namespace torvane::adapter::outbound
