/*
 * Reads a "shadowsocks" listener entry into option records and turns them into the server's
 * settings. The Fields tables tie each member to its key in the entry, and the nested blocks bring
 * tables of their own. ShadowsocksSettings then copies the decoded record and a listen address
 * into the settings record, calling Build on the nested blocks. ShadowSocksKind joins the steps:
 * the kind's name, the defaults and NewShadowSocks as the builder. A new option therefore needs
 * both a row in its table and a copy on the way to the settings.
 */
#include "core/listener/kind/shadowsocks.h"

#include "core/listener/kind/local.h"
#include "core/listener/kind/protocol_inbound.h"
#include "core/listener/shadowsocks/shadowsocks.h"
#include "core/log/log.h"

namespace torvane::listener::kind {

using structure::Embed;
using structure::Field;

const structure::RecordInfo& BrutalOptions::Fields() {
  using S = BrutalOptions;
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // and later calls share one table. The other Fields functions here work the same way.
  static const structure::RecordInfo info{
      Field<&S::Enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
      Field<&S::Up>("Up", R"(inbound:"up,omitempty")"),
      Field<&S::Down>("Down", R"(inbound:"down,omitempty")"),
  };
  return info;
}
const structure::RecordInfo& MuxOption::Fields() {
  using S = MuxOption;
  static const structure::RecordInfo info{
      Field<&S::Padding>("Padding", R"(inbound:"padding,omitempty")"),
      Field<&S::Brutal>("Brutal", R"(inbound:"brutal,omitempty")"),
  };
  return info;
}
// The braces fill the bridge record by position: padding first, then the nested enabled, up and
// down. A change in the member order there must be repeated here.
bridge::MuxOption MuxOption::Build() const {
  return {Padding, {Brutal.Enabled, Brutal.Up, Brutal.Down}};
}

const structure::RecordInfo& ShadowTLSUser::Fields() {
  using S = ShadowTLSUser;
  static const structure::RecordInfo info{
      Field<&S::Name>("Name", R"(inbound:"name,omitempty")"),
      Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
  };
  return info;
}
// One record serves both the default handshake and the per-name ones, so a field added here must
// be copied in two places in ShadowTLS::Build.
const structure::RecordInfo& ShadowTLSHandshakeOptions::Fields() {
  using S = ShadowTLSHandshakeOptions;
  static const structure::RecordInfo info{
      Field<&S::Dest>("Dest", R"(inbound:"dest")"),
      Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
  };
  return info;
}
const structure::RecordInfo& ShadowTLS::Fields() {
  using S = ShadowTLS;
  static const structure::RecordInfo info{
      Field<&S::Enable>("Enable", R"(inbound:"enable")"),
      Field<&S::Version>("Version", R"(inbound:"version,omitempty")"),
      Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
      Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
      Field<&S::Handshake>("Handshake", R"(inbound:"handshake,omitempty")"),
      Field<&S::HandshakeForServerName>("HandshakeForServerName",
                                        R"(inbound:"handshake-for-server-name,omitempty")"),
      Field<&S::StrictMode>("StrictMode", R"(inbound:"strict-mode,omitempty")"),
      Field<&S::WildcardSNI>("WildcardSNI", R"(inbound:"wildcard-sni,omitempty")"),
  };
  return info;
}
config::ShadowTLS ShadowTLS::Build() const {
  config::ShadowTLS out;
  out.Enable = Enable;
  out.Version = Version;
  out.Password = Password;
  // Keeps a missing user list apart from an empty one: without "users" the output stays unset,
  // while an empty list gives a set but empty one.
  if (Users) {
    // Must come before the loop, which appends through Users and needs a list to exist there.
    out.Users.emplace();
    for (const auto& u : *Users) out.Users->push_back({u.Name, u.Password});
  }
  out.Handshake = {Handshake.Dest, Handshake.Proxy};
  // Each server name keeps its own destination and proxy under the same key; the default handshake
  // above is not merged into them.
  for (const auto& [name, h] : HandshakeForServerName)
    out.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  out.StrictMode = StrictMode;
  out.WildcardSNI = WildcardSNI;
  return out;
}

// The member pointers are those of config::KcpConfig, the settings type itself, so the values land
// there with no field-by-field copy. Keys are the member names in lower case, except NoCongestion,
// which is read from "nc".
const structure::RecordInfo& KcpConfig::Fields() {
  using K = config::KcpConfig;
  static const structure::RecordInfo info{
      Field<&K::Key>("Key", R"(inbound:"key,omitempty")"),
      Field<&K::Crypt>("Crypt", R"(inbound:"crypt,omitempty")"),
      Field<&K::Mode>("Mode", R"(inbound:"mode,omitempty")"),
      Field<&K::Conn>("Conn", R"(inbound:"conn,omitempty")"),
      Field<&K::AutoExpire>("AutoExpire", R"(inbound:"autoexpire,omitempty")"),
      Field<&K::ScavengeTTL>("ScavengeTTL", R"(inbound:"scavengettl,omitempty")"),
      Field<&K::MTU>("MTU", R"(inbound:"mtu,omitempty")"),
      Field<&K::RateLimit>("RateLimit", R"(inbound:"ratelimit,omitempty")"),
      Field<&K::SndWnd>("SndWnd", R"(inbound:"sndwnd,omitempty")"),
      Field<&K::RcvWnd>("RcvWnd", R"(inbound:"rcvwnd,omitempty")"),
      Field<&K::DataShard>("DataShard", R"(inbound:"datashard,omitempty")"),
      Field<&K::ParityShard>("ParityShard", R"(inbound:"parityshard,omitempty")"),
      Field<&K::DSCP>("DSCP", R"(inbound:"dscp,omitempty")"),
      Field<&K::NoComp>("NoComp", R"(inbound:"nocomp,omitempty")"),
      Field<&K::AckNodelay>("AckNodelay", R"(inbound:"acknodelay,omitempty")"),
      Field<&K::NoDelay>("NoDelay", R"(inbound:"nodelay,omitempty")"),
      Field<&K::Interval>("Interval", R"(inbound:"interval,omitempty")"),
      Field<&K::Resend>("Resend", R"(inbound:"resend,omitempty")"),
      Field<&K::NoCongestion>("NoCongestion", R"(inbound:"nc,omitempty")"),
      Field<&K::SockBuf>("SockBuf", R"(inbound:"sockbuf,omitempty")"),
      Field<&K::SmuxVer>("SmuxVer", R"(inbound:"smuxver,omitempty")"),
      Field<&K::SmuxBuf>("SmuxBuf", R"(inbound:"smuxbuf,omitempty")"),
      Field<&K::FrameSize>("FrameSize", R"(inbound:"framesize,omitempty")"),
      Field<&K::StreamBuf>("StreamBuf", R"(inbound:"streambuf,omitempty")"),
      Field<&K::KeepAlive>("KeepAlive", R"(inbound:"keepalive,omitempty")"),
  };
  return info;
}
// The tuning options come in as an embedded base with no key of its own, so they stand next to
// "enable" in the "kcp-tun" block.
const structure::RecordInfo& KcpTun::Fields() {
  using S = KcpTun;
  static const structure::RecordInfo info{
      Field<&S::Enable>("Enable", R"(inbound:"enable")"),
      structure::EmbedBase<S, KcpConfig>("KcpConfig"),
  };
  return info;
}

const structure::RecordInfo& SimpleObfs::Fields() {
  using S = SimpleObfs;
  static const structure::RecordInfo info{
      Field<&S::Enable>("Enable", R"(inbound:"enable,omitempty")"),
      Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& ShadowSocksUserOption::Fields() {
  using S = ShadowSocksUserOption;
  static const structure::RecordInfo info{
      Field<&S::Username>("Username", R"(inbound:"username")"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
  };
  return info;
}

const structure::RecordInfo& ShadowSocksDestinationOption::Fields() {
  using S = ShadowSocksDestinationOption;
  static const structure::RecordInfo info{
      Field<&S::Name>("Name", R"(inbound:"name")"),
      Field<&S::Server>("Server", R"(inbound:"server")"),
      Field<&S::Port>("Port", R"(inbound:"port")"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
  };
  return info;
}

// Base is embedded without a key, which puts the common listener keys on the same level as
// "password" and "cipher". The blocks from "mux-option" to "simple-obfs" are nested records, each
// read through its own table.
const structure::RecordInfo& ShadowSocksOption::Fields() {
  using S = ShadowSocksOption;
  static const structure::RecordInfo info{
      Embed<&S::Base>("BaseOption"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
      Field<&S::Cipher>("Cipher", R"(inbound:"cipher")"),
      Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
      Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
      Field<&S::KcpTun>("KcpTun", R"(inbound:"kcp-tun,omitempty")"),
      Field<&S::SimpleObfs>("SimpleObfs", R"(inbound:"simple-obfs,omitempty")"),
      Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
      Field<&S::Destinations>("Destinations", R"(inbound:"destinations,omitempty")"),
  };
  return info;
}

namespace {

// The listen address is a separate argument because the settings want it as one text; everything
// else comes from the option record.
config::ShadowsocksServer ShadowsocksSettings(const ShadowSocksOption& r, std::string listen) {
  config::ShadowsocksServer s;
  // Not read from the entry: the kind has no enable key, so an entry that gets built is an enabled
  // server.
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Password = r.Password;
  s.Cipher = r.Cipher;
  s.Udp = r.UDP;
  s.MuxOption = r.MuxOption.Build();
  s.ShadowTLS = r.ShadowTLS.Build();
  s.KcpTun = r.KcpTun.Build();
  s.SimpleObfs = r.SimpleObfs.Build();
  // Users and destinations keep the order of the entry, and repeated names are passed on rather
  // than merged. Both are filled by position, so the values must follow the member order of the
  // settings records.
  for (const auto& u : r.Users) s.Users.push_back({u.Username, u.Password});
  for (const auto& d : r.Destinations)
    s.Destinations.push_back({d.Name, d.Server, d.Port, d.Password});
  return s;
}

}  // namespace

// The three template types are the option record, the settings and the server, and they fix the
// concrete type of the listener: a cast back to ProtocolInbound must name the same three.
Result<constant::InboundListenerPtr> NewShadowSocks(std::shared_ptr<ShadowSocksOption> options) {
  return NewProtocolInbound<ShadowSocksOption, config::ShadowsocksServer, shadowsocks::Listener>(
      std::move(options), ShadowsocksSettings, &shadowsocks::New,
      "ShadowSocks[%s] proxy listening at: %s");
}

// The lambda holds the one default that differs from a plain record: UDP is on unless the entry
// has "udp: false".
ListenerKind ShadowSocksKind() {
  return DecodedListenerKind<ShadowSocksOption>(
      "shadowsocks", [](ShadowSocksOption& o) { o.UDP = true; }, NewShadowSocks);
}

}  // namespace torvane::listener::kind
