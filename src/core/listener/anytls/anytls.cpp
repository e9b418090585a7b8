#include "core/listener/anytls/anytls.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/common/net/cached_conn.h"
#include "core/common/runtime/runtime.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/httpfront/httpfront.h"
#include "core/listener/local/local.h"
#include "core/transport/anytls/session.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::anytls {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace at = transport::anytls;

namespace {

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

UserMap BuildUsers(const std::map<std::string, std::string>& users) {
  UserMap m;
  for (const auto& [name, password] : users) {
    std::array<uint8_t, 32> d{};
    unsigned int len = 0;
    EVP_Digest(password.data(), password.size(), d.data(), &len, EVP_sha256(), nullptr);
    m[d] = name;
  }
  return m;
}

std::optional<Preface> ParsePreface(std::span<const uint8_t> first, const UserMap& users) {
  if (first.size() < 34) return std::nullopt;
  std::array<uint8_t, 32> d;
  std::memcpy(d.data(), first.data(), 32);
  auto it = users.find(d);
  if (it == users.end()) return std::nullopt;
  const size_t p = size_t(first[32]) << 8 | first[33];
  if (first.size() < 34 + p) return std::nullopt;
  return Preface{it->second, 34 + p};
}

struct Listener::State {
  config::AnyTLSServer config;
  httpfront::Listeners listeners;
  UserMap users;
  at::PaddingCellPtr padding;
  bridge::ListenerHandlerPtr handler;
  inbound::Additions additions;
};

namespace {

void ServeStream(const std::shared_ptr<Listener::State>& s, const ContextPtr& ctx,
                 const net::Addr& remote, const at::StreamPtr& stream) {
  auto dest = s5::ReadAddr0(*stream);
  if (!dest.ok()) {
    stream->Close();
    return;
  }
  if (Error e = stream->HandshakeSuccess()) {
    stream->Close();
    return;
  }
  bridge::InboundContext m{"", FromNetAddr(remote), FromSocks(*dest)};
  (void)s->handler->NewConnection(ctx, stream, m);
  stream->CloseWithError(errors::ClosedPipe);
}

void Serve(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  // The preface must come within the handshake time, so that an idle client cannot hold a
  // socket and a task; the session itself runs without a deadline.
  conn->SetDeadline(After(kHandshakeTimeout));
  std::vector<uint8_t> first(kFirstReadSize);
  net::IoResult r = conn->Read(first);
  if (r.n == 0) {
    conn->Close();
    return;
  }
  first.resize(r.n);
  auto preface = ParsePreface(first, s->users);
  if (!preface) {
    conn->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
  ctx = bridge::WithUser(ctx, preface->user);
  const net::Addr remote = conn->RemoteAddr();
  net::ConnPtr session_conn = conn;
  if (preface->end < first.size())
    session_conn = net::NewCachedConn(
        conn,
        std::vector<uint8_t>(first.begin() + static_cast<ptrdiff_t>(preface->end), first.end()));
  std::weak_ptr<Listener::State> weak = s;
  auto session =
      at::Session::NewServer(session_conn, s->padding, [weak, ctx, remote](at::StreamPtr stream) {
        if (auto state = weak.lock())
          ServeStream(state, ctx, remote, stream);
        else
          stream->Close();
      });
  session->Run();
  session->Close();
}

}  // namespace

Listener::~Listener() = default;

Error Listener::Close() { return s_->listeners.Close(); }
std::string Listener::Config() const { return s_->config.String(); }
std::vector<net::Addr> Listener::AddrList() const { return s_->listeners.Addrs(); }
void Listener::HandleConn(net::ConnPtr conn) const { Serve(s_, std::move(conn)); }
const at::PaddingCellPtr& Listener::Padding() const { return s_->padding; }

Result<ListenerPtr> New(const config::AnyTLSServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  if (additions.empty()) additions = local::DefaultAdditions("DEFAULT-ANYTLS");
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  s->additions = additions;
  s->users = BuildUsers(settings.Users);
  s->padding = std::make_shared<at::PaddingCell>();
  if (!settings.PaddingScheme.empty()) {
    if (!at::UpdatePaddingScheme(settings.PaddingScheme, *s->padding))
      return Error::New("incorrect padding scheme format");
  } else {
    at::UpdatePaddingScheme(std::string(at::kDefaultPaddingScheme), *s->padding);
  }

  bridge::ListenerConfig lc;
  lc.Tunnel = tunnel;
  lc.Type = constant::Type::ANYTLS;
  lc.Additions = additions;
  bridge::RegisterUoTLayers();  // UDP from the adapter comes as UDP over TCP version 2
  auto handler = bridge::ListenerHandler::New(lc);
  if (!handler.ok()) return handler.error();
  s->handler = *handler;

  const bool secured = !settings.Certificate.empty() && !settings.PrivateKey.empty();
  if (!secured && !settings.AllowInsecure)
    return Error::New("disallow using AnyTLS without certificates/allow-insecure config");

  std::weak_ptr<Listener::State> weak = s;
  auto serve = [weak](net::ConnPtr c) {
    if (auto state = weak.lock())
      Serve(state, std::move(c));
    else
      c->Close();
  };
  auto l = std::make_shared<Listener>(s);
  auto listeners = httpfront::Listen(
      "anytls", SplitList(settings.Listen),
      [&](const std::string& addr) { return config::TLSSettings(settings, addr); }, nullptr, serve);
  if (!listeners.ok()) return listeners.error();
  s->listeners = std::move(*listeners);
  return l;
}

}  // namespace torvane::listener::anytls
