/*
 * Turns one "mieru" entry into an inbound listener. MieruKind hands decoded records to NewMieru,
 * which checks them, derives a server configuration and stores it in a server that has not been
 * started yet. Listen starts that server and a task that accepts requests, and each request is
 * handled in a further task. The listener and the accept task share the server, and stopping the
 * server is what ends the task.
 */
#include "core/listener/kind/mieru.h"

#include "core/common/encoding/format.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/kind/local.h"
#include "core/listener/mieru/mieru.h"
#include "core/log/log.h"
#include "core/transport/mieru/pattern.h"

namespace torvane::listener::kind {

namespace mt = transport::mieru;

const structure::RecordInfo& MieruOption::Fields() {
  using S = MieruOption;
  static const structure::RecordInfo info{
      structure::Embed<&S::Base>("BaseOption"),
      structure::Field<&S::Transport>("Transport", R"(inbound:"transport")"),
      structure::Field<&S::Users>("Users", R"(inbound:"users")"),
      structure::Field<&S::TrafficPattern>("TrafficPattern",
                                           R"(inbound:"traffic-pattern,omitempty")"),
      structure::Field<&S::UserHintIsMandatory>("UserHintIsMandatory",
                                                R"(inbound:"user-hint-is-mandatory,omitempty")"),
  };
  return info;
}

// Transport is compared exactly, so "tcp" is refused. Users is a map, so names are unique and
// checked in sorted order: of several bad entries, the one with the lowest name is reported.
Error ValidateMieruOption(const MieruOption& o) {
  if (o.Transport != "TCP" && o.Transport != "UDP")
    return Error::New("transport must be TCP or UDP");
  if (o.Users.empty()) return Error::New("users is empty");
  for (const auto& [name, password] : o.Users) {
    if (name.empty()) return Error::New("username is empty");
    if (password.empty()) return Error::New("password is empty");
  }
  if (!o.TrafficPattern.empty()) {
    auto p = mt::DecodeTrafficPattern(o.TrafficPattern);
    if (!p.ok())
      return Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error());
    if (Error e = mt::ValidateTrafficPattern(*p))
      return Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, e);
  }
  return Error();
}

Result<mt::ServerConfig> BuildMieruServerConfig(const MieruOption& o,
                                                const utils::IntRanges<uint16_t>& ports,
                                                const net::IP& listen) {
  // Checked before anything is derived: past this point a Transport other than "TCP" can only be
  // "UDP", and a traffic pattern that is not empty has already decoded once.
  if (Error e = ValidateMieruOption(o)) return Errorf("failed to validate mieru option: %w", e);
  if (ports.empty()) return Error::New("port is not set");
  mt::ServerConfig c;
  const auto protocol =
      o.Transport == "TCP" ? mt::TransportProtocol::kTCP : mt::TransportProtocol::kUDP;
  // Each range becomes one binding, in the order given. A range from 8000 to 8000 gives port 8000
  // and an empty range text; 9000 to 9010 gives port 0 and "9000-9010".
  for (const auto& r : ports) {
    if (r.Start() == r.End()) {
      c.Bindings.push_back({protocol, r.Start(), ""});
    } else {
      c.Bindings.push_back({protocol, 0, Format("%d-%d", r.Start(), r.End())});
    }
  }
  for (const auto& [name, password] : o.Users) c.Users.push_back({name, password});
  if (!o.TrafficPattern.empty()) {
    if (auto p = mt::DecodeTrafficPattern(o.TrafficPattern); p.ok()) c.Pattern = *p;
  }
  c.UserHintIsMandatory = o.UserHintIsMandatory;
  // Every port is bound on the entry's listen address (all interfaces only when it says so).
  c.ListenHost = listen.IsValid() ? listen.String() : "0.0.0.0";
  c.Listen = [](const ContextPtr& ctx, std::string_view network, std::string_view address) {
    return adapter::inbound::ListenContext(ctx, network, address);
  };
  c.ListenPacket = [](const ContextPtr& ctx, std::string_view network, std::string_view address) {
    return adapter::inbound::ListenPacketContext(ctx, network, address);
  };
  return c;
}

namespace {

class MieruListener final : public constant::InboundListener,
                            public std::enable_shared_from_this<MieruListener> {
 public:
  // config_ is made from the member option_, since the parameter has been moved from by then. This
  // relies on option_ being declared before config_.
  MieruListener(std::shared_ptr<MieruOption> option, kind::Base base, mt::ServerPtr server)
      : option_(std::move(option)),
        base_(std::move(base)),
        config_(std::make_shared<OptionConfig<MieruOption>>(option_)),
        server_(std::move(server)) {}

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::string Address() const override { return base_.RawAddress(); }
  constant::InboundConfigPtr Config() const override { return config_; }

  Error Listen(constant::TunnelPtr tunnel) override {
    std::lock_guard lk(mu_);
    if (!server_->IsRunning()) {
      if (Error e = server_->Start()) return Errorf("failed to start mieru server: %w", e);
    }
    auto additions = base_.Additions();
    mt::ServerPtr server = server_;
    // The task holds its own pointer to the server and none to this listener, and it never takes
    // mu_. It ends when Accept fails and the server no longer runs; after a failure while it still
    // runs, Accept is called again.
    Error started = TryStartTask("mieru-inbound-accept", [server, tunnel, additions] {
      for (;;) {
        auto a = server->Accept();
        if (!a.ok()) {
          if (!server->IsRunning()) return;
          continue;
        }
        // Shared because both the request task and this loop may need it: if the task cannot be
        // started its body never runs, and the loop closes the connection itself.
        auto accepted = std::make_shared<mt::Accepted>(std::move(*a));
        Error e = TryStartTask("mieru-inbound-request", [accepted, tunnel, additions] {
          mieru::Handle(accepted->Conn, accepted->User, tunnel, accepted->Request, additions);
          // A connection belongs to the tunnel now; any other session ends here with its
          // handler (the server keeps nothing of it).
          if (accepted->Request.command != transport::socks5::kCmdConnect) accepted->Conn->Close();
        });
        if (e) accepted->Conn->Close();
      }
    });
    if (started) {
      // With no task to accept requests the server would run for nothing, so it is stopped. The
      // caller gets the task's error, not the result of Stop.
      server_->Stop();
      return started;
    }
    log::Infoln("Mieru[%s] proxy listening at: %s", Name(), RawAddress());
    return Error();
  }

  Error Close() override {
    std::lock_guard lk(mu_);
    // Once the server is stopped, the accept loop sees it on its next failed Accept and returns.
    // Closing a listener that is not running succeeds without doing anything.
    if (server_->IsRunning()) return server_->Stop();
    return Error();
  }

 private:
  std::shared_ptr<MieruOption> option_;
  kind::Base base_;
  constant::InboundConfigPtr config_;
  mt::ServerPtr server_;
  Mutex mu_;
};

}  // namespace

Result<constant::InboundListenerPtr> NewMieru(std::shared_ptr<MieruOption> options) {
  // The record must not be null. The base is made first because its ports and listen address feed
  // the server configuration, and it is moved into the listener only after that.
  auto base = kind::Base::New(options->Base);
  if (!base.ok()) return base.error();
  auto config = BuildMieruServerConfig(*options, base->Ports(), base->ListenIP());
  if (!config.ok()) return Errorf("failed to build mieru server config: %w", config.error());
  auto server = std::make_shared<mt::Server>();
  if (Error e = server->Store(std::move(*config)))
    return Errorf("failed to store mieru server config: %w", e);
  return constant::InboundListenerPtr(
      std::make_shared<MieruListener>(std::move(options), std::move(base).value(), server));
}

ListenerKind MieruKind() { return DecodedListenerKind<MieruOption>("mieru", {}, NewMieru); }

}  // namespace torvane::listener::kind
