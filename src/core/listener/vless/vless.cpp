#include "core/listener/vless/vless.h"

#include <openssl/rand.h>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/uuid.h"
#include "core/listener/vmess/mux.h"
#include "core/transport/vless/encryption/encryption.h"
#include "core/transport/vless/server.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/xhttp/server.h"

namespace torvane::listener::vless {

namespace inbound = adapter::inbound;
namespace vl = transport::vless;

namespace {

std::atomic<int64_t> g_handshake_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeTimeout).count()};

bridge::Socksaddr FromDst(const vl::DstAddr& d) {
  const std::string host = vl::HostOf(d);
  if (d.AddrType != vl::kAtypDomain)
    if (auto ip = net::IP::Parse(host); ip.ok()) return {*ip, "", d.Port};
  return {{}, host, d.Port};
}

}  // namespace

Duration HandshakeTimeout() { return std::chrono::nanoseconds(g_handshake_timeout_ns.load()); }
void SetHandshakeTimeout(Duration d) {
  g_handshake_timeout_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

void Service::UpdateUsers(const std::vector<std::string>& names,
                          const std::vector<std::string>& uuids,
                          const std::vector<std::string>& flows) {
  std::map<std::array<uint8_t, 16>, std::string> users;
  std::map<std::string, std::string, std::less<>> user_flows;
  for (size_t i = 0; i < names.size() && i < uuids.size() && i < flows.size(); ++i) {
    users[utils::UUIDMap(uuids[i]).bytes] = names[i];
    user_flows[names[i]] = flows[i];
  }
  user_map_ = std::move(users);
  user_flow_ = std::move(user_flows);
}

Error Service::NewConnection(ContextPtr ctx, net::ConnPtr conn,
                             bridge::InboundContext metadata) const {
  // The header must arrive within the handshake time, so an idle client cannot hold a socket
  // and a task; the deadline is lifted before relaying.
  conn->SetDeadline(After(HandshakeTimeout()));
  auto req = vl::ReadRequest(*conn);
  if (!req.ok()) return req.error();
  auto user = user_map_.find(req->uuid);
  if (user == user_map_.end()) return Errorf("unknown UUID: %s", utils::UUID{req->uuid}.String());
  ctx = bridge::WithUser(std::move(ctx), user->second);

  const std::string& flow = req->addons.Flow;
  std::string expected;
  if (auto f = user_flow_.find(user->second); f != user_flow_.end()) expected = f->second;
  if (!flow.empty() && flow != expected)
    return Errorf("flow mismatch: expected %s, but got %s", expected.empty() ? "none" : expected,
                  flow);
  auto stream = std::make_shared<vl::ServerConn>(conn);
  net::ConnPtr flowed = stream;
  if (!flow.empty()) {
    if (flow != vl::kFlowVision) return Errorf("unknown flow: %s", flow);
    // The flow looks for the TLS (or REALITY) layer in the connection it was given.
    auto v = vl::vision::NewConn(stream, conn, req->uuid);
    if (!v.ok()) return Errorf("initialize vision: %s", v.error().Text());
    flowed = *v;
  }

  conn->SetDeadline(kNoDeadline);
  switch (req->command) {
    case vl::kCommandTCP:
      metadata.Destination = FromDst(req->dst);
      return handler_->NewConnection(ctx, flowed, metadata);
    case vl::kCommandUDP: {
      if (!flow.empty()) return Errorf("%s flow does not support UDP", flow);
      metadata.Destination = FromDst(req->dst);
      auto pc = std::make_shared<vl::ServerPacketConn>(stream, req->dst);
      handler_->NewPacketConnection(ctx, pc, metadata);
      stream->Close();
      return Error();
    }
    // Under the flow the session's frames travel inside it, as the client sends them (XUDP).
    case vl::kCommandMux: return vmess::ServeMux(ctx, flowed, metadata, handler_);
    default: return Errorf("unknown command: %d", int{req->command});
  }
}

namespace {

// A connection whose encryption handshake failed is held for a short random while, what it
// sends read and dropped, then closed: no answer, and no tell-tale at once-close timing.
void HoldAndClose(const net::ConnPtr& conn) {
  uint16_t r = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
  const TimePoint until = After(kFailedHandshakeHoldMin + milliseconds(r % 1000));
  conn->SetReadDeadline(until);
  uint8_t buf[4096];
  net::IoResult got;
  while (!(got = conn->Read(buf)).err) {
  }
  if (!got.err.Timeout() && Now() < until) runtime::SleepFor(until - Now());
  conn->Close();
}

Error CheckUnbuilt(const config::VlessServer& settings) {
  for (const auto& u : settings.Users)
    if (!u.Flow.empty() && u.Flow != vl::kFlowVision) return Errorf("unknown flow: %s", u.Flow);
  const auto& x = settings.XHTTPConfig;
  if (!x.Mode.empty() && x.Mode != "auto" && x.Mode != "stream-one" && x.Mode != "stream-up" &&
      x.Mode != "packet-up")
    return Error::New("unsupported xhttp mode");
  return Error();
}

}  // namespace

void Listener::Serve(net::ConnPtr conn) const {
  ContextPtr ctx = NewContext();
  bridge::InboundContext m{"vless", protocol::FromNetAddr(conn->RemoteAddr()), {}};
  if (decryption_) {
    // The hello has the handshake time too; the request's own deadline follows, and both are
    // lifted before relaying.
    conn->SetDeadline(After(HandshakeTimeout()));
    auto encrypted = decryption_->Handshake(conn);
    if (!encrypted.ok()) return HoldAndClose(conn);
    conn = *encrypted;
  }
  // A refused request (unknown UUID, bad version or addons, a flow mismatch) is closed
  // without an answer and without a log line, as is a connection the handler failed.
  if (service_->NewConnection(ctx, conn, m)) conn->Close();
}

Error Listener::CloseKind() {
  if (decryption_) decryption_->Close();
  return Error();
}

Result<ListenerPtr> New(const config::VlessServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  if (Error e =
          l->Init(settings.String(), {std::move(tunnel), constant::Type::VLESS,
                                      std::move(additions), "DEFAULT-VLESS", settings.MuxOption}))
    return e;
  l->service_ = std::make_unique<Service>(l->handler_);
  std::vector<std::string> names, ids, flows;
  for (const auto& u : settings.Users) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  l->service_->UpdateUsers(names, ids, flows);
  auto decryption = vl::encryption::NewServer(settings.Decryption);
  if (!decryption.ok()) return decryption.error();
  l->decryption_ = std::move(*decryption);
  if (Error e = CheckUnbuilt(settings)) {
    l->Close();
    return e;
  }

  const bool secured = !settings.RealityConfig.PrivateKey.empty() ||
                       (!settings.Certificate.empty() && !settings.PrivateKey.empty()) ||
                       l->decryption_;
  if (!secured && !settings.AllowInsecure) {
    l->Close();
    return Error::New(
        "disallow using Vless without any certificates/reality/decryption/allow-insecure config");
  }

  std::shared_ptr<transport::xhttp::ServerHandler> xhttp;
  if (const auto& x = settings.XHTTPConfig; !x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    auto h = transport::xhttp::ServerHandler::New(x, l->ServeFunction());
    if (!h.ok()) {
      l->Close();
      return h.error();
    }
    xhttp = *h;
  }
  if (Error e = l->Listen({"vless", settings.Listen, protocol::TLSOf(settings), settings.WsPath,
                           settings.GrpcServiceName, std::move(xhttp)}))
    return e;
  return l;
}

}  // namespace torvane::listener::vless
