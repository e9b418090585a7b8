#include "core/listener/trojan/trojan.h"

#include "core/common/net/readfull.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/local/local.h"
#include "core/log/log.h"
#include "core/transport/mux/session.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/trojan/trojan.h"

namespace torvane::listener::trojan {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace tj = transport::trojan;

namespace {

const Error ErrUnknownKey = Error::New("trojan: unknown key");
const Error ErrUnknownCommand = Error::New("trojan: unknown command");

Error ReadExact(net::Conn& c, std::span<uint8_t> p) { return net::ReadFull(c, p).err; }

bridge::Socksaddr FromNetAddr(const net::Addr& a) {
  net::AddrPort ap = a.AddrPort();
  return {ap.Addr(), "", ap.Port()};
}

bridge::Socksaddr FromSocks(const s5::Addr& a) {
  if (a.Type() == s5::kAtypDomainName) {
    auto b = a.bytes();
    return {{},
            std::string(b.begin() + 2, b.begin() + 2 + b[1]),
            static_cast<uint16_t>(b[b.size() - 2] << 8 | b.back())};
  }
  return FromNetAddr(a.UDPAddr());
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

KeyTable BuildKeys(const std::vector<config::TrojanUser>& users) {
  KeyTable keys;
  for (const auto& u : users) keys[tj::Key(u.Password)] = u.Username;
  return keys;
}

Result<Request> ReadCommand(net::Conn& c, bool in_mux) {
  Request req;
  uint8_t cmd = 0;
  if (Error e = ReadExact(c, {&cmd, 1})) return e;
  if (cmd != tj::kCommandTCP && cmd != tj::kCommandUDP && cmd != tj::kCommandMux)
    return ErrUnknownCommand;
  req.command = cmd;
  auto target = s5::ReadAddr0(c);
  if (!target.ok()) return target.error();
  req.target = std::move(target).value();
  if (!in_mux) {
    uint8_t crlf[2];
    if (Error e = ReadExact(c, crlf)) return e;
  }
  return req;
}

Result<Request> ReadRequest(net::Conn& c, const KeyTable& keys) {
  uint8_t key[tj::kKeyLength];
  if (Error e = ReadExact(c, key)) return e;
  auto it = keys.find(std::string_view(reinterpret_cast<const char*>(key), sizeof key));
  if (it == keys.end()) return ErrUnknownKey;
  uint8_t crlf[2];
  if (Error e = ReadExact(c, crlf)) return e;
  auto req = ReadCommand(c, false);
  if (!req.ok()) return req.error();
  req->user = it->second;
  return req;
}

struct Listener::State {
  config::TrojanServer config;
  httpfront::Listeners listeners;
  KeyTable keys;
  transport::shadowsocks::core::CipherPtr pick_cipher;
  bridge::ListenerHandlerPtr handler;
  inbound::Additions additions;
};

namespace {

void Dispatch(const std::shared_ptr<Listener::State>& s, const ContextPtr& ctx, net::ConnPtr c,
              const net::Addr& remote, const Request& req, bool in_mux);

// A multiplexed session (smux version 1, no keep-alives) on a top-level connection: every
// stream carries its own command and target (no line end after it) and is served in its own
// task, until the session ends. Streams live on after it until their commands finish.
void ServeSession(const std::shared_ptr<Listener::State>& s, const ContextPtr& ctx,
                  const net::ConnPtr& c, const net::Addr& remote) {
  transport::mux::SmuxConfig smux;
  smux.keep_alive = false;
  auto session = transport::mux::NewSmuxSession(c, false, 1, smux);
  if (!session.ok()) return;
  for (;;) {
    auto stream = (*session)->Accept();
    if (!stream.ok()) break;
    net::ConnPtr sc = *stream;
    Error started = TryStartTask("trojan-mux-stream", [s, ctx, sc, remote] {
      sc->SetDeadline(After(kHandshakeTimeout));
      auto req = ReadCommand(*sc, true);
      // No session inside a session: that stream alone is closed.
      if (!req.ok() || req->command == tj::kCommandMux) {
        sc->Close();
        return;
      }
      sc->SetDeadline(kNoDeadline);
      Dispatch(s, ctx, sc, remote, *req, true);
      sc->Close();
    });
    if (started) sc->Close();
  }
  (*session)->Close();
}

void Dispatch(const std::shared_ptr<Listener::State>& s, const ContextPtr& ctx, net::ConnPtr c,
              const net::Addr& remote, const Request& req, bool in_mux) {
  bridge::InboundContext m{"trojan", FromNetAddr(remote), FromSocks(req.target)};
  switch (req.command) {
    case tj::kCommandTCP:
      if (s->handler->NewConnection(ctx, c, m)) c->Close();
      return;
    case tj::kCommandUDP: {
      // Each association is its own UDP session of the tunnel (the bridge names it by a fresh
      // UUID), so two associations of one client never share one.
      auto pc = std::make_shared<tj::PacketConn>(c);
      m.Destination = {};
      s->handler->NewPacketConnection(ctx, pc, m);
      c->Close();
      return;
    }
    default:
      if (!in_mux) ServeSession(s, ctx, c, remote);
      c->Close();
      return;
  }
}

void Serve(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  // Key, command and target must arrive within the handshake time, so an idle client cannot
  // hold a socket and a task; the deadline is lifted before relaying.
  conn->SetDeadline(After(kHandshakeTimeout));
  net::ConnPtr c = s->pick_cipher ? s->pick_cipher->StreamConn(conn) : conn;
  auto req = ReadRequest(*c, s->keys);
  if (!req.ok()) {
    // A wrong key or a malformed request: closed without an answer.
    c->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
  ctx = bridge::WithUser(ctx, req->user);
  Dispatch(s, ctx, c, conn->RemoteAddr(), *req, false);
}

}  // namespace

Listener::~Listener() = default;

Error Listener::Close() { return s_->listeners.Close(); }

std::string Listener::Config() const { return s_->config.String(); }

std::vector<net::Addr> Listener::AddrList() const { return s_->listeners.Addrs(); }

void Listener::HandleConn(net::ConnPtr conn) const { Serve(s_, std::move(conn)); }

Result<ListenerPtr> New(const config::TrojanServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-TROJAN");
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  s->additions = additions;

  bridge::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::TROJAN;
  lc.Additions = additions;
  lc.MuxOption = settings.MuxOption;
  auto handler = bridge::ListenerHandler::New(lc);
  if (!handler.ok()) return handler.error();
  s->handler = *handler;
  s->keys = BuildKeys(settings.Users);

  if (settings.TrojanSSOption.Enabled) {
    if (settings.TrojanSSOption.Password.empty()) return Error::New("empty password");
    std::string method =
        settings.TrojanSSOption.Method.empty() ? "AES-128-GCM" : settings.TrojanSSOption.Method;
    auto cipher =
        transport::shadowsocks::core::PickCipher(method, {}, settings.TrojanSSOption.Password);
    if (!cipher.ok()) return cipher.error();
    s->pick_cipher = *cipher;
  }
  std::weak_ptr<Listener::State> weak = s;
  auto serve = [weak](net::ConnPtr c) {
    if (auto state = weak.lock())
      Serve(state, std::move(c));
    else
      c->Close();
  };

  const bool secured = !settings.RealityConfig.PrivateKey.empty() ||
                       (!settings.Certificate.empty() && !settings.PrivateKey.empty());
  if (!secured && !settings.TrojanSSOption.Enabled && !settings.AllowInsecure)
    return Error::New(
        "disallow using Trojan without both certificates/reality/ss/allow-insecure config");

  auto l = std::make_shared<Listener>(s);
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    l->Close();
    return e;
  };
  auto listeners = httpfront::ListenWithRoutes(
      "trojan", SplitList(settings.Listen),
      [&](const std::string& addr) { return config::TLSSettings(settings, addr); }, settings.WsPath,
      settings.GrpcServiceName, serve);
  if (!listeners.ok()) return fail(listeners.error());
  s->listeners = std::move(*listeners);
  return l;
}

}  // namespace torvane::listener::trojan
