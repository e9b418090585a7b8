#pragma once
// The tunnel: where every inbound connection and packet of the core is decided. Listeners hand
// a stream with its metadata to HandleTCPConn; the tunnel admits it by status, completes the
// metadata (reverse lookups, hosts table, sniffing), chooses an outbound by special proxy,
// super rules, mode and rules (resolving the destination and looking up the owning process only
// when a rule asks), dials it under a 5-second context with bounded retries, wraps the result
// in a statistics tracker and relays both directions.
//
// Rules, proxies and providers are published as immutable snapshots replaced whole by the
// configuration operations: a decision reads one snapshot from start to end and a
// configuration change never waits for a decision.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/runtime/context.h"
#include "core/common/utils/callback.h"
#include "core/common/utils/current.h"
#include "core/constant/adapters.h"
#include "core/constant/lookup.h"
#include "core/constant/provider/provider.h"
#include "core/constant/rule.h"
#include "core/constant/tunnel.h"
#include "core/rules/process/mode.h"
#include "core/tunnel/hooks.h"
#include "core/tunnel/mode.h"
#include "core/tunnel/nat_table.h"

namespace torvane::context {
class ConnContext;  // core/context/conn_context.h
}  // namespace torvane::context

namespace torvane::tunnel {

namespace statistic {
class Manager;  // core/tunnel/statistic/manager.h
Manager& DefaultManager();
}  // namespace statistic

using ProxyMap = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProxyProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

// The rule side of the configuration, installed whole by UpdateRules.
struct RuleTables {
  std::vector<constant::RulePtr> superRules;
  std::vector<constant::RulePtr> rules;
  constant::SubRulesPtr subRules;  // may be none
  RuleProviderMap ruleProviders;
};

// The proxy side, installed whole by UpdateProxies.
struct ProxyTables {
  ProxyMap proxies;
  ProxyProviderMap providers;
};

// The outcome of a decision: the outbound and the rule that chose it (none when the special
// proxy or the mode decided).
struct Decision {
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
  TunnelMode mode;  // the mode the decision was made in
};

// How long one dial of a connection may take, all retries included.
inline constexpr Duration kDialTimeout = seconds(5);
// How long an outbound that sends the client's first bytes with its handshake waits for them,
// counted from the start of the connection's road (the dial runs meanwhile).
inline constexpr Duration kPeekTimeout = milliseconds(200);
// The shortest wait of that read when the dial took the whole peek time.
inline constexpr Duration kMinPeekWait = milliseconds(1);
// A UDP session ends when nothing was sent or received for this long.
inline constexpr Duration kUDPTimeout = seconds(60);
// Datagrams one UDP worker holds; more are dropped.
inline constexpr size_t kUDPWorkerQueueSize = 64;

struct UDPWorkers;

class Tunnel final : public constant::Tunnel,
                     public constant::provider::Tunnel,
                     public constant::ProxyLookup,
                     public constant::RuleProviderLookup,
                     public std::enable_shared_from_this<Tunnel> {
 public:
  explicit Tunnel(statistic::Manager& manager = statistic::DefaultManager());
  // A tunnel that keeps its manager alive (a core's tunnel over the core's manager).
  explicit Tunnel(std::shared_ptr<statistic::Manager> manager);
  // Stops the UDP workers; sessions hold the tunnel, so none is left by now.
  ~Tunnel() override;

  // ---- configuration ----
  void UpdateRules(std::vector<constant::RulePtr> superRules, std::vector<constant::RulePtr> rules,
                   constant::SubRulesPtr subRules, RuleProviderMap ruleProviders);
  void UpdateProxies(ProxyMap proxies, ProxyProviderMap providers);
  // Installs the dispatcher (or none); sniffing follows its enable flag.
  void UpdateSniffer(SnifferDispatcherPtr dispatcher);
  // Only while an enabled dispatcher is installed.
  void SetSniffing(bool enabled);
  bool IsSniffing() const;
  // The DNS layer's view (none: no enhancer, no hosts table).
  void SetDnsView(DnsViewPtr view);
  void SetMode(TunnelMode mode) { mode_.store(mode.value); }
  TunnelMode Mode() const { return mode_.load(); }
  void SetFindProcessMode(process::FindProcessMode mode) { findProcessMode_.store(mode.value); }
  process::FindProcessMode FindProcessMode() const { return findProcessMode_.load(); }
  void OnSuspend() { status_.store(TunnelStatus::Suspend); }
  void OnInnerLoading() { status_.store(TunnelStatus::Inner); }
  void OnRunning() { status_.store(TunnelStatus::Running); }
  TunnelStatus Status() const { return status_.load(); }

  // ---- reading ----
  std::shared_ptr<const RuleTables> Rules() const;
  std::shared_ptr<const ProxyTables> ProxyTable() const;
  ProxyMap Proxies() const { return ProxyTable()->proxies; }
  // For dials through a proxy named by "dialer-proxy".
  constant::ProxyPtr ProxyByName(std::string_view name) const override;
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override {
    return ProxyTable()->providers;
  }
  std::map<std::string, constant::provider::RuleProviderPtr> RuleProviders() const override {
    return Rules()->ruleProviders;
  }
  constant::provider::RuleProviderPtr FindRuleProvider(std::string_view name) const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override {
    return ruleUpdate_;
  }
  statistic::Manager& Manager() const { return manager_; }

  // ---- traffic ----
  // Runs the whole road in the caller's task and returns when the connection is finished.
  void HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr metadata) override;
  // Never blocks: the datagram is queued to the worker of its session key (the client's
  // address), or dropped when that queue is full. Needs the tunnel to be owned by a shared_ptr.
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override;
  constant::NatTable& NatTable() override { return nat_; }
  bool HasProxy(std::string_view name) const override;
  // The idle time of UDP sessions (kUDPTimeout unless changed); applies to sessions made later.
  void SetUDPTimeout(Duration d) { udpTimeout_.store(d.count()); }
  Duration UDPTimeout() const { return Duration(udpTimeout_.load()); }

  // ---- steps shared with the UDP road and the DNS dialer ----
  bool IsHandle(constant::Type type) const;
  // Reverse lookups through the enhancer and the hosts table.
  Error PreHandleMetadata(constant::Metadata& metadata) const;
  // Special proxy, super rules, then the mode. "proxy %s not found" for a missing special proxy.
  Result<Decision> ResolveMetadata(const constant::MetadataPtr& metadata) const;

 private:
  void HandleTCP(const std::shared_ptr<context::ConnContext>& cc);
  // The UDP road: per datagram in its worker, then one task per session and one for replies.
  void StartUDPWorkers();
  void HandleUDPConn(const constant::PacketAdapterPtr& packet);
  void RunUDPSession(const constant::PacketAdapterPtr& first,
                     const constant::PacketSenderPtr& sender);
  struct UDPSession {
    constant::PacketConnPtr conn;  // the tracker
    constant::WriteBackProxyPtr writeBack;
    std::shared_ptr<std::atomic<int>> ending;  // the session's tasks still running
  };
  Result<UDPSession> DialUDPSession(const constant::PacketAdapterPtr& first,
                                    const constant::PacketSenderPtr& sender);
  void HandleUDPToLocal(const constant::WriteBackProxyPtr& writeBack,
                        const constant::PacketConnPtr& conn,
                        const constant::PacketSenderPtr& sender, const std::string& key,
                        const net::AddrPort& fallback);
  // Closes the session's local sockets and removes it from the NAT table, once neither of its
  // tasks can touch its tracker (and the manager it counts into) any more.
  void EndUDPSession(const std::string& key);
  Decision MatchRule(constant::Metadata& m, const constant::RuleMatchHelper& helper,
                     const std::vector<constant::RulePtr>& list, const ProxyTables& proxies) const;
  const std::vector<constant::RulePtr>& GetRules(const constant::Metadata& m,
                                                 const RuleTables& tables) const;
  constant::MetadataPtr DialMetadata(const constant::MetadataPtr& m) const;
  DnsViewPtr Dns() const;

  std::shared_ptr<statistic::Manager> managerOwner_;  // none when the manager is not ours
  statistic::Manager& manager_;
  std::atomic<int32_t> status_{TunnelStatus::Suspend};
  std::atomic<int32_t> mode_{TunnelMode::Rule};
  std::atomic<int32_t> findProcessMode_{process::FindProcessMode::Strict};
  atomic::TypedValue<std::shared_ptr<const RuleTables>> rules_;
  atomic::TypedValue<std::shared_ptr<const ProxyTables>> proxies_;
  struct Sniffing {
    SnifferDispatcherPtr dispatcher;
    bool enabled = false;
  };
  atomic::TypedValue<std::shared_ptr<const Sniffing>> sniffing_;
  atomic::TypedValue<DnsViewPtr> dns_;
  utils::Callback<constant::provider::RuleProviderPtr> ruleUpdate_;
  tunnel::NatTable nat_;
  std::atomic<Duration::rep> udpTimeout_{Duration(kUDPTimeout).count()};
  std::once_flag udpOnce_;
  std::shared_ptr<UDPWorkers> udpWorkers_;  // made by the first datagram
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// The running core's tunnel, which listeners and the executor use (see hub::Core); a process
// without a core gets one tunnel made at first use.
TunnelPtr Default();
// Where a core installs its tunnel.
utils::CurrentSlot<Tunnel>& DefaultSlot();

// The log lines of a decision (info) and of a failed dial (warning).
void LogMetadata(const constant::Metadata& m, const constant::RulePtr& rule,
                 const constant::Connection& conn, TunnelMode mode);
void LogMetadataErr(const constant::Metadata& m, const constant::RulePtr& rule,
                    const constant::ProxyAdapterPtr& proxy, const Error& err);
// Canonical IPv4 for IPv4-mapped destinations, and a literal host moved into the address.
void FixMetadata(constant::Metadata& m);
// The record with its field names, for the lines about metadata that cannot be used.
std::string DescribeMetadata(const constant::Metadata& m);

}  // namespace torvane::tunnel
