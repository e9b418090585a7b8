/*
 * Builds the Hysteria adapter from its options and forwards TCP and UDP requests to one hysteria
 * client. NewHysteria checks and converts the settings once, then stores a DialQuic callback that
 * the client uses to open its QUIC connection. That callback resolves the server, prepares TLS,
 * opens a plain or port-hopping socket, wraps it in the chosen disguise and dials QUIC over it.
 * Errors in rates, auth, ports or TLS options therefore appear at creation, while an unsupported
 * protocol or an unreachable server appears when dialling.
 */
#include "core/adapter/outbound/hysteria.h"

#include "core/adapter/convert/base64.h"
#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/common/utils/bps.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/hysteria/obfs.h"
#include "core/transport/hysteria2/congestion.h"
#include "core/transport/hysteria2/hop.h"
#include "core/transport/quic/dial_through.h"
#include "core/transport/quic/endpoint.h"

namespace torvane::adapter::outbound {

namespace hy = transport::hysteria;
namespace quic = transport::quic;

// Ties each member to its configuration key through the proxy tag. The table is built on the first
// call and shared by later ones, so a new option needs both a member and an entry here.
const structure::RecordInfo& HysteriaOption::Fields() {
  using S = HysteriaOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::Ports>("Ports", R"(proxy:"ports,omitempty")"),
      Field<&S::Protocol>("Protocol", R"(proxy:"protocol,omitempty")"),
      Field<&S::ObfsProtocol>("ObfsProtocol", R"(proxy:"obfs-protocol,omitempty")"),
      Field<&S::Up>("Up", R"(proxy:"up")"),
      Field<&S::UpSpeed>("UpSpeed", R"(proxy:"up-speed,omitempty")"),
      Field<&S::Down>("Down", R"(proxy:"down")"),
      Field<&S::DownSpeed>("DownSpeed", R"(proxy:"down-speed,omitempty")"),
      Field<&S::Auth>("Auth", R"(proxy:"auth,omitempty")"),
      Field<&S::AuthString>("AuthString", R"(proxy:"auth-str,omitempty")"),
      Field<&S::Obfs>("Obfs", R"(proxy:"obfs,omitempty")"),
      EmbedBase<S, QUICTLSOption>("QUICTLSOption"),
      Field<&S::ReceiveWindowConn>("ReceiveWindowConn", R"(proxy:"recv-window-conn,omitempty")"),
      Field<&S::ReceiveWindow>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
      Field<&S::DisableMTUDiscovery>("DisableMTUDiscovery",
                                     R"(proxy:"disable-mtu-discovery,omitempty")"),
      Field<&S::FastOpen>("FastOpen", R"(proxy:"fast-open,omitempty")"),
      Field<&S::HopInterval>("HopInterval", R"(proxy:"hop-interval,omitempty")"),
  };
  return info;
}

// StringToBps signals an unusable text with 0, so a rate of zero is refused as well; the upload
// text is checked first.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Errorf("invaild upload speed: %s", Up);
  const uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Errorf("invaild download speed: %s", Down);
  return std::make_pair(up, down);
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  // Reads option_ and not the parameter, which has already been moved from.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Hysteria::~Hysteria() {
  if (client_) client_->Close();
}

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option) {
  const std::string addr = option.Address();
  auto tls = option.NewClientConfig(option.Server, {"hysteria"});
  if (!tls.ok()) return tls.error();

  quic::Config qc;
  // The option named for the connection sets the stream windows, and ReceiveWindow sets the
  // connection windows. A configured value serves as both initial and maximum size; a default
  // starts at a tenth of its maximum, so streams begin at 1572864 of 15728640.
  const uint64_t stream_max = option.ReceiveWindowConn ? option.ReceiveWindowConn : 15728640;
  const uint64_t conn_max = option.ReceiveWindow ? option.ReceiveWindow : 67108864;
  qc.InitialStreamReceiveWindow = option.ReceiveWindowConn ? stream_max : stream_max / 10;
  qc.MaxStreamReceiveWindow = stream_max;
  qc.InitialConnectionReceiveWindow = option.ReceiveWindow ? conn_max : conn_max / 10;
  qc.MaxConnectionReceiveWindow = conn_max;
  qc.KeepAlivePeriod = std::chrono::seconds(10);
  qc.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  qc.EnableDatagrams = true;

  HysteriaOption o = option;
  // obfs-protocol wins over protocol when both are given, and "udp" is the fallback.
  if (!o.ObfsProtocol.empty()) o.Protocol = o.ObfsProtocol;
  if (o.Protocol.empty()) o.Protocol = "udp";
  // A non-positive interval would hop without pause.
  if (o.HopInterval <= 0) o.HopInterval = 10;

  hy::Bytes auth;
  // auth is base64 and takes precedence; auth-str is used byte for byte only when auth is not set.
  if (!o.Auth.empty()) {
    auto decoded = torvane::convert::DecodeBase64(o.Auth, torvane::convert::B64::Std, true);
    if (!decoded) return Error::New("illegal base64 data in auth");
    auth.assign(decoded->begin(), decoded->end());
  } else {
    auth.assign(o.AuthString.begin(), o.AuthString.end());
  }
  hy::ObfuscatorPtr obfs;
  if (!o.Obfs.empty())
    obfs = std::make_shared<hy::XPlusObfuscator>(hy::Bytes(o.Obfs.begin(), o.Obfs.end()));
  // The up and down texts must parse even when up-speed and down-speed are set, although the
  // numbers then win. The factor 125000 turns megabits per second into bytes per second, so an
  // up-speed of 100 gives 12500000.
  auto speed = o.Speed();
  if (!speed.ok()) return speed.error();
  const uint64_t send = o.UpSpeed ? static_cast<uint64_t>(o.UpSpeed) * 125000 : speed->first;
  const uint64_t recv = o.DownSpeed ? static_cast<uint64_t>(o.DownSpeed) * 125000 : speed->second;
  std::vector<uint16_t> hop_ports;
  if (!o.Ports.empty()) {
    auto ports = hy::ParsePorts(o.Ports);
    if (!ports.ok()) return ports.error();
    hop_ports = std::move(*ports);
  }

  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Hysteria, true);
  b.TFO = o.FastOpen;
  b.MPTCP = false;
  auto a = std::make_shared<Hysteria>(std::move(b), o);
  a->quic_ = qc;

  constant::DialerPtr dialer = a->dialer_;
  const std::string protocol = o.Protocol;
  const std::string server_name = option.ServerName(option.Server);
  const Duration hop = std::chrono::seconds(o.HopInterval);
  tls::TLSClientConfigPtr tls_config = *tls;
  hy::ClientConfig c;
  c.Quic = qc;
  c.SendBPS = send;
  c.RecvBPS = recv;
  c.Auth = std::move(auth);
  c.FastOpen = o.FastOpen;
  c.Congestion = [](quic::Connection& conn, uint64_t bps) {
    transport::hysteria2::UseBrutal(conn, bps);
  };
  // Everything is captured by value because the callback outlives this function. It holds the
  // dialer and not the adapter: the adapter owns the client that owns this callback, so a shared
  // pointer back to it would keep it alive for good.
  c.DialQuic = [dialer, addr, protocol, server_name, hop, hop_ports, obfs, tls_config](
                   const ContextPtr& ctx,
                   const quic::Config& config) -> Result<quic::ConnectionPtr> {
    if (protocol == "faketcp") return Error::New("faketcp is not supported on this platform");
    if (protocol != "udp" && protocol != "wechat-video")
      return Errorf("unsupported protocol: %s", protocol);
    // The name is resolved on each dial, so a reconnect can follow a changed address.
    auto resolved = quic::ResolveUDP(ctx, dialer, addr);
    if (!resolved.ok()) return resolved.error();
    auto ap = net::AddrPort::Parse(*resolved);
    if (!ap.ok()) return ap.error();
    auto engine = tls::QUICClientConfig(ctx, tls_config, server_name);
    if (!engine.ok()) return engine.error();
    net::PacketConnPtr pc;
    net::Addr remote = net::Addr::UDP(*ap);
    // Hopping applies to plain "udp" only. The hop list pairs the one resolved address with each
    // port, and equal minimum and maximum give a fixed interval.
    if (protocol == "udp" && !hop_ports.empty()) {
      transport::hysteria2::HopConfig h;
      for (uint16_t p : hop_ports) h.addrs.emplace_back(ap->Addr(), p);
      h.min_interval = h.max_interval = hop;
      const net::AddrPort first = *ap;
      // Background() keeps these sockets independent of the context of the dial that set up the
      // hopping.
      h.listen = [dialer, first]() { return dialer->ListenPacket(Background(), "udp", "", first); };
      remote = net::Addr::UDP(h.addrs.front());
      auto hopping = transport::hysteria2::NewHopPacketConn(std::move(h));
      if (!hopping.ok()) return hopping.error();
      pc = *hopping;
    } else {
      auto sock = dialer->ListenPacket(ctx, "udp", "", *ap);
      if (!sock.ok()) return sock.error();
      pc = *sock;
    }
    if (protocol == "wechat-video")
      pc = hy::NewWeChatConn(pc, obfs ? obfs : std::make_shared<hy::DummyObfuscator>());
    else if (obfs)
      pc = hy::NewObfsConn(pc, obfs);
    return quic::Dial(ctx, pc, remote, *engine, config, false);
  };
  a->client_ = std::make_unique<hy::Client>(std::move(c));
  return a;
}

// Relies on client_, which NewHysteria sets before it hands the adapter out.
Error Hysteria::Close() { return client_->Close(); }

Result<constant::ConnPtr> Hysteria::DialContext(const ContextPtr& ctx,
                                                const constant::MetadataPtr& metadata) {
  // A host name is passed on unresolved; the address is used only without one, and "<nil>" stands
  // in when neither is there.
  std::string host = metadata->Host;
  if (host.empty()) host = metadata->DstIP.IsValid() ? metadata->DstIP.String() : "<nil>";
  return Tracked(client_->DialTCP(ctx, host, metadata->DstPort));
}

Result<constant::PacketConnPtr> Hysteria::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  // A failure here ends the call before the client is asked for a UDP session.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto pc = client_->DialUDP(ctx);
  if (!pc.ok()) return pc.error();
  return NewPacketConn(net::packet::NewThreadSafePacketConn(*pc), Self());
}

ProxyKind HysteriaKind() { return DecodedKind<HysteriaOption, &NewHysteria>("hysteria"); }

}  // namespace torvane::adapter::outbound
