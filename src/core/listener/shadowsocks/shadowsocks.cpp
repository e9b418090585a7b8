/*
 * Serves inbound Shadowsocks on TCP, UDP or a KCP tunnel and hands the decrypted traffic to the
 * tunnel. New checks the settings, picks the cipher, fills one State shared by the listener and
 * its tasks, then opens the sockets. A stream passes through ServeConn, the optional obfs and
 * ShadowTLS fronts, then ServeStream, which reads the target address and calls the handler.
 * Datagrams are read by ReadLoop, one task per UDP socket, and reach the tunnel as Packet objects
 * that also carry the answers back. A 2022 cipher may instead route either kind to a named relay
 * destination. CloseKind ends the datagram side and waits for its tasks.
 */
#include "core/listener/shadowsocks/shadowsocks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "core/common/sockopt/reuse.h"
#include "core/listener/bridge/bridge.h"
#include "core/listener/inbound/listen.h"
#include "core/listener/inbound/metadata.h"
#include "core/listener/local/local.h"
#include "core/listener/protocol/server.h"
#include "core/listener/serve/loop_exit.h"
#include "core/log/log.h"
#include "core/ntp/ntp.h"
#include "core/transport/kcp/kcptun.h"
#include "core/transport/shadowsocks/core.h"
#include "core/transport/shadowsocks/method.h"
#include "core/transport/shadowsocks/ss2022.h"
#include "core/transport/shadowtls/service.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/uot/uot.h"

namespace torvane::listener::shadowsocks {

namespace inbound = adapter::inbound;
namespace s5 = transport::socks5;
namespace ss = transport::shadowsocks;
namespace uot = transport::uot;

namespace {

using protocol::FromNetAddr;

using protocol::FromSocks;

// One datagram on its way to the tunnel: the payload is a view into the receive buffer. A
// relayed datagram (relay set) is answered with what the next server sent, as it came.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  // payload must point into buf, which the packet owns from here on. For a relay, pc has to be the
  // raw socket, so that answers are not encrypted a second time.
  Packet(net::PacketConnPtr pc, net::Addr from, pool::Buffer buf, std::span<const uint8_t> payload,
         bool relay = false)
      : pc_(std::move(pc)),
        from_(std::move(from)),
        buf_(std::move(buf)),
        payload_(payload),
        relay_(relay) {}

  std::span<const uint8_t> Data() const override { return payload_; }
  net::IoResult WriteBack(std::span<const uint8_t> b, const net::Addr& addr) override {
    // The next server's answer is already in the client's format, so it goes out untouched and
    // addr is not used.
    if (relay_) return pc_->WriteTo(b, from_);
    s5::Addr src = s5::ParseAddrToSocksAddr(addr);
    if (src.empty()) return {0, s5::ErrAddressInvalid};
    pool::Buffer out = pool::Get(static_cast<int64_t>(src.size() + b.size()));
    std::memcpy(out.data(), src.data(), src.size());
    if (!b.empty()) std::memcpy(out.data() + src.size(), b.data(), b.size());
    return pc_->WriteTo(out.span(), from_);
  }
  // Clears the view together with the buffer it points into; Data returns an empty span afterwards
  // instead of a dangling one.
  void Drop() override {
    std::lock_guard lk(mu_);
    payload_ = {};
    buf_.Reset();
  }
  // The client's address, which is where WriteBack sends; the listener's own socket address is
  // InAddr.
  net::Addr LocalAddr() const override { return from_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }

 private:
  net::PacketConnPtr pc_;  // the encrypting connection (the socket itself for a relay)
  net::Addr from_;
  std::mutex mu_;
  pool::Buffer buf_;
  std::span<const uint8_t> payload_;
  const bool relay_;
};

// Where a relay destination's traffic goes.
struct Destination {
  // Used for relayed streams.
  bridge::Socksaddr addr;
  // The same address in SOCKS form, used for relayed datagrams.
  s5::Addr socks;
};

// One packet socket and the end signal of the task that reads it. A socket of the KCP tunnel has
// no cipher, because there the encryption is inside the tunnel's streams.
struct UDPSocket {
  net::packet::EnhancePacketConnPtr raw;     // the socket
  net::packet::EnhancePacketConnPtr cipher;  // datagrams decrypted and encrypted
  // Marked done by the task as its last step; CloseKind waits for it.
  serve::LoopExit exit;
};

}  // namespace

// What the connection and datagram tasks share. They read it without a lock, so New sets every
// field they use before it starts the first task; a field that changes later would need its own
// synchronisation, as closed has.
struct Listener::State {
  // Tells ReadLoop whether a failed read means shutdown or an error to retry.
  std::atomic<bool> closed{false};
  config::ShadowsocksServer config;
  std::vector<std::shared_ptr<UDPSocket>> udp;
  ss::core::CipherPtr cipher;
  // One filter for all streams of the listener, so a salt seen on one connection counts as seen on
  // the others, whatever address they came in on.
  ss::shadowaead::SaltFilterPtr salts;
  bridge::ListenerHandlerPtr handler;
  net::ConnPtr (*obfs)(net::ConnPtr) = nullptr;              // the simple-obfs front, when on
  std::shared_ptr<transport::shadowtls::Service> shadowtls;  // the ShadowTLS front, when on
  // Keyed by the same names the cipher was given, since the cipher reports a relay destination by
  // name only.
  std::map<std::string, Destination> destinations;           // by name
  constant::TunnelPtr tunnel;
  inbound::Additions additions;
};

namespace {

// Serves the Shadowsocks stream on carrier (conn itself, or what a front unwrapped from it);
// user is the front's authenticated user, if any.
void ServeStream(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn, net::ConnPtr carrier,
                 const std::string& front_user) {
  // The request must arrive within the handshake time; nothing from outside holds a socket.
  conn->SetDeadline(After(kHandshakeTimeout));
  net::ConnPtr c;
  // Only a cipher that can route has this interface. Its Route decides from the start of the
  // stream whether it is for this server or for a relay destination; other ciphers just wrap the
  // carrier.
  if (auto* router = dynamic_cast<const ss::ss2022::StreamRouter*>(s->cipher.get())) {
    auto routed = router->Route(carrier, s->salts);
    if (!routed.ok()) {
      carrier->Close();  // a wrong identity, a replayed salt or a short header
      return;
    }
    c = routed->conn;
    if (!routed->destination.empty()) {
      // On to the next server, unopened: its own checks decide the rest.
      auto d = s->destinations.find(routed->destination);
      if (d == s->destinations.end()) {
        c->Close();
        return;
      }
      // The request is in, so the handshake limit is lifted; left in place, it would cut off a
      // long-running relay.
      conn->SetDeadline(kNoDeadline);
      bridge::InboundContext m{"shadowsocks", FromNetAddr(conn->RemoteAddr()), d->second.addr};
      ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
      if (Error e = s->handler->NewConnection(ctx, c, m)) c->Close();
      return;
    }
  } else {
    c = s->cipher->ServerStreamConn(carrier, s->salts);
  }
  // The first read of the decrypted stream, still under the handshake deadline, so a client that
  // connects and sends nothing is dropped in time.
  auto target = s5::ReadAddr0(*c);
  if (!target.ok()) {
    // A wrong key, a replayed salt or a malformed request: closed without a word.
    c->Close();
    return;
  }
  conn->SetDeadline(kNoDeadline);
  bridge::InboundContext m{"shadowsocks", FromNetAddr(conn->RemoteAddr()), FromSocks(*target)};
  ContextPtr ctx = bridge::WithAdditions(Background(), s->additions);
  if (!front_user.empty()) ctx = bridge::WithUser(ctx, front_user);
  // The cipher's own user is applied after the front's. The cast finds one only for streams that
  // carry a 2022 user.
  if (auto* u = dynamic_cast<const ss::ss2022::StreamUser*>(c.get()))
    if (std::string user = u->User(); !user.empty()) ctx = bridge::WithUser(ctx, std::move(user));
  // On an error the stream is closed here; after a success nothing in this function touches it
  // again.
  if (Error e = s->handler->NewConnection(ctx, c, m)) c->Close();
}

// Puts the fronts in order: obfs is unwrapped first, then ShadowTLS if configured, then
// Shadowsocks. conn is passed on beside the carrier because deadlines and the client's address are
// taken from the accepted connection.
void ServeConn(const std::shared_ptr<Listener::State>& s, net::ConnPtr conn) {
  conn->SetDeadline(After(kHandshakeTimeout));
  net::ConnPtr carrier = s->obfs ? s->obfs(conn) : conn;
  if (!s->shadowtls) return ServeStream(s, conn, carrier, "");
  // The front bounds its own handshake; the stream it unwraps is served here.
  s->shadowtls->NewConnection(bridge::WithAdditions(Background(), s->additions), carrier);
}

// The ShadowTLS front of the record: handshake servers reached through the tunnel (each with
// its special proxy), and the streams it unwraps served as any other.
Result<std::shared_ptr<transport::shadowtls::Service>> NewShadowTLSFront(
    const std::shared_ptr<Listener::State>& s) {
  namespace stls = transport::shadowtls;
  const config::ShadowTLS& t = s->config.ShadowTLS;
  // Fills one handshake server from its record. The dialer is held by the stored Dial function,
  // which outlives this call.
  auto target = [&](const config::ShadowTLSHandshakeOptions& h,
                    stls::HandshakeServer& out) -> Error {
    if (Error e = stls::ParseHandshakeAddress(h.Dest, out)) return e;
    auto dialer = std::make_shared<bridge::Dialer>(s->tunnel, h.Proxy);
    // A literal IP is passed as an address, anything else as a name, so the tunnel receives the
    // host name unresolved.
    out.Dial = [dialer](const ContextPtr& ctx, const std::string& host, uint16_t port) {
      bridge::Socksaddr a;
      if (auto ip = net::IP::Parse(host); ip.ok())
        a.Addr = *ip;
      else
        a.Fqdn = host;
      a.Port = port;
      return dialer->DialContext(ctx, "tcp", a);
    };
    return Error();
  };
  stls::ServiceConfig sc;
  // Clamped before narrowing, so a huge value cannot wrap into a valid version: 4294967299 would
  // become 3 in a plain cast and becomes 100 here.
  sc.Version = static_cast<int>(std::clamp<int64_t>(t.Version, -1, 100));
  sc.Password = t.Password;
  if (t.Users)
    for (const auto& u : *t.Users) sc.Users.push_back({u.Name, u.Password});
  if (Error e = target(t.Handshake, sc.Handshake)) return e;
  // Per-name handshake servers are read only above version 1; below that the entries are ignored,
  // even malformed ones.
  if (t.Version > 1)
    for (const auto& [name, h] : t.HandshakeForServerName)
      if (Error e = target(h, sc.HandshakeForServerName[name])) return e;
  sc.StrictMode = t.StrictMode;
  // Any text other than "all" or "authed", including none, means off.
  sc.Wildcard = t.WildcardSNI == "all"      ? stls::WildcardSNI::All
                : t.WildcardSNI == "authed" ? stls::WildcardSNI::Authed
                                            : stls::WildcardSNI::Off;
  // State owns the service and the service owns this handler, so a strong pointer would form a
  // cycle and neither would ever be freed.
  std::weak_ptr<Listener::State> weak = s;
  // Streams that arrive after State is gone are closed. Otherwise the unwrapped stream stands for
  // both conn and carrier, so the deadlines in ServeStream apply to it.
  sc.Handler = [weak](const ContextPtr&, net::ConnPtr c, const std::string& user) {
    if (auto state = weak.lock())
      ServeStream(state, c, c, user);
    else
      c->Close();
  };
  return stls::Service::New(std::move(sc));
}

// The KCP tunnel's settings of the server's record.
transport::kcp::Config KcpSettings(const config::KcpConfig& k) {
  // Limits a 64-bit setting to the range of int: 3000000000 becomes 2147483647 rather than a
  // negative number.
  auto n = [](int64_t v) {
    return static_cast<int>(
        std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  transport::kcp::Config c;
  c.Key = k.Key;
  c.Crypt = k.Crypt;
  c.Mode = k.Mode;
  c.Conn = n(k.Conn);
  c.AutoExpire = n(k.AutoExpire);
  c.ScavengeTTL = n(k.ScavengeTTL);
  c.MTU = n(k.MTU);
  c.RateLimit = n(k.RateLimit);
  c.SndWnd = n(k.SndWnd);
  c.RcvWnd = n(k.RcvWnd);
  c.DataShard = n(k.DataShard);
  c.ParityShard = n(k.ParityShard);
  c.DSCP = n(k.DSCP);
  c.NoComp = k.NoComp;
  c.AckNodelay = k.AckNodelay;
  c.NoDelay = n(k.NoDelay);
  c.Interval = n(k.Interval);
  c.Resend = n(k.Resend);
  c.NoCongestion = n(k.NoCongestion);
  c.SockBuf = n(k.SockBuf);
  c.SmuxVer = n(k.SmuxVer);
  c.SmuxBuf = n(k.SmuxBuf);
  c.FrameSize = n(k.FrameSize);
  c.StreamBuf = n(k.StreamBuf);
  c.KeepAlive = n(k.KeepAlive);
  return c;
}

// True for errors caused by the content of a single datagram, false for those of the socket
// itself. ReadLoop skips the former without a pause, so junk datagrams do not delay good ones; a
// new per-datagram error of a cipher belongs in this list.
bool IsDatagramError(const Error& e) {
  return Is(e, ss::ErrAuthFailed) || Is(e, ss::shadowaead::ErrPacketTooShort) ||
         Is(e, ss::shadowstream::ErrPacketTooShort) || Is(e, errors::ShortBuffer) ||
         Is(e, ss::ss2022::ErrUnknownUser) || Is(e, ss::ss2022::ErrBadTimestamp) ||
         Is(e, ss::ss2022::ErrBadHeaderType) || Is(e, ss::ss2022::ErrBadRequestSalt) ||
         Is(e, ss::shadowaead::ErrRepeatedSalt) || Is(e, ss::ss2022::ErrForRelay);
}

// Runs until a read fails while closed is set. Closing the socket alone would leave it retrying,
// so CloseKind sets the flag first.
void ReadLoop(std::shared_ptr<Listener::State> s, std::shared_ptr<UDPSocket> u) {
  Duration backoff{0};
  // Null unless the cipher can route; destination then stays empty and every datagram is handled
  // as local.
  auto* router = dynamic_cast<ss::ss2022::PacketRouter*>(u->cipher.get());
  for (;;) {
    std::string destination;
    net::packet::WaitReadResult r;
    if (router) {
      ss::ss2022::RoutedDatagram d = router->WaitReadRouted();
      r = std::move(d.read);
      destination = std::move(d.destination);
    } else {
      r = u->cipher->WaitReadFrom();
    }
    if (r.err) {
      // Gives the receive buffer back before a possible pause.
      r.data.Reset();
      if (s->closed.load()) return u->exit.Done();
      // A datagram that does not open is dropped; a failing socket is retried with a growing
      // pause instead of a busy loop.
      if (!IsDatagramError(r.err)) {
        // The pause runs 5, 10, 20 ms and so on up to 640 ms, then stays at 1 s. Only a successful
        // read resets it.
        backoff = backoff == Duration{0} ? std::chrono::milliseconds(5)
                                         : std::min<Duration>(backoff * 2, std::chrono::seconds(1));
        runtime::SleepFor(backoff);
      }
      continue;
    }
    backoff = Duration{0};
    if (!destination.empty()) {
      // The whole datagram goes on to the next server; its answers come back as they are.
      auto d = s->destinations.find(destination);
      if (d == s->destinations.end()) continue;
      // The view and the sender are taken before r.data is moved into the packet.
      std::span<const uint8_t> whole = r.data.span();
      const net::Addr from = r.addr;
      auto packet = std::make_shared<Packet>(u->raw, from, std::move(r.data), whole, true);
      auto [p, m] =
          inbound::NewPacket(d->second.socks, packet, constant::Type::SHADOWSOCKS, s->additions);
      s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
      continue;
    }
    // A decrypted datagram is the target address followed by the payload. With an IPv4 target the
    // address takes 7 bytes, so 12 bytes in total leave a payload of 5.
    s5::Addr target = s5::SplitAddr(r.data.span());
    if (target.empty()) continue;  // no valid target: dropped silently (the buffer goes with r)
    std::span<const uint8_t> payload(r.data.data() + target.size(), r.data.size() - target.size());
    const net::Addr from = r.addr;
    auto packet = std::make_shared<Packet>(u->cipher, from, std::move(r.data), payload);
    // A copy for this datagram, because the user differs by sender; appending to the shared list
    // would pile up users and leak one client's name onto another's traffic.
    inbound::Additions additions = s->additions;
    if (auto* users = dynamic_cast<const ss::ss2022::PacketUsers*>(u->cipher.get()))
      if (std::string user = users->UserOf(from); !user.empty())
        additions.push_back(inbound::WithInUser(std::move(user)));
    auto [p, m] = inbound::NewPacket(target, packet, constant::Type::SHADOWSOCKS, additions);
    s->tunnel->HandleUDPPacket(std::move(p), std::move(m));
  }
}

using protocol::SplitList;

}  // namespace

Listener::Listener(std::shared_ptr<State> s) : s_(std::move(s)) {}
Listener::~Listener() = default;

// Connections of the plain TCP listeners enter here; streams of the KCP tunnel go straight to
// ServeConn.
void Listener::Serve(net::ConnPtr conn) const { ServeConn(s_, std::move(conn)); }

// Closes the packet sockets one by one and waits for each one's task, so no task still reads when
// it returns. An error does not stop the others from closing; the last one is reported.
Error Listener::CloseKind() {
  // Has to come before the sockets close: a read that fails with the flag unset is taken for a
  // socket error and retried.
  s_->closed.store(true);
  Error last;
  for (auto& u : s_->udp) {
    if (Error e = u->raw->Close()) last = e;
    u->exit.Wait();
  }
  return last;
}

// The addresses of the packet sockets, those of the KCP tunnel included.
std::vector<net::Addr> Listener::KindAddrs() const {
  std::vector<net::Addr> out;
  for (auto& u : s_->udp) out.push_back(u->raw->LocalAddr());
  return out;
}

// Works in two stages: everything that can be checked or built without a socket comes first, then
// the sockets are opened and their tasks started. Settings errors therefore return before any port
// is taken.
Result<ListenerPtr> New(const config::ShadowsocksServer& settings, constant::TunnelPtr tunnel,
                        inbound::Additions additions) {
  bridge::RegisterUoTLayers();
  auto s = std::make_shared<Listener::State>();
  s->config = settings;
  s->tunnel = tunnel;

  if (!settings.Users.empty() && !ss::ss2022::IsMethod(settings.Cipher))
    return Errorf("shadowsocks: users need a 2022 AES method, not %s", settings.Cipher);
  if (!settings.Destinations.empty() && !ss::ss2022::IsMethod(settings.Cipher))
    return Errorf("shadowsocks: relay destinations need a 2022 AES method, not %s",
                  settings.Cipher);
  std::vector<ss::ss2022::Destination> destinations;
  for (const auto& d : settings.Destinations) {
    // The range check also makes the cast to 16 bits below exact.
    if (d.Server.empty() || d.Port < 1 || d.Port > 65535)
      return Errorf("shadowsocks: destination %q needs a server and a port from 1 to 65535",
                    d.Name);
    if (s->destinations.count(d.Name))
      return Errorf("shadowsocks: destination %q is listed twice", d.Name);
    const auto port = static_cast<uint16_t>(d.Port);
    Destination out;
    if (auto ip = net::IP::Parse(d.Server); ip.ok())
      out.addr = {*ip, "", port};
    else
      out.addr = {{}, d.Server, port};
    // Built once here so that relayed datagrams need no conversion; an empty result means the
    // server cannot be written as a SOCKS address.
    out.socks = s5::ParseAddr(out.addr.String());
    if (out.socks.empty())
      return Errorf("shadowsocks: destination %q: bad server %q", d.Name, d.Server);
    // The map and the cipher's list must hold the same names, because a routed name missing from
    // the map is closed or dropped.
    s->destinations[d.Name] = std::move(out);
    destinations.push_back({d.Name, d.Password});
  }
  // Three families, tried in order: 2022 methods, which alone take users and destinations, then
  // AEAD methods, then whatever PickCipher knows. An unknown name ends in PickCipher's error.
  if (ss::ss2022::IsMethod(settings.Cipher)) {
    std::vector<ss::ss2022::User> users;
    for (const auto& u : settings.Users) users.push_back({u.Name, u.Password});
    // Timestamps are checked against the corrected clock.
    auto cipher = ss::ss2022::NewServer(
        settings.Cipher, settings.Password, users, destinations,
        [] { return static_cast<int64_t>(std::chrono::system_clock::to_time_t(ntp::Now())); });
    if (!cipher.ok()) return cipher.error();
    s->cipher = *cipher;
  } else if (ss::Method::IsAeadFamily(settings.Cipher)) {
    auto method = ss::Method::New(settings.Cipher, settings.Password);
    if (!method.ok()) return method.error();
    s->cipher = (*method)->Cipher();
  } else {
    auto cipher = ss::core::PickCipher(settings.Cipher, {}, settings.Password);
    if (!cipher.ok()) return cipher.error();
    s->cipher = *cipher;
  }
  s->salts = std::make_shared<ss::shadowaead::SaltFilter>();

  auto l = std::make_shared<Listener>(s);
  if (Error e =
          l->Init(settings.String(), {tunnel, constant::Type::SHADOWSOCKS, std::move(additions),
                                      "DEFAULT-SHADOWSOCKS", settings.MuxOption}))
    return e;
  // Available only after Init, and needed by the tasks, so copied before any socket opens.
  s->handler = l->handler_;
  s->additions = l->additions_;

  if (settings.ShadowTLS.Enable) {
    auto front = NewShadowTLSFront(s);
    if (!front.ok()) return front.error();
    s->shadowtls = *front;
  }
  std::shared_ptr<transport::kcp::Server> kcp;
  if (settings.KcpTun.Enable) {
    auto k = transport::kcp::NewServer(KcpSettings(settings.KcpTun.Config));
    if (!k.ok()) return k.error();
    kcp = *k;
  }
  // An unknown mode is refused rather than ignored, since serving without the front would not
  // match what clients send.
  if (settings.SimpleObfs.Enable) {
    if (settings.SimpleObfs.Mode == "tls")
      s->obfs = &transport::simpleobfs::NewTLSObfsServer;
    else if (settings.SimpleObfs.Mode == "http")
      s->obfs = &transport::simpleobfs::NewHTTPObfsServer;
    else
      return Errorf("unsupported simple obfs mode: %s", settings.SimpleObfs.Mode);
  }

  // A failure part-way closes what was opened, so a reload can bind the same ports again.
  auto fail = [&](Error e) -> Result<ListenerPtr> {
    l->Close();
    return e;
  };
  // UDP needs both the setting and a method that can encrypt packets; without the latter the
  // listener still starts and only warns.
  const bool udp = settings.Udp && s->cipher->SupportsPackets();
  if (settings.Udp && !udp && !kcp)
    log::Warnln(
        "ShadowSocks server: UDP of method %s is not supported yet; UDP over TCP still works",
        settings.Cipher);
  for (const std::string& addr : SplitList(settings.Listen)) {
    // Takes precedence over plain UDP: with the KCP tunnel on, this listener opens no socket for
    // Shadowsocks datagrams.
    if (kcp) {
      // The KCP tunnel takes the address's packet socket; its streams carry the protocol, so
      // no TCP socket is opened.
      auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
      if (!pc.ok()) return fail(pc.error());
      // Not fatal: the socket is already bound and works without the option.
      if (Error e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
      auto u = std::make_shared<UDPSocket>();
      u->raw = net::packet::NewEnhancePacketConn(*pc);
      // A listed socket must get its task with no return in between, because CloseKind waits for
      // the exit of each one in the list.
      s->udp.push_back(u);
      // The tunnel's task does not keep State alive; streams that arrive after it is gone are
      // closed.
      std::weak_ptr<Listener::State> weak = s;
      net::PacketConnPtr sock = *pc;
      StartTask("shadowsocks kcp", [kcp, sock, u, weak] {
        kcp->Serve(sock, [weak](net::ConnPtr c) {
          if (auto state = weak.lock())
            ServeConn(state, std::move(c));
          else
            c->Close();
        });
        // Reached when Serve returns, so a close waits until the tunnel has let go of the socket.
        u->exit.Done();
      });
      continue;
    }
    if (udp) {
      auto pc = inbound::ListenPacketContext(Background(), "udp", addr);
      if (!pc.ok()) return fail(pc.error());
      if (Error e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
      auto u = std::make_shared<UDPSocket>();
      u->raw = net::packet::NewEnhancePacketConn(std::move(pc).value());
      // Wraps the raw socket, which stays reachable for relaying whole datagrams and for closing.
      u->cipher = s->cipher->ServerPacketConn(u->raw);
      s->udp.push_back(u);
      StartTask("shadowsocks udp", [s, u] { ReadLoop(s, u); });
    }
  }
  if (!kcp) {
    // Plain TCP on every address: no TLS, gate or proxy authentication.
    auto plain = [](const std::string& addr) {
      config::AuthServer tcp;
      tcp.Enable = true;
      tcp.Listen = addr;
      return tcp;
    };
    if (Error e = l->Listen({"shadowsocks", settings.Listen, plain, "", ""})) return e;
  }
  return l;
}

namespace {

// The value of a hex digit in either case, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes: "p%40ss" gives "p@ss", from 4 << 4 | 0 = 0x40. A plus sign stays a plus
// sign.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more characters; "ab%4" fails here before the digits are read.
    if (i + 2 >= s.size()) return Errorf("invalid URL escape %q", s.substr(i));
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return Errorf("invalid URL escape %q", s.substr(i, 3));
    out += static_cast<char>(hi << 4 | lo);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// Checked on the text before unescaping, hence the percent sign in the list. The cast is needed
// because isalnum is undefined for negative values.
bool UserinfoChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("-._:~!$&'()*+,;=%@", c) != nullptr;
}

}  // namespace

Result<std::tuple<std::string, std::string, std::string>> ParseSSURL(std::string_view text) {
  std::string_view rest = text;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos)
    rest.remove_prefix(scheme + 3);
  // Cuts before looking for the "@", so a slash, question mark or hash in a password has to be
  // escaped.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string user, password;
  // The last "@" separates the parts, so an unescaped one may appear in the password.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    for (char c : info)
      if (!UserinfoChar(c)) return Error::New("net/url: invalid userinfo");
    // The first colon ends the user part; later ones belong to the password.
    std::string_view u = info.substr(0, info.find(':'));
    auto du = Unescape(u);
    if (!du.ok()) return du.error();
    user = *du;
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      auto dp = Unescape(info.substr(colon + 1));
      if (!dp.ok()) return dp.error();
      password = *dp;
    }
  }
  // The host part may be a list of addresses. Each is checked on its own, but the list is returned
  // as written, for New to split again.
  for (const std::string& hostport : SplitList(std::string(rest))) {
    auto hp = net::SplitHostPort(hostport);
    if (!hp.ok()) return Errorf("invalid host %q: %w", hostport, hp.error());
  }
  return std::make_tuple(std::string(rest), user, password);
}

}  // namespace torvane::listener::shadowsocks
