/*
 * Connects to destinations directly, with a loop check around each dial. A dial first tests the
 * flow's metadata against the detector, then opens the socket, and last wraps the result through
 * the detector, so that a later flow coming from that socket's own address is recognised. Streams
 * may carry a name into the dialer, while packet flows are resolved first because their socket is
 * opened towards a concrete address.
 */
#include "core/adapter/outbound/direct.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/options.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"

namespace torvane::adapter::outbound {

const structure::RecordInfo& DirectOption::Fields() {
  using S = DirectOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
  };
  return info;
}

Direct::Direct(BaseOption option) : Base(std::move(option)), loop_back_(loopback::NewDetector()) {}

Result<constant::ConnPtr> Direct::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  if (Error e = loopback::CheckConn(loop_back_, *metadata)) return e;
  auto options = DialOptions();
  // The destination may still be a name at this point, so the direct resolver travels with the
  // dial options instead of a lookup being done here.
  options.push_back(dialer::WithResolver(resolver::DirectHostResolver()));
  auto c = dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), options);
  if (!c.ok()) return c.error();
  // Where the connection actually went, whatever name led there.
  if (Error e = loopback::CheckControlAPI((*c)->RemoteAddr().AddrPort())) {
    (*c)->Close();
    return e;
  }
  return loopback::NewConn(loop_back_, NewConn(std::move(*c), *this));
}

Result<constant::PacketConnPtr> Direct::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  if (Error e = loopback::CheckPacketConn(loop_back_, *metadata)) return e;
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  const net::AddrPort remote(metadata->DstIP.Unmap(), metadata->DstPort);
  auto pc = dialer::ListenPacket(ctx, "udp", "", remote, DialOptions());
  if (!pc.ok()) return pc.error();
  return loopback::NewPacketConn(loop_back_, NewPacketConn(std::move(*pc), Self()));
}

Error Direct::ResolveUDP(const ContextPtr& ctx, constant::Metadata& m) {
  if (m.Host.empty()) return Error();
  const resolver::ResolverPtr direct = resolver::DirectHostResolver();
  if (m.DstIP.IsValid() && direct == resolver::DefaultResolver()) return Error();
  auto ip = ResolveIPWithResolver(ctx, m.Host, opt_.Prefer, direct);
  if (!ip.ok()) return Errorf("can't resolve ip: %w", ip.error());
  m.DstIP = ip->Unmap();
  return Error();
}

namespace {
BaseOption Builtin(std::string name, constant::AdapterType type) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = type;
  o.UDP = true;
  return o;
}
}  // namespace

// Only the settings listed here are carried over, so a new key in BasicOption does nothing for
// this adapter until it is copied too.
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseOption o = Builtin(option.Name, constant::AdapterType::Direct);
  o.ProviderName = option.Basic.ProviderName;
  o.TFO = option.Basic.TFO;
  o.MPTCP = option.Basic.MPTCP;
  o.Interface = option.Basic.Interface;
  o.RoutingMark = option.Basic.RoutingMark;
  o.Prefer = option.Basic.IPVersion;
  return std::make_shared<Direct>(std::move(o));
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(Builtin("DIRECT", constant::AdapterType::Direct));
}

std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(Builtin("COMPATIBLE", constant::AdapterType::Compatible));
}

ProxyKind DirectKind() { return DecodedKind<DirectOption, &NewDirectWithOption>("direct"); }

}  // namespace torvane::adapter::outbound
