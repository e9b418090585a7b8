#pragma once
// The one place where the core asks for the addresses of a name. Every lookup goes through the
// front functions below, which answer from the hosts table and from literal addresses before
// they ask a resolver: the given one when it is usable, else the system resolver.
//
// The resolvers and switches below belong to the running core (see hub::Core): they are
// replaced whole by the configuration executor while dials read them; a reader takes each value
// once per call. Until the core's own DNS resolvers are
// installed, the system resolver (getaddrinfo on a task, abandoned when the caller's context
// ends) answers everything.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"

namespace torvane::resolver {

// Compared by identity; the tunnel stops retrying a dial on them.
extern const Error ErrIPNotFound;    // "couldn't find ip"
extern const Error ErrIPVersion;     // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

using IPList = std::vector<net::IP>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  // True when the resolver can be used (it has upstreams).
  virtual bool Invalid() const = 0;
  virtual Result<IPList> LookupIP(const ContextPtr& ctx, std::string_view host) = 0;
  virtual Result<IPList> LookupIPv4(const ContextPtr& ctx, std::string_view host) = 0;
  virtual Result<IPList> LookupIPv6(const ContextPtr& ctx, std::string_view host) = 0;
  virtual void ResetConnection() = 0;
  // The ECH configuration list published for host (its HTTPS record).
  virtual Result<std::vector<uint8_t>> ResolveECH(const ContextPtr& ctx, std::string_view host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

// A resolver over the system's getaddrinfo. Each lookup runs on a task of its own; the caller
// returns with its context's error as soon as the context ends.
ResolverPtr NewSystemResolver();

// ---- the running core's values ----

// The resolvers, switches and hosts table of one core. A core installs
// its own; a process without a core gets one made at first use.
struct State;  // resolver.cpp
std::shared_ptr<State> NewState();
utils::CurrentSlot<State>& StateSlot();

ResolverPtr DefaultResolver();
void SetDefaultResolver(ResolverPtr r);
// The resolver for the host names of proxy servers; none: the system resolver answers.
ResolverPtr ProxyServerHostResolver();
void SetProxyServerHostResolver(ResolverPtr r);
// The resolver for direct connections' host names.
ResolverPtr DirectHostResolver();
void SetDirectHostResolver(ResolverPtr r);
// Never none: a getaddrinfo resolver until another one is installed.
ResolverPtr SystemResolver();
void SetSystemResolver(ResolverPtr r);

// On until the executor applies the general "ipv6" setting.
bool DisableIPv6();
void SetDisableIPv6(bool disabled);
bool IP4PEnabled();
void SetIP4PEnabled(bool enabled);

// The hosts table as the lookups see it: the addresses of host (aliases followed), or nullopt
// when the table has no address entry for it. Installed by the DNS layer; none: no table.
using HostsLookup = std::function<std::optional<IPList>(std::string_view host)>;
void SetHostsLookup(HostsLookup lookup);
// The installed table's addresses for host; without an entry there, the system hosts file's
// while the use-system-hosts switch is on (and DISABLE_SYSTEM_HOSTS is not true); else nullopt.
std::optional<IPList> SearchHosts(std::string_view host);
// Off until the DNS section is applied with "use-system-hosts" on.
void SetUseSystemHosts(bool on);

// ---- lookups ----

// IPv4 addresses: hosts entry (its IPv4 addresses), an IPv4 literal, then the resolver.
Result<IPList> LookupIPv4WithResolver(const ContextPtr& ctx, std::string_view host,
                                      const ResolverPtr& r);
// IPv6 addresses; ErrIPv6Disabled while IPv6 is disabled.
Result<IPList> LookupIPv6WithResolver(const ContextPtr& ctx, std::string_view host,
                                      const ResolverPtr& r);
// Addresses of both families (IPv4 only while IPv6 is disabled).
Result<IPList> LookupIPWithResolver(const ContextPtr& ctx, std::string_view host,
                                    const ResolverPtr& r);
// One address chosen at random; an empty answer is "couldn't find ip: <host>".
Result<net::IP> ResolveIPv4WithResolver(const ContextPtr& ctx, std::string_view host,
                                        const ResolverPtr& r);
Result<net::IP> ResolveIPv6WithResolver(const ContextPtr& ctx, std::string_view host,
                                        const ResolverPtr& r);
// One address, IPv4 when the answer has any.
Result<net::IP> ResolveIPWithResolver(const ContextPtr& ctx, std::string_view host,
                                      const ResolverPtr& r);
// One address, IPv6 when the answer has any.
Result<net::IP> ResolveIPPrefer6WithResolver(const ContextPtr& ctx, std::string_view host,
                                             const ResolverPtr& r);
Result<std::vector<uint8_t>> ResolveECHWithResolver(const ContextPtr& ctx, std::string_view host,
                                                    const ResolverPtr& r);

// Clears the caches (resets the upstream connections) of the default and the system resolver,
// each on a task of its own; returns at once.
void ClearCache();
void ResetConnection();

// The system-DNS blacklist: address texts that the system upstream never asks (the DNS
// addresses a TUN adapter announces for itself, answered by the core; asking them would loop).
// The process's (an adapter of any core is on the machine's routes), under its own lock.
void AddSystemDnsBlacklist(const std::vector<std::string>& addresses);
void RemoveSystemDnsBlacklist(const std::vector<std::string>& addresses);
// True when any of the texts is on the blacklist.
bool IsSystemDnsBlacklisted(const std::vector<std::string>& addresses);

// While IP4P is on, an address in 2001::/32 carries an IPv4 address in its last four bytes and
// a port in bytes 10 and 11: both are returned. Everything else comes back unchanged.
std::pair<net::IP, std::string> LookupIP4P(const net::IP& ip, std::string port);

}  // namespace torvane::resolver
