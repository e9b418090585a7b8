#include "core/listener/vmess/vmess.h"
#include "core/common/net/packet_over_stream.h"

#include <cstring>

#include "core/common/runtime/runtime.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/listener/vmess/mux.h"
#include "core/ntp/ntp.h"
#include "core/transport/vmess/vmess_server.h"

namespace torvane::listener::vmess {

namespace inbound = adapter::inbound;
namespace vm = transport::vmess;

namespace {

bridge::Socksaddr FromDestination(const vm::Destination& d) {
  if (auto ip = net::IP::Parse(d.host); ip.ok()) return {*ip, "", d.port};
  return {{}, d.host, d.port};
}

// The datagrams of a command-2 request: all to its one destination, answers from anywhere.
class PacketConn final : public net::PacketConnOverStream {
 public:
  PacketConn(net::ConnPtr conn, const vm::Destination& d) : PacketConnOverStream(std::move(conn)) {
    if (auto ip = net::IP::Parse(d.host); ip.ok())
      dest_ = net::Addr::UDP({*ip, d.port});
    else
      dest_ = net::Addr("udp", d.host + ":" + std::to_string(d.port));
  }
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = stream_->Read(p);
    if (!r.err) from = dest_;
    return r;
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr&) override {
    return stream_->Write(p);
  }

 private:
  net::Addr dest_;
};

}  // namespace

void Listener::Serve(net::ConnPtr conn) const {
  // The header must arrive within the handshake time, so an idle client cannot hold a socket
  // and a task; the deadline is lifted before relaying.
  conn->SetDeadline(After(kHandshakeTimeout));
  auto req = service_->Accept(conn);
  if (!req.ok()) {
    // Unknown user, a clock too far off, a replay or a malformed header: closed silently.
    conn->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  ContextPtr ctx = NewContext(req->user);
  bridge::InboundContext m{"vmess", protocol::FromNetAddr(conn->RemoteAddr()),
                           FromDestination(req->destination)};
  switch (req->command) {
    case vm::kCommandTCP:
    case vm::kCommandMux:  // to the reserved name, which the bridge hands to the session
      if (handler_->NewConnection(ctx, req->conn, m)) req->conn->Close();
      return;
    case vm::kCommandUDP:
      handler_->NewPacketConnection(ctx, std::make_shared<PacketConn>(req->conn, req->destination),
                                    m);
      req->conn->Close();
      return;
    default: req->conn->Close(); return;
  }
}

Error Listener::CloseKind() {
  if (service_) service_->Close();
  return Error();
}

Result<ListenerPtr> New(const config::VmessServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  RegisterMuxLayer();
  auto l = std::make_shared<Listener>();
  if (Error e =
          l->Init(settings.String(), {std::move(tunnel), constant::Type::VMESS,
                                      std::move(additions), "DEFAULT-VMESS", settings.MuxOption}))
    return e;

  l->service_ = std::make_shared<vm::Service>([] { return ntp::Now(); });
  std::vector<std::string> names, ids;
  std::vector<int> alters;
  for (const auto& u : settings.Users) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    alters.push_back(static_cast<int>(std::clamp<int64_t>(u.AlterID, -1, 65536)));
  }
  if (Error e = l->service_->UpdateUsers(names, ids, alters)) return e;
  if (Error e = l->service_->Start()) return e;

  if (Error e = l->Listen({"vmess", settings.Listen, protocol::TLSOf(settings), settings.WsPath,
                           settings.GrpcServiceName}))
    return e;
  return l;
}

Result<std::tuple<std::string, std::string, std::string>> ParseVmessURL(std::string_view text) {
  // The same lenient URL reading as the "ss-config" text: host part, user name, password.
  return shadowsocks::ParseSSURL(text);
}

}  // namespace torvane::listener::vmess
