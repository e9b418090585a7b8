/*
 * Authenticates each accepted connection by the password digest it opens with, then runs a session
 * on it and hands every stream to the handler under that user. New fills the user table and the
 * padding scheme before it calls Listen, since Serve reads them without a lock. Serve makes one
 * read, lets ParsePreface find the user and the preface's end, and gives any bytes past that end
 * back to the session. The session calls ServeStream for its streams, which reads the destination
 * and confirms the handshake before the handler gets the stream.
 */
#include "core/listener/anytls/anytls.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/common/net/cached_conn.h"
#include "core/common/runtime/runtime.h"
#include "core/component/tls/conn.h"
#include "core/listener/bridge/bridge.h"
#include "core/transport/anytls/session.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::listener::anytls {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace at = transport::anytls;

// The digest is the key, so the bytes a client sends are looked up directly. Users with equal
// passwords share one entry and the last name in map order stays: {a: x, b: x} leaves only b.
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
  // The padding length is big-endian after the 32-byte digest: bytes 00 1e give p = 30 and an end
  // of 64. All the padding must be in first as well.
  const size_t p = size_t(first[32]) << 8 | first[33];
  if (first.size() < 34 + p) return std::nullopt;
  return Preface{it->second, 34 + p};
}

void Listener::ServeStream(const ContextPtr& ctx, const net::Addr& remote,
                           const at::StreamPtr& stream) const {
  auto dest = s5::ReadAddr0(*stream);
  if (!dest.ok()) {
    stream->Close();
    return;
  }
  // Success is reported before the handler runs, so it tells the client that the destination was
  // read, not that it was reached.
  if (Error e = stream->HandshakeSuccess()) {
    stream->Close();
    return;
  }
  bridge::InboundContext m{"", protocol::FromNetAddr(remote), protocol::FromSocks(*dest)};
  (void)handler_->NewConnection(ctx, stream, m);
  stream->CloseWithError(errors::ClosedPipe);
}

void Listener::Serve(net::ConnPtr conn) const {
  // With plain TCP the cast gives null and nothing is counted.
  if (auto* secured = dynamic_cast<tls::Conn*>(conn.get());
      secured && secured->State().ech_accepted)
    ech_++;
  // The preface must come within the handshake time, so that an idle client cannot hold a
  // socket and a task; the session itself runs without a deadline.
  conn->SetDeadline(After(kHandshakeTimeout));
  std::vector<uint8_t> first(kFirstReadSize);
  net::IoResult r = conn->Read(first);
  // The byte count decides, not the error, so bytes that arrive along with an error are still
  // parsed.
  if (r.n == 0) {
    conn->Close();
    return;
  }
  first.resize(r.n);
  auto preface = ParsePreface(first, users_);
  if (!preface) {
    conn->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  ContextPtr ctx = NewContext(preface->user);
  const net::Addr remote = conn->RemoteAddr();
  net::ConnPtr session_conn = conn;
  if (preface->end < first.size())
    session_conn = net::NewCachedConn(
        conn,
        std::vector<uint8_t>(first.begin() + static_cast<ptrdiff_t>(preface->end), first.end()));
  // The callback holds the listener weakly; a stream that comes after the listener is gone is just
  // closed.
  std::weak_ptr<const Listener> weak = std::static_pointer_cast<const Listener>(shared_from_this());
  auto session =
      at::Session::NewServer(session_conn, padding_, [weak, ctx, remote](at::StreamPtr stream) {
        if (auto self = weak.lock())
          self->ServeStream(ctx, remote, stream);
        else
          stream->Close();
      });
  session->Run();
  session->Close();
}

Result<ListenerPtr> New(const config::AnyTLSServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->users_ = BuildUsers(settings.Users);
  l->padding_ = std::make_shared<at::PaddingCell>();
  if (!settings.PaddingScheme.empty()) {
    if (!at::UpdatePaddingScheme(settings.PaddingScheme, *l->padding_))
      return Error::New("incorrect padding scheme format");
  } else {
    at::UpdatePaddingScheme(std::string(at::kDefaultPaddingScheme), *l->padding_);
  }

  bridge::RegisterUoTLayers();  // UDP from the adapter comes as UDP over TCP version 2
  if (Error e = l->Init(
          settings.String(),
          {std::move(tunnel), constant::Type::ANYTLS, std::move(additions), "DEFAULT-ANYTLS", {}}))
    return e;

  // A certificate without its key, or a key without its certificate, counts as no TLS and needs
  // AllowInsecure. The check stands before Listen, so a refusal opens no port.
  const bool secured = !settings.Certificate.empty() && !settings.PrivateKey.empty();
  if (!secured && !settings.AllowInsecure)
    return Error::New("disallow using AnyTLS without certificates/allow-insecure config");

  if (Error e = l->Listen({"anytls", settings.Listen, protocol::TLSOf(settings)})) return e;
  return l;
}

}  // namespace torvane::listener::anytls
