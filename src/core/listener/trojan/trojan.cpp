#include "core/listener/trojan/trojan.h"

#include "core/common/net/readfull.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/log/log.h"
#include "core/transport/mux/session.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/trojan/trojan.h"

namespace torvane::listener::trojan {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace tj = transport::trojan;

namespace {

const Error ErrUnknownKey = Error::Sentinel("trojan: unknown key");
const Error ErrUnknownCommand = Error::Sentinel("trojan: unknown command");

Error ReadExact(net::Conn& c, std::span<uint8_t> p) { return net::ReadFull(c, p).err; }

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

// A multiplexed session (smux version 1, no keep-alives) on a top-level connection: every
// stream carries its own command and target (no line end after it) and is served in its own
// task, until the session ends. Streams live on after it until their commands finish.
void Listener::ServeSession(const ContextPtr& ctx, const net::ConnPtr& c,
                            const net::Addr& remote) const {
  transport::mux::SmuxConfig smux;
  smux.keep_alive = false;
  auto session = transport::mux::NewSmuxSession(c, false, 1, smux);
  if (!session.ok()) return;
  auto self = std::static_pointer_cast<const Listener>(shared_from_this());
  for (;;) {
    auto stream = (*session)->Accept();
    if (!stream.ok()) break;
    net::ConnPtr sc = *stream;
    Error started = TryStartTask("trojan-mux-stream", [self, ctx, sc, remote] {
      sc->SetDeadline(After(kHandshakeTimeout));
      auto req = ReadCommand(*sc, true);
      // No session inside a session: that stream alone is closed.
      if (!req.ok() || req->command == tj::kCommandMux) {
        sc->Close();
        return;
      }
      sc->SetDeadline(kNoDeadline);
      self->Dispatch(ctx, sc, remote, *req, true);
      sc->Close();
    });
    if (started) sc->Close();
  }
  (*session)->Close();
}

void Listener::Dispatch(const ContextPtr& ctx, net::ConnPtr c, const net::Addr& remote,
                        const Request& req, bool in_mux) const {
  bridge::InboundContext m{"trojan", protocol::FromNetAddr(remote),
                           protocol::FromSocks(req.target)};
  switch (req.command) {
    case tj::kCommandTCP:
      if (handler_->NewConnection(ctx, c, m)) c->Close();
      return;
    case tj::kCommandUDP: {
      // Each association is its own UDP session of the tunnel (the bridge names it by a fresh
      // UUID), so two associations of one client never share one.
      auto pc = std::make_shared<tj::PacketConn>(c);
      m.Destination = {};
      handler_->NewPacketConnection(ctx, pc, m);
      c->Close();
      return;
    }
    default:
      if (!in_mux) ServeSession(ctx, c, remote);
      c->Close();
      return;
  }
}

void Listener::Serve(net::ConnPtr conn) const {
  // Key, command and target must arrive within the handshake time, so an idle client cannot
  // hold a socket and a task; the deadline is lifted before relaying.
  conn->SetDeadline(After(kHandshakeTimeout));
  net::ConnPtr c = pick_cipher_ ? pick_cipher_->StreamConn(conn) : conn;
  auto req = ReadRequest(*c, keys_);
  if (!req.ok()) {
    // A wrong key or a malformed request: closed without an answer.
    c->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  Dispatch(NewContext(req->user), c, conn->RemoteAddr(), *req, false);
}

Result<ListenerPtr> New(const config::TrojanServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  if (Error e =
          l->Init(settings.String(), {std::move(tunnel), constant::Type::TROJAN,
                                      std::move(additions), "DEFAULT-TROJAN", settings.MuxOption}))
    return e;
  l->keys_ = BuildKeys(settings.Users);

  if (settings.TrojanSSOption.Enabled) {
    if (settings.TrojanSSOption.Password.empty()) return Error::New("empty password");
    std::string method =
        settings.TrojanSSOption.Method.empty() ? "AES-128-GCM" : settings.TrojanSSOption.Method;
    auto cipher =
        transport::shadowsocks::core::PickCipher(method, {}, settings.TrojanSSOption.Password);
    if (!cipher.ok()) return cipher.error();
    l->pick_cipher_ = *cipher;
  }

  const bool secured = !settings.RealityConfig.PrivateKey.empty() ||
                       (!settings.Certificate.empty() && !settings.PrivateKey.empty());
  if (!secured && !settings.TrojanSSOption.Enabled && !settings.AllowInsecure)
    return Error::New(
        "disallow using Trojan without both certificates/reality/ss/allow-insecure config");

  if (Error e = l->Listen({"trojan", settings.Listen, protocol::TLSOf(settings), settings.WsPath,
                           settings.GrpcServiceName}))
    return e;
  return l;
}

}  // namespace torvane::listener::trojan
