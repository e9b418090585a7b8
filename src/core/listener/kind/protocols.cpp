/*
 * Describes the option records of protocol kinds such as "trojan", "tuic" and "snell", and builds
 * their inbounds. Each kind function pairs a name with a constructor, which passes the decoded
 * record to NewProtocolInbound together with a settings function and the server's own New. The
 * settings function runs at once, so the settings are fixed before Listen starts the server from
 * them. Some records declare their keys themselves and are copied key by key; others derive from
 * the server's settings record and are copied whole, after which the few keys of a different type
 * are converted.
 */
#include "core/listener/kind/protocols.h"

#include "core/listener/kind/protocol_inbound.h"

#include "core/common/utils/strings.h"
#include "core/listener/anytls/anytls.h"
#include "core/listener/hysteria2/hysteria2.h"
#include "core/listener/realm/realm.h"
#include "core/listener/snell/snell.h"
#include "core/listener/sudoku/sudoku.h"
#include "core/listener/trojan/trojan.h"
#include "core/listener/trusttunnel/trusttunnel.h"
#include "core/listener/tuic/tuic.h"
#include "core/listener/vless/vless.h"
#include "core/listener/vmess/vmess.h"
#include "core/log/log.h"

namespace torvane::listener::kind {

using structure::Embed;
using structure::Field;

namespace {

// A table made of runs of fields in order: a run that several tables share stands between a
// table's own fields.
structure::RecordInfo JoinedFields(std::initializer_list<std::vector<structure::FieldDesc>> runs) {
  // The runs are copied, not moved, because the elements of an initializer_list are const. Their
  // order becomes the order of the table, and an empty run adds nothing.
  structure::RecordInfo info{};
  for (const auto& run : runs) info.fields.insert(info.fields.end(), run.begin(), run.end());
  return info;
}

// Whether a kind runs without "certificate" and "private-key" (their tags then omit empty
// values) or needs both keys.
enum class KeyPair { kRequired, kOptional };

// The TLS keys that the option records inherit from the servers' settings records, in their
// order.
template <class S>
std::vector<structure::FieldDesc> ServerTLSFields(KeyPair pair) {
  // Field is given S as a second argument because a pointer to an inherited member has the type of
  // the class that declares it: &TuicOption::Certificate is a member pointer of the settings
  // record, not of TuicOption. Naming S ties the entry to the option record. The tables below use
  // the same form for their other inherited keys.
  const bool required = pair == KeyPair::kRequired;
  // There is no "reality-config" in this run; the kinds with that key list their TLS keys through
  // TORVANE_TLS_OPTION_FIELDS instead.
  return {
      Field<&S::Certificate, S>("Certificate", required ? R"(inbound:"certificate")"
                                                        : R"(inbound:"certificate,omitempty")"),
      Field<&S::PrivateKey, S>("PrivateKey", required ? R"(inbound:"private-key")"
                                                      : R"(inbound:"private-key,omitempty")"),
      Field<&S::ClientAuthType, S>("ClientAuthType", R"(inbound:"client-auth-type,omitempty")"),
      Field<&S::ClientAuthCert, S>("ClientAuthCert", R"(inbound:"client-auth-cert,omitempty")"),
      Field<&S::EchKey, S>("EchKey", R"(inbound:"ech-key,omitempty")"),
  };
}

}  // namespace

// Like the other tables here, this one is a function-local static: it is built on the first call,
// which the language guards against concurrent callers, and the returned reference stays valid
// until the program ends.
const structure::RecordInfo& TrojanUserOption::Fields() {
  using S = TrojanUserOption;
  static const structure::RecordInfo info{
      Field<&S::Username>("Username", R"(inbound:"username,omitempty")"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
  };
  return info;
}
const structure::RecordInfo& TrojanSSOptionBlock::Fields() {
  using S = TrojanSSOptionBlock;
  static const structure::RecordInfo info{
      Field<&S::Enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
      Field<&S::Method>("Method", R"(inbound:"method,omitempty")"),
      Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
  };
  return info;
}
const structure::RecordInfo& TrojanOption::Fields() {
  using S = TrojanOption;
  // TORVANE_TLS_OPTION_FIELDS expands to six entries, from "certificate" to "reality-config", with
  // no comma after the last, so the comma behind the call is needed. It tags "certificate" and
  // "private-key" with omitempty, unlike ServerTLSFields with kRequired.
  static const structure::RecordInfo info{
      Embed<&S::Base>("BaseOption"),
      Field<&S::Users>("Users", R"(inbound:"users")"),
      Field<&S::WsPath>("WsPath", R"(inbound:"ws-path,omitempty")"),
      Field<&S::GrpcServiceName>("GrpcServiceName", R"(inbound:"grpc-service-name,omitempty")"),
      TORVANE_TLS_OPTION_FIELDS(S),
      Field<&S::AllowInsecure>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
      Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      Field<&S::SSOption>("SSOption", R"(inbound:"ss-option,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& TuicOption::Fields() {
  using S = TuicOption;
  // Mux is listed without S and under the name "MuxOption": the option record declares it itself,
  // in a type that TuicSettings converts with Build. The inherited MuxOption has no entry of its
  // own, so the entry's value reaches it only through that conversion.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Base>("BaseOption"),
          Field<&S::Token, S>("Token", R"(inbound:"token,omitempty")"),
          Field<&S::Users, S>("Users", R"(inbound:"users,omitempty")"),
      },
      ServerTLSFields<S>(KeyPair::kRequired),
      {
          Field<&S::CongestionController, S>("CongestionController",
                                             R"(inbound:"congestion-controller,omitempty")"),
          Field<&S::MaxIdleTime, S>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
          Field<&S::AuthenticationTimeout, S>("AuthenticationTimeout",
                                              R"(inbound:"authentication-timeout,omitempty")"),
          Field<&S::ALPN, S>("ALPN", R"(inbound:"alpn,omitempty")"),
          Field<&S::MaxUdpRelayPacketSize, S>("MaxUdpRelayPacketSize",
                                              R"(inbound:"max-udp-relay-packet-size,omitempty")"),
          Field<&S::CWND, S>("CWND", R"(inbound:"cwnd,omitempty")"),
          Field<&S::Mux>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      },
  });
  return info;
}

const structure::RecordInfo& AnyTLSOption::Fields() {
  using S = AnyTLSOption;
  // Every key besides the embedded base is inherited from the settings record, so AnyTLSSettings
  // needs no conversion step.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Base>("BaseOption"),
          Field<&S::Users, S>("Users", R"(inbound:"users,omitempty")"),
      },
      ServerTLSFields<S>(KeyPair::kRequired),
      {
          Field<&S::AllowInsecure, S>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
          Field<&S::PaddingScheme, S>("PaddingScheme", R"(inbound:"padding-scheme,omitempty")"),
      },
  });
  return info;
}

const structure::RecordInfo& Hysteria2RealmOptionBlock::Fields() {
  using S = Hysteria2RealmOptionBlock;
  // The keys are inherited from a settings record, which lets Hysteria2Settings assign the whole
  // block to RealmOpts in one step. The certificate and private key here belong to this block and
  // are separate from the server's own pair in Hysteria2Option.
  static const structure::RecordInfo info{
      Field<&S::Enable, S>("Enable", R"(inbound:"enable,omitempty")"),
      Field<&S::ServerURL, S>("ServerURL", R"(inbound:"server-url,omitempty")"),
      Field<&S::Token, S>("Token", R"(inbound:"token,omitempty")"),
      Field<&S::RealmID, S>("RealmID", R"(inbound:"realm-id,omitempty")"),
      Field<&S::STUNServers, S>("STUNServers", R"(inbound:"stun-servers,omitempty")"),
      Field<&S::Proxy, S>("Proxy", R"(inbound:"proxy,omitempty")"),
      Field<&S::SNI, S>("SNI", R"(inbound:"sni,omitempty")"),
      Field<&S::SkipCertVerify, S>("SkipCertVerify", R"(inbound:"skip-cert-verify,omitempty")"),
      Field<&S::Fingerprint, S>("Fingerprint", R"(inbound:"fingerprint,omitempty")"),
      Field<&S::Certificate, S>("Certificate", R"(inbound:"certificate,omitempty")"),
      Field<&S::PrivateKey, S>("PrivateKey", R"(inbound:"private-key,omitempty")"),
      Field<&S::ALPN, S>("ALPN", R"(inbound:"alpn,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& Hysteria2RealmServerOption::Fields() {
  using S = Hysteria2RealmServerOption;
  // The one table here that takes the TLS run with kOptional, so its certificate and private key
  // may be left out. The values for "max-realms", "max-realms-per-ip", "realm-name-pattern" and
  // "alpn" that apply by default are set in Hysteria2RealmDefaults, not in this table.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Base>("BaseOption"),
          Field<&S::Token, S>("Token", R"(inbound:"token")"),
          Field<&S::MaxRealms, S>("MaxRealms", R"(inbound:"max-realms,omitempty")"),
          Field<&S::MaxRealmsPerIP, S>("MaxRealmsPerIP",
                                       R"(inbound:"max-realms-per-ip,omitempty")"),
          Field<&S::TrustedProxyHeader, S>("TrustedProxyHeader",
                                           R"(inbound:"trusted-proxy-header,omitempty")"),
          Field<&S::RealmNamePattern, S>("RealmNamePattern",
                                         R"(inbound:"realm-name-pattern,omitempty")"),
      },
      ServerTLSFields<S>(KeyPair::kOptional),
      {
          Field<&S::ALPN, S>("ALPN", R"(inbound:"alpn,omitempty")"),
      },
  });
  return info;
}

const structure::RecordInfo& SudokuHTTPMaskOption::Fields() {
  using S = SudokuHTTPMaskOption;
  // A nested form of the flat keys "disable-http-mask", "http-mask-mode" and "path-root" of
  // SudokuOption; SudokuSettings decides which of the two counts when both are given.
  static const structure::RecordInfo info{
      Field<&S::Disable>("Disable", R"(inbound:"disable,omitempty")"),
      Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
      Field<&S::PathRoot>("PathRoot", R"(inbound:"path-root,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& Hysteria2Option::Fields() {
  using S = Hysteria2Option;
  // Besides the base, two entries are the option record's own: Mux, listed as "MuxOption", and
  // RealmBlock, listed as "RealmOpts". Each carries the name of the settings member that
  // Hysteria2Settings fills from it. The other keys reach the settings through the copy of the
  // whole inherited part.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Base>("BaseOption"),
          Field<&S::Users, S>("Users", R"(inbound:"users,omitempty")"),
          Field<&S::Obfs, S>("Obfs", R"(inbound:"obfs,omitempty")"),
          Field<&S::ObfsPassword, S>("ObfsPassword", R"(inbound:"obfs-password,omitempty")"),
          Field<&S::ObfsMinPacketSize, S>("ObfsMinPacketSize",
                                          R"(inbound:"obfs-min-packet-size,omitempty")"),
          Field<&S::ObfsMaxPacketSize, S>("ObfsMaxPacketSize",
                                          R"(inbound:"obfs-max-packet-size,omitempty")"),
      },
      ServerTLSFields<S>(KeyPair::kRequired),
      {
          Field<&S::MaxIdleTime, S>("MaxIdleTime", R"(inbound:"max-idle-time,omitempty")"),
          Field<&S::ALPN, S>("ALPN", R"(inbound:"alpn,omitempty")"),
          Field<&S::Up, S>("Up", R"(inbound:"up,omitempty")"),
          Field<&S::Down, S>("Down", R"(inbound:"down,omitempty")"),
          Field<&S::IgnoreClientBandwidth, S>("IgnoreClientBandwidth",
                                              R"(inbound:"ignore-client-bandwidth,omitempty")"),
          Field<&S::Masquerade, S>("Masquerade", R"(inbound:"masquerade,omitempty")"),
          Field<&S::CWND, S>("CWND", R"(inbound:"cwnd,omitempty")"),
          Field<&S::BBRProfile, S>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
          Field<&S::UdpMTU, S>("UdpMTU", R"(inbound:"udp-mtu,omitempty")"),
          Field<&S::Mux>("MuxOption", R"(inbound:"mux-option,omitempty")"),
          Field<&S::RealmBlock>("RealmOpts", R"(inbound:"realm-opts,omitempty")"),
          Field<&S::InitialStreamReceiveWindow, S>(
              "InitialStreamReceiveWindow", R"(inbound:"initial-stream-receive-window,omitempty")"),
          Field<&S::MaxStreamReceiveWindow, S>("MaxStreamReceiveWindow",
                                               R"(inbound:"max-stream-receive-window,omitempty")"),
          Field<&S::InitialConnectionReceiveWindow, S>(
              "InitialConnectionReceiveWindow",
              R"(inbound:"initial-connection-receive-window,omitempty")"),
          Field<&S::MaxConnectionReceiveWindow, S>(
              "MaxConnectionReceiveWindow", R"(inbound:"max-connection-receive-window,omitempty")"),
      },
  });
  return info;
}

const structure::RecordInfo& SudokuOption::Fields() {
  using S = SudokuOption;
  // None of these keys reaches the server by inheritance, so a key added here also needs a line in
  // SudokuSettings.
  static const structure::RecordInfo info{
      Embed<&S::Base>("BaseOption"),
      Field<&S::Key>("Key", R"(inbound:"key,omitempty")"),
      Field<&S::AEADMethod>("AEADMethod", R"(inbound:"aead-method,omitempty")"),
      Field<&S::PaddingMin>("PaddingMin", R"(inbound:"padding-min,omitempty")"),
      Field<&S::PaddingMax>("PaddingMax", R"(inbound:"padding-max,omitempty")"),
      Field<&S::TableType>("TableType", R"(inbound:"table-type,omitempty")"),
      Field<&S::HandshakeTimeout>("HandshakeTimeout", R"(inbound:"handshake-timeout,omitempty")"),
      Field<&S::EnablePureDownlink>("EnablePureDownlink",
                                    R"(inbound:"enable-pure-downlink,omitempty")"),
      Field<&S::CustomTable>("CustomTable", R"(inbound:"custom-table,omitempty")"),
      Field<&S::CustomTables>("CustomTables", R"(inbound:"custom-tables,omitempty")"),
      Field<&S::DisableHTTPMask>("DisableHTTPMask", R"(inbound:"disable-http-mask,omitempty")"),
      Field<&S::HTTPMaskMode>("HTTPMaskMode", R"(inbound:"http-mask-mode,omitempty")"),
      Field<&S::PathRoot>("PathRoot", R"(inbound:"path-root,omitempty")"),
      Field<&S::Fallback>("Fallback", R"(inbound:"fallback,omitempty")"),
      Field<&S::HTTPMask>("HTTPMask", R"(inbound:"httpmask,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& TrustTunnelUserOption::Fields() {
  using S = TrustTunnelUserOption;
  // Neither key has omitempty, whereas a Trojan user may leave out the name: here the name is what
  // the server's users are stored under.
  static const structure::RecordInfo info{
      Field<&S::Username>("Username", R"(inbound:"username")"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
  };
  return info;
}
const structure::RecordInfo& TrustTunnelOption::Fields() {
  using S = TrustTunnelOption;
  // UserList is listed as "Users" because the inherited member of that name has another shape: the
  // entry gives a list of names with passwords, the settings hold a map by name.
  // TrustTunnelSettings copies the one into the other.
  static const structure::RecordInfo info = JoinedFields({
      {
          Embed<&S::Base>("BaseOption"),
          Field<&S::UserList>("Users", R"(inbound:"users,omitempty")"),
      },
      ServerTLSFields<S>(KeyPair::kRequired),
      {
          Field<&S::Network, S>("Network", R"(inbound:"network,omitempty")"),
          Field<&S::CongestionController, S>("CongestionController",
                                             R"(inbound:"congestion-controller,omitempty")"),
          Field<&S::CWND, S>("CWND", R"(inbound:"cwnd,omitempty")"),
          Field<&S::BBRProfile, S>("BBRProfile", R"(inbound:"bbr-profile,omitempty")"),
      },
  });
  return info;
}

const structure::RecordInfo& VmessUserOption::Fields() {
  using S = VmessUserOption;
  // The key "alterId" is the one tag in these tables that has a capital letter.
  static const structure::RecordInfo info{
      Field<&S::Username>("Username", R"(inbound:"username,omitempty")"),
      Field<&S::UUID>("UUID", R"(inbound:"uuid")"),
      Field<&S::AlterID>("AlterID", R"(inbound:"alterId,omitempty")"),
  };
  return info;
}
const structure::RecordInfo& VmessOption::Fields() {
  using S = VmessOption;
  static const structure::RecordInfo info{
      Embed<&S::Base>("BaseOption"),
      Field<&S::Users>("Users", R"(inbound:"users")"),
      Field<&S::WsPath>("WsPath", R"(inbound:"ws-path,omitempty")"),
      Field<&S::GrpcServiceName>("GrpcServiceName", R"(inbound:"grpc-service-name,omitempty")"),
      TORVANE_TLS_OPTION_FIELDS(S),
      Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& VlessUserOption::Fields() {
  using S = VlessUserOption;
  static const structure::RecordInfo info{
      Field<&S::Username>("Username", R"(inbound:"username,omitempty")"),
      Field<&S::UUID>("UUID", R"(inbound:"uuid")"),
      Field<&S::Flow>("Flow", R"(inbound:"flow,omitempty")"),
  };
  return info;
}
const structure::RecordInfo& XHTTPConfigOption::Fields() {
  using S = XHTTPConfigOption;
  // All keys are inherited, so VlessSettings can assign the record to the settings' XHTTPConfig in
  // one step. A key added to the inherited record still needs an entry here before a listener
  // entry can set it.
  static const structure::RecordInfo info{
      Field<&S::Path, S>("Path", R"(inbound:"path,omitempty")"),
      Field<&S::Host, S>("Host", R"(inbound:"host,omitempty")"),
      Field<&S::Mode, S>("Mode", R"(inbound:"mode,omitempty")"),
      Field<&S::XPaddingBytes, S>("XPaddingBytes", R"(inbound:"x-padding-bytes,omitempty")"),
      Field<&S::XPaddingObfsMode, S>("XPaddingObfsMode",
                                     R"(inbound:"x-padding-obfs-mode,omitempty")"),
      Field<&S::XPaddingKey, S>("XPaddingKey", R"(inbound:"x-padding-key,omitempty")"),
      Field<&S::XPaddingHeader, S>("XPaddingHeader", R"(inbound:"x-padding-header,omitempty")"),
      Field<&S::XPaddingPlacement, S>("XPaddingPlacement",
                                      R"(inbound:"x-padding-placement,omitempty")"),
      Field<&S::XPaddingMethod, S>("XPaddingMethod", R"(inbound:"x-padding-method,omitempty")"),
      Field<&S::UplinkHTTPMethod, S>("UplinkHTTPMethod",
                                     R"(inbound:"uplink-http-method,omitempty")"),
      Field<&S::SessionPlacement, S>("SessionPlacement",
                                     R"(inbound:"session-placement,omitempty")"),
      Field<&S::SessionKey, S>("SessionKey", R"(inbound:"session-key,omitempty")"),
      Field<&S::SeqPlacement, S>("SeqPlacement", R"(inbound:"seq-placement,omitempty")"),
      Field<&S::SeqKey, S>("SeqKey", R"(inbound:"seq-key,omitempty")"),
      Field<&S::UplinkDataPlacement, S>("UplinkDataPlacement",
                                        R"(inbound:"uplink-data-placement,omitempty")"),
      Field<&S::UplinkDataKey, S>("UplinkDataKey", R"(inbound:"uplink-data-key,omitempty")"),
      Field<&S::UplinkChunkSize, S>("UplinkChunkSize", R"(inbound:"uplink-chunk-size,omitempty")"),
      Field<&S::NoSSEHeader, S>("NoSSEHeader", R"(inbound:"no-sse-header,omitempty")"),
      Field<&S::ScStreamUpServerSecs, S>("ScStreamUpServerSecs",
                                         R"(inbound:"sc-stream-up-server-secs,omitempty")"),
      Field<&S::ScMaxBufferedPosts, S>("ScMaxBufferedPosts",
                                       R"(inbound:"sc-max-buffered-posts,omitempty")"),
      Field<&S::ScMaxEachPostBytes, S>("ScMaxEachPostBytes",
                                       R"(inbound:"sc-max-each-post-bytes,omitempty")"),
  };
  return info;
}
const structure::RecordInfo& VlessOption::Fields() {
  using S = VlessOption;
  static const structure::RecordInfo info{
      Embed<&S::Base>("BaseOption"),
      Field<&S::Users>("Users", R"(inbound:"users")"),
      Field<&S::Decryption>("Decryption", R"(inbound:"decryption,omitempty")"),
      Field<&S::WsPath>("WsPath", R"(inbound:"ws-path,omitempty")"),
      Field<&S::XHTTPConfig>("XHTTPConfig", R"(inbound:"xhttp-config,omitempty")"),
      Field<&S::GrpcServiceName>("GrpcServiceName", R"(inbound:"grpc-service-name,omitempty")"),
      TORVANE_TLS_OPTION_FIELDS(S),
      Field<&S::AllowInsecure>("AllowInsecure", R"(inbound:"allow-insecure,omitempty")"),
      Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
  };
  return info;
}

const structure::RecordInfo& SnellObfsOption::Fields() {
  using S = SnellObfsOption;
  // These two are listed by name alone, with no inbound tag, unlike the other Field entries of
  // these tables.
  static const structure::RecordInfo info{
      Field<&S::Mode>("Mode"),
      Field<&S::Host>("Host"),
  };
  return info;
}
const structure::RecordInfo& SnellOption::Fields() {
  using S = SnellOption;
  static const structure::RecordInfo info{
      Embed<&S::Base>("BaseOption"),
      Field<&S::Psk>("Psk", R"(inbound:"psk")"),
      Field<&S::Version>("Version", R"(inbound:"version,omitempty")"),
      Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
      Field<&S::ObfsOpts>("ObfsOpts", R"(inbound:"obfs-opts,omitempty")"),
  };
  return info;
}

namespace {

// What the Trojan, VMess and VLESS servers' settings share: the routes of the carriers, TLS and
// multiplexing, enabled on `listen`.
template <class Server, class Option>
Server StreamServerSettings(const Option& r, std::string listen) {
  // The caller has to name Server, which appears only in the result and cannot be deduced. Option
  // is deduced, so a record fits as long as it has the members read here and by CopyTLSKeys.
  Server s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.WsPath = r.WsPath;
  s.GrpcServiceName = r.GrpcServiceName;
  CopyTLSKeys(r, s, &Server::RealityConfig);
  s.MuxOption = r.MuxOption.Build();
  return s;
}

// The settings record an option record derives from, enabled on `listen`.
template <class Server>
Server EnabledSettings(const Server& r, std::string listen) {
  // Copies only the settings part: r is the option record seen as its base class, so members that
  // the option adds, such as Mux or UserList, are left behind and the caller must carry them over.
  // Callers name Server explicitly, as deduction would pick the option type and copy the whole
  // derived record.
  Server s = r;
  // Set after the copy, so that whatever the inherited Enable and Listen held is replaced. The
  // address comes from the entry's base, which is not part of the settings.
  s.Enable = true;
  s.Listen = std::move(listen);
  return s;
}

config::TrojanServer TrojanSettings(const TrojanOption& r, std::string listen) {
  auto s = StreamServerSettings<config::TrojanServer>(r, std::move(listen));
  // Users are appended in the order given, and nothing here drops a repeated name. The braces fill
  // the server's user by position, so their order must follow its members.
  for (const auto& u : r.Users) s.Users.push_back({u.Username, u.Password});
  s.AllowInsecure = r.AllowInsecure;
  // Also filled by position, and copied whether or not the block is enabled, so the server has to
  // look at Enabled itself.
  s.TrojanSSOption = {r.SSOption.Enabled, r.SSOption.Method, r.SSOption.Password};
  return s;
}

config::VmessServer VmessSettings(const VmessOption& r, std::string listen) {
  auto s = StreamServerSettings<config::VmessServer>(r, std::move(listen));
  // VMess has no insecure switch and no inner cipher block to copy, so only the users, again by
  // position, are added to the shared settings.
  for (const auto& u : r.Users) s.Users.push_back({u.Username, u.UUID, u.AlterID});
  return s;
}

config::VlessServer VlessSettings(const VlessOption& r, std::string listen) {
  auto s = StreamServerSettings<config::VlessServer>(r, std::move(listen));
  // The third value is the flow here, where a VMess user has the alter ID.
  for (const auto& u : r.Users) s.Users.push_back({u.Username, u.UUID, u.Flow});
  s.Decryption = r.Decryption;
  s.XHTTPConfig = r.XHTTPConfig;
  s.AllowInsecure = r.AllowInsecure;
  return s;
}

snell::Config SnellSettings(const SnellOption& r, std::string listen) {
  // A purely positional list: a member inserted into snell::Config would shift each value after
  // it. The nested obfs block is flattened into the last two values. Called through NewSnell, the
  // version is already 4 or 5.
  return {std::move(listen), r.Psk, r.Version, r.UDP, r.ObfsOpts.Mode, r.ObfsOpts.Host};
}

config::AnyTLSServer AnyTLSSettings(const AnyTLSOption& r, std::string listen) {
  return EnabledSettings<config::AnyTLSServer>(r, std::move(listen));
}

config::TuicServer TuicSettings(const TuicOption& r, std::string listen) {
  auto s = EnabledSettings<config::TuicServer>(r, std::move(listen));
  // The default goes into the settings only. The record keeps its empty value, so its serialised
  // form does not change, in contrast to Snell's version, which is written into the record.
  if (s.CongestionController.empty()) s.CongestionController = "bbr";
  s.MuxOption = r.Mux.Build();
  return s;
}

config::Hysteria2Server Hysteria2Settings(const Hysteria2Option& r, std::string listen) {
  auto s = EnabledSettings<config::Hysteria2Server>(r, std::move(listen));
  // The copy has left both members at their inherited values, which the entry cannot set, so they
  // are replaced from the option's own Mux and RealmBlock.
  s.MuxOption = r.Mux.Build();
  s.RealmOpts = r.RealmBlock;
  return s;
}

config::Hysteria2RealmServer Hysteria2RealmSettings(const Hysteria2RealmServerOption& r,
                                                    std::string listen) {
  return EnabledSettings<config::Hysteria2RealmServer>(r, std::move(listen));
}

sudoku::SudokuServer SudokuSettings(const SudokuOption& r, std::string listen) {
  sudoku::SudokuServer s;
  s.Listen = std::move(listen);
  s.Key = r.Key;
  s.AEADMethod = r.AEADMethod;
  s.PaddingMin = r.PaddingMin;
  s.PaddingMax = r.PaddingMax;
  s.TableType = r.TableType;
  s.HandshakeTimeoutSecond = r.HandshakeTimeout;
  s.EnablePureDownlink = r.EnablePureDownlink;
  s.CustomTable = r.CustomTable;
  s.CustomTables = r.CustomTables;
  s.DisableHTTPMask = r.DisableHTTPMask;
  s.HTTPMaskMode = r.HTTPMaskMode;
  // Surrounding blanks are removed in the settings alone: " /a " becomes "/a" for the server,
  // while the record keeps its text as given.
  s.PathRoot = std::string(utils::TrimSpace(r.PathRoot));
  s.Fallback = std::string(utils::TrimSpace(r.Fallback));
  // The nested block comes last so that it can override the flat keys, though not in the same way
  // for each. Disable always replaces DisableHTTPMask: a flat true with a nested false ends as
  // false. Mode and PathRoot replace the flat value only when they are not empty, and PathRoot is
  // trimmed first, so a nested root of two spaces leaves the flat one in place.
  if (r.HTTPMask) {
    s.DisableHTTPMask = r.HTTPMask->Disable;
    if (!r.HTTPMask->Mode.empty()) s.HTTPMaskMode = r.HTTPMask->Mode;
    if (auto root = utils::TrimSpace(r.HTTPMask->PathRoot); !root.empty())
      s.PathRoot = std::string(root);
  }
  return s;
}

config::TrustTunnelServer TrustTunnelSettings(const TrustTunnelOption& r, std::string listen) {
  auto s = EnabledSettings<config::TrustTunnelServer>(r, std::move(listen));
  // A list of a/1, b/2, a/3 therefore ends as two users, a with 3 and b with 2.
  for (const auto& u : r.UserList) s.Users[u.Username] = u.Password;  // a later name wins
  return s;
}

}  // namespace

// The constructors below follow this pattern. The server's New is only stored here and must match
// ProtocolInbound's Start: settings, tunnel and additions in, a shared server or an error out. It
// is called by Listen. The log format takes two strings, first the entry's name and then the
// address the started server reports.
Result<constant::InboundListenerPtr> NewTrojan(std::shared_ptr<TrojanOption> options) {
  return NewProtocolInbound<TrojanOption, config::TrojanServer, trojan::Listener>(
      std::move(options), TrojanSettings, &trojan::New, "Trojan[%s] proxy listening at: %s");
}

Result<constant::InboundListenerPtr> NewVmess(std::shared_ptr<VmessOption> options) {
  return NewProtocolInbound<VmessOption, config::VmessServer, vmess::Listener>(
      std::move(options), VmessSettings, &vmess::New, "Vmess[%s] proxy listening at: %s");
}

Result<constant::InboundListenerPtr> NewVless(std::shared_ptr<VlessOption> options) {
  return NewProtocolInbound<VlessOption, config::VlessServer, vless::Listener>(
      std::move(options), VlessSettings, &vless::New, "Vless[%s] proxy listening at: %s");
}

// Settles the version before any settings are made: 0 becomes 4, 4 and 5 pass, and 3, for example,
// is refused. The zero case has to come first, or the check would refuse it too.
Result<constant::InboundListenerPtr> NewSnell(std::shared_ptr<SnellOption> options) {
  // Written into the record itself, so that it compares as version 4 from here on.
  if (options->Version == 0) options->Version = 4;
  if (options->Version != 4 && options->Version != 5)
    return Errorf("snell inbound version %d is not supported", options->Version);
  return NewProtocolInbound<SnellOption, snell::Config, snell::Listener>(
      std::move(options), SnellSettings, &snell::New, "Snell[%s] inbound listening at: %s");
}

Result<constant::InboundListenerPtr> NewAnyTLS(std::shared_ptr<AnyTLSOption> options) {
  return NewProtocolInbound<AnyTLSOption, config::AnyTLSServer, anytls::Listener>(
      std::move(options), AnyTLSSettings, &anytls::New, "AnyTLS[%s] proxy listening at: %s");
}

Result<constant::InboundListenerPtr> NewTuic(std::shared_ptr<TuicOption> options) {
  return NewProtocolInbound<TuicOption, config::TuicServer, tuic::Listener>(
      std::move(options), TuicSettings, &tuic::New, "Tuic[%s] proxy listening at: %s");
}

// The empty second argument means that no function for default values is supplied, as for the
// other kinds here except "hysteria2-realm".
ListenerKind TuicKind() { return DecodedListenerKind<TuicOption>("tuic", {}, NewTuic); }

Result<constant::InboundListenerPtr> NewHysteria2(std::shared_ptr<Hysteria2Option> options) {
  return NewProtocolInbound<Hysteria2Option, config::Hysteria2Server, hysteria2::Listener>(
      std::move(options), Hysteria2Settings, &hysteria2::New,
      "Hysteria2[%s] proxy listening at: %s");
}

ListenerKind Hysteria2Kind() {
  return DecodedListenerKind<Hysteria2Option>("hysteria2", {}, NewHysteria2);
}

// Default values for a realm server record, handed to DecodedListenerKind by Hysteria2RealmKind.
// NewHysteria2RealmServer does not apply them, so a record made in another way must bring its own
// values.
void Hysteria2RealmDefaults(Hysteria2RealmServerOption& o) {
  o.MaxRealms = 65536;
  o.MaxRealmsPerIP = 4;
  // Anchored at both ends: one letter or digit, then up to 63 letters, digits, underscores or
  // hyphens, so 1 to 64 characters in all. "a" and "home-1" match; "-home" and an empty name do
  // not.
  o.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
  o.ALPN = {"h2", "http/1.1"};
}

Result<constant::InboundListenerPtr> NewHysteria2RealmServer(
    std::shared_ptr<Hysteria2RealmServerOption> options) {
  return NewProtocolInbound<Hysteria2RealmServerOption, config::Hysteria2RealmServer,
                            realm::Listener>(std::move(options), Hysteria2RealmSettings,
                                             &realm::New,
                                             "Hysteria2_Realm[%s] proxy listening at: %s");
}

ListenerKind Hysteria2RealmKind() {
  return DecodedListenerKind<Hysteria2RealmServerOption>("hysteria2-realm", Hysteria2RealmDefaults,
                                                         NewHysteria2RealmServer);
}

Result<constant::InboundListenerPtr> NewSudoku(std::shared_ptr<SudokuOption> options) {
  // Checked here because SudokuSettings returns plain settings and cannot report an error. The
  // table tags "key" with omitempty, so this is where an empty key is turned down.
  if (options->Key.empty()) return Error::New("sudoku inbound requires key");
  return NewProtocolInbound<SudokuOption, sudoku::SudokuServer, sudoku::Listener>(
      std::move(options), SudokuSettings, &sudoku::New, "Sudoku[%s] inbound listening at: %s");
}

ListenerKind SudokuKind() { return DecodedListenerKind<SudokuOption>("sudoku", {}, NewSudoku); }

Result<constant::InboundListenerPtr> NewTrustTunnel(std::shared_ptr<TrustTunnelOption> options) {
  return NewProtocolInbound<TrustTunnelOption, config::TrustTunnelServer, trusttunnel::Listener>(
      std::move(options), TrustTunnelSettings, &trusttunnel::New,
      "TrustTunnel[%s] proxy listening at: %s");
}

ListenerKind TrustTunnelKind() {
  return DecodedListenerKind<TrustTunnelOption>("trusttunnel", {}, NewTrustTunnel);
}
ListenerKind AnyTLSKind() { return DecodedListenerKind<AnyTLSOption>("anytls", {}, NewAnyTLS); }
ListenerKind TrojanKind() { return DecodedListenerKind<TrojanOption>("trojan", {}, NewTrojan); }
ListenerKind VmessKind() { return DecodedListenerKind<VmessOption>("vmess", {}, NewVmess); }
ListenerKind VlessKind() { return DecodedListenerKind<VlessOption>("vless", {}, NewVless); }
// The rule for Snell's version sits in NewSnell and not in a defaults function, so it also holds
// for records passed to NewSnell directly.
ListenerKind SnellKind() { return DecodedListenerKind<SnellOption>("snell", {}, NewSnell); }

}  // namespace torvane::listener::kind
