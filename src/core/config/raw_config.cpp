/*
 * Turns configuration text into a RawConfig, the typed form of the settings. The Fields tables
 * bind the members of each record to their document keys for structure::Unmarshal.
 * UnmarshalRawConfig goes through defaults, decryption, YAML parsing, decoding, port checks and
 * mapping checks in that order, and a failing step ends it. The port checks work on the parsed
 * document, the mapping checks on the decoded record. A process-wide geodata switch supplies one
 * of the defaults, and the codec at the end converts a PolicyMap to and from a node.
 */
#include "core/config/raw_config.h"

#include "core/component/age/age.h"

#include <atomic>

#include "core/common/encoding/format.h"
#include "core/common/encoding/structure/net_codecs.h"
#include "core/common/encoding/structure/unmarshal.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/hostname.h"
#include "core/constant/version.h"

namespace torvane::config {

using structure::Field;
using structure::RecordInfo;

// The table pairs a member pointer with a name and a tag string that holds the yaml and json keys.
// The document key lives in the tag, so renaming the member alone leaves the document format as it
// was.
const RecordInfo& RawCors::Fields() {
  using S = RawCors;
  // A function-local static is built on the first call, and the language guarantees that
  // concurrent first calls build it once. Later calls return the same object by reference, so
  // callers need no copy.
  static const RecordInfo info{
      Field<&S::AllowOrigins>("AllowOrigins", R"(yaml:"allow-origins" json:"allow-origins")"),
      Field<&S::AllowPrivateNetwork>(
          "AllowPrivateNetwork", R"(yaml:"allow-private-network" json:"allow-private-network")"),
  };
  return info;
}

// The port listed here is also range-checked by CheckPorts, which looks it up as "port" inside
// "ntp" and refuses 0, since unlike the top-level ports it has no off value.
const RecordInfo& RawNTP::Fields() {
  using S = RawNTP;
  static const RecordInfo info{
      Field<&S::Enable>("Enable", R"(yaml:"enable" json:"enable")"),
      Field<&S::Server>("Server", R"(yaml:"server" json:"server")"),
      Field<&S::Port>("Port", R"(yaml:"port" json:"port")"),
      Field<&S::Interval>("Interval", R"(yaml:"interval" json:"interval")"),
      Field<&S::DialerProxy>("DialerProxy", R"(yaml:"dialer-proxy" json:"dialer-proxy")"),
      Field<&S::WriteToSystem>("WriteToSystem", R"(yaml:"write-to-system" json:"write-to-system")"),
  };
  return info;
}

const RecordInfo& RawIPTables::Fields() {
  using S = RawIPTables;
  static const RecordInfo info{
      Field<&S::Enable>("Enable", R"(yaml:"enable" json:"enable")"),
      Field<&S::InboundInterface>("InboundInterface",
                                  R"(yaml:"inbound-interface" json:"inbound-interface")"),
      Field<&S::Bypass>("Bypass", R"(yaml:"bypass" json:"bypass")"),
      Field<&S::DnsRedirect>("DnsRedirect", R"(yaml:"dns-redirect" json:"dns-redirect")"),
  };
  return info;
}

// These tags carry a yaml key and no json key, unlike the tables above. IP4PEnable is the one
// whose key does not follow its name: it is read from "dialer-ip4p-convert".
const RecordInfo& RawExperimental::Fields() {
  using S = RawExperimental;
  static const RecordInfo info{
      Field<&S::Fingerprints>("Fingerprints", R"(yaml:"fingerprints")"),
      Field<&S::QUICDisableGSO>("QUICDisableGSO", R"(yaml:"quic-disable-gso")"),
      Field<&S::QUICDisableECN>("QUICDisableECN", R"(yaml:"quic-disable-ecn")"),
      Field<&S::IP4PEnable>("IP4PEnable", R"(yaml:"dialer-ip4p-convert")"),
  };
  return info;
}

const RecordInfo& RawProfile::Fields() {
  using S = RawProfile;
  static const RecordInfo info{
      Field<&S::StoreSelected>("StoreSelected", R"(yaml:"store-selected")"),
      Field<&S::StoreFakeIP>("StoreFakeIP", R"(yaml:"store-fake-ip")"),
  };
  return info;
}

// The yaml and json keys differ for two entries: GeoIp is "geoip" in yaml but "geo-ip" in json,
// and GeoSite is "geosite" but "geo-site". Making them alike would change one of the two formats.
const RecordInfo& RawGeoXUrl::Fields() {
  using S = RawGeoXUrl;
  static const RecordInfo info{
      Field<&S::GeoIp>("GeoIp", R"(yaml:"geoip" json:"geo-ip")"),
      Field<&S::Mmdb>("Mmdb", R"(yaml:"mmdb" json:"mmdb")"),
      Field<&S::ASN>("ASN", R"(yaml:"asn" json:"asn")"),
      Field<&S::GeoSite>("GeoSite", R"(yaml:"geosite" json:"geo-site")"),
  };
  return info;
}

const RecordInfo& RawTLS::Fields() {
  using S = RawTLS;
  static const RecordInfo info{
      Field<&S::Certificate>("Certificate", R"(yaml:"certificate")"),
      Field<&S::PrivateKey>("PrivateKey", R"(yaml:"private-key")"),
      Field<&S::ClientAuthType>("ClientAuthType", R"(yaml:"client-auth-type")"),
      Field<&S::ClientAuthCert>("ClientAuthCert", R"(yaml:"client-auth-cert")"),
      Field<&S::EchKey>("EchKey", R"(yaml:"ech-key")"),
      Field<&S::CustomTrustCert>("CustomTrustCert", R"(yaml:"custom-certifactes")"),
  };
  return info;
}

const RecordInfo& RawTuicServer::Fields() {
  using S = RawTuicServer;
  static const RecordInfo info{
      Field<&S::Enable>("Enable", R"(yaml:"enable")"),
      Field<&S::Listen>("Listen", R"(yaml:"listen")"),
      Field<&S::Token>("Token", R"(yaml:"token")"),
      Field<&S::Users>("Users", R"(yaml:"users")"),
      Field<&S::Certificate>("Certificate", R"(yaml:"certificate")"),
      Field<&S::PrivateKey>("PrivateKey", R"(yaml:"private-key")"),
      Field<&S::CongestionController>("CongestionController", R"(yaml:"congestion-controller")"),
      Field<&S::MaxIdleTime>("MaxIdleTime", R"(yaml:"max-idle-time")"),
      Field<&S::AuthenticationTimeout>("AuthenticationTimeout", R"(yaml:"authentication-timeout")"),
      Field<&S::ALPN>("ALPN", R"(yaml:"alpn")"),
      Field<&S::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                       R"(yaml:"max-udp-relay-packet-size")"),
      Field<&S::CWND>("CWND", R"(yaml:"cwnd")"),
  };
  return info;
}

const RecordInfo& RawTorvaneForAndroid::Fields() {
  using S = RawTorvaneForAndroid;
  static const RecordInfo info{
      Field<&S::AppendSystemDNS>("AppendSystemDNS", R"(yaml:"append-system-dns")"),
      Field<&S::UiSubtitlePattern>("UiSubtitlePattern", R"(yaml:"ui-subtitle-pattern")"),
  };
  return info;
}

// Route addresses have a plain key, "route-address", and separate "inet4-route-address" and
// "inet6-route-address" keys. Each fills its own member and nothing here merges them; the same
// holds for the matching exclude keys.
const RecordInfo& RawTun::Fields() {
  using S = RawTun;
  static const RecordInfo info{
      Field<&S::Enable>("Enable", R"(yaml:"enable")"),
      Field<&S::Device>("Device", R"(yaml:"device")"),
      Field<&S::Stack>("Stack", R"(yaml:"stack")"),
      Field<&S::DNSHijack>("DNSHijack", R"(yaml:"dns-hijack")"),
      Field<&S::AutoRoute>("AutoRoute", R"(yaml:"auto-route")"),
      Field<&S::AutoDetectInterface>("AutoDetectInterface", R"(yaml:"auto-detect-interface")"),
      Field<&S::MTU>("MTU", R"(yaml:"mtu")"),
      Field<&S::GSO>("GSO", R"(yaml:"gso")"),
      Field<&S::GSOMaxSize>("GSOMaxSize", R"(yaml:"gso-max-size")"),
      Field<&S::Inet6Address>("Inet6Address", R"(yaml:"inet6-address")"),
      Field<&S::IPRoute2TableIndex>("IPRoute2TableIndex", R"(yaml:"iproute2-table-index")"),
      Field<&S::IPRoute2RuleIndex>("IPRoute2RuleIndex", R"(yaml:"iproute2-rule-index")"),
      Field<&S::AutoRedirect>("AutoRedirect", R"(yaml:"auto-redirect")"),
      Field<&S::AutoRedirectInputMark>("AutoRedirectInputMark",
                                       R"(yaml:"auto-redirect-input-mark")"),
      Field<&S::AutoRedirectOutputMark>("AutoRedirectOutputMark",
                                        R"(yaml:"auto-redirect-output-mark")"),
      Field<&S::AutoRedirectIPRoute2FallbackRuleIndex>(
          "AutoRedirectIPRoute2FallbackRuleIndex",
          R"(yaml:"auto-redirect-iproute2-fallback-rule-index")"),
      Field<&S::LoopbackAddress>("LoopbackAddress", R"(yaml:"loopback-address")"),
      Field<&S::StrictRoute>("StrictRoute", R"(yaml:"strict-route")"),
      Field<&S::RouteAddress>("RouteAddress", R"(yaml:"route-address")"),
      Field<&S::RouteAddressSet>("RouteAddressSet", R"(yaml:"route-address-set")"),
      Field<&S::RouteExcludeAddress>("RouteExcludeAddress", R"(yaml:"route-exclude-address")"),
      Field<&S::RouteExcludeAddressSet>("RouteExcludeAddressSet",
                                        R"(yaml:"route-exclude-address-set")"),
      Field<&S::IncludeInterface>("IncludeInterface", R"(yaml:"include-interface")"),
      Field<&S::ExcludeInterface>("ExcludeInterface", R"(yaml:"exclude-interface")"),
      Field<&S::IncludeUID>("IncludeUID", R"(yaml:"include-uid")"),
      Field<&S::IncludeUIDRange>("IncludeUIDRange", R"(yaml:"include-uid-range")"),
      Field<&S::ExcludeUID>("ExcludeUID", R"(yaml:"exclude-uid")"),
      Field<&S::ExcludeUIDRange>("ExcludeUIDRange", R"(yaml:"exclude-uid-range")"),
      Field<&S::ExcludeSrcPort>("ExcludeSrcPort", R"(yaml:"exclude-src-port")"),
      Field<&S::ExcludeSrcPortRange>("ExcludeSrcPortRange", R"(yaml:"exclude-src-port-range")"),
      Field<&S::ExcludeDstPort>("ExcludeDstPort", R"(yaml:"exclude-dst-port")"),
      Field<&S::ExcludeDstPortRange>("ExcludeDstPortRange", R"(yaml:"exclude-dst-port-range")"),
      Field<&S::IncludeAndroidUser>("IncludeAndroidUser", R"(yaml:"include-android-user")"),
      Field<&S::IncludePackage>("IncludePackage", R"(yaml:"include-package")"),
      Field<&S::ExcludePackage>("ExcludePackage", R"(yaml:"exclude-package")"),
      Field<&S::IncludeMACAddress>("IncludeMACAddress", R"(yaml:"include-mac-address")"),
      Field<&S::ExcludeMACAddress>("ExcludeMACAddress", R"(yaml:"exclude-mac-address")"),
      Field<&S::EndpointIndependentNat>("EndpointIndependentNat",
                                        R"(yaml:"endpoint-independent-nat")"),
      Field<&S::UDPTimeout>("UDPTimeout", R"(yaml:"udp-timeout")"),
      Field<&S::DisableICMPForwarding>("DisableICMPForwarding",
                                       R"(yaml:"disable-icmp-forwarding")"),
      Field<&S::FileDescriptor>("FileDescriptor", R"(yaml:"file-descriptor")"),
      Field<&S::Inet4RouteAddress>("Inet4RouteAddress", R"(yaml:"inet4-route-address")"),
      Field<&S::Inet6RouteAddress>("Inet6RouteAddress", R"(yaml:"inet6-route-address")"),
      Field<&S::Inet4RouteExcludeAddress>("Inet4RouteExcludeAddress",
                                          R"(yaml:"inet4-route-exclude-address")"),
      Field<&S::Inet6RouteExcludeAddress>("Inet6RouteExcludeAddress",
                                          R"(yaml:"inet6-route-exclude-address")"),
      Field<&S::RecvMsgX>("RecvMsgX", R"(yaml:"recvmsgx")"),
      Field<&S::SendMsgX>("SendMsgX", R"(yaml:"sendmsgx")"),
  };
  return info;
}

const RecordInfo& RawSniffingConfig::Fields() {
  using S = RawSniffingConfig;
  static const RecordInfo info{
      Field<&S::Ports>("Ports", R"(yaml:"ports")"),
      Field<&S::OverrideDest>("OverrideDest", R"(yaml:"override-destination")"),
  };
  return info;
}

// Two pairs are easy to confuse: "sniff" and "sniffing" fill different members, and Ports is read
// from "port-whitelist" here, while RawSniffingConfig reads its Ports from "ports".
const RecordInfo& RawSniffer::Fields() {
  using S = RawSniffer;
  static const RecordInfo info{
      Field<&S::Enable>("Enable", R"(yaml:"enable")"),
      Field<&S::OverrideDest>("OverrideDest", R"(yaml:"override-destination")"),
      Field<&S::Sniffing>("Sniffing", R"(yaml:"sniffing")"),
      Field<&S::ForceDomain>("ForceDomain", R"(yaml:"force-domain")"),
      Field<&S::SkipSrcAddress>("SkipSrcAddress", R"(yaml:"skip-src-address")"),
      Field<&S::SkipDstAddress>("SkipDstAddress", R"(yaml:"skip-dst-address")"),
      Field<&S::SkipDomain>("SkipDomain", R"(yaml:"skip-domain")"),
      Field<&S::Ports>("Ports", R"(yaml:"port-whitelist")"),
      Field<&S::ForceDnsMapping>("ForceDnsMapping", R"(yaml:"force-dns-mapping")"),
      Field<&S::ParsePureIp>("ParsePureIp", R"(yaml:"parse-pure-ip")"),
      Field<&S::Sniff>("Sniff", R"(yaml:"sniff")"),
  };
  return info;
}

// The yaml and json keys agree for every entry here, "geoip" and "geosite" included, unlike in
// RawGeoXUrl.
const RecordInfo& RawFallbackFilter::Fields() {
  using S = RawFallbackFilter;
  static const RecordInfo info{
      Field<&S::GeoIP>("GeoIP", R"(yaml:"geoip" json:"geoip")"),
      Field<&S::GeoIPCode>("GeoIPCode", R"(yaml:"geoip-code" json:"geoip-code")"),
      Field<&S::IPCIDR>("IPCIDR", R"(yaml:"ipcidr" json:"ipcidr")"),
      Field<&S::Domain>("Domain", R"(yaml:"domain" json:"domain")"),
      Field<&S::GeoSite>("GeoSite", R"(yaml:"geosite" json:"geosite")"),
  };
  return info;
}

// The key "listen" is repeated as a literal in CheckPorts, which looks for it under "dns";
// renaming it here alone would leave the address unchecked. The keys write nameserver as one word,
// so DirectNameServer is "direct-nameserver".
const RecordInfo& RawDNS::Fields() {
  using S = RawDNS;
  static const RecordInfo info{
      Field<&S::Enable>("Enable", R"(yaml:"enable" json:"enable")"),
      Field<&S::PreferH3>("PreferH3", R"(yaml:"prefer-h3" json:"prefer-h3")"),
      Field<&S::IPv6>("IPv6", R"(yaml:"ipv6" json:"ipv6")"),
      Field<&S::IPv6Timeout>("IPv6Timeout", R"(yaml:"ipv6-timeout" json:"ipv6-timeout")"),
      Field<&S::UseHosts>("UseHosts", R"(yaml:"use-hosts" json:"use-hosts")"),
      Field<&S::UseSystemHosts>("UseSystemHosts",
                                R"(yaml:"use-system-hosts" json:"use-system-hosts")"),
      Field<&S::RespectRules>("RespectRules", R"(yaml:"respect-rules" json:"respect-rules")"),
      Field<&S::NameServer>("NameServer", R"(yaml:"nameserver" json:"nameserver")"),
      Field<&S::Fallback>("Fallback", R"(yaml:"fallback" json:"fallback")"),
      Field<&S::FallbackFilter>("FallbackFilter",
                                R"(yaml:"fallback-filter" json:"fallback-filter")"),
      Field<&S::Listen>("Listen", R"(yaml:"listen" json:"listen")"),
      Field<&S::EnhancedMode>("EnhancedMode", R"(yaml:"enhanced-mode" json:"enhanced-mode")"),
      Field<&S::FakeIPRange>("FakeIPRange", R"(yaml:"fake-ip-range" json:"fake-ip-range")"),
      Field<&S::FakeIPRange6>("FakeIPRange6", R"(yaml:"fake-ip-range6" json:"fake-ip-range6")"),
      Field<&S::FakeIPFilter>("FakeIPFilter", R"(yaml:"fake-ip-filter" json:"fake-ip-filter")"),
      Field<&S::FakeIPFilterMode>("FakeIPFilterMode",
                                  R"(yaml:"fake-ip-filter-mode" json:"fake-ip-filter-mode")"),
      Field<&S::FakeIPTTL>("FakeIPTTL", R"(yaml:"fake-ip-ttl" json:"fake-ip-ttl")"),
      Field<&S::DefaultNameserver>("DefaultNameserver",
                                   R"(yaml:"default-nameserver" json:"default-nameserver")"),
      Field<&S::CacheAlgorithm>("CacheAlgorithm",
                                R"(yaml:"cache-algorithm" json:"cache-algorithm")"),
      Field<&S::CacheMaxSize>("CacheMaxSize", R"(yaml:"cache-max-size" json:"cache-max-size")"),
      Field<&S::NameServerPolicy>("NameServerPolicy",
                                  R"(yaml:"nameserver-policy" json:"nameserver-policy")"),
      Field<&S::ProxyServerNameserver>(
          "ProxyServerNameserver",
          R"(yaml:"proxy-server-nameserver" json:"proxy-server-nameserver")"),
      Field<&S::ProxyServerNameserverPolicy>(
          "ProxyServerNameserverPolicy",
          R"(yaml:"proxy-server-nameserver-policy" json:"proxy-server-nameserver-policy")"),
      Field<&S::DirectNameServer>("DirectNameServer",
                                  R"(yaml:"direct-nameserver" json:"direct-nameserver")"),
      Field<&S::DirectNameServerFollowPolicy>(
          "DirectNameServerFollowPolicy",
          R"(yaml:"direct-nameserver-follow-policy" json:"direct-nameserver-follow-policy")"),
  };
  return info;
}

// Several members are singular where the document key is plural, such as Proxy from "proxies" and
// Rule from "rules", and Interface comes from "interface-name". The port and controller keys are
// spelled again in CheckPorts, and the proxy, group, listener and provider keys in the error texts
// of UnmarshalRawConfig, so a renamed key has to be changed there too.
const RecordInfo& RawConfig::Fields() {
  using S = RawConfig;
  static const RecordInfo info{
      Field<&S::Port>("Port", R"(yaml:"port" json:"port")"),
      Field<&S::SocksPort>("SocksPort", R"(yaml:"socks-port" json:"socks-port")"),
      Field<&S::RedirPort>("RedirPort", R"(yaml:"redir-port" json:"redir-port")"),
      Field<&S::TProxyPort>("TProxyPort", R"(yaml:"tproxy-port" json:"tproxy-port")"),
      Field<&S::MixedPort>("MixedPort", R"(yaml:"mixed-port" json:"mixed-port")"),
      Field<&S::ShadowSocksConfig>("ShadowSocksConfig", R"(yaml:"ss-config")"),
      Field<&S::VmessConfig>("VmessConfig", R"(yaml:"vmess-config")"),
      Field<&S::InboundTfo>("InboundTfo", R"(yaml:"inbound-tfo")"),
      Field<&S::InboundMPTCP>("InboundMPTCP", R"(yaml:"inbound-mptcp")"),
      Field<&S::Authentication>("Authentication", R"(yaml:"authentication" json:"authentication")"),
      Field<&S::SkipAuthPrefixes>("SkipAuthPrefixes", R"(yaml:"skip-auth-prefixes")"),
      Field<&S::LanAllowedIPs>("LanAllowedIPs", R"(yaml:"lan-allowed-ips")"),
      Field<&S::LanDisAllowedIPs>("LanDisAllowedIPs", R"(yaml:"lan-disallowed-ips")"),
      Field<&S::AllowLan>("AllowLan", R"(yaml:"allow-lan" json:"allow-lan")"),
      Field<&S::BindAddress>("BindAddress", R"(yaml:"bind-address" json:"bind-address")"),
      Field<&S::Mode>("Mode", R"(yaml:"mode" json:"mode")"),
      Field<&S::UnifiedDelay>("UnifiedDelay", R"(yaml:"unified-delay" json:"unified-delay")"),
      Field<&S::LogLevel>("LogLevel", R"(yaml:"log-level" json:"log-level")"),
      Field<&S::IPv6>("IPv6", R"(yaml:"ipv6" json:"ipv6")"),
      Field<&S::ExternalController>("ExternalController", R"(yaml:"external-controller")"),
      Field<&S::ExternalControllerPipe>("ExternalControllerPipe",
                                        R"(yaml:"external-controller-pipe")"),
      Field<&S::ExternalControllerUnix>("ExternalControllerUnix",
                                        R"(yaml:"external-controller-unix")"),
      Field<&S::ExternalControllerTLS>("ExternalControllerTLS",
                                       R"(yaml:"external-controller-tls")"),
      Field<&S::ExternalControllerCors>("ExternalControllerCors",
                                        R"(yaml:"external-controller-cors")"),
      Field<&S::ExternalUI>("ExternalUI", R"(yaml:"external-ui")"),
      Field<&S::ExternalUIURL>("ExternalUIURL", R"(yaml:"external-ui-url" json:"external-ui-url")"),
      Field<&S::ExternalUIName>("ExternalUIName",
                                R"(yaml:"external-ui-name" json:"external-ui-name")"),
      Field<&S::ExternalDohServer>("ExternalDohServer", R"(yaml:"external-doh-server")"),
      Field<&S::Secret>("Secret", R"(yaml:"secret")"),
      Field<&S::Interface>("Interface", R"(yaml:"interface-name")"),
      Field<&S::RoutingMark>("RoutingMark", R"(yaml:"routing-mark")"),
      Field<&S::Tunnels>("Tunnels", R"(yaml:"tunnels")"),
      Field<&S::GeoAutoUpdate>("GeoAutoUpdate", R"(yaml:"geo-auto-update" json:"geo-auto-update")"),
      Field<&S::GeoUpdateInterval>("GeoUpdateInterval",
                                   R"(yaml:"geo-update-interval" json:"geo-update-interval")"),
      Field<&S::GeodataMode>("GeodataMode", R"(yaml:"geodata-mode" json:"geodata-mode")"),
      Field<&S::GeodataLoader>("GeodataLoader", R"(yaml:"geodata-loader" json:"geodata-loader")"),
      Field<&S::GeositeMatcher>("GeositeMatcher",
                                R"(yaml:"geosite-matcher" json:"geosite-matcher")"),
      Field<&S::TCPConcurrent>("TCPConcurrent", R"(yaml:"tcp-concurrent" json:"tcp-concurrent")"),
      Field<&S::FindProcessMode>("FindProcessMode",
                                 R"(yaml:"find-process-mode" json:"find-process-mode")"),
      Field<&S::GlobalClientFingerprint>("GlobalClientFingerprint",
                                         R"(yaml:"global-client-fingerprint")"),
      Field<&S::GlobalUA>("GlobalUA", R"(yaml:"global-ua")"),
      Field<&S::ETagSupport>("ETagSupport", R"(yaml:"etag-support")"),
      Field<&S::KeepAliveIdle>("KeepAliveIdle", R"(yaml:"keep-alive-idle")"),
      Field<&S::KeepAliveInterval>("KeepAliveInterval", R"(yaml:"keep-alive-interval")"),
      Field<&S::DisableKeepAlive>("DisableKeepAlive", R"(yaml:"disable-keep-alive")"),
      Field<&S::MaxOpenConnections>("MaxOpenConnections", R"(yaml:"max-open-connections")"),
      Field<&S::ProxyProvider>("ProxyProvider", R"(yaml:"proxy-providers")"),
      Field<&S::RuleProvider>("RuleProvider", R"(yaml:"rule-providers")"),
      Field<&S::Proxy>("Proxy", R"(yaml:"proxies")"),
      Field<&S::ProxyGroup>("ProxyGroup", R"(yaml:"proxy-groups")"),
      Field<&S::SuperRules>("SuperRules", R"(yaml:"super-rules")"),
      Field<&S::Rule>("Rule", R"(yaml:"rules")"),
      Field<&S::SubRules>("SubRules", R"(yaml:"sub-rules")"),
      Field<&S::Listeners>("Listeners", R"(yaml:"listeners")"),
      Field<&S::Hosts>("Hosts", R"(yaml:"hosts")"),
      Field<&S::DNS>("DNS", R"(yaml:"dns")"),
      Field<&S::NTP>("NTP", R"(yaml:"ntp")"),
      Field<&S::Tun>("Tun", R"(yaml:"tun")"),
      Field<&S::TuicServer>("TuicServer", R"(yaml:"tuic-server")"),
      Field<&S::IPTables>("IPTables", R"(yaml:"iptables")"),
      Field<&S::Experimental>("Experimental", R"(yaml:"experimental")"),
      Field<&S::Profile>("Profile", R"(yaml:"profile")"),
      Field<&S::GeoXUrl>("GeoXUrl", R"(yaml:"geox-url")"),
      Field<&S::Sniffer>("Sniffer", R"(yaml:"sniffer")"),
      Field<&S::TLS>("TLS", R"(yaml:"tls")"),
      Field<&S::TorvaneForAndroid>("TorvaneForAndroid", R"(yaml:"torvane-for-android")"),
  };
  return info;
}

namespace {

// Decryption of an armoured configuration. The configuration reader holds no identity, so an
// armoured text fails to decrypt; any other text comes back unchanged.
Result<std::string> DecryptIfArmored(std::string_view text) {
  // The cast only views the characters as bytes. The result is copied into a fresh string on
  // return, so the caller's text need not outlive this function.
  auto plain = age::DecryptBytes({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, {});
  if (!plain.ok()) return plain.error();
  return std::string(plain->begin(), plain->end());
}

// Option mappings stay loosely typed for their own decoders, but each must be a mapping.
Error CheckMappings(const std::vector<Node>& list, std::string_view key) {
  for (const Node& n : list)
    if (!n.IsNull() && !n.IsMapping())
      return Errorf(
          "yaml: line %d: cannot read %s into map[string]interface {} (%s)", n.mark().line,
          n.IsSequence() ? std::string("a sequence") : "\"" + CutForError(n.Text()) + "\"", key);
  return Error();
}
// Named entries are checked like list entries, but the message ends in key and name, as in
// "proxy-providers.home". std::map iterates in name order, so of several bad entries the one whose
// name sorts first is reported, wherever it stands in the document.
Error CheckMappings(const std::map<std::string, Node>& map, std::string_view key) {
  for (const auto& [name, n] : map)
    if (!n.IsNull() && !n.IsMapping())
      return Errorf(
          "yaml: line %d: cannot read %s into map[string]interface {} (%s.%s)", n.mark().line,
          n.IsSequence() ? std::string("a sequence") : "\"" + CutForError(n.Text()) + "\"", key,
          CutForError(name));
  return Error();
}

// A port number setting: 1-65535, or 0 where zero turns the setting off. Values of another type
// are the typed reader's to report.
Error CheckPortNumber(const Node* n, std::string_view key, bool zero_means_off) {
  // An absent key passes, and so does a value that is not an integer, such as a text.
  if (n == nullptr || !n->IsInteger()) return Error();
  // A number above the int64 range reads as unsigned and is out of range anyway.
  if (n->IsInt() && net::IsValidPort(n->AsInt(), zero_means_off)) return Error();
  // With 70000 under "port" the message ends in "invalid port 70000 for port (0 turns it off, else
  // 1-65535)". A 0 under "ntp.port" gets here too, and there the hint is just "1-65535".
  return Errorf("yaml: line %d: invalid port %s for %s (%s)", n->mark().line, n->Text(), key,
                zero_means_off ? "0 turns it off, else 1-65535" : "1-65535");
}

// A "host:port" setting; empty means off.
Error CheckPortOfAddress(const Node* n, std::string_view key) {
  // An absent key, a sequence or a mapping passes as well: only scalar text is judged here.
  if (n == nullptr || !n->IsScalar() || n->Text().empty()) return Error();
  auto split = net::SplitHostPort(n->Text());
  if (split.ok() && net::IsValidPortText(split->second)) return Error();
  return Errorf("yaml: line %d: invalid port in %s %q (1-65535)", n->mark().line, key, n->Text());
}

// Works on the parsed document instead of the decoded record because the nodes still carry the
// line and the text that the messages quote. Keys are tested in the order written here, so with a
// bad "dns.listen" and a bad "port" the error for "port" is returned, even if that key stands
// later in the document.
Error CheckPorts(const Node& doc) {
  if (!doc.IsMapping()) return Error();
  for (const char* key : {"port", "socks-port", "redir-port", "tproxy-port", "mixed-port"})
    if (Error e = CheckPortNumber(doc.Find(key), key, true)) return e;
  // These settings are address texts and not plain numbers, so the port has to be cut out of them
  // first.
  for (const char* key : {"external-controller", "external-controller-tls"})
    if (Error e = CheckPortOfAddress(doc.Find(key), key)) return e;
  // The mapping test guards the nested Find: "ntp" may be absent or, say, null, and then there is
  // nothing to check. Passing false makes 0 an error here.
  if (const Node* ntp = doc.Find("ntp"); ntp && ntp->IsMapping())
    if (Error e = CheckPortNumber(ntp->Find("port"), "ntp.port", false)) return e;
  if (const Node* dns = doc.Find("dns"); dns && dns->IsMapping())
    if (Error e = CheckPortOfAddress(dns->Find("listen"), "dns.listen")) return e;
  return Error();
}

}  // namespace

// The flag sits in a type of its own so that a CurrentSlot can be built around it, with shared_ptr
// ownership from the factory below.
struct GeodataModeSwitch {
  // Atomic because readers and the setter may be on different threads. It begins as false, so a
  // new switch is off until SetGeodataMode turns it on.
  std::atomic<bool> on{false};
};

std::shared_ptr<GeodataModeSwitch> NewGeodataModeSwitch() {
  return std::make_shared<GeodataModeSwitch>();
}

// Both accessors below go through this slot on each call and keep no pointer of their own, so they
// act on the switch the slot gives them at that moment.
utils::CurrentSlot<GeodataModeSwitch>& GeodataModeSlot() {
  // Never destroyed: a configuration may still be read while the process ends.
  static auto* slot = new utils::CurrentSlot<GeodataModeSwitch>(NewGeodataModeSwitch);
  return *slot;
}

// Relaxed order is enough because the flag stands alone: no other data is published through it, so
// readers need only a whole value.
bool GeodataMode() { return GeodataModeSlot().Get()->on.load(std::memory_order_relaxed); }
// Affects only records built afterwards: DefaultRawConfig copies the flag, so a RawConfig that
// already exists keeps its own value.
void SetGeodataMode(bool on) { GeodataModeSlot().Get()->on.store(on, std::memory_order_relaxed); }

RawConfig DefaultRawConfig() {
  RawConfig raw;
  // The member and the free function share a name; the right side is the call that reads the
  // switch. A document without "geodata-mode" therefore starts from the current state of the
  // switch and not from a fixed value.
  raw.GeodataMode = GeodataMode();
  // CoreVersion is turned into a std::string so that + joins text; a version of 1.2.3 would end
  // the value in "/1.2.3".
  raw.GlobalUA = "torvane.selvane/" + std::string(constant::CoreVersion);
  return raw;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
  // The defaults are filled in first and the document is decoded over them, so this has to come
  // before Unmarshal; done afterwards it would wipe what was read.
  RawConfig raw = DefaultRawConfig();
  auto plain = DecryptIfArmored(text);
  // Only this failure gets a prefix here; parse, decode and check errors are returned as they
  // come, with their own wording.
  if (!plain.ok()) return Errorf("decrypt config error: %w", plain.error());
  // Parsing takes the decrypted copy and not the argument; for input that was not armoured the two
  // are equal.
  auto doc = yaml::Parse(*plain);
  if (!doc.ok()) return doc.error();
  // Decoding goes before the port checks because CheckPortNumber skips values of the wrong type
  // and counts on this step to report them.
  if (Error e = structure::Unmarshal(*doc, raw)) return e;
  if (Error e = CheckPorts(*doc)) return e;
  // The braced list is built before the loop starts, so all five checks run, left to right, and
  // the loop then returns the first error in that order. With a bad entry in both "listeners" and
  // "rule-providers", the one from "listeners" is returned. The checks read raw, so they must
  // follow Unmarshal.
  for (Error e :
       {CheckMappings(raw.Proxy, "proxies"), CheckMappings(raw.ProxyGroup, "proxy-groups"),
        CheckMappings(raw.Listeners, "listeners"),
        CheckMappings(raw.ProxyProvider, "proxy-providers"),
        CheckMappings(raw.RuleProvider, "rule-providers")})
    if (e) return e;
  return raw;
}

}  // namespace torvane::config

namespace torvane::structure {

// Supplies UnmarshalYAML with two converters, one for keys and one for values, and passes its
// error straight on.
Error NodeCodec<config::PolicyMap>::FromNode(const Node& n, config::PolicyMap& out) {
  return out.UnmarshalYAML(
      n,
      [](const Node& key) -> Result<std::string> {
        // A key must be a scalar to become a std::string; a sequence or mapping used as a key is
        // refused with the line it stands on. Numbers are scalars too and are kept by their text.
        if (!key.IsScalar())
          return Errorf("yaml: line %d: a policy key must be a text", key.mark().line);
        return key.Text();
      },
      [](const Node& value, Node& into) {
        // The value is stored as an undecoded node, so a single text and a list are both accepted
        // here, and their meaning is left to whoever reads the map.
        into = value;
        return Error();
      });
}

// Rebuilds the mapping one entry at a time, in the order in which MarshalYAML hands the entries
// over.
Node NodeCodec<config::PolicyMap>::ToNode(const config::PolicyMap& v) {
  Node m = Node::Mapping();
  (void)v.MarshalYAML([&](const std::string& k, const Node& value) {
    // The key is written as a string node, whatever it was when read: FromNode kept only its text,
    // so a key given as the number 123 comes back as the text "123".
    m.AddEntry(Node::String(k), value);
    // This callback has no failure to report, which is why the result of MarshalYAML can be
    // discarded above.
    return Error();
  });
  return m;
}

}  // namespace torvane::structure
