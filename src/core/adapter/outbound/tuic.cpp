/*
 * Normalises TUIC options into QUIC, TLS and client settings, then serves TCP and UDP from a pool
 * of QUIC connections. NewTuic fills in defaults on a private copy, and the adapter stores that
 * copy, so later calls see effective values. The pool is created last and calls back into a dial
 * function whenever it wants a new connection. UDP takes either the pool's own packet path or,
 * with UDPOverStream, an ordinary stream opened to a reserved host name.
 */
#include "core/adapter/outbound/tuic.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/common/utils/uuid.h"
#include "core/log/log.h"
#include "core/transport/quic/controller.h"
#include "core/transport/quic/dial_through.h"
#include "core/transport/uot/uot.h"

namespace torvane::adapter::outbound {

namespace quic = transport::quic;
namespace tuic = transport::tuic;
namespace uot = transport::uot;

const structure::RecordInfo& TuicOption::Fields() {
  using S = TuicOption;
  // A static local, initialised once on first use; callers may keep the reference.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Basic>("Basic"),
          Field<&S::Name>("Name", R"(proxy:"name")"),
          EmbedBase<S, ServerOption>("ServerOption"),
          Field<&S::Ip>("Ip", R"(proxy:"ip,omitempty")"),
          Field<&S::Token>("Token", R"(proxy:"token,omitempty")"),
          Field<&S::UUID>("UUID", R"(proxy:"uuid,omitempty")"),
          Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          Field<&S::HeartbeatInterval>("HeartbeatInterval",
                                       R"(proxy:"heartbeat-interval,omitempty")"),
          Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          Field<&S::ReduceRtt>("ReduceRtt", R"(proxy:"reduce-rtt,omitempty")"),
          Field<&S::RequestTimeout>("RequestTimeout", R"(proxy:"request-timeout,omitempty")"),
          Field<&S::UdpRelayMode>("UdpRelayMode", R"(proxy:"udp-relay-mode,omitempty")"),
          Field<&S::CongestionController>("CongestionController",
                                          R"(proxy:"congestion-controller,omitempty")"),
          Field<&S::DisableSni>("DisableSni", R"(proxy:"disable-sni,omitempty")"),
          Field<&S::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                           R"(proxy:"max-udp-relay-packet-size,omitempty")"),
          Field<&S::FastOpen>("FastOpen", R"(proxy:"fast-open,omitempty")"),
          Field<&S::MaxOpenStreams>("MaxOpenStreams", R"(proxy:"max-open-streams,omitempty")"),
          Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          Field<&S::BbrProfile>("BbrProfile", R"(proxy:"bbr-profile,omitempty")"),
      },
      CertFields<S>(),
      {
          Field<&S::ReceiveWindowConn>("ReceiveWindowConn",
                                       R"(proxy:"recv-window-conn,omitempty")"),
          Field<&S::ReceiveWindow>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
          Field<&S::DisableMTUDiscovery>("DisableMTUDiscovery",
                                         R"(proxy:"disable-mtu-discovery,omitempty")"),
          Field<&S::MaxDatagramFrameSize>("MaxDatagramFrameSize",
                                          R"(proxy:"max-datagram-frame-size,omitempty")"),
          Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          Field<&S::UDPOverStream>("UDPOverStream", R"(proxy:"udp-over-stream,omitempty")"),
          Field<&S::UDPOverStreamVersion>("UDPOverStreamVersion",
                                          R"(proxy:"udp-over-stream-version,omitempty")"),
      },
  });
  return info;
}

namespace {

// What the controller selection needs of a connection.

}  // namespace

Tuic::Tuic(BaseOption base, TuicOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Tuic::~Tuic() {
  // pool_ stays empty until the last step of NewTuic, so an adapter constructed directly has
  // nothing to close.
  if (pool_) pool_->Close();
}

// Every error return comes before the adapter is created, so a failed call leaves no half-built
// Tuic behind. The order of the steps matters, because later values are derived from the defaults
// set earlier.
Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& in) {
  TuicOption option = in;
  std::string addr = option.Address();

  TLSClientOptions t;
  // Falls back to Server even when Ip is set: Ip changes where packets go, not the name used for
  // TLS.
  t.ServerName = option.SNI.empty() ? option.Server : option.SNI;
  t.DisableSNI = option.DisableSni;
  t.InsecureSkipVerify = option.SkipCertVerify;
  t.Fingerprint = option.Fingerprint;
  t.Certificate = option.Certificate;
  t.PrivateKey = option.PrivateKey;
  t.NextProtos = option.ALPN.empty() ? std::vector<std::string>{"h3"} : option.ALPN;

  if (option.RequestTimeout == 0) option.RequestTimeout = 8000;
  // Unlike the neighbouring defaults, which replace just zero, this one also catches negative
  // intervals.
  if (option.HeartbeatInterval < 1) option.HeartbeatInterval = 10000;
  if (option.MaxUdpRelayPacketSize == 0) option.MaxUdpRelayPacketSize = 1252;
  if (option.MaxOpenStreams == 0) option.MaxOpenStreams = 100;
  if (option.CWND == 0) option.CWND = 32;
  // Any value other than exactly "quic", including an empty one, selects native mode.
  const auto mode =
      option.UdpRelayMode == "quic" ? tuic::UdpRelayMode::kQuic : tuic::UdpRelayMode::kNative;
  // A configured token decides the protocol version; with one present, UUID and Password are not
  // used.
  const bool v4 = !option.Token.empty();
  const int64_t overhead =
      static_cast<int64_t>(v4 ? tuic::v4::kMaxPacketHeaderSize : tuic::v5::kMaxPacketHeaderSize);
  // The frame must hold the TUIC header as well as the payload, so the default is the sum of both.
  if (option.MaxDatagramFrameSize == 0)
    option.MaxDatagramFrameSize = overhead + option.MaxUdpRelayPacketSize;
  if (option.MaxDatagramFrameSize > 1400) option.MaxDatagramFrameSize = 1400;
  // Recomputed from the frame size after the cap, so an explicit MaxDatagramFrameSize overrides
  // MaxUdpRelayPacketSize. A configured frame size of 1500 becomes 1400, which leaves 1400 minus
  // the header size for payload.
  option.MaxUdpRelayPacketSize = option.MaxDatagramFrameSize - overhead;

  quic::Config qc;
  // ReceiveWindowConn feeds the per-stream windows and ReceiveWindow the connection-wide ones,
  // whatever the names suggest. A configured value sets both initial and maximum, which leaves the
  // window no room to grow; the defaults start at 1.5 MiB and may reach 15 MiB.
  if (option.ReceiveWindowConn > 0) {
    qc.InitialStreamReceiveWindow = qc.MaxStreamReceiveWindow =
        static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    qc.InitialStreamReceiveWindow = 1572864;
    qc.MaxStreamReceiveWindow = 15728640;
  }
  if (option.ReceiveWindow > 0) {
    qc.InitialConnectionReceiveWindow = qc.MaxConnectionReceiveWindow =
        static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    // One tenth of the 64 MiB maximum below, rounded down.
    qc.InitialConnectionReceiveWindow = 6710886;
    qc.MaxConnectionReceiveWindow = 67108864;
  }
  // Adds a tenth, rounded up: 100 gives 100 + 109 / 10 = 110, and 5 gives 5 + 14 / 10 = 6.
  const int64_t streams = option.MaxOpenStreams + (option.MaxOpenStreams + 9) / 10;
  qc.MaxIncomingStreams = streams;
  qc.MaxIncomingUniStreams = streams;
  qc.KeepAlivePeriod = milliseconds(option.HeartbeatInterval);
  qc.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  // Clamping at zero keeps a negative setting from turning into a huge unsigned size.
  qc.MaxDatagramFrameSize =
      static_cast<uint64_t>(std::max<int64_t>(0, option.MaxDatagramFrameSize));
  qc.EnableDatagrams = true;

  // From here on addr, as used by the dial function, the base options and the version error, names
  // the override address with the configured port.
  if (!option.Ip.empty()) addr = net::JoinHostPort(option.Ip, std::to_string(option.Port));

  auto ech = ParseECHOptions(option.ECHOpts);
  if (!ech.ok()) return ech.error();
  // Must be set before NewTLSClientConfig reads t. It may be a null pointer, which ParseECHOptions
  // returns when the option is absent or disabled.
  t.ECH = *ech;
  auto tls = NewTLSClientConfig(t);
  if (!tls.ok()) return tls.error();

  // Checked even when UDPOverStream is off. Since the result is stored with the adapter,
  // ListenPacketContext has to tell apart just versions 1 and 2.
  if (option.UDPOverStreamVersion == 0) option.UDPOverStreamVersion = 1;
  if (option.UDPOverStreamVersion != 1 && option.UDPOverStreamVersion != 2)
    return Errorf("tuic %s unknown udp over stream protocol version: %d", addr,
                  option.UDPOverStreamVersion);

  BaseOption b = NewBaseOption(option.Basic, option.Name, addr, constant::AdapterType::Tuic, true);
  b.TFO = option.FastOpen;
  b.MPTCP = false;
  auto a = std::make_shared<Tuic>(std::move(b), option);
  a->quic_ = qc;

  int64_t limit = option.MaxOpenStreams;
  // Exactly 100, whether configured or defaulted, becomes 100 - 109 / 10 = 90; other positive
  // values pass unchanged, so 50 stays 50 and 101 stays 101.
  if (limit == 100) limit = 100 - (100 + 9) / 10;
  // A negative setting would otherwise leave the pool with no usable stream count.
  if (limit < 1) limit = 1;

  auto co = std::make_shared<tuic::ClientOption>();
  co->relay_mode = mode;
  co->max_open_streams = limit;
  if (v4) {
    co->version = 4;
    co->token = tuic::v4::GenTKN(option.Token);
    co->request_timeout = milliseconds(option.RequestTimeout);
    co->max_udp_relay_packet_size = static_cast<long>(option.MaxUdpRelayPacketSize);
    co->fast_open = option.FastOpen;
  } else {
    co->version = 5;
    auto u = utils::UUID::Parse(option.UUID);
    if (u.ok()) {
      co->uuid = u->bytes;
    } else {
      // An unparsable UUID stays the all-zero one, which no server is likely to accept.
      log::Warnln("[TUIC] %s: uuid %q is not a UUID, the all-zero UUID is used", option.Name,
                  option.UUID);
    }
    co->password = option.Password;
    // Version 5 has a second ceiling, the largest fragment payload, and the smaller of the two
    // wins.
    co->max_udp_relay_packet_size = static_cast<long>(std::min<int64_t>(
        option.MaxUdpRelayPacketSize, static_cast<int64_t>(tuic::v5::kMaxFragmentPayload)));
  }
  // The adapter and the pool share this one object, and the adapter's pointer to it is const, so
  // ClientOption() shows what the pool was given.
  a->client_opt_ = co;

  constant::DialerPtr dialer = a->dialer_;
  tls::TLSClientConfigPtr tls_config = *tls;
  const std::string cc = option.CongestionController, profile = option.BbrProfile;
  const int64_t cwnd = option.CWND;
  const bool early = option.ReduceRtt;
  // Captures values and not the adapter, because the adapter owns the pool that owns this function
  // and a captured shared pointer would keep both alive for good.
  tuic::DialFunc dial = [dialer, addr, tls_config, qc, cc, profile, cwnd,
                         early](const ContextPtr& ctx) -> Result<quic::ConnectionPtr> {
    auto resolved = quic::ResolveUDP(ctx, dialer, addr);
    if (!resolved.ok()) return resolved.error();
    // The ECH config list is fetched inside each handshake, so concurrent dials never share
    // one in flight.
    auto c = quic::DialThrough(ctx, dialer, *resolved, tls_config, "", qc, early);
    if (!c.ok()) return c.error();
    // Applied to each new connection before the pool receives it, so no pooled connection lacks
    // the configured controller settings.
    quic::SetCongestionController(**c, cc, cwnd, profile);
    return c;
  };
  a->pool_ = std::make_shared<tuic::PoolClient>(co, std::move(dial));
  return a;
}

Error Tuic::Close() {
  // Needs the pool that NewTuic sets. Success is reported whatever closing the pool does.
  pool_->Close();
  return Error();
}

Result<constant::ConnPtr> Tuic::DialContext(const ContextPtr& ctx,
                                            const constant::MetadataPtr& metadata) {
  return Tracked(pool_->DialContext(ctx, *metadata));
}

Result<constant::PacketConnPtr> Tuic::ListenPacketContext(const ContextPtr& ctx,
                                                          const constant::MetadataPtr& metadata) {
  // Runs before either UDP path; the version 2 request below relies on DstIP being filled in.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  if (!option_.UDPOverStream) {
    auto pc = pool_->ListenPacket(ctx, *metadata);
    if (!pc.ok()) return pc.error();
    return NewPacketConn(*pc, Self());
  }
  // Works on a copy, because the caller's metadata must keep the real destination. The copy swaps
  // it for the reserved name of the chosen version and clears address and port, so the stream is
  // addressed by that name alone.
  constant::Metadata m = *metadata;
  m.Host = std::string(uot::MagicName(static_cast<int>(option_.UDPOverStreamVersion)));
  m.DstIP = net::IP();
  m.DstPort = 0;
  auto c = pool_->DialContext(ctx, m);
  if (!c.ok()) return c.error();
  net::PacketConnPtr pc;
  if (option_.UDPOverStreamVersion == 2) {
    // Version 2 states the real destination once, in a request given to the connection at
    // creation; version 1 is created with an empty request.
    uot::Request req{false, transport::socks5::AddrFromStdAddrPort(
                                net::AddrPort(metadata->DstIP, metadata->DstPort))};
    pc = uot::NewConn(*c, true, req);
  } else {
    pc = uot::NewConn(*c, false, {});
  }
  // Both stream variants get the thread-safe wrapper, while the pool's own packet connection above
  // is passed on without it.
  return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), Self());
}

ProxyKind TuicKind() { return DecodedKind<TuicOption, &NewTuic>("tuic"); }

}  // namespace torvane::adapter::outbound
