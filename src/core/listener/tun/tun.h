#pragma once
// The TUN listener: brings up the virtual adapter from the "tun" settings (name, MTU, IPv4 and
// IPv6 addresses) and, with "auto-route", the policy routing that sends the system's traffic
// into it: a routing table ("iproute2-table-index") with the route lists (or the default
// routes) on the adapter and the policy rules of BuildRules from "iproute2-rule-index" on
// (exclusions, the captured selectors, strict-route). Close removes the adapter, its table and
// its rules; a start first removes what a killed core left at the same table and priorities.
//
// The adapter's packets go to the network stack named by "stack" (tunstack: "lwip", the
// user-space one, "system" or "mixed"), whose flows the TUN handler
// (handler.h) hands to the tunnel or answers itself (DNS hijack, echo). With
// "auto-detect-interface" the dialer binds the core's own sockets to the interface that leads
// to their destination outside the adapter, so that they do not loop back into it.
//
// With "auto-route" or "auto-detect-interface" a network monitor (monitor.h) follows the
// system's default interface. Options with no Linux meaning (Android users and packages, MAC
// lists, the tunnel-type label, enforce-bind, "recvmsgx"/"sendmsgx") are inert.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tunstack/stack.h"
#include "core/config/tun_record.h"
#include "core/constant/tunnel.h"
#include "core/listener/inbound/addition.h"
#include "core/listener/tun/monitor.h"
#include "platform/api/netif.h"

namespace torvane::listener::tun {

inline constexpr std::string_view kDefaultDevice = "Selvane";
inline constexpr uint32_t kDefaultMTU = 9000;
inline constexpr uint32_t kMaxGSOSize = 65536;
inline constexpr uint32_t kDefaultTable = 2022;
inline constexpr uint32_t kDefaultRuleIndex = 9000;
inline constexpr int64_t kDefaultUDPTimeout = 300;  // seconds
// The rules of one adapter take the priorities rule-index .. rule-index + kRuleSpan - 1.
inline constexpr uint32_t kRuleSpan = 4;

struct Range {
  uint32_t Start = 0;
  uint32_t End = 0;
  bool operator==(const Range&) const = default;
};

// "start:end", each bound an unsigned 32-bit number in base 10, or 16 ("0x"), 8 ("0o" or a
// leading 0) or 2 ("0b"). A start above the end is kept as given.
Result<Range> ParseRange(std::string_view text);
// Single values (v becomes v:v) followed by the parsed texts; with max_bound 65535 (port
// lists) a bound above it is refused rather than cut to 16 bits.
Result<std::vector<Range>> BuildRanges(const std::vector<uint32_t>& singles,
                                       const std::vector<std::string>& texts, uint32_t max_bound);
// Hexadecimal octets separated by ":", "-" or "." (six or eight octets).
Result<std::vector<uint8_t>> ParseMAC(std::string_view text);

// Every list in canonical order, so that settings differing only in order compare equal.
void Sort(::torvane::config::TunRecord& t);
// Every setting compared, the port and UID exclusions and "loopback-address" included.
bool Equal(const ::torvane::config::TunRecord& a, const ::torvane::config::TunRecord& b);

// What the adapter is opened with (the settings after their defaults).
struct DeviceOptions {
  std::string Name;
  std::vector<net::Prefix> Inet4Address, Inet6Address;
  uint32_t MTU = kDefaultMTU;
  bool GSO = false;
  // With GSO: the largest offloaded packet the kernel may hand the adapter ("gso-max-size",
  // at most 65536, what one read of the adapter takes).
  uint32_t GSOMaxSize = kMaxGSOSize;
  bool AutoRoute = false;
  bool StrictRoute = false;
  uint32_t Table = kDefaultTable;
  uint32_t RuleIndex = kDefaultRuleIndex;
  std::vector<net::Prefix> Inet4Route, Inet6Route, Inet4Exclude, Inet6Exclude;
  std::vector<net::IP> Inet4Loopback, Inet6Loopback;
  std::vector<std::string> IncludeInterface, ExcludeInterface;
  std::vector<Range> IncludeUID, ExcludeUID, ExcludeSrcPort, ExcludeDstPort;
  int64_t FileDescriptor = 0;
  bool FromDescriptor = false;  // the adapter is the one behind FileDescriptor, named by it
};

// The settings turned into device options, in the start's order of checks: "parse
// include_uid_range: ...", ..., "parse exclude_mac_address: ...". t gets the defaults written
// back (device name, "gso-max-size", "auto-redirect" off).
Result<DeviceOptions> BuildOptions(::torvane::config::TunRecord& t);

// "%s(%s,%s), mtu: %d, auto route: %v, auto redir: %v, ip stack: %s".
std::string StatusLine(const ::torvane::config::TunRecord& t, const DeviceOptions& o);

// The adapter with its addresses and routes, as the platform opened it.
class Device {
 public:
  static Result<std::unique_ptr<Device>> Open(const DeviceOptions& o);
  ~Device();
  Error Close();
  const platform::TunDevicePtr& Tun() const { return tun_; }
  // With strict-route, the links that appeared since the start get the exemption of the
  // system's links (their sockets leave through them). Blocks on the kernel; run it on the
  // blocking pool, in the adapter's namespace. Nothing after Close.
  Error UpdateStrictLinks();

 private:
  Device(DeviceOptions o, platform::TunDevicePtr tun) : o_(std::move(o)), tun_(std::move(tun)) {}
  DeviceOptions o_;
  platform::TunDevicePtr tun_;
  std::mutex mu_;
  std::vector<std::string> links_;  // exempted by strict-route
  bool closed_ = false;
};

// The policy rules of one family, in the order they are added (p is "iproute2-rule-index"):
//   p    exclusions look up the main table: route-exclude prefixes, exclude-interface (iif),
//        excluded UID ranges (uidrange), excluded source and destination ports (sport, dport);
//   p+1  captured traffic looks up the adapter's table: all, or per include-interface (iif)
//        and/or included UID range (uidrange); only for a family the adapter has addresses of;
//   p+2  strict-route: sockets bound to one of links (the system's other links, those present at
//        the start and, through the monitor, those that come later) look up the main table;
//   p+3  strict-route: the captured traffic that is still unrouted is unreachable (within the
//        route lists' prefixes when there are any).
std::vector<platform::Rule> BuildRules(const DeviceOptions& o, bool v6,
                                       const std::vector<std::string>& links);

// Removes the rules at the adapter's priorities and the routes of its table, of both families
// (what a core killed with its adapter up leaves behind).
Error RemoveRouting(uint32_t table, uint32_t rule_index);

// The dialer's interface choice while an adapter captures the routes: the interface whose
// prefix holds the destination, else the main table's default route of the destination's family
// (IPv4 or IPv6); never the adapter. When
// nothing is found it answers "<invalid>", which no socket can bind to, rather than let a dial
// loop through the adapter.
class AutoInterfaceFinder final : public dialer::InterfaceFinder {
 public:
  // With a monitor the default interface is the one it follows; without, the routes are read.
  explicit AutoInterfaceFinder(std::string tun_name, NetworkMonitorPtr monitor = nullptr)
      : tun_(std::move(tun_name)), monitor_(std::move(monitor)) {}
  std::string FindInterfaceName(const net::IP& destination) override;
  // The interface of a local prefix of address's family holding it, else that family's default
  // interface ("::" and 0.0.0.0 ask for it directly); "" for none.
  std::string DefaultInterfaceName(const net::IP& address);

 private:
  std::string tun_;
  NetworkMonitorPtr monitor_;
};

// What a change of the default interface does: logs it, drops the interface cache and the
// resolver's pooled upstream connections.
void OnDefaultInterfaceChanged(const std::optional<std::string>& name);

class Listener {
 public:
  // The started listener, or an error after undoing whatever was started.
  // Without additions the flows are labelled "DEFAULT-TUN".
  static Result<std::shared_ptr<Listener>> New(::torvane::config::TunRecord t,
                                               const constant::TunnelPtr& tunnel,
                                               adapter::inbound::Additions additions = {});
  ~Listener();
  Error Close();
  // Takes the dialer's interface slot again when it is free.
  void OnReload();
  ::torvane::config::TunRecord Config() const { return options_; }
  const std::string& Address() const { return addr_; }
  const std::string& Name() const { return name_; }

 private:
  Listener() = default;
  ::torvane::config::TunRecord options_;
  std::string name_;
  std::string addr_;
  std::vector<std::string> dns_server_ip_;  // on the system-DNS blacklist while open
  std::unique_ptr<Device> device_;
  tunstack::StackPtr stack_;
  std::shared_ptr<AutoInterfaceFinder> finder_;
  NetworkMonitorPtr monitor_;
  std::mutex mu_;
  bool closed_ = false;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace torvane::listener::tun
