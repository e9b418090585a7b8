/*
 * Runs TCP connections and UDP flows as streams of one shared client. NewAnyTLS checks the TLS
 * settings, constructs the adapter so that it has its dialer, then gives the client a callback
 * onto that dialer. DialContext opens a stream addressed to the destination itself, while
 * ListenPacketContext opens one addressed to a marker name and frames datagrams inside it. The
 * client is filled in after construction, so an AnyTLS made without NewAnyTLS cannot dial.
 */
#include "core/adapter/outbound/anytls.h"

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/tls_client.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/packet/packet.h"
#include "core/transport/uot/uot.h"

namespace torvane::adapter::outbound {

namespace socks5 = transport::socks5;
namespace uot = transport::uot;

const structure::RecordInfo& AnyTLSOption::Fields() {
  using S = AnyTLSOption;
  // JoinedFields chains three lists into one record, which lets the stream TLS keys come from the
  // shared StreamTLSFields instead of being repeated here.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Basic>("Basic"),
          Field<&S::Name>("Name", R"(proxy:"name")"),
          EmbedBase<S, ServerOption>("ServerOption"),
          Field<&S::Password>("Password", R"(proxy:"password")"),
      },
      StreamTLSFields<S>(),
      {
          Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          Field<&S::IdleSessionCheckInterval>("IdleSessionCheckInterval",
                                              R"(proxy:"idle-session-check-interval,omitempty")"),
          Field<&S::IdleSessionTimeout>("IdleSessionTimeout",
                                        R"(proxy:"idle-session-timeout,omitempty")"),
          Field<&S::MinIdleSession>("MinIdleSession", R"(proxy:"min-idle-session,omitempty")"),
      },
  });
  return info;
}

AnyTLS::AnyTLS(BaseOption base, AnyTLSOption option)
    : Base(std::move(base)), option_(std::move(option)) {
  // DialOptions reads the settings held by Base, so this has to run after the Base initializer
  // above.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

AnyTLS::~AnyTLS() {
  // The client is still null if the adapter goes away before NewAnyTLS has assigned it. After an
  // explicit Close this is a second Close on the same client.
  if (client_) client_->Close();
}

Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option) {
  const std::string addr = option.Address();
  // Both TLS steps come before the adapter is made, so a bad setting returns early with no client
  // started.
  auto t = option.ClientOptions(option.Server);
  if (!t.ok()) return t.error();
  auto tls = NewTLSClientConfig(*t);
  if (!tls.ok()) return tls.error();

  BaseOption b =
      NewBaseOption(option.Basic, option.Name, addr, constant::AdapterType::AnyTLS, option.UDP);
  auto a = std::make_shared<AnyTLS>(std::move(b), option);

  transport::anytls::ClientConfig c;
  c.Password = option.Password;
  c.IdleSessionCheckInterval = std::chrono::seconds(option.IdleSessionCheckInterval);
  c.IdleSessionTimeout = std::chrono::seconds(option.IdleSessionTimeout);
  c.MinIdleSession = static_cast<int>(option.MinIdleSession);
  c.TLS = *tls;
  // The TLS connections to the server go through the adapter's own dialer (interface, routing
  // mark, dialer proxy, IP preference).
  constant::DialerPtr dialer = a->dialer_;
  // The callback holds the dialer and address by value, not the adapter. Capturing the adapter
  // would form a cycle, adapter to client to callback and back, and its destructor would never
  // run.
  c.Dial = [dialer, addr](const ContextPtr& ctx) -> Result<net::ConnPtr> {
    auto conn = dialer->DialContext(ctx, "tcp", addr);
    if (!conn.ok()) return Errorf("%s connect error: %w", addr, conn.error());
    return conn;
  };
  // The client serves many dials, so it gets the background context and not that of a single dial,
  // whose end must not affect the others.
  a->client_ = std::make_unique<transport::anytls::Client>(Background(), std::move(c));
  return a;
}

Error AnyTLS::Close() {
  client_->Close();
  return Error();
}

Result<constant::ConnPtr> AnyTLS::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  auto dest = SerializesSocksAddr(*metadata);
  if (!dest.ok()) return dest.error();
  return Tracked(client_->CreateProxy(ctx, socks5::Addr::FromBytes(*dest)));
}

Result<constant::PacketConnPtr> AnyTLS::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  // The request built below carries an IP address and port, not a host name, so the destination
  // has to be resolved before the stream is opened.
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  // The stream is addressed to the UDP over TCP version 2 marker name with port 0, which tells the
  // server to expect framed datagrams; the real destination follows in the request.
  auto c = client_->CreateProxy(
      ctx, socks5::ParseAddr(std::string(uot::MagicName(uot::kVersion2)) + ":0"));
  if (!c.ok()) return c.error();
  uot::Request req{false,
                   socks5::AddrFromStdAddrPort(net::AddrPort(metadata->DstIP, metadata->DstPort))};
  auto pc = uot::NewConn(*c, true, req);
  return NewPacketConn(net::packet::NewThreadSafePacketConn(pc), Self());
}

ProxyKind AnyTLSKind() { return DecodedKind<AnyTLSOption, &NewAnyTLS>("anytls"); }

}  // namespace torvane::adapter::outbound
