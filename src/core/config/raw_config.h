#pragma once
// `RawConfig`: the core's YAML configuration as read, every key of the format laid over its
// default. `UnmarshalRawConfig` reads a text into it; the host glue edits the record (its
// overrides) before the parse pipeline turns it into the parsed configuration.
//
// Reading refuses age-armoured (encrypted) texts, validates the enumerated words ("invalid
// mode", "invalid log-level", "invalid find process mode", "invalid tun stack") and the address
// prefixes, reports YAML type errors with their lines, and otherwise checks nothing: values are
// validated by the section parsers. A key the text names replaces its default at every level of
// nesting (a list as a whole); a key it omits keeps the default; unknown keys are ignored.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/containers/orderedmap/orderedmap.h"
#include "core/common/encoding/structure/fields.h"
#include "core/common/encoding/yaml/node.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"
#include "core/config/mode_words.h"
#include "core/config/tunnel.h"
#include "core/constant/dns.h"
#include "core/constant/tun.h"
#include "core/log/level.h"

namespace torvane::config {

using yaml::Node;

// A mapping whose keys keep document order (the DNS policy mappings).
using PolicyMap = orderedmap::OrderedMap<std::string, Node>;

struct RawCors {
  std::vector<std::string> AllowOrigins = {"*"};
  bool AllowPrivateNetwork = true;
  static const structure::RecordInfo& Fields();
};

struct RawNTP {
  bool Enable = false;
  std::string Server = "pool.ntp.org";
  int64_t Port = 123;
  int64_t Interval = 30;  // minutes
  std::string DialerProxy;
  bool WriteToSystem = false;
  static const structure::RecordInfo& Fields();
};

struct RawIPTables {
  bool Enable = false;
  std::string InboundInterface = "lo";
  std::vector<std::string> Bypass;
  bool DnsRedirect = true;
  static const structure::RecordInfo& Fields();
};

struct RawExperimental {
  std::vector<std::string> Fingerprints;
  bool QUICDisableGSO = false;
  bool QUICDisableECN = true;
  bool IP4PEnable = false;
  static const structure::RecordInfo& Fields();
};

struct RawProfile {
  bool StoreSelected = true;
  bool StoreFakeIP = false;
  static const structure::RecordInfo& Fields();
};

// Download addresses of the geo databases.
struct RawGeoXUrl {
  std::string GeoIp = "https://geo.tarnwell.app/torvane/geoip.dat";
  std::string Mmdb = "https://geo.tarnwell.app/torvane/geoip.selvanedb";
  std::string ASN = "https://geo.tarnwell.app/torvane/asn.mmdb";
  std::string GeoSite = "https://geo.tarnwell.app/torvane/geosite.dat";
  static const structure::RecordInfo& Fields();
};

struct RawTLS {
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> CustomTrustCert;  // "custom-certifactes"
  static const structure::RecordInfo& Fields();
};

struct RawTuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string CongestionController;
  int64_t MaxIdleTime = 15000;           // milliseconds
  int64_t AuthenticationTimeout = 1000;  // milliseconds
  std::vector<std::string> ALPN = {"h3"};
  int64_t MaxUdpRelayPacketSize = 1500;
  int64_t CWND = 0;
  static const structure::RecordInfo& Fields();
};

struct RawTorvaneForAndroid {
  bool AppendSystemDNS = false;
  std::string UiSubtitlePattern;
  static const structure::RecordInfo& Fields();
};

struct RawTun {
  bool Enable = false;
  std::string Device;
  constant::TUNStack Stack;  // the user-space stack
  std::vector<std::string> DNSHijack = {"0.0.0.0:53"};
  bool AutoRoute = true;
  bool AutoDetectInterface = true;
  uint32_t MTU = 0;
  bool GSO = false;
  uint32_t GSOMaxSize = 0;
  std::vector<net::Prefix> Inet6Address = {net::Prefix::Parse("fdfe:dcba:9876::1/126").value()};
  int64_t IPRoute2TableIndex = 0;
  int64_t IPRoute2RuleIndex = 0;
  bool AutoRedirect = false;
  uint32_t AutoRedirectInputMark = 0;
  uint32_t AutoRedirectOutputMark = 0;
  int64_t AutoRedirectIPRoute2FallbackRuleIndex = 0;
  std::vector<net::IP> LoopbackAddress;
  bool StrictRoute = false;
  std::vector<net::Prefix> RouteAddress;
  std::vector<std::string> RouteAddressSet;
  std::vector<net::Prefix> RouteExcludeAddress;
  std::vector<std::string> RouteExcludeAddressSet;
  std::vector<std::string> IncludeInterface;
  std::vector<std::string> ExcludeInterface;
  std::vector<uint32_t> IncludeUID;
  std::vector<std::string> IncludeUIDRange;  // "from:to"
  std::vector<uint32_t> ExcludeUID;
  std::vector<std::string> ExcludeUIDRange;
  std::vector<uint16_t> ExcludeSrcPort;
  std::vector<std::string> ExcludeSrcPortRange;
  std::vector<uint16_t> ExcludeDstPort;
  std::vector<std::string> ExcludeDstPortRange;
  std::vector<int64_t> IncludeAndroidUser;
  std::vector<std::string> IncludePackage;
  std::vector<std::string> ExcludePackage;
  std::vector<std::string> IncludeMACAddress;
  std::vector<std::string> ExcludeMACAddress;
  bool EndpointIndependentNat = false;
  int64_t UDPTimeout = 0;  // seconds
  bool DisableICMPForwarding = false;
  int64_t FileDescriptor = 0;
  std::vector<net::Prefix> Inet4RouteAddress;
  std::vector<net::Prefix> Inet6RouteAddress;
  std::vector<net::Prefix> Inet4RouteExcludeAddress;
  std::vector<net::Prefix> Inet6RouteExcludeAddress;
  bool RecvMsgX = true;
  bool SendMsgX = false;
  bool operator==(const RawTun&) const = default;
  static const structure::RecordInfo& Fields();
};

struct RawSniffingConfig {
  std::vector<std::string> Ports;    // "443" or "8000-9000"
  std::optional<bool> OverrideDest;  // absent: the section's value
  static const structure::RecordInfo& Fields();
};

struct RawSniffer {
  bool Enable = false;
  bool OverrideDest = true;
  std::vector<std::string> Sniffing;
  std::vector<std::string> ForceDomain;
  std::vector<std::string> SkipSrcAddress;
  std::vector<std::string> SkipDstAddress;
  std::vector<std::string> SkipDomain;
  std::vector<std::string> Ports;  // "port-whitelist"
  bool ForceDnsMapping = true;
  bool ParsePureIp = true;
  std::map<std::string, RawSniffingConfig> Sniff;
  static const structure::RecordInfo& Fields();
};

struct RawFallbackFilter {
  bool GeoIP = true;
  std::string GeoIPCode = "CN";
  std::vector<std::string> IPCIDR;
  std::vector<std::string> Domain;
  std::vector<std::string> GeoSite;
  static const structure::RecordInfo& Fields();
};

struct RawDNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  uint64_t IPv6Timeout = 100;  // milliseconds
  bool UseHosts = true;
  bool UseSystemHosts = true;
  bool RespectRules = false;
  std::vector<std::string> NameServer = {"https://doh.pub/dns-query", "tls://223.5.5.5:853"};
  std::vector<std::string> Fallback;
  RawFallbackFilter FallbackFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode{constant::DNSMode::DNSMapping};
  std::string FakeIPRange = "198.18.0.1/16";
  std::string FakeIPRange6;
  std::vector<std::string> FakeIPFilter = {"dns.msftncsi.com", "www.msftncsi.com",
                                           "www.msftconnecttest.com"};
  constant::FilterMode FakeIPFilterMode;  // blacklist
  int64_t FakeIPTTL = 1;
  std::vector<std::string> DefaultNameserver = {"223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8"};
  std::string CacheAlgorithm;
  int64_t CacheMaxSize = 0;
  PolicyMap NameServerPolicy;
  std::vector<std::string> ProxyServerNameserver;
  PolicyMap ProxyServerNameserverPolicy;
  std::vector<std::string> DirectNameServer;
  bool DirectNameServerFollowPolicy = false;
  static const structure::RecordInfo& Fields();
};

struct RawConfig {
  int64_t Port = 0;
  int64_t SocksPort = 0;
  int64_t RedirPort = 0;
  int64_t TProxyPort = 0;
  int64_t MixedPort = 0;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
  std::vector<std::string> Authentication;
  std::vector<net::Prefix> SkipAuthPrefixes;
  std::vector<net::Prefix> LanAllowedIPs = {net::Prefix::Parse("0.0.0.0/0").value(),
                                            net::Prefix::Parse("::/0").value()};
  std::vector<net::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress = "*";
  TunnelModeWord Mode;  // rule
  bool UnifiedDelay = false;
  log::LogLevel LogLevel;  // info
  bool IPv6 = true;
  std::string ExternalController;
  std::string ExternalControllerPipe;
  std::string ExternalControllerUnix;
  std::string ExternalControllerTLS;
  RawCors ExternalControllerCors;
  std::string ExternalUI;
  std::string ExternalUIURL;
  std::string ExternalUIName;
  std::string ExternalDohServer;
  std::string Secret;
  std::string Interface;
  int64_t RoutingMark = 0;
  std::vector<Tunnel> Tunnels;
  bool GeoAutoUpdate = false;
  int64_t GeoUpdateInterval = 24;  // hours
  bool GeodataMode = false;        // DefaultRawConfig takes the mode in force
  std::string GeodataLoader = "memconservative";
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  FindProcessModeWord FindProcessMode;  // strict
  std::string GlobalClientFingerprint;
  std::string GlobalUA;  // DefaultRawConfig: "torvane.selvane/" and the core version
  bool ETagSupport = true;
  int64_t KeepAliveIdle = 0;      // seconds
  int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
  int64_t MaxOpenConnections = 0;  // open inbound connections past which accepts pause; 0: none

  std::map<std::string, Node> ProxyProvider;  // name -> option mapping
  std::map<std::string, Node> RuleProvider;   // name -> option mapping
  std::vector<Node> Proxy;                    // option mappings
  std::vector<Node> ProxyGroup;               // option mappings
  std::vector<std::string> SuperRules;
  std::vector<std::string> Rule;
  std::map<std::string, std::vector<std::string>> SubRules;
  std::vector<Node> Listeners;  // option mappings
  std::map<std::string, Node> Hosts;

  RawDNS DNS;
  RawNTP NTP;
  RawTun Tun;
  RawTuicServer TuicServer;
  RawIPTables IPTables;
  RawExperimental Experimental;
  RawProfile Profile;
  RawGeoXUrl GeoXUrl;
  RawSniffer Sniffer;
  RawTLS TLS;
  RawTorvaneForAndroid TorvaneForAndroid;

  static const structure::RecordInfo& Fields();
};

// A new record with every default; records never share lists or mappings.
RawConfig DefaultRawConfig();

// Defaults, then the text: an age-armoured text fails with "decrypt config error: %w", a YAML
// or type error comes back as the reader gives it.
Result<RawConfig> UnmarshalRawConfig(std::string_view text);

// The geodata mode that DefaultRawConfig reads: false when a core starts, then what the last
// configuration applied to it set. It belongs to one core (see hub::Core): the functions act on
// the running core's; a process without a core gets one made at first use.
struct GeodataModeSwitch;  // raw_config.cpp
std::shared_ptr<GeodataModeSwitch> NewGeodataModeSwitch();
utils::CurrentSlot<GeodataModeSwitch>& GeodataModeSlot();
bool GeodataMode();
void SetGeodataMode(bool on);

}  // namespace torvane::config

namespace torvane::structure {

// The DNS policy mappings read in document order; anything but a mapping fails with the
// order-keeping map's own error.
template <>
struct NodeCodec<config::PolicyMap> {
  static constexpr std::string_view kName = "OrderedMap";
  static Error FromNode(const Node& n, config::PolicyMap& out);
  static Node ToNode(const config::PolicyMap& v);
};

}  // namespace torvane::structure
