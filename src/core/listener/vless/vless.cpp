#include "core/listener/vless/vless.h"

#include <openssl/rand.h>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/common/utils/uuid.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/local/local.h"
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

bridge::Socksaddr FromNetAddr(const net::Addr& a) {
  net::AddrPort ap = a.AddrPort();
  return {ap.Addr(), "", ap.Port()};
}

bridge::Socksaddr FromDst(const vl::DstAddr& d) {
  const std::string host = vl::HostOf(d);
  if (d.AddrType != vl::kAtypDomain)
    if (auto ip = net::IP::Parse(host); ip.ok()) return {*ip, "", d.Port};
  return {{}, host, d.Port};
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

struct Listener::State {
  config::VlessServer config;
  httpfront::Listeners listeners;
  std::unique_ptr<Service> service;
  inbound::Additions additions;
  std::shared_ptr<vl::encryption::ServerInstance> decryption;  // none without "decryption"
};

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

void Serve(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
  bridge::InboundContext m{"vless", FromNetAddr(conn->RemoteAddr()), {}};
  if (s->decryption) {
    // The hello has the handshake time too; the request's own deadline follows, and both are
    // lifted before relaying.
    conn->SetDeadline(After(HandshakeTimeout()));
    auto encrypted = s->decryption->Handshake(conn);
    if (!encrypted.ok()) return HoldAndClose(conn);
    conn = *encrypted;
  }
  // A refused request (unknown UUID, bad version or addons, a flow mismatch) is closed
  // without an answer and without a log line, as is a connection the handler failed.
  if (s->service->NewConnection(ctx, conn, m)) conn->Close();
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

Listener::~Listener() = default;

Error Listener::Close() {
  Error e = s_->listeners.Close();
  if (s_->decryption) s_->decryption->Close();
  return e;
}

std::string Listener::Config() const { return s_->config.String(); }

std::vector<net::Addr> Listener::AddrList() const { return s_->listeners.Addrs(); }

void Listener::HandleConn(net::ConnPtr conn) const { Serve(s_, std::move(conn)); }

Result<ListenerPtr> New(const config::VlessServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-VLESS");
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  s->additions = additions;

  bridge::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::VLESS;
  lc.Additions = additions;
  lc.MuxOption = settings.MuxOption;
  auto handler = bridge::ListenerHandler::New(lc);
  if (!handler.ok()) return handler.error();
  s->service = std::make_unique<Service>(*handler);
  std::vector<std::string> names, ids, flows;
  for (const auto& u : settings.Users) {
    names.push_back(u.Username);
    ids.push_back(u.UUID);
    flows.push_back(u.Flow);
  }
  s->service->UpdateUsers(names, ids, flows);
  auto decryption = vl::encryption::NewServer(settings.Decryption);
  if (!decryption.ok()) return decryption.error();
  s->decryption = std::move(*decryption);
  auto close_decryption = [&] {
    if (s->decryption) s->decryption->Close();
    s->decryption.reset();
  };
  if (Error e = CheckUnbuilt(settings)) {
    close_decryption();
    return e;
  }

  const bool secured = !settings.RealityConfig.PrivateKey.empty() ||
                       (!settings.Certificate.empty() && !settings.PrivateKey.empty()) ||
                       s->decryption;
  if (!secured && !settings.AllowInsecure) {
    close_decryption();
    return Error::New(
        "disallow using Vless without any certificates/reality/decryption/allow-insecure config");
  }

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
  std::shared_ptr<transport::xhttp::ServerHandler> xhttp;
  if (const auto& x = settings.XHTTPConfig; !x.Path.empty() || !x.Host.empty() || !x.Mode.empty()) {
    transport::xhttp::Config c;
    c.Host = x.Host;
    c.Path = x.Path;
    c.Mode = x.Mode;
    c.XPaddingBytes = x.XPaddingBytes;
    c.XPaddingObfsMode = x.XPaddingObfsMode;
    c.XPaddingKey = x.XPaddingKey;
    c.XPaddingHeader = x.XPaddingHeader;
    c.XPaddingPlacement = x.XPaddingPlacement;
    c.XPaddingMethod = x.XPaddingMethod;
    c.UplinkHTTPMethod = x.UplinkHTTPMethod;
    c.SessionPlacement = x.SessionPlacement;
    c.SessionKey = x.SessionKey;
    c.SeqPlacement = x.SeqPlacement;
    c.SeqKey = x.SeqKey;
    c.UplinkDataPlacement = x.UplinkDataPlacement;
    c.UplinkDataKey = x.UplinkDataKey;
    c.UplinkChunkSize = x.UplinkChunkSize;
    c.NoSSEHeader = x.NoSSEHeader;
    c.ScStreamUpServerSecs = x.ScStreamUpServerSecs;
    c.ScMaxBufferedPosts = x.ScMaxBufferedPosts;
    c.ScMaxEachPostBytes = x.ScMaxEachPostBytes;
    auto h = transport::xhttp::ServerHandler::New(c, serve);
    if (!h.ok()) return fail(h.error());
    xhttp = *h;
  }
  auto listeners = httpfront::ListenWithRoutes(
      "vless", SplitList(settings.Listen),
      [&](const std::string& addr) { return config::TLSSettings(settings, addr); }, settings.WsPath,
      settings.GrpcServiceName, serve, xhttp);
  if (!listeners.ok()) return fail(listeners.error());
  s->listeners = std::move(*listeners);
  return l;
}

}  // namespace torvane::listener::vless
