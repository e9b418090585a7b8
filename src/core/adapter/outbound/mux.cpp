/*
 * Carries TCP dials and UDP flows as streams of one multiplexing client. NewMuxAdapter gives that
 * client a dial function over the wrapped adapter, so a request goes from here into the client
 * and, when a carrier is needed, back out through the wrapped adapter. Both request paths first
 * turn the metadata into a SOCKS5 address, which the client gets as the stream's target. In
 * TCP-only mode UDP skips the client and goes straight to the wrapped adapter.
 */
#include "core/adapter/outbound/mux.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/options.h"
#include "core/common/net/packet/packet.h"
#include "core/common/utils/bps.h"
#include "core/transport/mux/protocol.h"

namespace torvane::adapter::outbound {

namespace mux = transport::mux;

const structure::RecordInfo& BrutalOption::Fields() {
  static const structure::RecordInfo info{
      Field<&BrutalOption::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
      Field<&BrutalOption::Up>("Up", R"(proxy:"up,omitempty")"),
      Field<&BrutalOption::Down>("Down", R"(proxy:"down,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& MuxAdapterOption::Fields() {
  using O = MuxAdapterOption;
  static const structure::RecordInfo info{
      Field<&O::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
      Field<&O::Protocol>("Protocol", R"(proxy:"protocol,omitempty")"),
      Field<&O::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
      Field<&O::MinStreams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
      Field<&O::MaxStreams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
      Field<&O::Padding>("Padding", R"(proxy:"padding,omitempty")"),
      Field<&O::Statistic>("Statistic", R"(proxy:"statistic,omitempty")"),
      Field<&O::OnlyTcp>("OnlyTcp", R"(proxy:"only-tcp,omitempty")"),
      Field<&O::BrutalOpts>("BrutalOpts", R"(proxy:"brutal-opts,omitempty")"),
  };
  return info;
}

Result<std::shared_ptr<MuxAdapter>> NewMuxAdapter(const MuxAdapterOption& option,
                                                  ProxyAdapterPtr adapter) {
  // Parsed before anything is built, so an unknown framing name fails with nothing to undo.
  // option.Enabled is not looked at here: the caller decides whether to wrap.
  auto protocol = mux::ParseProtocol(option.Protocol);
  if (!protocol.ok()) return protocol.error();
  constant::DialerPtr dialer = proxydialer::New(adapter, option.Statistic);
  const std::string carrier_address =
      std::string(mux::kSessionDestination) + ":" + std::to_string(mux::kSessionPort);
  mux::ClientOptions o;
  // Captures by value because the client keeps this function after NewMuxAdapter returns. Each
  // carrier dials the same fixed session address; the real targets go with the streams.
  o.Dial = [dialer, carrier_address](const ContextPtr& ctx) {
    return dialer->DialContext(ctx, "tcp", carrier_address);
  };
  o.Proto = *protocol;
  o.MaxConnections = option.MaxConnections;
  o.MinStreams = option.MinStreams;
  o.MaxStreams = option.MaxStreams;
  o.Padding = option.Padding;
  o.Brutal.Enabled = option.BrutalOpts.Enabled;
  o.Brutal.SendBps = utils::StringToBps(option.BrutalOpts.Up);
  o.Brutal.ReceiveBps = utils::StringToBps(option.BrutalOpts.Down);
  return std::make_shared<MuxAdapter>(std::move(adapter), mux::Client::New(std::move(o)),
                                      option.OnlyTcp);
}

namespace {

// A host name wins over the IP, so a named target is passed on by name. Without one, an
// IPv4-mapped IPv6 address is written as plain IPv4. Both callers take an empty result as an
// invalid address.
transport::socks5::Addr Destination(const constant::Metadata& m) {
  const std::string host = !m.Host.empty() ? m.Host : m.DstIP.Unmap().String();
  return transport::socks5::ParseAddr(net::JoinHostPort(host, std::to_string(m.DstPort)));
}

}  // namespace

Result<constant::ConnPtr> MuxAdapter::DialContext(const ContextPtr& ctx,
                                                  const constant::MetadataPtr& metadata) {
  auto dest = Destination(*metadata);
  if (dest.empty()) return transport::socks5::ErrAddressInvalid;
  auto stream = client_->DialStream(ctx, dest);
  if (!stream.ok()) return stream.error();
  return NewConn(std::move(*stream), *this);
}

Result<constant::PacketConnPtr> MuxAdapter::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (only_tcp_) return inner_->ListenPacketContext(ctx, metadata);
  // Resolution uses the wrapped adapter's rules and fails before a flow is opened.
  if (Error e = inner_->ResolveUDP(ctx, *metadata)) return e;
  auto dest = Destination(*metadata);
  if (dest.empty()) return transport::socks5::ErrAddressInvalid;
  auto flow = client_->ListenPacket(ctx, dest);
  if (!flow.ok()) return flow.error();
  // A successful result may still hold a null connection, which must not reach the wrappers below.
  if (!*flow) return Error::New("packetConn is nil");
  net::PacketConnPtr safe = net::packet::NewThreadSafePacketConn(std::move(*flow));
  ProxyAdapterPtr inner = inner_;
  // Holds its own pointer to the wrapped adapter, so later lookups do not depend on this object's
  // member.
  return NewPacketConn(std::move(safe), *this, [inner](const ContextPtr& c, constant::Metadata& m) {
    return inner->ResolveUDP(c, m);
  });
}

constant::ProxyInfo MuxAdapter::ProxyInfo() const {
  auto info = inner_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Error MuxAdapter::Close() {
  // Carriers run through the wrapped adapter, so they end before it closes; the error returned is
  // the wrapped adapter's.
  client_->Reset();
  return inner_->Close();
}

}  // namespace torvane::adapter::outbound
