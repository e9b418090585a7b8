#pragma once
// The core's resolver: lists of upstream clients asked all at once (the first good answer
// wins), nameserver policies that send chosen names to other upstreams, a fallback list with
// filters that decide when its answer replaces the main one, an answer cache that serves
// expired answers with TTL 1 while it refreshes them, and one upstream exchange at a time per
// question. `NewResolver` builds the main, proxy-server and direct resolvers of one
// configuration; they are installed as the running core's resolvers of component/resolver.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/constant/matcher.h"
#include "core/dns/client.h"
#include "core/dns/message.h"
#include "core/dns/wire.h"

namespace torvane::dns {

extern const Error ErrAllFailed;   // "all DNS requests failed"
extern const Error ErrNoQuestion;  // "should have one question at least"
extern const Error ErrNoECH;       // "no ECH config found in DNS records"

// One configured upstream.
struct NameServer {
  std::string
      Net;  // "", "udp", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"
  std::string Addr;  // host:port, URL, interface or name, by kind
  constant::ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  dns::Params Params;
  bool PreferH3 = false;
  // An upstream its owner built (a Tailscale proxy's node DNS): used as it is.
  ClientPtr Upstream;

  bool Equal(const NameServer& o) const;
};

struct Policy {
  std::string Domain;  // used when Matcher is none
  constant::DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

struct Config {
  std::vector<NameServer> Main;
  std::vector<NameServer> Fallback;
  std::vector<NameServer> Default;
  std::vector<NameServer> ProxyServer;
  std::vector<NameServer> Direct;
  bool DirectFollowPolicy = false;
  uint32_t IPv6TimeoutMs = 0;  // 0: 100 ms
  std::vector<constant::IpMatcherPtr> FallbackIPFilter;
  std::vector<constant::DomainMatcherPtr> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;  // "arc", else LRU
  int64_t CacheMaxSize = 0;    // 0 or less: 4096
};

// How an upstream's connections are dialled: directly (bound to an interface when proxy_name
// names one), through a fixed adapter or a named proxy. The tunnel installs its dialer; until
// then upstreams are dialled directly, resolving their host names with r.
using DialerFactory = std::function<constant::DialerPtr(
    resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, const std::string& proxy_name)>;
void SetDialerFactory(DialerFactory f);
constant::DialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                                 const std::string& proxy_name);

// One client per record, in order, each wrapped with the client-subnet and then the
// disabled-types wrapper as its parameters ask.
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

// Asks every client at once; the first answer that is not SERVFAIL or REFUSED wins. A fixed
// answer client met in the list answers at once and clears *store (when given).
Result<Message> BatchExchange(const ContextPtr& ctx, const std::vector<ClientPtr>& clients,
                              const Message& query, std::atomic<bool>* store = nullptr);

class Resolver;
using DnsResolverPtr = std::shared_ptr<Resolver>;

class Resolver : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  ~Resolver() override;
  // Answers one question through the cache.
  Result<Message> Exchange(const ContextPtr& ctx, const Message& query);
  // The cached answer to query while it is still fresh (its TTLs cut to the time left, the
  // query's id), without asking upstream; nullopt on a miss or an expired entry, which Exchange
  // then answers and refreshes.
  std::optional<Message> CachedAnswer(const Message& query);
  // The same answer packed straight into out for a query read on the wire (id, RD and CD as
  // asked, the TTLs lowered alike); 0 on a miss, an expired entry, an answer larger than out, or
  // while debug lines are heard (CachedAnswer writes one per hit).
  size_t CachedWire(const wire::Query& query, std::span<uint8_t> out);

  void ClearCache() override;
  bool Invalid() const override;
  Result<resolver::IPList> LookupIP(const ContextPtr& ctx, std::string_view host) override;
  Result<resolver::IPList> LookupIPv4(const ContextPtr& ctx, std::string_view host) override;
  Result<resolver::IPList> LookupIPv6(const ContextPtr& ctx, std::string_view host) override;
  Result<resolver::IPList> LookupIPPrimaryIPv4(const ContextPtr& ctx, std::string_view host);
  void ResetConnection() override;
  Result<std::vector<uint8_t>> ResolveECH(const ContextPtr& ctx, std::string_view host) override;

 private:
  friend struct Builder;
  struct State;
  Resolver();
  Result<Message> IpExchange(const ContextPtr& ctx, const Message& query);
  void Store(const Question& q, const Message& answer);
  Result<resolver::IPList> Lookup(const ContextPtr& ctx, std::string_view host, uint16_t type);
  std::unique_ptr<State> s_;
};

// The three resolvers of one build; lookups go to the main one.
struct Resolvers {
  DnsResolverPtr Main;
  DnsResolverPtr ProxyServer;  // none without proxy-server nameservers
  DnsResolverPtr Direct;       // none without direct nameservers
  DnsResolverPtr Default;      // the resolver of the upstreams' own host names

  void ClearCache() const;
  void ResetConnection() const;
};

Resolvers NewResolver(const Config& config);

// The triple installed by the last configuration apply (empty while DNS is off), for the
// control API's query and flush.
void SetResolvers(Resolvers r);
Resolvers CurrentResolvers();

// ---- message functions ----
bool IsIPRequest(const Question& q);
void SetMsgTTL(Message& m, uint32_t ttl);
void UpdateMsgTTL(Message& m, uint32_t ttl);
std::string MsgToLogString(const Message& m);

}  // namespace torvane::dns
