/*
 * Carries TCP streams and UDP datagrams through an upstream SOCKS5 server. Both paths wrap the
 * server connection in TLS when configured and then negotiate through ClientHandshakeContext:
 * CONNECT leaves a stream ready for use, while UDP ASSOCIATE yields a relay address for a separate
 * UDP socket. That socket and the control connection are shared by SocksPacketConn and a watcher
 * task, and the end of either side closes both.
 */
#include "core/adapter/outbound/socks5.h"

#include <cstring>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/runtime/task.h"

namespace torvane::adapter::outbound {

namespace socks5 = transport::socks5;

// Sentinels, so that callers can test for them with Is. The first reports a relay address in the
// server's reply that is no usable IP address, the second a datagram whose source is none.
const Error ErrInvalidUDPBindAddress = Error::Sentinel("invalid UDP bind address");
const Error ErrParseUDPAddr = Error::Sentinel("parse udp addr error");

namespace {

// Datagrams through the server's relay. The association lives as long as the control
// connection: a watcher task closes both sockets when the server ends it.
class SocksPacketConn final : public net::PacketConn {
 public:
  SocksPacketConn(net::PacketConnPtr pc, net::AddrPort relay, net::ConnPtr tcp)
      : pc_(std::move(pc)), relay_(std::move(relay)), tcp_(std::move(tcp)) {}

  // Puts the SOCKS5 UDP header with the real destination before p and sends the result to the
  // relay. The count returned is the payload's alone: 5 bytes to an IPv4 address leave as 15, with
  // a 10-byte header, and 5 is reported.
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    socks5::Addr addr = socks5::ParseAddrToSocksAddr(to);
    if (addr.empty()) return {0, socks5::ErrAddressInvalid};
    auto packet = socks5::EncodeUDPPacket(addr, p);
    if (!packet.ok()) return {0, packet.error()};
    auto r = pc_->WriteTo(*packet, net::Addr::UDP(relay_));
    if (r.err) return {0, r.err};
    return {p.size(), Error()};
  }

  // Reads the whole relay datagram into p and then strips the header in place, so p needs room for
  // header and payload together. A bad datagram costs one failed call and leaves the socket open
  // for the next.
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    auto r = pc_->ReadFrom(p, from);
    if (r.err) return {0, r.err};
    auto packet = socks5::DecodeUDPPacket(p.first(r.n));
    if (packet.err) return {0, packet.err};
    net::Addr source = packet.addr.UDPAddr();
    // A header may name its source by host name, which gives no IP address to report in from.
    if (!source.IsValid()) return {0, ErrParseUDPAddr};
    const size_t n = packet.payload.size();
    // The payload was decoded out of p and can overlap its start, which memmove allows and memcpy
    // does not.
    std::memmove(p.data(), packet.payload.data(), n);
    from = source;
    return {n, Error()};
  }

  // Closing the control connection also makes the watcher task's Read fail, which ends that task.
  // The task then closes both sockets again, so each must accept a second Close.
  Error Close() override {
    tcp_->Close();
    return pc_->Close();
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  // Deadlines apply to the UDP socket only; the watcher's read on the control connection has to
  // stay without one.
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::PacketConnPtr pc_;
  net::AddrPort relay_;
  net::ConnPtr tcp_;
};

}  // namespace

const structure::RecordInfo& Socks5Option::Fields() {
  using S = Socks5Option;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      EmbedBase<S, AuthOption>("AuthOption"),
      EmbedBase<S, TLSOption>("TLSOption"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
  };
  return info;
}

// Members are initialised in the order the class declares them, with option_ last, so the user
// name and password are copied before option is moved from.
Socks5::Socks5(BaseOption base, Socks5Option option, TLSClientConfigPtr tls)
    : Base(std::move(base)),
      user_(option.UserName),
      pass_(option.Password),
      tls_(std::move(tls)),
      option_(std::move(option)) {
  // Reads option_, since the parameter has been moved from by now.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option) {
  auto tls = option.NewClientConfig(option.Server);
  if (!tls.ok()) return tls.error();
  BaseOption b = NewBaseOption(option.Basic, option.Name, option.Address(),
                               constant::AdapterType::Socks5, option.UDP);
  return std::make_shared<Socks5>(std::move(b), option, std::move(*tls));
}

// finish receives err by pointer and can change it, so err, and not bound, decides the result once
// finish has run. The connection is left open on failure for the caller to close.
Result<socks5::Addr> Socks5::ClientHandshakeContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                                    const socks5::Addr& target, uint8_t command) {
  socks5::User user{user_, pass_};
  auto finish = net::SetupContextForConn(ctx, conn);
  // The user name alone decides whether credentials are offered; a password without one is
  // ignored.
  auto bound = socks5::ClientHandshake(*conn, target, command, user_.empty() ? nullptr : &user);
  Error err = bound.ok() ? Error() : bound.error();
  finish(&err);
  if (err) return err;
  return bound;
}

// Without a TLS configuration the same connection comes back, so callers go on with the result in
// either case.
Result<net::ConnPtr> Socks5::WrapTLS(const ContextPtr& ctx, const net::ConnPtr& conn) {
  if (!tls_) return conn;
  auto t = TLSClientHandshake(ctx, conn, tls_);
  if (!t.ok()) return Errorf("%s connect error: %w", opt_.Addr, t.error());
  return t;
}

Result<constant::ConnPtr> Socks5::DialContext(const ContextPtr& ctx,
                                              const constant::MetadataPtr& metadata) {
  return DialStream(ctx, metadata,
                    [this](const ContextPtr& c, const net::ConnPtr& conn,
                           const constant::Metadata& m) { return StreamConnContext(c, conn, m); });
}

Result<net::ConnPtr> Socks5::StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                               const constant::Metadata& metadata) {
  auto c = WrapTLS(ctx, conn);
  if (!c.ok()) return c;
  // A host name that cannot be encoded is reported only here, after the connection and any TLS
  // handshake.
  auto target = SerializesSocksAddr(metadata);
  if (!target.ok()) return target.error();
  auto bound =
      ClientHandshakeContext(ctx, *c, socks5::Addr::FromBytes(*target), socks5::kCmdConnect);
  if (!bound.ok()) return bound.error();
  return c;
}

Result<constant::PacketConnPtr> Socks5::ListenPacketContext(const ContextPtr& ctx,
                                                            const constant::MetadataPtr& metadata) {
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto raw = dialer_->DialContext(ctx, "tcp", opt_.Addr);
  if (!raw.ok()) return Errorf("%s connect error: %w", opt_.Addr, raw.error());
  net::ConnPtr control = *raw;
  // Captures control by reference, so once control is replaced by the TLS connection below, a
  // later failure closes that one.
  auto fail = [&](Error e) -> Result<constant::PacketConnPtr> {
    control->Close();
    return e;
  };

  auto c = WrapTLS(ctx, control);
  if (!c.ok()) return fail(c.error());
  control = *c;
  const socks5::Addr any =
      socks5::AddrFromStdAddrPort(net::AddrPort(net::IP::IPv4Unspecified(), 0));
  auto bound = ClientHandshakeContext(ctx, control, any, socks5::kCmdUDPAssociate);
  if (!bound.ok()) return fail(Errorf("client hanshake error: %w", bound.error()));

  net::Addr relay_addr = bound->UDPAddr();
  if (!relay_addr.IsValid()) return fail(ErrInvalidUDPBindAddress);
  net::AddrPort relay = relay_addr.AddrPort();
  if (relay.Addr().IsUnspecified()) {
    auto server = ResolveUDPAddr(ctx, "udp", opt_.Addr, constant::DNSPrefer::IPv4Prefer);
    if (!server.ok()) return fail(server.error());
    relay = net::AddrPort(server->Addr(), relay.Port());
  }

  auto pc = dialer_->ListenPacket(ctx, "udp", "", relay);
  if (!pc.ok()) return fail(pc.error());

  net::PacketConnPtr packet = *pc;
  // The task holds its own copies of both pointers, so the sockets outlive the SocksPacketConn if
  // need be. Bytes read here are discarded; only the read error matters, as it marks the end of
  // the association.
  StartTask("socks5-udp-control", [control, packet] {
    uint8_t sink[512];
    while (!control->Read(sink).err) {
    }
    control->Close();
    packet->Close();
  });
  return NewPacketConn(std::make_shared<SocksPacketConn>(packet, relay, control), Self());
}

ProxyKind Socks5Kind() { return DecodedKind<Socks5Option, &NewSocks5>("socks5"); }

}  // namespace torvane::adapter::outbound
