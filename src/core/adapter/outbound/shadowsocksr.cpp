#include "core/adapter/outbound/shadowsocksr.h"

#include <chrono>
#include <cstring>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/util.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/common/net/packet/packet.h"
#include "core/ntp/ntp.h"
#include "core/transport/socks5/socks5.h"

namespace torvane::adapter::outbound {

namespace core = transport::shadowsocks::core;
namespace obfs = transport::ssr::obfs;
namespace protocol = transport::ssr::protocol;
namespace socks5 = transport::socks5;

const structure::RecordInfo& ShadowSocksROption::Fields() {
  using S = ShadowSocksROption;
  // Built on the first call and shared afterwards. The tags carry the configuration keys, and a
  // key without "omitempty", such as "obfs", has to be present when a proxy is parsed.
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::Password>("Password", R"(proxy:"password")"),
      Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
      Field<&S::Obfs>("Obfs", R"(proxy:"obfs")"),
      Field<&S::ObfsParam>("ObfsParam", R"(proxy:"obfs-param,omitempty")"),
      Field<&S::Protocol>("Protocol", R"(proxy:"protocol")"),
      Field<&S::ProtocolParam>("ProtocolParam", R"(proxy:"protocol-param,omitempty")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
  };
  return info;
}

namespace {

// The seconds of the corrected clock, which the obfuscation and the protocols stamp.
int64_t CorrectedUnixTime() {
  return static_cast<int64_t>(std::chrono::system_clock::to_time_t(ntp::Now()));
}

// The datagrams of the adapter: each one to the server with its destination in SOCKS form in
// front; each answer starts with its source, an IPv4 or IPv6 address.
class SSRPacketConn final : public net::packet::EnhanceWrapper {
 public:
  SSRPacketConn(net::packet::EnhancePacketConnPtr pc, net::Addr server)
      : EnhanceWrapper(std::move(pc)), server_(std::move(server)) {}

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    // An empty result means the destination has no SOCKS form, for example a name over 255 bytes,
    // and nothing is sent.
    socks5::Addr dst = socks5::ParseAddrToSocksAddr(to);
    if (dst.empty()) return {0, socks5::ErrAddressInvalid};
    pool::Buffer buf = pool::Get(static_cast<int64_t>(dst.size() + p.size()));
    std::memcpy(buf.data(), dst.data(), dst.size());
    if (!p.empty()) std::memcpy(buf.data() + dst.size(), p.data(), p.size());
    auto r = inner_->WriteTo(buf.span(), server_);
    // The count covers the payload alone: 5 bytes to an IPv4 destination put 7 + 5 = 12 into the
    // inner write, yet 5 is reported. Returning 12 would exceed what the caller passed.
    return {r.err ? 0 : p.size(), r.err};
  }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    // The inner read uses the caller's buffer for address and payload together, so p needs up to
    // 19 bytes more than the payload. The sender it stores in from is the server, and is replaced
    // below by the parsed source.
    auto r = inner_->ReadFrom(p, from);
    if (r.err) return r;
    auto parsed = Parse(p.first(r.n));
    if (!parsed.ok()) return {0, parsed.error()};
    from = parsed->first;
    // Source and target overlap when the payload is longer than the address, hence memmove and not
    // memcpy.
    std::memmove(p.data(), p.data() + parsed->second, r.n - parsed->second);
    return {r.n - parsed->second, Error()};
  }

  net::packet::WaitReadResult WaitReadFrom() override {
    auto r = inner_->WaitReadFrom();
    if (r.err) return r;
    // Here the payload is shifted inside the buffer that was handed over, which is then shortened,
    // so no second buffer is needed.
    auto parsed = Parse(r.data.span());
    if (!parsed.ok()) return {pool::Buffer(), r.addr, parsed.error()};
    const size_t n = r.data.size() - parsed->second;
    std::memmove(r.data.data(), r.data.data() + parsed->second, n);
    r.data.resize(n);
    r.addr = parsed->first;
    return r;
  }

  // Each datagram needs its address added or removed here, so neither direction may bypass this
  // wrapper.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  // The source and the length of the address in front of a datagram.
  static Result<std::pair<net::Addr, size_t>> Parse(std::span<const uint8_t> d) {
    static const Error kParseAddr = Error::Sentinel("parse addr error");
    if (d.empty()) return kParseAddr;
    size_t len = 0;
    // One type byte, the address and a two-byte port: 1 + 4 + 2 = 7 for IPv4, 1 + 16 + 2 = 19 for
    // IPv6. A datagram of exactly that length is accepted and yields an empty payload.
    if (d[0] == socks5::kAtypIPv4)
      len = 7;
    else if (d[0] == socks5::kAtypIPv6)
      len = 19;
    else
      return kParseAddr;  // a name as source, or no address at all
    if (d.size() < len) return kParseAddr;
    net::Addr src = socks5::Addr::FromBytes(d.first(len)).UDPAddr();
    if (!src.IsValid()) return kParseAddr;
    return std::pair{src, len};
  }

  net::Addr server_;
};

}  // namespace

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, core::CipherPtr cipher,
                           obfs::ObfsPtr obfs, protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option) {
  ShadowSocksROption o = option;
  // The comparison is exact, and so is the one with "dummy" further down; another spelling such as
  // "DUMMY" ends in the "not none" error.
  if (o.Cipher == "none") o.Cipher = "dummy";
  const std::string addr = o.Address();
  auto cipher = core::PickCipher(o.Cipher, {}, o.Password);
  if (!cipher.ok())
    return Errorf("ssr %s cipher: %s initialize error: %w", addr, o.Cipher, cipher.error());
  std::vector<uint8_t> key;
  int iv_size = 0;
  if (o.Cipher == "dummy") {
    key = core::Kdf(o.Password, 16);
  } else if (auto* s = dynamic_cast<const core::StreamCipher*>(cipher->get())) {
    key = s->Key;
    iv_size = static_cast<int>(s->Stream->IVSize());
  } else {
    return Errorf("%s is not none or a supported stream cipher in ssr", o.Cipher);
  }
  obfs::Base ob{o.Server, o.Port, key, iv_size, o.ObfsParam, CorrectedUnixTime};
  auto picked = obfs::PickObfs(o.Obfs, ob);
  if (!picked.ok()) return Errorf("ssr %s initialize obfs error: %w", addr, picked.error());
  // The overhead is read here, before picked->obfs is moved out in the return statement.
  protocol::Base pb{key, picked->overhead, o.ProtocolParam, CorrectedUnixTime};
  auto proto = protocol::PickProtocol(o.Protocol, pb);
  if (!proto.ok()) return Errorf("ssr %s initialize protocol error: %w", addr, proto.error());
  // Made in its own statement because it reads o, which the next one moves away.
  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::ShadowsocksR, o.UDP);
  return std::make_shared<ShadowSocksR>(std::move(b), std::move(o), std::move(*cipher),
                                        std::move(picked->obfs), std::move(*proto));
}

Result<constant::ConnPtr> ShadowSocksR::DialContext(const ContextPtr& ctx,
                                                    const constant::MetadataPtr& metadata) {
  // A destination the one-byte length cannot carry is refused before a connection is opened.
  if (auto dest = SerializesSocksAddr(*metadata); !dest.ok()) return dest.error();
  return DialStream(ctx, metadata,
                    [this](const ContextPtr& c, const net::ConnPtr& conn,
                           const constant::Metadata& m) { return StreamConnContext(c, conn, m); });
}

Result<net::ConnPtr> ShadowSocksR::StreamConnContext(const ContextPtr& ctx,
                                                     const net::ConnPtr& carrier,
                                                     const constant::Metadata& metadata) {
  // The destination is checked (a name of more than 255 bytes is refused) before a byte goes.
  auto dest = SerializesSocksAddr(metadata);
  if (!dest.ok()) return dest.error();
  // From here on each path must reach finish, so later failures are collected in err instead of
  // returning at once.
  auto finish = net::SetupContextForConn(ctx, carrier);
  Error err;
  net::ConnPtr c = cipher_->StreamConn(obfs_->StreamConn(carrier));
  std::vector<uint8_t> iv;
  // The protocol needs the IV this connection will write with. If the cipher added no such layer,
  // the cast gives null and iv stays empty.
  if (auto* s = dynamic_cast<transport::shadowsocks::shadowstream::Conn*>(c.get())) {
    auto w = s->ObtainWriteIV();
    if (w.ok())
      iv = std::move(*w);
    else
      err = w.error();
  }
  if (!err) {
    c = protocol_->StreamConn(c, iv);
    // This has to be the first write through the finished stack, because the server reads the
    // destination ahead of any payload.
    if (auto w = c->Write(*dest); w.err) err = w.err;
  }
  // finish receives the address of err, so err is tested only after it.
  finish(&err);
  if (err) return err;
  return c;
}

Result<constant::PacketConnPtr> ShadowSocksR::ListenPacketContext(
    const ContextPtr& ctx, const constant::MetadataPtr& metadata) {
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  // The server is resolved once per socket, and every datagram written later goes to this address.
  auto server = ResolveUDPAddr(ctx, "udp", opt_.Addr, opt_.Prefer);
  if (!server.ok()) return server.error();
  auto pc = dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc.ok()) return pc.error();
  // A written datagram gets its destination first, then the protocol's framing, then encryption.
  // obfs_ takes no part.
  auto layered = protocol_->PacketConn(cipher_->PacketConn(net::packet::NewEnhancePacketConn(*pc)));
  return NewPacketConn(std::make_shared<SSRPacketConn>(layered, net::Addr::UDP(*server)), Self());
}

ProxyKind ShadowSocksRKind() { return DecodedKind<ShadowSocksROption, &NewShadowSocksR>("ssr"); }

}  // namespace torvane::adapter::outbound
