/*
 * Builds listener objects for "tunnel" and "tun" entries and runs what they describe. NewTunnel
 * and NewTun check the base keys and hand the record to an inbound object; sockets and the adapter
 * are opened in Listen and given back in Close, which the destructors call too. An inbound shares
 * its record with its config object, so the set compares the same options the listener starts
 * from.
 */
#include "core/listener/kind/tun.h"

#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/net_codecs.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/listener/forward/forward.h"
#include "core/listener/kind/local.h"
#include "core/listener/tun/tun.h"
#include "core/log/log.h"

namespace torvane::listener::kind {

namespace {

// Holds the running forwards in two vectors, one per transport. Listen appends to them and Close
// empties them, so a Close belongs between two starts.
class TunnelInbound final : public constant::InboundListener {
 public:
  // config_ is built from the member record_, because the parameter has been moved from by then.
  // This relies on record_ being declared before config_.
  TunnelInbound(std::shared_ptr<TunnelOption> record, Base base)
      : record_(std::move(record)),
        base_(std::move(base)),
        config_(std::make_shared<OptionConfig<TunnelOption>>(record_)) {}
  ~TunnelInbound() override { Close(); }

  std::string Address() const override {
    std::string out;
    auto add = [&](const std::string& s) { out += (out.empty() ? "" : ",") + s; };
    for (const auto& l : tcp_) add("tcp://" + l->Address());
    for (const auto& u : udp_) add("udp://" + u->Address());
    return out;
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }

  // Opens one forward per pair of address and network: two ports with [tcp, udp] make four. The
  // first failure ends the start through Abandon.
  Error Listen(constant::TunnelPtr tunnel) override {
    const TunnelOption& r = *record_;
    for (const std::string& addr : base_.Addresses()) {
      for (const std::string& network : r.Network) {
        if (network == "tcp") {
          auto l = forward::New(addr, r.Target, r.Base.SpecialProxy, tunnel, base_.Additions());
          if (!l.ok()) return Abandon(l.error());
          tcp_.push_back(*l);
        } else if (network == "udp") {
          auto u = forward::NewUDP(addr, r.Target, r.Base.SpecialProxy, tunnel, base_.Additions());
          if (!u.ok()) return Abandon(u.error());
          udp_.push_back(*u);
        } else {
          // The names are matched exactly, so "TCP" ends up here. It is warned about once per
          // address, and the other networks still start.
          log::Warnln("unknown network type: %s, passed", network);
        }
      }
    }
    log::Infoln("Tunnel[%s](%s)proxy listening at: %s", Name(), r.Target, Address());
    return Error();
  }

  // A close that fails does not stop the loop: the rest are closed too and the errors are returned
  // joined. A second call finds both vectors empty and returns no error.
  Error Close() override {
    std::vector<Error> errs;
    for (const auto& l : tcp_) {
      // Read while the listener is still open, for the error text below.
      std::string addr = l->Address();
      if (Error e = l->Close()) errs.push_back(Errorf("close tcp listener %s err: %w", addr, e));
    }
    for (const auto& u : udp_) {
      std::string addr = u->Address();
      if (Error e = u->Close()) errs.push_back(Errorf("close udp listener %s err: %w", addr, e));
    }
    tcp_.clear();
    udp_.clear();
    return Error::Join(std::move(errs));
  }

 private:
  // A start that fails part-way leaves no port of the entry open: the set does not keep a
  // listener whose Listen failed, so nothing would ever close them.
  Error Abandon(Error cause) {
    // The result of Close is dropped so that the caller gets the reason the start failed.
    Close();
    return cause;
  }

  std::shared_ptr<TunnelOption> record_;
  Base base_;
  constant::InboundConfigPtr config_;
  std::vector<forward::ListenerPtr> tcp_;
  std::vector<forward::PacketConnPtr> udp_;
};

// The "tun" entry as the set compares it: its base keys and its TUN keys.
class TunConfig final : public SerialisedConfig {
 public:
  explicit TunConfig(std::shared_ptr<TunOption> record) : record_(std::move(record)) {}
  std::string Name() const override { return record_->Base.NameStr; }
  std::string Serialised() const override {
    std::string out = SerialiseOption(record_->Base);
    out += "\n" + SerialiseNode(structure::Encode(record_->Tun, "yaml"));
    // The prefixes are held beside Tun in the record, so they are added separately, one per line.
    // Their order counts in the text.
    for (const auto& p : record_->Inet4Address) out += "\n" + p.String();
    return out;
  }

 private:
  std::shared_ptr<TunOption> record_;
};

class TunInbound final : public constant::InboundListener {
 public:
  TunInbound(std::shared_ptr<TunOption> record, Base base)
      : record_(std::move(record)),
        base_(std::move(base)),
        config_(std::make_shared<TunConfig>(record_)) {}
  ~TunInbound() override { Close(); }

  std::string Address() const override { return l_ ? l_->Address() : ""; }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }

  Error Listen(constant::TunnelPtr tunnel) override {
    ::torvane::config::TunRecord t;
    // Works on a copy, so switching Enable on does not alter the record that TunConfig serialises.
    // An entry with "enable: false" still starts.
    t.Raw = record_->Tun;
    t.Raw.Enable = true;
    t.Inet4Address = record_->Inet4Address;
    auto l = tun::Listener::New(std::move(t), tunnel, base_.Additions());
    if (!l.ok()) return l.error();
    // Set only after a successful start; after a failed one Address stays empty and Close has
    // nothing to do.
    l_ = *l;
    log::Infoln("Tun[%s] proxy listening at: %s", Name(), Address());
    return Error();
  }

  Error Close() override {
    if (!l_) return Error();
    Error e = l_->Close();
    // Dropped even when closing failed, so the error is returned once and a later Close does
    // nothing.
    l_.reset();
    return e;
  }

 private:
  std::shared_ptr<TunOption> record_;
  Base base_;
  constant::InboundConfigPtr config_;
  tun::ListenerPtr l_;
};

struct Inet4Keys {
  std::vector<net::Prefix> Inet4Address;
  static const structure::RecordInfo& Fields() {
    using S = Inet4Keys;
    static const structure::RecordInfo info{
        structure::Field<&S::Inet4Address>("Inet4Address", R"(yaml:"inet4-address")"),
    };
    return info;
  }
};

// Lets the inbound decoder read the base keys from a whole "tun" entry without describing the TUN
// keys to it.
struct BaseKeys {
  BaseOption Base;
  static const structure::RecordInfo& Fields() {
    using S = BaseKeys;
    static const structure::RecordInfo info{structure::Embed<&S::Base>("BaseOption")};
    return info;
  }
};

// Reads the same node three times, into the base keys, the TUN keys and inet4-address, and stops
// at the first error.
Result<constant::InboundListenerPtr> DecodeTun(const yaml::Node& m) {
  auto record = std::make_shared<TunOption>();
  // No key has a default of its own here but the hijack list.
  ::torvane::config::RawTun& t = record->Tun;
  // These must be set before Unmarshal below, so that a key present in the entry replaces the
  // value given here.
  t.AutoRoute = false;
  t.AutoDetectInterface = false;
  t.Inet6Address.clear();
  t.RecvMsgX = false;
  t.DNSHijack = {"0.0.0.0:53"};
  BaseKeys base;
  if (Error e = InboundDecoder().Decode(m, &base)) return e;
  record->Base = std::move(base.Base);
  // The TUN keys are the "tun" section's, read by the same typed reader.
  if (Error e = structure::Unmarshal(m, t)) return e;
  Inet4Keys inet4;
  if (Error e = structure::Unmarshal(m, inet4)) return e;
  record->Inet4Address = std::move(inet4.Inet4Address);
  return NewTun(std::move(record));
}

}  // namespace

Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> options) {
  // Base::New reads the options, so it has to run before they are moved into the inbound.
  auto base = Base::New(options->Base);
  if (!base.ok()) return base.error();
  return constant::InboundListenerPtr(
      std::make_shared<TunnelInbound>(std::move(options), std::move(base).value()));
}

Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> options) {
  auto base = Base::New(options->Base);
  if (!base.ok()) return base.error();
  return constant::InboundListenerPtr(
      std::make_shared<TunInbound>(std::move(options), std::move(base).value()));
}

ListenerKind TunnelKind() {
  return DecodedListenerKind<TunnelOption>("tunnel", nullptr, NewTunnel);
}
ListenerKind TunKind() { return {"tun", DecodeTun}; }

}  // namespace torvane::listener::kind
