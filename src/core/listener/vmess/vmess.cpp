#include "core/listener/vmess/vmess.h"

#include <cstring>

#include "core/common/runtime/runtime.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/local/local.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/vmess/mux.h"
#include "core/ntp/ntp.h"
#include "core/transport/vmess/vmess_server.h"

namespace torvane::listener::vmess {

namespace inbound = adapter::inbound;
namespace vm = transport::vmess;

namespace {

bridge::Socksaddr FromNetAddr(const net::Addr& a) {
  net::AddrPort ap = a.AddrPort();
  return {ap.Addr(), "", ap.Port()};
}

bridge::Socksaddr FromDestination(const vm::Destination& d) {
  if (auto ip = net::IP::Parse(d.host); ip.ok()) return {*ip, "", d.port};
  return {{}, d.host, d.port};
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The datagrams of a command-2 request: all to its one destination, answers from anywhere.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::ConnPtr conn, const vm::Destination& d) : conn_(std::move(conn)) {
    if (auto ip = net::IP::Parse(d.host); ip.ok())
      dest_ = net::Addr::UDP({*ip, d.port});
    else
      dest_ = net::Addr("udp", d.host + ":" + std::to_string(d.port));
  }
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = conn_->Read(p);
    if (!r.err) from = dest_;
    return r;
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return conn_->Write(p);
  }
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  net::ConnPtr conn_;
  net::Addr dest_;
};

}  // namespace

struct Listener::State {
  config::VmessServer config;
  httpfront::Listeners listeners;
  vm::ServicePtr service;
  bridge::ListenerHandlerPtr handler;
  inbound::Additions additions;
};

namespace {

void Serve(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  // The header must arrive within the handshake time, so an idle client cannot hold a socket
  // and a task; the deadline is lifted before relaying.
  conn->SetDeadline(After(kHandshakeTimeout));
  auto req = s->service->Accept(conn);
  if (!req.ok()) {
    // Unknown user, a clock too far off, a replay or a malformed header: closed silently.
    conn->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
  ctx = bridge::WithUser(ctx, req->user);
  bridge::InboundContext m{"vmess", FromNetAddr(conn->RemoteAddr()),
                           FromDestination(req->destination)};
  switch (req->command) {
    case vm::kCommandTCP:
    case vm::kCommandMux:  // to the reserved name, which the bridge hands to the session
      if (s->handler->NewConnection(ctx, req->conn, m)) req->conn->Close();
      return;
    case vm::kCommandUDP:
      s->handler->NewPacketConnection(ctx,
                                      std::make_shared<PacketConn>(req->conn, req->destination), m);
      req->conn->Close();
      return;
    default: req->conn->Close(); return;
  }
}

}  // namespace

Listener::~Listener() = default;

Error Listener::Close() {
  Error last = s_->listeners.Close();
  s_->service->Close();
  return last;
}

std::string Listener::Config() const { return s_->config.String(); }

std::vector<net::Addr> Listener::AddrList() const { return s_->listeners.Addrs(); }

void Listener::HandleConn(net::ConnPtr conn) const { Serve(s_, std::move(conn)); }

Result<ListenerPtr> New(const config::VmessServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-VMESS");
  RegisterMuxLayer();
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  s->additions = additions;

  bridge::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::VMESS;
  lc.Additions = additions;
  lc.MuxOption = settings.MuxOption;
  auto handler = bridge::ListenerHandler::New(lc);
  if (!handler.ok()) return handler.error();
  s->handler = *handler;

  s->service = std::make_shared<vm::Service>([] { return ntp::Now(); });
  std::vector<std::string> names, ids;
  std::vector<int> alters;
  for (const auto& u : settings.Users) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    alters.push_back(static_cast<int>(std::clamp<int64_t>(u.AlterID, -1, 65536)));
  }
  if (Error e = s->service->UpdateUsers(names, ids, alters)) return e;
  if (Error e = s->service->Start()) return e;

  auto l = std::make_shared<Listener>(s);
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    l->Close();
    return e;
  };
  std::weak_ptr<Listener::State> weak = s;
  auto serve = [weak](net::ConnPtr c) {
    if (auto state = weak.lock())
      Serve(state, std::move(c));
    else
      c->Close();
  };
  auto listeners = httpfront::ListenWithRoutes(
      "vmess", SplitList(settings.Listen),
      [&](const std::string& addr) { return config::TLSSettings(settings, addr); }, settings.WsPath,
      settings.GrpcServiceName, serve);
  if (!listeners.ok()) return fail(listeners.error());
  s->listeners = std::move(*listeners);
  return l;
}

Result<std::tuple<std::string, std::string, std::string>> ParseVmessURL(std::string_view text) {
  // The same lenient URL reading as the "ss-config" text: host part, user name, password.
  return shadowsocks::ParseSSURL(text);
}

}  // namespace torvane::listener::vmess
