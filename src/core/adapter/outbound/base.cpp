/*
 * Supplies the behaviour that outbound adapters inherit: option decoding, socket options,
 * destination lookup and the common dial sequence. A protocol adapter turns its BasicOption into a
 * BaseOption with NewBaseOption, then sets dialer_ from NewDialer and DialOptions. Its dials go
 * through DialStream, or through LayerStream followed by Tracked when the connection comes from a
 * carrier. Operations that an adapter does not override report ErrNoSupport.
 */
#include "core/adapter/outbound/base.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/kind.h"

#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/component/proxydialer/proxydialer.h"

namespace torvane::adapter::outbound {

const Error ErrNoSupport = Error::Sentinel("no support");

const structure::Decoder& ProxyDecoder() {
  static const structure::Decoder d({"proxy", true, structure::DashKeyRewriter});
  return d;
}

const structure::RecordInfo& BasicOption::Fields() {
  using S = BasicOption;
  static const structure::RecordInfo info{
      Field<&S::TFO>("TFO", R"(proxy:"tfo,omitempty")"),
      Field<&S::MPTCP>("MPTCP", R"(proxy:"mptcp,omitempty")"),
      Field<&S::Interface>("Interface", R"(proxy:"interface-name,omitempty")"),
      Field<&S::RoutingMark>("RoutingMark", R"(proxy:"routing-mark,omitempty")"),
      Field<&S::IPVersion>("IPVersion", R"(proxy:"ip-version,omitempty")"),
      Field<&S::DialerProxy>("DialerProxy", R"(proxy:"dialer-proxy,omitempty")"),
  };
  return info;
}

constant::DialerPtr BasicOption::NewDialer(std::vector<dialer::Option> options) const {
  if (DialerForAPI) return DialerForAPI;
  if (!DialerProxy.empty()) return proxydialer::NewByName(DialerProxy, TunnelForAPI);
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(options));
}

BaseOption NewBaseOption(const BasicOption& basic, std::string name, std::string addr,
                         constant::AdapterType type, bool udp) {
  // XUDP is not among the inputs and stays false, so an adapter that reports it has to set it on
  // the returned record.
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = type;
  b.ProviderName = basic.ProviderName;
  b.DialerProxy = basic.DialerProxy;
  b.UDP = udp;
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  b.Prefer = basic.IPVersion;
  return b;
}

namespace {
// A constructor has no way to return an error, so a failed draw falls back to the nil UUID; such
// adapters would then share one identifier.
utils::UUID RandomId() {
  auto id = utils::NewUUIDV4();
  return id.ok() ? *id : utils::kNilUUID;
}
}  // namespace

Base::Base(BaseOption option) : Base(std::move(option), RandomId()) {}
Base::Base(BaseOption option, utils::UUID id) : opt_(std::move(option)), id_(id) {}

Result<constant::ConnPtr> Base::DialContext(const ContextPtr&, const constant::MetadataPtr&) {
  return ErrNoSupport;
}

Result<constant::PacketConnPtr> Base::ListenPacketContext(const ContextPtr&,
                                                          const constant::MetadataPtr&) {
  return ErrNoSupport;
}

Json Base::MarshalJSON() const {
  Json j = Json::object();
  j["id"] = Id();
  j["type"] = std::string(opt_.Type.String());
  return j;
}

constant::ProxyInfo Base::ProxyInfo() const {
  constant::ProxyInfo info;
  info.XUDP = opt_.XUDP;
  info.TFO = opt_.TFO;
  info.MPTCP = opt_.MPTCP;
  info.Interface = opt_.Interface;
  info.RoutingMark = opt_.RoutingMark;
  info.ProviderName = opt_.ProviderName;
  info.DialerProxy = opt_.DialerProxy;
  return info;
}

std::vector<dialer::Option> Base::DialOptions() const {
  std::vector<dialer::Option> out;
  if (!opt_.Interface.empty()) out.push_back(dialer::WithInterface(opt_.Interface));
  if (opt_.RoutingMark != 0) out.push_back(dialer::WithRoutingMark(opt_.RoutingMark));
  // The flag of WithOnlySingleStack is true for IPv4 and false for IPv6. With interface "eth0",
  // mark 7 and IPv4Only the list holds three options; dual stack takes the default branch and adds
  // none.
  switch (opt_.Prefer) {
    case constant::DNSPrefer::IPv4Only: out.push_back(dialer::WithOnlySingleStack(true)); break;
    case constant::DNSPrefer::IPv6Only: out.push_back(dialer::WithOnlySingleStack(false)); break;
    case constant::DNSPrefer::IPv4Prefer: out.push_back(dialer::WithPreferIPv4()); break;
    case constant::DNSPrefer::IPv6Prefer: out.push_back(dialer::WithPreferIPv6()); break;
    default: break;
  }
  if (opt_.TFO) out.push_back(dialer::WithTFO(true));
  if (opt_.MPTCP) out.push_back(dialer::WithMPTCP(true));
  return out;
}

Error Base::ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) {
  // A flow that already has an address is left alone, so calling this again costs no lookup.
  if (m.DstIP.IsValid()) return Error();
  auto ip = ResolveIPWithResolver(ctx, m.Host, opt_.Prefer, resolver::DefaultResolver());
  if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
  m.DstIP = ip->Unmap();
  return Error();
}

Result<constant::ConnPtr> Base::DialStream(const ContextPtr& ctx,
                                           const constant::MetadataPtr& metadata,
                                           const StreamHandshake& handshake) {
  // dialer_ is null until the derived constructor sets it, so an adapter that uses this helper has
  // to do that first.
  auto raw = dialer_->DialContext(ctx, "tcp", opt_.Addr);
  if (!raw.ok()) return Errorf("%s connect error: %w", opt_.Addr, raw.error());
  auto c = handshake(ctx, *raw, *metadata);
  if (!c.ok()) {
    (*raw)->Close();
    // The handshake error goes back unprefixed, unlike a dial failure, which carries the server
    // address. The socket is closed first because the caller never receives it.
    return c.error();
  }
  return NewConn(*c, *this);
}

Result<constant::ConnPtr> Base::Tracked(Result<net::ConnPtr> conn) const {
  if (!conn.ok()) return conn.error();
  return NewConn(*conn, *this);
}

// Unlike DialStream this returns a bare stream, which the caller still has to pass through Tracked
// to attribute it to the adapter.
Result<net::ConnPtr> Base::LayerStream(const ContextPtr& ctx, Result<net::ConnPtr> raw,
                                       const constant::Metadata& metadata,
                                       const StreamHandshake& handshake, bool keep_cause) {
  // The wording is the same either way; what differs is whether the original error can still be
  // matched with Is through the returned one.
  auto fail = [&](const Error& e) {
    return keep_cause ? Errorf("%s connect error: %w", opt_.Addr, e)
                      : Errorf("%s connect error: %s", opt_.Addr, e.Text());
  };
  if (!raw.ok()) return fail(raw.error());
  auto c = handshake(ctx, *raw, metadata);
  if (!c.ok()) {
    (*raw)->Close();
    return fail(c.error());
  }
  return c;
}

}  // namespace torvane::adapter::outbound
