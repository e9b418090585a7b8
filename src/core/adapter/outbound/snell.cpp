#include "core/adapter/outbound/snell.h"

#include "core/adapter/outbound/conn.h"
#include "core/common/encoding/format.h"
#include "core/common/net/conn_helpers.h"
#include "core/transport/simple-obfs/obfs.h"
#include "core/transport/snell/v4.h"

namespace torvane::adapter::outbound {

namespace sn = transport::snell;

const structure::RecordInfo& SnellOption::Fields() {
  using S = SnellOption;
  static const structure::RecordInfo info{
      Embed<&S::Basic>("Basic"),
      Field<&S::Name>("Name", R"(proxy:"name")"),
      EmbedBase<S, ServerOption>("ServerOption"),
      Field<&S::Psk>("Psk", R"(proxy:"psk")"),
      Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
      Field<&S::Version>("Version", R"(proxy:"version,omitempty")"),
      Field<&S::Reuse>("Reuse", R"(proxy:"reuse,omitempty")"),
      Field<&S::ObfsOpts>("ObfsOpts", R"(proxy:"obfs-opts,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& SnellObfsOption::Fields() {
  using S = SnellObfsOption;
  static const structure::RecordInfo info{
      Field<&S::Mode>("Mode", R"(obfs:"mode,omitempty")"),
      Field<&S::Host>("Host", R"(obfs:"host,omitempty")"),
  };
  return info;
}

namespace {

// The disguise and the Snell stream of a version over a connection to the server.
sn::SnellPtr SnellStreamConn(net::ConnPtr c, const std::string& psk, int version,
                             const SnellObfsOption& obfs, int port) {
  if (obfs.Mode == "tls")
    c = transport::simpleobfs::NewTLSObfs(std::move(c), obfs.Host);
  else if (obfs.Mode == "http")
    c = transport::simpleobfs::NewHTTPObfs(std::move(c), obfs.Host, std::to_string(port));
  auto key = std::span(reinterpret_cast<const uint8_t*>(psk.data()), psk.size());
  return sn::ClientStreamConn(std::move(c), key, version);
}

// A stream that carries connect requests only hands a relay every whole data frame it holds
// at once (version 4; the streams of UDP requests keep one datagram per read).
void MergeDownloadFrames(const sn::SnellPtr& s) {
  if (auto* v4 = dynamic_cast<sn::V4Conn*>(s->Stream().get())) v4->SetMergeReads(true);
}

// The destination as the request names it: the host name, else the address's text.
std::string RequestHost(const constant::Metadata& m) {
  return m.Host.empty() ? m.DstIP.String() : m.Host;
}

}  // namespace

Snell::Snell(BaseOption base, SnellOption option, SnellObfsOption obfs, int version, bool reuse)
    : Base(std::move(base)),
      option_(std::move(option)),
      psk_(option_.Psk),
      obfs_(std::move(obfs)),
      version_(version),
      reuse_(reuse) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  if (reuse_) {
    // The factory holds what it needs by value: the pool outlives no adapter state.
    pool_ = sn::NewPool([dialer = dialer_, addr = opt_.Addr, psk = psk_, version = version_,
                         obfs = obfs_,
                         port = option_.Port](const ContextPtr& ctx) -> Result<sn::SnellPtr> {
      auto raw = dialer->DialContext(ctx, "tcp", addr);
      if (!raw.ok()) return raw.error();
      sn::SnellPtr s = SnellStreamConn(*raw, psk, version, obfs, port);
      MergeDownloadFrames(s);  // pooled connections carry connect requests only
      return s;
    });
  }
}

Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option) {
  SnellOption o = option;
  const std::string addr = o.Address();
  SnellObfsOption obfs;
  if (!o.ObfsOpts.IsNull()) {
    // The plug-in options' decoder: weakly typed, keys as written.
    static const structure::Decoder decoder({"obfs", true, nullptr});
    if (Error e = decoder.Decode(o.ObfsOpts, &obfs))
      return Errorf("snell %s initialize obfs error: %w", addr, e);
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http")
    return Errorf("snell %s obfs mode error: %s", addr, obfs.Mode);
  if (o.Version == 0) o.Version = 1;
  if (o.Version == 5) o.Version = 4;
  const bool reuse = o.Version == 2 || (o.Version == 4 && o.Reuse);
  if ((o.Version == 1 || o.Version == 2) && o.UDP)
    return Errorf("snell version %d not support UDP", o.Version);
  if (o.Version < 1 || o.Version > 4) return Errorf("snell version error: %d", o.Version);
  BaseOption b = NewBaseOption(o.Basic, o.Name, addr, constant::AdapterType::Snell, o.UDP);
  const int version = o.Version;
  return std::make_shared<Snell>(std::move(b), std::move(o), std::move(obfs), version, reuse);
}

namespace {

// Sends the request of metadata on c (the Snell connection snell, or a pooled one over it)
// while ctx lasts: the UDP request (with the version 4 reply read at once, so that a refusal
// fails the set-up), else the connect request.
Error WriteRequest(const ContextPtr& ctx, const net::ConnPtr& c, sn::Snell* snell,
                   const constant::Metadata& m, int version, bool reuse) {
  auto finish = net::SetupContextForConn(ctx, c);
  Error err;
  if (m.NetWork == constant::NetWork::UDP) {
    err = sn::WriteUDPHeader(*c, version);
    if (!err && version == 4 && snell) err = snell->ReadReply();
  } else {
    err = sn::WriteHeaderWithReuse(*c, RequestHost(m), m.DstPort, version, reuse);
  }
  finish(&err);
  return err;
}

}  // namespace

Result<sn::SnellPtr> Snell::StreamConnContext(const ContextPtr& ctx, const net::ConnPtr& conn,
                                              const constant::Metadata& metadata) {
  sn::SnellPtr s = SnellStreamConn(conn, psk_, version_, obfs_, option_.Port);
  if (metadata.NetWork != constant::NetWork::UDP) MergeDownloadFrames(s);
  if (Error e = WriteRequest(ctx, s, s.get(), metadata, version_, reuse_)) return e;
  return s;
}

Result<constant::ConnPtr> Snell::DialContext(const ContextPtr& ctx,
                                             const constant::MetadataPtr& metadata) {
  // A name the request cannot carry is refused before a connection is opened or taken.
  if (RequestHost(*metadata).size() > 255) return sn::ErrHostTooLong;
  if (pool_) {
    // Opening a pooled connection is not the caller's to cut short: it may serve others.
    auto c = pool_->GetContext(Background());
    if (!c.ok()) return c.error();
    if (Error e = WriteRequest(ctx, *c, nullptr, *metadata, version_, reuse_)) {
      (*c)->Close();
      return e;
    }
    return NewConn(*c, *this);
  }
  return DialStream(ctx, metadata,
                    [this](const ContextPtr& c, const net::ConnPtr& conn,
                           const constant::Metadata& m) -> Result<net::ConnPtr> {
                      auto s = StreamConnContext(c, conn, m);
                      if (!s.ok()) return s.error();
                      return net::ConnPtr(*s);
                    });
}

Result<constant::PacketConnPtr> Snell::ListenPacketContext(const ContextPtr& ctx,
                                                           const constant::MetadataPtr& metadata) {
  if (Error e = ResolveUDP(ctx, *metadata)) return e;
  auto raw = dialer_->DialContext(ctx, "tcp", opt_.Addr);
  if (!raw.ok()) return raw.error();
  constant::Metadata m = *metadata;
  m.NetWork = constant::NetWork::UDP;
  auto s = StreamConnContext(ctx, *raw, m);
  if (!s.ok()) {
    (*raw)->Close();
    return s.error();
  }
  return NewPacketConn(sn::NewPacketConn(*s), Self());
}

ProxyKind SnellKind() { return DecodedKind<SnellOption, &NewSnell>("snell"); }

}  // namespace torvane::adapter::outbound
