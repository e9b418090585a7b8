/*
 * Builds the HTTP, SOCKS, mixed, redirect and TProxy inbounds from their option records. They
 * share one class, LocalInbound, and differ in log texts and in a start function that opens the
 * listeners of a single address. A kind function decodes an entry and calls the matching New
 * function, which parses the base options but opens nothing; Listen then runs the start function
 * once per configured address, and Close shuts down what was collected.
 */
#include "core/listener/kind/local.h"

#include <functional>

#include "core/common/encoding/format.h"
#include "core/listener/http/http.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/log/log.h"

namespace torvane::listener::kind {

namespace {

// One started listener as the kind object keeps it.
struct Running {
  // Both closures hold the listener's shared pointer, so it lives at least as long as this entry.
  // They also hide its type, which lets one vector keep listeners of unrelated classes.
  std::function<std::string()> address;
  std::function<Error()> close;
};

template <class L>
Running Keep(std::shared_ptr<L> l) {
  return {[l] { return l->Address(); }, [l] { return l->Close(); }};
}

// Works for any option record with a Users list and the TLS keys that CopyTLSKeys takes. It runs
// once for each address, so every server gets settings with its own Listen text.
template <class T>
config::AuthServer ServerSettings(const T& r, const std::string& addr) {
  config::AuthServer s;
  s.Enable = true;
  s.Listen = addr;
  s.AuthStore = GetAuthStore(r.Users);
  CopyTLSKeys(r, s, &config::AuthServer::Reality);
  return s;
}

// The inbound object for one entry, with T as the kind's option record. It goes through two
// stages: after construction it can report its name, configuration and raw address, and after
// Listen it also holds the running listeners.
template <class T>
class LocalInbound final : public constant::InboundListener {
 public:
  // Starts the listeners of one address: appended to tcp and udp; the first failure is returned.
  using StartFn = std::function<Error(const T& record, const std::string& addr,
                                      const constant::TunnelPtr& tunnel, const Base& base,
                                      std::vector<Running>& tcp, std::vector<Running>& udp)>;

  LocalInbound(std::shared_ptr<T> record, Base base, std::string log_format,
               std::string close_format, StartFn start)
      : record_(std::move(record)),
        base_(std::move(base)),
        config_(std::make_shared<OptionConfig<T>>(record_)),
        log_format_(std::move(log_format)),
        close_format_(std::move(close_format)),
        start_(std::move(start)) {}

  // Asks the running TCP listeners, so it is empty before Listen. RawAddress, by contrast, gives
  // the configured addresses.
  std::string Address() const override {
    std::string out;
    for (const Running& r : tcp_) {
      if (!out.empty()) out += ',';
      out += r.address();
    }
    return out;
  }
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }

  Error Listen(constant::TunnelPtr tunnel) override {
    for (const std::string& addr : base_.Addresses()) {
      // Stops at the first failure. Listeners opened before it stay in tcp_ and udp_, where Close
      // can still reach them.
      if (Error e = start_(*record_, addr, tunnel, base_, tcp_, udp_)) return e;
    }
    log::Infoln(log_format_, Name(), Address());
    return Error();
  }

  Error Close() override {
    std::vector<Error> errs;
    for (const Running& r : tcp_) {
      // Read before closing, while the listener is still open, because the error text needs it.
      std::string addr = r.address();
      // A failure is collected rather than returned, so that the remaining listeners are closed as
      // well.
      if (Error e = r.close()) errs.push_back(Errorf(close_format_, addr, e));
    }
    for (const Running& r : udp_) {
      std::string addr = r.address();
      if (Error e = r.close()) errs.push_back(Errorf("close udp listener %s err: %w", addr, e));
    }
    return Error::Join(std::move(errs));
  }

 private:
  // Must be declared before config_, which is initialised from it. It also keeps alive the options
  // that base_ points into.
  std::shared_ptr<T> record_;
  Base base_;
  constant::InboundConfigPtr config_;
  // The first takes the name and then the address, the second the address and then the error;
  // texts passed to Make must keep that order.
  std::string log_format_, close_format_;
  StartFn start_;
  std::vector<Running> tcp_, udp_;
};

// Common end of the New functions: a bad listen address or port list is reported here, before any
// object exists.
template <class T>
Result<constant::InboundListenerPtr> Make(std::shared_ptr<T> options, std::string log_format,
                                          std::string close_format,
                                          typename LocalInbound<T>::StartFn start) {
  // Base keeps a pointer into the record on the heap. Moving the shared pointer below does not
  // move the record, so that pointer stays valid.
  auto base = Base::New(options->Base);
  if (!base.ok()) return base.error();
  return constant::InboundListenerPtr(std::make_shared<LocalInbound<T>>(
      std::move(options), std::move(base).value(), std::move(log_format), std::move(close_format),
      std::move(start)));
}

}  // namespace

Result<constant::InboundListenerPtr> NewHTTP(std::shared_ptr<HTTPOption> options) {
  return Make<HTTPOption>(
      std::move(options), "HTTP[%s] proxy listening at: %s", "close tcp listener %s err: %w",
      [](const HTTPOption& r, const std::string& addr, const constant::TunnelPtr& tunnel,
         const Base& base, std::vector<Running>& tcp, std::vector<Running>&) -> Error {
        // HTTP has no UDP side, so the last parameter of this start function stays unnamed and
        // udp_ remains empty.
        auto l = http::NewWithConfig(ServerSettings(r, addr), tunnel, base.Additions());
        if (!l.ok()) return l.error();
        tcp.push_back(Keep(*l));
        return Error();
      });
}

namespace {
// Shared by SOCKS and mixed, which differ only in the TCP server that start_tcp creates; the UDP
// side is the SOCKS one for both.
template <class StartTCP>
Error StartSocksFamily(const SocksOption& r, const std::string& addr,
                       const constant::TunnelPtr& tunnel, const Base& base,
                       std::vector<Running>& tcp, std::vector<Running>& udp, StartTCP start_tcp) {
  auto l = start_tcp(ServerSettings(r, addr), tunnel, base.Additions());
  if (!l.ok()) return l.error();
  // Stored before UDP is tried: if NewUDP fails, the TCP listener is already in the list and gets
  // closed with the rest.
  tcp.push_back(Keep(*l));
  if (r.UDP) {
    auto u = socks::NewUDP(addr, tunnel, base.Additions());
    if (!u.ok()) return u.error();
    udp.push_back(Keep(*u));
  }
  return Error();
}
}  // namespace

Result<constant::InboundListenerPtr> NewSocks(std::shared_ptr<SocksOption> options) {
  return Make<SocksOption>(
      std::move(options), "SOCKS[%s] proxy listening at: %s", "close tcp listener %s err: %w",
      [](const SocksOption& r, const std::string& addr, const constant::TunnelPtr& tunnel,
         const Base& base, std::vector<Running>& tcp, std::vector<Running>& udp) {
        return StartSocksFamily(r, addr, tunnel, base, tcp, udp,
                                [](const auto& s, const auto& t, auto a) {
                                  return socks::NewWithConfig(s, t, std::move(a));
                                });
      });
}

Result<constant::InboundListenerPtr> NewMixed(std::shared_ptr<MixedOption> options) {
  return Make<MixedOption>(
      std::move(options), "Mixed(http+socks)[%s] proxy listening at: %s",
      "close tcp listener %s err: %w",
      [](const MixedOption& r, const std::string& addr, const constant::TunnelPtr& tunnel,
         const Base& base, std::vector<Running>& tcp, std::vector<Running>& udp) {
        // The mixed record is passed where a SocksOption is expected, so the UDP flag and the
        // users are read in the same way for both kinds.
        return StartSocksFamily(r, addr, tunnel, base, tcp, udp,
                                [](const auto& s, const auto& t, auto a) {
                                  return mixed::NewWithConfig(s, t, std::move(a));
                                });
      });
}

Result<constant::InboundListenerPtr> NewRedir(std::shared_ptr<RedirOption> options) {
  return Make<RedirOption>(
      std::move(options), "Redir[%s] proxy listening at: %s", "close redir listener %s err: %w",
      [](const RedirOption&, const std::string& addr, const constant::TunnelPtr& tunnel,
         const Base& base, std::vector<Running>& tcp, std::vector<Running>&) -> Error {
        // Takes the bare address instead of AuthServer settings: redirected connections carry no
        // proxy login, so neither users nor TLS keys are involved.
        auto l = redir::New(addr, tunnel, base.Additions());
        if (!l.ok()) return l.error();
        tcp.push_back(Keep(*l));
        return Error();
      });
}

Result<constant::InboundListenerPtr> NewTProxy(std::shared_ptr<TProxyOption> options) {
  return Make<TProxyOption>(
      std::move(options), "TProxy[%s] proxy listening at: %s", "close tcp listener %s err: %w",
      [](const TProxyOption& r, const std::string& addr, const constant::TunnelPtr& tunnel,
         const Base& base, std::vector<Running>& tcp, std::vector<Running>& udp) -> Error {
        // Like redir, started from the address alone, but with an optional UDP listener on the
        // same address text.
        auto l = tproxy::New(addr, tunnel, base.Additions());
        if (!l.ok()) return l.error();
        tcp.push_back(Keep(*l));
        if (r.UDP) {
          auto u = tproxy::NewUDP(addr, tunnel, base.Additions());
          if (!u.ok()) return u.error();
          udp.push_back(Keep(*u));
        }
        return Error();
      });
}

ListenerKind HTTPKind() { return DecodedListenerKind<HTTPOption>("http", nullptr, NewHTTP); }
// UDP is switched on before the entry is decoded, so an entry that says nothing about it gets UDP
// and one that sets it to false does not. The mixed and tproxy kinds do the same.
ListenerKind SocksKind() {
  return DecodedListenerKind<SocksOption>(
      "socks", [](SocksOption& o) { o.UDP = true; }, NewSocks);
}
ListenerKind MixedKind() {
  return DecodedListenerKind<MixedOption>(
      "mixed", [](MixedOption& o) { o.UDP = true; }, NewMixed);
}
// No defaults function is needed, since there is no UDP flag to preset; DecodedListenerKind skips
// a null one.
ListenerKind RedirKind() { return DecodedListenerKind<RedirOption>("redir", nullptr, NewRedir); }
ListenerKind TProxyKind() {
  return DecodedListenerKind<TProxyOption>(
      "tproxy", [](TProxyOption& o) { o.UDP = true; }, NewTProxy);
}

}  // namespace torvane::listener::kind
