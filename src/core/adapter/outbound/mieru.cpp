/*
 * Turns an option record into a mieru client profile and serves dials through one client per
 * adapter. NewMieru validates the options and stores the profile in the client without starting
 * it. Both dial methods call EnsureClientIsRunning, which adds the dialers and resolver to the
 * stored config and starts the client if it is stopped. Close stops it under the same mutex, so
 * starting and stopping cannot overlap, and a later dial starts it again. TCP dials hand over the
 * host name when there is one, while UDP sessions are resolved first and hand over an IP.
 */
#include "core/adapter/outbound/mieru.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/component/resolver/resolver.h"
#include "core/transport/mieru/request.h"

namespace torvane::adapter::outbound {

namespace mieru = transport::mieru;

// The tags mark both port and port-range as optional; that exactly one of them is given is checked
// in ValidateMieruOption.
const structure::RecordInfo& MieruOption::Fields() {
  using S = MieruOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      Field<&S::Server>("Server", R"(proxy:"server")"),
      Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
      Field<&S::PortRange>("PortRange", R"(proxy:"port-range,omitempty")"),
      Field<&S::Transport>("Transport", R"(proxy:"transport")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::UserName>("UserName", R"(proxy:"username")"),
      Field<&S::Password>("Password", R"(proxy:"password")"),
      Field<&S::Multiplexing>("Multiplexing", R"(proxy:"multiplexing,omitempty")"),
      Field<&S::HandshakeMode>("HandshakeMode", R"(proxy:"handshake-mode,omitempty")"),
      Field<&S::TrafficPattern>("TrafficPattern", R"(proxy:"traffic-pattern,omitempty")"),
  };
  return info;
}

namespace {

// The returned Error tests true on failure, so the caller's if branch is the bad case. Order and
// limits of the two ports are left to the caller.
Error BeginAndEndPortFromPortRange(std::string_view text, int& begin, int& end) {
  if (!mieru::ParsePortRange(text, begin, end)) return Error::New("expected integer");
  return Error();
}

std::string JoinServerPort(const std::string& server, int port) {
  // A colon in the server means an IPv6 literal, which needs brackets to keep the port apart:
  // "::1" with 3000 gives "[::1]:3000".
  if (server.find(':') != std::string::npos) return "[" + server + "]:" + std::to_string(port);
  return server + ":" + std::to_string(port);
}

}  // namespace

// BuildMieruClientConfig casts and dereferences without checks of its own, relying on what passes
// here.
Error ValidateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Error::New("name is empty");
  if (o.Server.empty()) return Error::New("server is empty");
  if (o.Port == 0 && o.PortRange.empty())
    return Error::New("either port or port-range must be set");
  // Together with the check before it, this leaves exactly one of the two set, which the later
  // "Port != 0" choices rely on.
  if (o.Port != 0 && !o.PortRange.empty())
    return Error::New("port and port-range cannot be set at the same time");
  // Port is an int, so 70000 is still visible here; the later cast to 16 bits would turn it into
  // 4464. Zero means unset, so the lower bound catches negative values.
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535))
    return Error::New("port must be between 1 and 65535");
  if (!o.PortRange.empty()) {
    int begin = 0, end = 0;
    if (BeginAndEndPortFromPortRange(o.PortRange, begin, end))
      return Error::New("invalid port-range format");
    if (begin < 1 || begin > 65535) return Error::New("begin port must be between 1 and 65535");
    if (end < 1 || end > 65535) return Error::New("end port must be between 1 and 65535");
    // Equal ends pass, giving a range of one port.
    if (begin > end) return Error::New("begin port must be less than or equal to end port");
  }
  // The comparison is case-sensitive, so "tcp" is refused.
  if (o.Transport != "TCP" && o.Transport != "UDP")
    return Error::New("transport must be TCP or UDP");
  if (o.UserName.empty()) return Error::New("username is empty");
  if (o.Password.empty()) return Error::New("password is empty");
  // Empty means not set: the check is skipped and the profile's field is left alone. The handshake
  // mode and traffic pattern follow the same rule.
  if (!o.Multiplexing.empty() && !mieru::ParseMultiplexingLevel(o.Multiplexing))
    return Errorf("invalid multiplexing level: %s", o.Multiplexing);
  if (!o.HandshakeMode.empty() && !mieru::ParseHandshakeMode(o.HandshakeMode))
    return Errorf("invalid handshake mode: %s", o.HandshakeMode);
  // Two separate failures: text that does not decode, and a pattern that decodes but holds values
  // out of range.
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p.ok())
      return Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error());
    if (Error e = mieru::ValidateTrafficPattern(*p))
      return Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, e);
  }
  return Error();
}

Result<mieru::ClientProfile> BuildMieruClientConfig(const MieruOption& o) {
  if (Error e = ValidateMieruOption(o)) return Errorf("failed to validate mieru option: %w", e);
  mieru::ClientProfile p;
  p.ProfileName = o.Name;
  p.User = o.UserName;
  p.Password = o.Password;
  // A server that parses as an IP goes in one field and anything else is taken as a domain name,
  // so only one of the two is filled.
  if (net::IP::Parse(o.Server).ok()) {
    p.IPAddress = o.Server;
  } else {
    p.DomainName = o.Server;
  }
  // Validation admits only "TCP" and "UDP", so the else case is UDP.
  p.Protocol =
      o.Transport == "TCP" ? mieru::TransportProtocol::kTCP : mieru::TransportProtocol::kUDP;
  if (o.Port != 0) {
    p.Port = static_cast<uint16_t>(o.Port);
  } else {
    p.PortRange = o.PortRange;
  }
  if (!o.Multiplexing.empty()) p.Multiplexing = mieru::ParseMultiplexingLevel(o.Multiplexing);
  if (!o.HandshakeMode.empty()) p.Handshake = mieru::ParseHandshakeMode(o.HandshakeMode);
  // Dereferenced without a check because validation has already decoded the same text.
  if (!o.TrafficPattern.empty()) p.Pattern = *mieru::DecodeTrafficPattern(o.TrafficPattern);
  p.BypassDialerDNS = true;
  return p;
}

mieru::NetAddrSpec MetadataToMieruNetAddrSpec(const constant::Metadata& m) {
  mieru::NetAddrSpec s;
  s.network = std::string(m.NetWork.String());
  // The name wins when both are present, and the IP is then left empty, so the far side does the
  // lookup. With neither, only network and port are filled.
  if (!m.Host.empty()) {
    s.fqdn = m.Host;
  } else if (m.DstIP.IsValid()) {
    // Unmap turns an IPv4-mapped address into plain IPv4, so it is sent as 4 bytes and not 16.
    const net::IP ip = m.DstIP.Unmap();
    auto b = ip.Bytes();
    s.ip.assign(b.begin(), b.end());
  }
  s.port = m.DstPort;
  return s;
}

Mieru::Mieru(BaseOption base, MieruOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto profile = BuildMieruClientConfig(option);
  if (!profile.ok()) return Errorf("failed to build mieru client config: %w", profile.error());
  int port = option.Port;
  // With a range, the adapter's own address shows the first port: "3000-3010" gives 3000. The
  // parse result is ignored because validation already accepted the text.
  if (port == 0) {
    int end = 0;
    mieru::ParsePortRange(option.PortRange, port, end);
  }
  BaseOption b = NewBaseOption(option.Basic, option.Name, JoinServerPort(option.Server, port),
                               constant::AdapterType::Mieru, option.UDP);
  auto m = std::make_shared<Mieru>(std::move(b), option);
  mieru::ClientConfig config;
  config.Profile = std::move(*profile);
  if (Error e = m->Client().Store(std::move(config)))
    return Errorf("failed to store mieru client config: %w", e);
  return m;
}

Error Mieru::EnsureClientIsRunning() {
  // Held across check and start, so of two first dials one starts the client and the other finds
  // it running.
  std::lock_guard lk(mu_);
  if (client_.IsRunning()) return Error();
  // Reads back what NewMieru stored. After a Close this is the config of the last start, and its
  // callbacks are simply set again.
  auto config = client_.Load();
  if (!config.ok()) return config.error();
  // The callbacks capture copies of the dialer and the preference, not this, so they do not depend
  // on the adapter's lifetime.
  auto d = dialer_;
  config->Dialer = [d](const ContextPtr& ctx, std::string_view network, std::string_view address) {
    return d->DialContext(ctx, network, address);
  };
  // The packet dialer: the remote text must be an IP and port.
  config->PacketDialer = [d](const ContextPtr& ctx, std::string_view network, std::string_view,
                             std::string_view remote) -> Result<net::PacketConnPtr> {
    auto ap = net::AddrPort::Parse(remote);
    if (!ap.ok()) return Errorf("invalid address %s: %w", remote, ap.error());
    return d->ListenPacket(ctx, network, "", *ap);
  };
  const constant::DNSPrefer prefer = opt_.Prefer;
  // This looks up the mieru server's own name, so it uses the resolver for proxy servers and not
  // the one for proxied traffic.
  config->Resolver = [prefer](const ContextPtr& ctx, std::string_view,
                              std::string_view host) -> Result<net::IP> {
    auto ip = ResolveIPWithResolver(ctx, host, prefer, resolver::ProxyServerHostResolver());
    if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
    return *ip;
  };
  // Stored before Start so that the client starts with these callbacks in its config.
  if (Error e = client_.Store(std::move(*config))) return e;
  if (Error e = client_.Start()) return Errorf("failed to start mieru client: %w", e);
  return Error();
}

Result<constant::ConnPtr> Mieru::DialContext(const ContextPtr& ctx,
                                             const constant::MetadataPtr& metadata) {
  if (Error e = EnsureClientIsRunning()) return e;
  const auto target = MetadataToMieruNetAddrSpec(*metadata);
  auto c = client_.DialContext(ctx, target);
  if (!c.ok()) return Errorf("dial to %s failed: %w", target.String(), c.error());
  return NewConn(*c, *this);
}

Result<constant::PacketConnPtr> Mieru::ListenPacketContext(const ContextPtr& ctx,
                                                           const constant::MetadataPtr& metadata) {
  // Resolved first because the target below carries only an IP, never the host name.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  if (Error e = EnsureClientIsRunning()) return e;
  auto udp = metadata->UDPAddr();
  mieru::NetAddrSpec target;
  target.network = "udp";
  if (udp) {
    const net::IP ip = udp->AddrPort().Addr().Unmap();
    auto b = ip.Bytes();
    target.ip.assign(b.begin(), b.end());
    target.port = udp->AddrPort().Port();
  }
  // Used only in the error text; without a UDP address it falls back to the metadata's own.
  const std::string text = udp ? udp->String() : metadata->RemoteAddress();
  auto c = client_.DialContext(ctx, target);
  if (!c.ok()) return Errorf("dial to %s failed: %w", text, c.error());
  // The client returns a stream even for UDP. AssociateConn presents it as a packet connection,
  // and the outer wrapper makes it usable from several threads.
  auto pc = net::packet::NewThreadSafePacketConn(std::make_shared<mieru::AssociateConn>(*c));
  return NewPacketConn(std::move(pc), Self());
}

Error Mieru::Close() {
  std::lock_guard lk(mu_);
  // Closing an adapter that never dialled, or closing twice, does nothing and succeeds.
  if (client_.IsRunning()) return client_.Stop();
  return Error();
}

ProxyKind MieruKind() { return DecodedKind<MieruOption, &NewMieru>("mieru"); }

}  // namespace torvane::adapter::outbound
