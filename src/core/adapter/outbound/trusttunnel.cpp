/*
 * Builds an outbound adapter from decoded options and runs its TCP and UDP traffic over one pool
 * client. NewTrustTunnel makes the adapter first, because the dial callbacks given to the pool
 * capture the dialer created in its constructor, and stores the finished pool in client_ last.
 * DialContext and ListenPacketContext then take their streams from that pool, so they need an
 * adapter that came out of NewTrustTunnel.
 */
#include "core/adapter/outbound/trusttunnel.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/quic/dial_through.h"

namespace torvane::adapter::outbound {

namespace tt = transport::trusttunnel;

const structure::RecordInfo& TrustTunnelOption::Fields() {
  using S = TrustTunnelOption;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ makes that first initialisation thread-safe.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Basic>("Basic"),
          Field<&S::Name>("Name", R"(proxy:"name")"),
          EmbedBase<S, ServerOption>("ServerOption"),
          Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
          Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
      },
      StreamTLSFields<S>(),
      {
          Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          Field<&S::HealthCheck>("HealthCheck", R"(proxy:"health-check,omitempty")"),
          Field<&S::Quic>("Quic", R"(proxy:"quic,omitempty")"),
          Field<&S::CongestionController>("CongestionController",
                                          R"(proxy:"congestion-controller,omitempty")"),
          Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
          Field<&S::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
          Field<&S::MinStreams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
          Field<&S::MaxStreams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
      },
  });
  return info;
}

TrustTunnel::TrustTunnel(BaseOption base, TrustTunnelOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  // Reads option_ and not the parameter, which has already been moved from at this point.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

TrustTunnel::~TrustTunnel() {
  // client_ is still null when NewTrustTunnel gives up on bad TLS options or a refused pool. After
  // an explicit Close this is a second call, so the pool's Close has to bear being repeated.
  if (client_) client_->Close();
}

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option) {
  const std::string addr = option.Address();
  BaseOption b = NewBaseOption(option.Basic, option.Name, addr, constant::AdapterType::TrustTunnel,
                               option.UDP);
  // The option is copied here, not moved, because the steps below still read it.
  auto a = std::make_shared<TrustTunnel>(std::move(b), option);

  auto opts = option.ClientOptions(option.Server);
  if (!opts.ok()) return opts.error();
  auto t = std::make_shared<TLSClientOptions>(std::move(*opts));

  tt::ClientOptions c;
  // The connections to the server go through the adapter's own dialer (interface, routing
  // mark, dialer proxy, IP preference).
  constant::DialerPtr dialer = a->dialer_;
  // The callbacks hold the dialer and plain strings, not the adapter. The adapter owns the pool
  // that owns them, so capturing the adapter's shared pointer would form a cycle and its
  // destructor would never run.
  c.Dial = [dialer, addr](const ContextPtr& ctx) -> Result<net::ConnPtr> {
    auto conn = dialer->DialContext(ctx, "tcp", addr);
    if (!conn.ok()) return Errorf("%s connect error: %w", addr, conn.error());
    return conn;
  };
  const std::string server_name = t->ServerName;
  c.DialQUIC = [dialer, addr, server_name](
                   const ContextPtr& ctx, const transport::quic::Config& config,
                   const tls::TLSClientConfigPtr& tls) -> Result<transport::quic::ConnectionPtr> {
    // Resolution happens on each dial, not once at construction. The TLS name travels separately,
    // since the resolved address no longer carries the host name.
    auto resolved = transport::quic::ResolveUDP(ctx, dialer, addr);
    if (!resolved.ok()) return resolved.error();
    return transport::quic::DialThrough(ctx, dialer, *resolved, tls, server_name, config, true);
  };
  c.Server = addr;
  c.Username = option.UserName;
  c.Password = option.Password;
  c.TLS = t;
  c.QUIC = option.Quic;
  c.QUICCongestionControl = option.CongestionController;
  c.QUICCwnd = option.CWND;
  c.QUICBBRProfile = option.BBRProfile;
  c.HealthCheck = option.HealthCheck;
  c.MaxConnections = option.MaxConnections;
  c.MinStreams = option.MinStreams;
  c.MaxStreams = option.MaxStreams;
  // Background() keeps the pool from being bound to the context of any single dial.
  auto pool = tt::PoolClient::New(Background(), std::move(c));
  if (!pool.ok()) return pool.error();
  a->client_ = std::move(*pool);
  return a;
}

Error TrustTunnel::Close() { return client_->Close(); }

Result<constant::ConnPtr> TrustTunnel::DialContext(const ContextPtr& ctx,
                                                   const constant::MetadataPtr& metadata) {
  // Tracked receives the whole Result, so a failed dial needs no check of its own here.
  return Tracked(client_->Dial(metadata->RemoteAddress()));
}

Result<constant::PacketConnPtr> TrustTunnel::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  // Resolving first means an unresolvable destination fails before the pool is asked for a packet
  // stream.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto pc = client_->ListenPacket();
  if (!pc.ok()) return pc.error();
  return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), Self());
}

ProxyKind TrustTunnelKind() {
  return DecodedKind<TrustTunnelOption, &NewTrustTunnel>("trusttunnel");
}

}  // namespace torvane::adapter::outbound
