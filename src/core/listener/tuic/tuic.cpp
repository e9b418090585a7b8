/*
 * Turns one server record into running QUIC listeners that speak TUIC. New fills in the defaults,
 * builds the TLS configuration, then puts three callbacks into one ServerOption that all the
 * accept tasks share. From there each comma-separated listen address gets its own socket, QUIC
 * listener and accept task, which passes accepted connections to ServeConn. Requested streams come
 * back through handle_tcp to the bridge handler, and packets through handle_udp to the tunnel.
 * State links the Listener's getters with the handshake callback, which updates the counters and
 * the connection list while the getters read them.
 */
#include "core/listener/tuic/tuic.h"

#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/server.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/local/local.h"
#include "core/listener/local/tls.h"
#include "core/listener/protocol/server.h"
#include "core/log/log.h"
#include "core/transport/quic/controller.h"
#include "core/transport/quic/endpoint.h"

namespace torvane::listener::tuic {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace quic = transport::quic;
namespace tt = transport::tuic;

namespace {

using protocol::FromNetAddr;

using protocol::FromSocks;

// Empty parts are dropped and spaces are kept: "a:1,,b:2" gives "a:1" and "b:2", and an empty text
// gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // With no comma left, comma is npos and the count reaches past the end, which substr cuts to
    // the rest of the text.
    std::string part = text.substr(start, comma - start);
    if (!part.empty()) out.push_back(part);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// The caller holds conns_mu, since the list is edited in place.
void PruneEnded(std::vector<std::weak_ptr<quic::Connection>>& conns) {
  std::erase_if(conns, [](const std::weak_ptr<quic::Connection>& w) {
    auto c = w.lock();
    // A connection counts as ended once its object is gone or its context is done, so one that
    // somebody still references after its end is dropped too.
    return !c || c->Context()->Done()->Fired();
  });
}

}  // namespace

// Zero or an empty ALPN list means "not set", so a record cannot ask for a literal zero in these
// fields.
config::TuicServer Completed(const config::TuicServer& in) {
  config::TuicServer s = in;
  if (s.MaxIdleTime == 0) s.MaxIdleTime = 15000;
  if (s.AuthenticationTimeout == 0) s.AuthenticationTimeout = 1000;
  if (s.ALPN.empty()) s.ALPN = {"h3"};
  if (s.MaxUdpRelayPacketSize == 0) s.MaxUdpRelayPacketSize = 1500;
  if (s.MaxDatagramFrameSize == 0) s.MaxDatagramFrameSize = 1400;
  // The relay size fits one datagram frame with the larger of the two headers.
  const int64_t overhead = static_cast<int64_t>(tt::v5::kMaxPacketHeaderSize);
  // With both defaults 1500 already exceeds 1400, so the relay size drops to 1400 less the header.
  // The frame size has to be settled before this step.
  if (s.MaxUdpRelayPacketSize + overhead > s.MaxDatagramFrameSize)
    s.MaxUdpRelayPacketSize = s.MaxDatagramFrameSize - overhead;
  if (s.CWND == 0) s.CWND = 32;
  return s;
}

quic::Config QuicSettings(const config::TuicServer& s) {
  quic::Config q;
  // Windows are in bytes: 8 MiB for a stream and 20 MiB for the connection. Two streams with full
  // windows take 16 MiB and leave 4 MiB for all others. Initial and maximum are equal, so the
  // windows start at full size.
  q.InitialStreamReceiveWindow = 8 << 20;
  q.MaxStreamReceiveWindow = 8 << 20;
  q.InitialConnectionReceiveWindow = 20 << 20;
  q.MaxConnectionReceiveWindow = 20 << 20;
  // A client's pool keeps ~110 streams open; more lets a hostile client hold tasks for nothing.
  q.MaxIncomingStreams = 1024;
  q.MaxIncomingUniStreams = 1024;
  q.EnableDatagrams = true;
  // A negative size becomes 0 here; cast directly to unsigned it would wrap to a huge limit.
  q.MaxDatagramFrameSize = static_cast<uint64_t>(std::max<int64_t>(0, s.MaxDatagramFrameSize));
  q.MaxIdleTimeout = milliseconds(s.MaxIdleTime);
  q.Allow0RTT = true;
  return q;
}

struct Listener::State {
  config::TuicServer config;  // completed with the defaults
  std::vector<quic::ListenerPtr> listeners;
  std::vector<net::Addr> addrs;
  std::atomic<uint64_t> zero_rtt{0};
  std::atomic<uint64_t> ech{0};
  mutable std::mutex conns_mu;
  // Weak pointers keep this list from prolonging a connection's life, and mutable lets the const
  // OpenConnections prune it. Guarded by conns_mu.
  mutable std::vector<std::weak_ptr<quic::Connection>> conns;  // ended ones pruned as found
};

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() = default;

// A failure does not stop the loop, so the remaining listeners are still closed.
Error Listener::CloseKind() {
  Error first;
  for (auto& l : s_->listeners) {
    Error e = l->Close();
    if (e && !first) first = e;
  }
  return first;
}

std::vector<net::Addr> Listener::KindAddrs() const { return s_->addrs; }
uint64_t Listener::ZeroRttConnections() const { return s_->zero_rtt.load(); }
uint64_t Listener::EchConnections() const { return s_->ech.load(); }

size_t Listener::OpenConnections() const {
  std::lock_guard lock(s_->conns_mu);
  PruneEnded(s_->conns);
  return s_->conns.size();
}

Result<ListenerPtr> New(const config::TuicServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  auto s = std::make_shared<Listener::State>();
  s->config = Completed(settings);
  const config::TuicServer& c = s->config;
  if (c.Token.empty() && c.Users.empty()) return Error::New("tuic: no token nor users");

  config::AuthServer a = config::TLSSettings(c, c.Listen);
  a.NextProtos = c.ALPN;
  auto server_tls = local::BuildServerTLS(a);
  if (!server_tls.ok()) return server_tls.error();
  if (!*server_tls) return Error::New("tuic: a certificate and private key are needed");
  auto tls_config = (*server_tls)->CurrentConfig();
  if (!tls_config) return Error::New("tuic: the TLS settings cannot serve QUIC");
  // A copy, so that setting next_protos leaves the object returned by CurrentConfig unchanged.
  auto qtls = std::make_shared<tls::ServerConfig>(*tls_config);
  qtls->next_protos = c.ALPN;

  bridge::RegisterUoTLayers();
  bridge::RegisterMuxLayer();
  // Config gives the record as it was given.
  auto l = std::make_shared<Listener>(s);
  if (Error e = l->Init(settings.String(), {tunnel, constant::Type::TUIC, std::move(additions),
                                            "DEFAULT-TUIC", c.MuxOption}))
    return e;
  bridge::ListenerHandlerPtr h = l->handler_;
  // The parameter was moved into Init, so it has to be refilled before the callbacks below copy
  // it.
  additions = l->additions_;  // the defaults when none were given

  auto opt = std::make_shared<tt::ServerOption>();
  for (const auto& t : c.Token) opt->tokens.push_back(tt::v4::GenTKN(t));
  for (const auto& [text, password] : c.Users) {
    auto u = utils::UUID::Parse(text);
    if (!u.ok()) log::Warnln("[TUIC] user %q is not a UUID, it stands for the all-zero UUID", text);
    opt->users[u.ok() ? u->bytes : tt::v5::Uuid{}] = password;
  }
  opt->max_udp_relay_packet_size = static_cast<long>(c.MaxUdpRelayPacketSize);
  opt->authentication_timeout = milliseconds(c.AuthenticationTimeout);
  // The accept tasks hold opt, so a strong pointer here would keep State alive for as long as one
  // of them runs.
  std::weak_ptr<Listener::State> weak = s;
  opt->on_handshake = [weak](const quic::ConnectionPtr& conn) {
    const quic::ConnectionState state = conn->State();
    log::Debugln("[TUIC] %s connected%s%s", conn->RemoteAddr().String(),
                 state.used_0rtt ? " with 0-RTT" : "", state.ech_accepted ? " with ECH" : "");
    if (auto st = weak.lock()) {
      if (state.used_0rtt) st->zero_rtt++;
      if (state.ech_accepted) st->ech++;
      std::lock_guard lock(st->conns_mu);
      // Pruning at each handshake keeps the list from growing with past connections even if
      // OpenConnections is never called.
      PruneEnded(st->conns);
      st->conns.push_back(conn);
    }
  };
  opt->handle_tcp = [h, additions](net::ConnPtr conn, const s5::Addr& dest,
                                   const std::string& user) {
    // The relay runs in its own task and success is returned at once, so its outcome is not
    // reported to the protocol code. Address and user are captured by value because the references
    // may end with this call.
    StartTask("tuic-inbound", [h, additions, conn, dest, user] {
      ContextPtr ctx = bridge::WithAdditions(Background(), additions);
      if (!user.empty()) ctx = bridge::WithUser(ctx, user);
      bridge::InboundContext m{"", FromNetAddr(conn->RemoteAddr()), FromSocks(dest)};
      (void)h->NewConnection(ctx, conn, m);
    });
    return Error();
  };
  opt->handle_udp = [tunnel, additions](const s5::Addr& dest, std::shared_ptr<tt::ServerPacket> p,
                                        const std::string& user) {
    // Copied for each packet, as the user is added per packet and the captured list must stay the
    // same for the next one.
    inbound::Additions adds = additions;
    if (!user.empty()) adds.push_back(inbound::WithInUser(user));
    auto [packet, m] = inbound::NewPacket(dest, std::move(p), constant::Type::TUIC, adds);
    tunnel->HandleUDPPacket(std::move(packet), std::move(m));
    return Error();
  };

  const quic::Config qc = QuicSettings(c);
  // The fallback name is chosen here and not in Completed, so the stored config keeps an empty
  // controller name.
  const std::string cc = c.CongestionController.empty() ? "bbr" : c.CongestionController;
  const std::string profile = c.BBRProfile;
  const int64_t cwnd = c.CWND;
  // If one address fails, New fails as a whole and closes the listener, because earlier addresses
  // may already be accepting.
  for (const std::string& addr : SplitList(c.Listen)) {
    auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
    if (!pc.ok()) {
      l->Close();
      return Errorf("Failed to Reuse UDP Address: %s", pc.error().Text());
    }
    // The address is read back from the socket, so a listen port of 0 is reported as the port
    // really bound.
    s->addrs.push_back((*pc)->LocalAddr());
    auto ln = quic::Listen(*pc, qtls, qc, true);
    if (!ln.ok()) {
      l->Close();
      return ln.error();
    }
    s->listeners.push_back(*ln);
    quic::ListenerPtr listener = *ln;
    // The task holds its own reference to the QUIC listener and copies of the settings, so it does
    // not depend on State. The first failed Accept ends it.
    StartTask("tuic-accept", [listener, opt, cc, profile, cwnd] {
      for (;;) {
        auto conn = listener->Accept(Background());
        if (!conn.ok()) return;
        // The controller is in place before any stream is served.
        quic::SetCongestionController(**conn, cc, cwnd, profile);
        tt::ServeConn(opt, *conn);
      }
    });
  }
  return l;
}

}  // namespace torvane::listener::tuic
