/*
 * Answers DNS queries from a cache or by racing upstream clients, and turns answers into address
 * lists. A query enters Exchange: a live cache entry returns at once, an expired one goes out with
 * TTL 1 while a background task refreshes it, and a miss starts or joins the one run for its cache
 * key. That run picks clients by policy or, for address questions, through IpExchange and its
 * fallback rules, lets BatchExchange race them and hands the answer to Store. The lookups and
 * ResolveECH are built on Exchange, while CachedAnswer and CachedWire serve live entries and ask
 * no upstream.
 */
#include "core/dns/resolver.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/common/containers/arc/arc.h"
#include "core/common/containers/lru/lru.h"
#include "core/common/containers/picker/picker.h"
#include "core/common/containers/singleflight/singleflight.h"
#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/component/dialer/dialer.h"
#include "core/dns/state.h"
#include "core/dns/system_client.h"
#include "core/dns/tailscale_client.h"
#include "core/dns/wire.h"
#include "core/log/log.h"
#include "core/rules/trie/domain_trie.h"

namespace torvane::dns {

// BatchExchange wraps this one with %w, so a caller can still test for it when a client's error
// text follows.
const Error ErrAllFailed = Error::Sentinel("all DNS requests failed");
const Error ErrNoQuestion = Error::Sentinel("should have one question at least");
const Error ErrNoECH = Error::Sentinel("no ECH config found in DNS records");

namespace {

// Bounds a round of clients in BatchExchange and also the whole run in Exchange. The inner limit
// hangs below the outer one, so a main round followed by a fallback round gets 5 s together, not
// 10.
constexpr Duration kBudget = std::chrono::seconds(5);
using WallClock = std::chrono::system_clock;
using MsgPtr = std::shared_ptr<const Message>;

// "a.test." becomes "a.test". The root "." becomes empty, which MatchPolicy and IpExchange take as
// nothing to match.
std::string TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

// Uses localtime_r because localtime returns a buffer that all threads share.
std::string LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The name stays as the question has it, trailing dot included. CachedWire builds the same bytes
// by hand, so a change here must be made there too, or its lookups miss.
std::string CacheKey(const Question& q) {
  return q.name + "\t" + ClassName(q.cls) + "\t" + TypeName(q.type);
}

// The packed reply an entry gives on the server's fast path, made on its first fast hit: the
// reply CachedAnswer and the server make for a query of the entry's question with id 0, RD and
// CD clear, and where each record's TTL stands in it.
struct WireForm {
  // Copies of an Entry share this form through a pointer, so threads that hit the entry together
  // build it once and the others wait for the result.
  std::once_flag once;
  bool ok = false;
  std::vector<uint8_t> bytes;
  // Runs parallel to stored: ttls[i] and stored[i] describe the same record. CachedWire also
  // relies on the records of one section standing next to each other.
  std::vector<wire::TtlField> ttls;
  std::vector<uint32_t> stored;  // each record's TTL as cached
};

// The answer cache: entries keep their expiry and are not dropped when it passes.
class Cache {
 public:
  // The message is const and shared with other readers, so whoever wants to change an id or a TTL
  // copies it first.
  struct Entry {
    MsgPtr msg;
    std::shared_ptr<WireForm> wire;
  };

  Cache(const std::string& algorithm, int64_t size) {
    // A size of zero or below means 4096 entries.
    if (size <= 0) size = 4096;
    // Exactly one of arc_ and lru_ is set here, and the other methods choose by testing arc_. An
    // algorithm name other than "arc" gives the LRU.
    if (algorithm == "arc") {
      arc_ = std::make_unique<arc::ARC<std::string, Entry>>(
          std::initializer_list<arc::Option>{arc::WithSize(size)});
    } else {
      lru_ = std::make_unique<lru::LruCache<std::string, Entry>>(
          std::initializer_list<lru::Option>{lru::WithSize(size), lru::WithStale(true)});
    }
  }
  std::tuple<MsgPtr, WallClock::time_point, bool> Get(const std::string& key) {
    auto [e, expiry, found] = GetEntry(key);
    return {std::move(e.msg), expiry, found};
  }
  // May return an entry whose time has passed, so callers compare the expiry themselves. The
  // returned Entry holds its own references and stays usable if the cache drops the key meanwhile.
  std::tuple<Entry, WallClock::time_point, bool> GetEntry(const std::string& key) {
    return arc_ ? arc_->GetWithExpire(key) : lru_->GetWithExpire(key);
  }
  void Set(const std::string& key, MsgPtr m, WallClock::time_point expiry) {
    // A new answer gets a new WireForm, so bytes packed from the previous answer are not sent for
    // it.
    Entry e{std::move(m), std::make_shared<WireForm>()};
    if (arc_) {
      arc_->SetWithExpire(key, std::move(e), expiry);
    } else {
      lru_->SetWithExpire(key, std::move(e), expiry);
    }
  }
  void Clear() {
    if (arc_) {
      arc_->Clear();
    } else {
      lru_->Clear();
    }
  }

 private:
  std::unique_ptr<arc::ARC<std::string, Entry>> arc_;
  std::unique_ptr<lru::LruCache<std::string, Entry>> lru_;
};

// Packs the reply of a cached message for its question (see WireForm).
void BuildWireForm(WireForm& w, const Message& cached, const Question& q) {
  // The edits below go to a copy, since other threads may be reading the cached message.
  Message m = cached.Copy();
  m.SetId(0);
  m.SetResponse(true);
  m.SetOpcode(0);
  m.SetRecursionDesired(false);
  m.SetCheckingDisabled(false);
  m.ClearQuestions();
  m.AddQuestion(q.name, q.type, q.cls);
  m.SetAuthoritative(true);
  auto packed = m.Pack();
  // Leaving early keeps ok false. The once flag is spent by then, so this entry stays off the fast
  // path until Set replaces it.
  if (!packed.ok()) return;
  std::vector<wire::TtlField> fields(m.Count(Section::Answer) + m.Count(Section::Authority) +
                                     m.Count(Section::Additional));
  size_t n = 0;
  // One TTL field must be found for every record; otherwise some record would go out with a TTL
  // that was not lowered.
  if (!wire::FindTtlFields(*packed, fields, n) || n != fields.size()) return;
  w.stored.resize(n);
  // Read back from the packed bytes, so that index i means the same record in stored and in
  // fields.
  for (size_t i = 0; i < n; ++i) w.stored[i] = wire::Get32(packed->data() + fields[i].offset);
  w.ttls = std::move(fields);
  w.bytes = std::move(*packed);
  w.ok = true;
}

// Match gives null when the policy does not apply. The list it points to belongs to the policy
// object and is valid as long as that object lives.
class PolicyMatch {
 public:
  virtual ~PolicyMatch() = default;
  virtual const std::vector<ClientPtr>* Match(const std::string& domain) const = 0;
};

class TriePolicy final : public PolicyMatch {
 public:
  explicit TriePolicy(std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> t)
      : trie_(std::move(t)) {}
  const std::vector<ClientPtr>* Match(const std::string& domain) const override {
    const auto* node = trie_->Search(domain);
    // A node without clients counts as no match, so that MatchPolicy goes on to the next policy.
    return node && !node->Data().empty() ? &node->Data() : nullptr;
  }

 private:
  std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> trie_;
};

class MatcherPolicy final : public PolicyMatch {
 public:
  MatcherPolicy(constant::DomainMatcherPtr m, std::vector<ClientPtr> c)
      : matcher_(std::move(m)), clients_(std::move(c)) {}
  const std::vector<ClientPtr>* Match(const std::string& domain) const override {
    // Tests for clients first, so a policy with none does not run its matcher.
    return !clients_.empty() && matcher_->MatchDomain(domain) ? &clients_ : nullptr;
  }

 private:
  constant::DomainMatcherPtr matcher_;
  std::vector<ClientPtr> clients_;
};

using Policies = std::shared_ptr<std::vector<std::shared_ptr<PolicyMatch>>>;

// The any flag marks the first record; without it the starting 0 would beat every TTL. TTLs of
// 300, 60 and 120 give 60, and a message without records gives 0, which Store does not cache.
uint32_t MinimalTTL(const Message& m) {
  bool any = false;
  uint32_t min = 0;
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (size_t i = 0; i < m.Count(s); ++i) {
      uint32_t t = m.RecordTtl(s, i);
      if (!any || t < min) min = t;
      any = true;
    }
  return min;
}

}  // namespace

// State in this function is the shared state behind StateSlot, not the Resolver::State defined
// further down.
void SetDialerFactory(DialerFactory f) {
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  state->dialer_factory = std::move(f);
}

constant::DialerPtr NewDNSDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter,
                                 const std::string& proxy_name) {
  DialerFactory f;
  {
    const std::shared_ptr<State> state = StateSlot().Get();
    std::lock_guard lk(state->mu);
    // Copied under the lock and called after it is released, so a factory that itself uses this
    // state does not block on the mutex.
    f = state->dialer_factory;
  }
  if (f) return f(std::move(r), std::move(adapter), proxy_name);
  // Without the tunnel's dialer, "RULES" and adapters cannot be followed: such upstreams are
  // dialled directly rather than bound to an interface of that name.
  std::vector<dialer::Option> opts;
  if (!proxy_name.empty() && proxy_name != "RULES" && !adapter)
    opts.push_back(dialer::WithInterface(proxy_name));
  // With a null resolver the option is left out, as for the clients of the Default resolver, which
  // NewResolver builds with nullptr.
  if (r) opts.push_back(dialer::WithResolver(std::move(r)));
  return std::make_shared<dialer::Dialer>(dialer::NewDialer(opts));
}

// ClientPool shares a client between servers that are equal here, so a new setting that changes
// how a client behaves has to be compared too. Upstream compares by pointer: two separate clients
// with the same settings differ.
bool NameServer::Equal(const NameServer& o) const {
  return Net == o.Net && Addr == o.Addr && ProxyAdapter == o.ProxyAdapter &&
         ProxyName == o.ProxyName && Params == o.Params && PreferH3 == o.PreferH3 &&
         Upstream == o.Upstream;
}

namespace {

ClientPtr BuildClient(const NameServer& s, const resolver::ResolverPtr& r) {
  // A ready-made client wins over Net and Addr, which are then not looked at.
  if (s.Upstream) return s.Upstream;
  if (s.Net == "rcode") return NewRcodeClient(s.Addr);
  if (s.Net == "system") return NewSystemClient();
  if (s.Net == "tls")
    return NewTLSClient(s.Addr, s.Params, NewDNSDialer(r, s.ProxyAdapter, s.ProxyName));
  if (s.Net == "https")
    return NewHTTPSClient(s.Addr, s.Params, s.PreferH3,
                          NewDNSDialer(r, s.ProxyAdapter, s.ProxyName));
  if (s.Net == "quic")
    return NewQUICClient(s.Addr, s.Params, NewDNSDialer(r, s.ProxyAdapter, s.ProxyName));
  if (s.Net == "dhcp") return NewDHCPClient(s.Addr);
  if (s.Net == "tailscale") return NewTailscaleClient(s.Addr);
  // Any other Net value ends up here and is passed on to the plain client as it is.
  return NewPlainClient(s.Addr, s.Net, NewDNSDialer(r, s.ProxyAdapter, s.ProxyName));
}

}  // namespace

// Gives one client per server in the same order; ClientPool relies on that when it takes the front
// of a list of one. Ready-made upstreams are wrapped as well.
std::vector<ClientPtr> Transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  std::vector<ClientPtr> out;
  out.reserve(servers.size());
  for (const auto& s : servers)
    out.push_back(
        WrapWithDisabledTypes(WrapWithClientSubnet(BuildClient(s, r), s.Params), s.Params));
  return out;
}

namespace {

// One client's turn in a race: its answer, or its error (SERVFAIL and REFUSED count as errors
// while the answer may be stored).
Result<Message> AskClient(const ClientPtr& c, const ContextPtr& ctx, const Message& query,
                          const std::atomic<bool>& store, const std::string& domain,
                          const std::string& type) {
  // Asking Heard first saves building the address and message strings when no debug line is
  // wanted.
  if (log::Heard(log::LogLevel::DEBUG))
    log::Debugln("[DNS] resolve %s %s from %s", domain, type, c->Address());
  auto r = c->Exchange(ctx, query);
  if (!r.ok()) return r.error();
  const int rc = r->Rcode();
  // While store is true, SERVFAIL and REFUSED become errors, so another client in the race can
  // still win. Once a fixed-answer client has cleared it, they pass as ordinary answers.
  if (store.load() && (rc == kRcodeServerFailure || rc == kRcodeRefused))
    return Errorf("server failure: %s", RcodeName(rc));
  if (log::Heard(log::LogLevel::DEBUG))
    log::Debugln("[DNS] %s --> %s from %s", domain, MsgToLogString(*r), c->Address());
  return r;
}

}  // namespace

Result<Message> BatchExchange(const ContextPtr& ctx, const std::vector<ClientPtr>& clients,
                              const Message& query, std::atomic<bool>* store_out) {
  // Held by pointer because racing tasks read the flag and may still be running after this
  // function has returned.
  auto store = std::make_shared<std::atomic<bool>>(true);
  if (store_out) *store_out = true;
  if (clients.empty()) return ErrAllFailed;
  const auto first = query.FirstQuestion();
  const std::string domain = first ? TrimDots(first->name) : std::string();
  const std::string type = first ? TypeName(first->type) : std::string();
  if (clients.size() == 1 && !clients.front()->IsFixedAnswer()) {
    // A race of one is run in the calling task, under the same budget: the answer or error is
    // the same, without a task to start and wake and without copying the query and answer.
    auto [bctx, cancel] = WithTimeout(ctx, kBudget);
    Result<Message> r = Error();
    try {
      r = AskClient(clients.front(), bctx, query, *store, domain, type);
    } catch (abi::__forced_unwind&) {
      // Thread cancellation unwinds the stack with this exception, and glibc aborts the process if
      // a handler swallows it. The context is cancelled here because the line after the handlers
      // is not reached.
      cancel();
      throw;
    } catch (...) {
      // Any other exception from the client becomes an error of this exchange instead of leaving
      // the function.
      r = singleflight::ErrorFromException(std::current_exception());
    }
    cancel();
    // The client's error goes in as text with %v, so Exchange does not take an upstream's timeout
    // for the end of the caller's own context.
    if (!r.ok()) return Errorf("%w, first error: %v", ErrAllFailed, r.error());
    return r;
  }
  auto [picker, pctx] = picker::Picker<MsgPtr>::WithTimeout(ctx, kBudget);
  // The tasks share a copy of their own, since a slower one may outlive the caller's query once
  // another has won.
  auto q = std::make_shared<const Message>(query.Copy());
  for (const auto& c : clients) {
    // A fixed-answer client ends the race wherever it stands in the list. Clients before it may
    // already have started, but closing the picker drops them and this reply is returned, marked
    // as not to be stored.
    if (c->IsFixedAnswer()) {
      *store = false;
      if (store_out) *store_out = false;
      auto r = c->Exchange(ctx, query);
      picker->Close();
      return r;
    }
    picker->Race([c, q, pctx = pctx, store, domain, type]() -> Result<MsgPtr> {
      auto r = AskClient(c, pctx, *q, *store, domain, type);
      if (!r.ok()) return r.error();
      return std::make_shared<const Message>(std::move(*r));
    });
  }
  // Null means that no client succeeded; the picker then holds the first error, if there was one.
  MsgPtr won = picker->Wait();
  if (!won) {
    if (Error e = picker->Error()) return Errorf("%w, first error: %v", ErrAllFailed, e);
    return ErrAllFailed;
  }
  return won->Copy();
}

// ---- the resolver ----

struct Resolver::State {
  // How long LookupIP waits for IPv6 once it has IPv4 addresses; a positive IPv6TimeoutMs in the
  // config replaces it.
  std::chrono::milliseconds ipv6_timeout{100};
  std::vector<ClientPtr> main;
  std::vector<ClientPtr> fallback;
  std::vector<constant::DomainMatcherPtr> fallback_domain;
  std::vector<constant::IpMatcherPtr> fallback_ip;
  // Keyed by CacheKey, so equal questions that are asked at the same time share one upstream run.
  singleflight::Group<MsgPtr> group;
  std::unique_ptr<Cache> cache;
  // Starts as an empty list rather than null, because MatchPolicy dereferences it without a check.
  Policies policy = std::make_shared<std::vector<std::shared_ptr<PolicyMatch>>>();
  // Set for Main alone, and used to pass ResetConnection on to the Default resolver.
  DnsResolverPtr default_resolver;
};

Resolver::Resolver() : s_(std::make_unique<State>()) {}
Resolver::~Resolver() = default;

struct Builder {
  // Each resolver gets a cache and a singleflight group of its own, so the same question asked of
  // Main and Direct is fetched and stored separately.
  static DnsResolverPtr New(const Config& c) {
    DnsResolverPtr r(new Resolver());
    r->s_->cache = std::make_unique<Cache>(c.CacheAlgorithm, c.CacheMaxSize);
    if (c.IPv6TimeoutMs > 0) r->s_->ipv6_timeout = std::chrono::milliseconds(c.IPv6TimeoutMs);
    return r;
  }
  static Resolver::State& S(const DnsResolverPtr& r) { return *r->s_; }
};

namespace {

// Equal upstreams named anywhere in one build share one client.
class ClientPool {
 public:
  explicit ClientPool(resolver::ResolverPtr r) : r_(std::move(r)) {}
  std::vector<ClientPtr> Build(const std::vector<NameServer>& servers) {
    std::vector<ClientPtr> out;
    for (const auto& s : servers) {
      // A linear search by Equal over the servers seen so far in this build, across the main,
      // policy, proxy, direct and fallback lists.
      auto it = std::find_if(pairs_.begin(), pairs_.end(),
                             [&](const auto& p) { return p.first.Equal(s); });
      if (it != pairs_.end()) {
        out.push_back(it->second);
        continue;
      }
      ClientPtr c = Transform({s}, r_).front();
      pairs_.emplace_back(s, c);
      out.push_back(c);
    }
    return out;
  }
  Policies BuildPolicies(const std::vector<Policy>& list) {
    auto out = std::make_shared<std::vector<std::shared_ptr<PolicyMatch>>>();
    std::shared_ptr<trie::DomainTrie<std::vector<ClientPtr>>> pending;
    // Closes the trie being filled and puts it in the list; does nothing when none is open.
    auto flush = [&] {
      if (!pending) return;
      pending->Optimize();
      out->push_back(std::make_shared<TriePolicy>(pending));
      pending.reset();
    };
    // Neighbouring domain policies share one trie, and a matcher policy closes it first, which
    // keeps the order of the config. Domains a and b, matcher M, then domain c give three entries:
    // trie {a, b}, M, trie {c}. Inside one trie its Search decides, not the list order.
    for (const auto& p : list) {
      if (!p.Matcher) {
        if (!pending) pending = std::make_shared<trie::DomainTrie<std::vector<ClientPtr>>>();
        (void)pending->Insert(p.Domain, Build(p.NameServers));
        continue;
      }
      auto clients = Build(p.NameServers);
      flush();
      out->push_back(std::make_shared<MatcherPolicy>(p.Matcher, std::move(clients)));
    }
    // The list may end with domain policies, whose trie is still open here.
    flush();
    return out;
  }

 private:
  resolver::ResolverPtr r_;
  std::vector<std::pair<NameServer, ClientPtr>> pairs_;
};

}  // namespace

Resolvers NewResolver(const Config& c) {
  Resolvers out;
  out.Default = Builder::New(c);
  // These clients get no resolver, as they are the ones that resolve the host names of all other
  // upstreams; giving them one that depends on them would loop.
  Builder::S(out.Default).main = Transform(c.Default, nullptr);
  // Clients from the pool resolve their server names through Default. The pool ends with this
  // function, while its clients live on in the resolvers.
  ClientPool pool(out.Default);

  out.Main = Builder::New(c);
  auto& m = Builder::S(out.Main);
  m.main = pool.Build(c.Main);
  m.policy = pool.BuildPolicies(c.NameServerPolicy);
  m.default_resolver = out.Default;
  // ProxyServer and Direct stay null when they have no servers configured, so users of Resolvers
  // check them before use.
  if (!c.ProxyServer.empty()) {
    out.ProxyServer = Builder::New(c);
    Builder::S(out.ProxyServer).main = pool.Build(c.ProxyServer);
    Builder::S(out.ProxyServer).policy = pool.BuildPolicies(c.ProxyServerPolicy);
  }
  if (!c.Direct.empty()) {
    out.Direct = Builder::New(c);
    Builder::S(out.Direct).main = pool.Build(c.Direct);
    // Direct shares the policy list object of Main, so m.policy must be set before this line.
    if (c.DirectFollowPolicy) Builder::S(out.Direct).policy = m.policy;
  }
  // The fallback servers and filters go to Main alone; the other resolvers take the short way
  // through IpExchange.
  if (!c.Fallback.empty()) {
    m.fallback = pool.Build(c.Fallback);
    m.fallback_ip = c.FallbackIPFilter;
    m.fallback_domain = c.FallbackDomainFilter;
  }
  return out;
}

void SetResolvers(Resolvers r) {
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  state->resolvers = std::move(r);
}

// Returns a copy taken under the lock. Its pointers keep the resolvers alive for a caller that is
// still using them when SetResolvers installs new ones.
Resolvers CurrentResolvers() {
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  return state->resolvers;
}

void Resolvers::ClearCache() const {
  for (const auto& r : {Main, ProxyServer, Direct})
    if (r) r->ClearCache();
}

void Resolvers::ResetConnection() const {
  // Default is not in the list because Main passes the reset on to it. A client that several
  // resolvers share may be reset more than once.
  for (const auto& r : {Main, ProxyServer, Direct})
    if (r) r->ResetConnection();
}

void Resolver::ClearCache() { s_->cache->Clear(); }
// True when the main list has at least one upstream.
bool Resolver::Invalid() const { return !s_->main.empty(); }

void Resolver::ResetConnection() {
  for (const auto& c : s_->main) c->ResetConnection();
  for (const auto& c : s_->fallback) c->ResetConnection();
  if (s_->default_resolver) s_->default_resolver->ResetConnection();
}

namespace {

// The first policy in list order that has clients for the name wins. Null means no policy applies,
// also for a message without a question or for the root name.
const std::vector<ClientPtr>* MatchPolicy(const Policies& policies, const Message& m) {
  auto q = m.FirstQuestion();
  if (!q) return nullptr;
  std::string domain = TrimDots(q->name);
  if (domain.empty()) return nullptr;
  for (const auto& p : *policies)
    if (const auto* c = p->Match(domain)) return c;
  return nullptr;
}

}  // namespace

// Gives nothing for an expired entry; serving one and starting its refresh is left to Exchange.
std::optional<Message> Resolver::CachedAnswer(const Message& query) {
  auto q = query.FirstQuestion();
  if (!q) return std::nullopt;
  auto [cached, expiry, found] = s_->cache->Get(CacheKey(*q));
  if (!found || !cached) return std::nullopt;
  const auto now = WallClock::now();
  if (expiry < now) return std::nullopt;
  Message m = cached->Copy();
  if (log::Heard(log::LogLevel::DEBUG))
    log::Debugln("[DNS] cache hit %s --> %s, expire at %s", TrimDots(q->name), MsgToLogString(m),
                 LocalTime(expiry));
  // Whole seconds, rounded down: with 45.7 s left the smallest TTL becomes 45.
  UpdateMsgTTL(m, static_cast<uint32_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count()));
  m.SetId(query.Id());
  return m;
}

// Returns the length written to out, or 0 when the query cannot be answered here. Every check that
// returns 0 comes before the first write, so out is then untouched.
size_t Resolver::CachedWire(const wire::Query& query, std::span<uint8_t> out) {
  // The cache hit's debug line is written by CachedAnswer.
  if (log::Heard(log::LogLevel::DEBUG)) return 0;
  // The key CacheKey makes, built in a buffer the thread keeps.
  thread_local std::string key;
  // Assigning keeps the capacity of earlier calls, so a thread's later lookups mostly need no
  // allocation for the key.
  key.assign(query.Name());
  key += '\t';
  key += ClassName(query.qclass);
  key += '\t';
  key += TypeName(query.qtype);
  auto got = s_->cache->GetEntry(key);
  const Cache::Entry& entry = std::get<0>(got);
  const auto expiry = std::get<1>(got);
  if (!std::get<2>(got) || !entry.msg || !entry.wire) return 0;
  const auto now = WallClock::now();
  if (expiry < now) return 0;
  WireForm& w = *entry.wire;
  // The question of the first hit is packed into the form. Later hits found the entry under the
  // same key, so their name, type and class are the same.
  std::call_once(w.once, [&] {
    BuildWireForm(w, *entry.msg, Question{std::string(query.Name()), query.qtype, query.qclass});
  });
  if (!w.ok || w.bytes.size() > out.size()) return 0;
  uint8_t* p = out.data();
  std::memcpy(p, w.bytes.data(), w.bytes.size());
  // The shared bytes carry id 0 with RD and CD clear, so these are set in the caller's copy: RD is
  // the lowest bit of the third header byte, CD is bit 0x10 of the fourth.
  wire::Put16(p, query.id);
  if (query.rd) p[2] |= 0x01;
  if (query.cd) p[3] |= 0x10;
  // The TTLs lowered as UpdateMsgTTL lowers them, section by section.
  const auto left =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count());
  // Each pass handles one section. With stored TTLs 60 and 300 and 45 s left, delta is 15 and they
  // go out as 45 and 285. With 0 s left, delta is 60 and they become 1 and 240.
  for (size_t i = 0; i < w.ttls.size();) {
    size_t end = i;
    uint32_t min = w.stored[i];
    while (end < w.ttls.size() && w.ttls[end].section == w.ttls[i].section)
      min = std::min(min, w.stored[end++]);
    // Unsigned arithmetic may wrap here. A SERVFAIL is kept for 5 s even if a record has TTL 2:
    // with 4 s left, t - delta comes to 4, and the min below keeps the 2.
    const uint32_t delta = min - left;
    for (; i < end; ++i) {
      const uint32_t t = w.stored[i];
      const uint32_t lowered = t - delta;
      wire::Put32(p + w.ttls[i].offset, lowered == 0 ? 1 : std::min(t, lowered));
    }
  }
  return w.bytes.size();
}

Result<Message> Resolver::Exchange(const ContextPtr& ctx, const Message& query) {
  auto q = query.FirstQuestion();
  if (!q) return ErrNoQuestion;
  const std::string key = CacheKey(*q);
  auto [cached, expiry, found] = s_->cache->Get(key);
  if (found && cached) {
    const auto now = WallClock::now();
    if (expiry >= now) {
      // A live hit: the copy with its TTLs cut to the time left, nothing else to start.
      Message m = cached->Copy();
      if (log::Heard(log::LogLevel::DEBUG))
        log::Debugln("[DNS] cache hit %s --> %s, expire at %s", TrimDots(q->name),
                     MsgToLogString(m), LocalTime(expiry));
      UpdateMsgTTL(m, static_cast<uint32_t>(
                          std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count()));
      m.SetId(query.Id());
      return m;
    }
  }
  // The run and the background tasks hold this pointer, so the resolver outlives them. It requires
  // that the Resolver is owned by a shared pointer.
  auto self = shared_from_this();

  // One upstream exchange at a time per question; the store goes through the cache.
  auto without_cache = [self, key](const ContextPtr& ctx,
                                   std::shared_ptr<const Message> m) -> Result<Message> {
    State& s = *self->s_;
    const Question q = *m->FirstQuestion();
    // Counts the failed runs started on behalf of this one call; retry reads it.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    std::function<Result<MsgPtr>()> fn = [self, m, q, attempts, key]() -> Result<MsgPtr> {
      State& s = *self->s_;
      // A caller that missed the cache just before another run stored the answer finds it here
      // instead of asking upstream again.
      if (auto [cached, expiry, found] = s.cache->Get(key); found && cached) {
        const auto now = WallClock::now();
        // An expired entry does not count here, since a refresh comes this way to replace it.
        if (expiry > now) {
          auto fresh = std::make_shared<Message>(cached->Copy());
          UpdateMsgTTL(*fresh,
                       static_cast<uint32_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count()));
          return MsgPtr(std::move(fresh));
        }
      }
      // The run has a context of its own instead of the caller's. Other callers may be waiting for
      // the same result, and a caller that gives up must not end it for them.
      auto [ctx, cancel] = WithTimeout(Background(), kBudget);
      // BatchExchange clears this when a fixed-answer client replied, so that Store is skipped.
      // The IpExchange path passes no flag and leaves it true.
      std::atomic<bool> store{true};
      Result<Message> r = Error();
      if (IsIPRequest(q)) {
        r = self->IpExchange(ctx, *m);
      } else {
        const auto* clients = MatchPolicy(s.policy, *m);
        r = BatchExchange(ctx, clients ? *clients : s.main, *m, &store);
      }
      cancel();
      if (!r.ok()) {
        attempts->fetch_add(1);
        return r.error();
      }
      if (store) self->Store(q, *r);
      return std::make_shared<const Message>(std::move(*r));
    };
    auto retry = [self, key, fn, attempts](const singleflight::Result<MsgPtr>& res) {
      // A failure that no other caller shared starts one more run, as long as fewer than 3 have
      // failed. Nothing here waits for that run; its answer reaches later queries through the
      // cache.
      if (res.Err && !res.Shared && attempts->load() < 3) (void)self->s_->group.DoChan(key, fn);
    };
    auto ch = s.group.DoChan(key, fn);
    ChanStatus status;
    auto res = ch->Recv(ctx, &status);
    // The result may arrive just as the context ends, so the channel is looked at once more before
    // giving up.
    if (!res) res = ch->TryRecv();
    if (!res) {
      // The caller is leaving, but the run goes on. This task waits for its result so that a late
      // failure is retried as well.
      StartTask("dns retry watcher", [ch, retry] {
        if (auto late = ch->Recv()) retry(*late);
      });
      return ctx->Err() ? ctx->Err() : errors::Canceled;
    }
    retry(*res);
    if (res->Err) return res->Err;
    // The value is shared by all callers that joined the run, and Exchange writes an id into what
    // it returns, so each takes a copy.
    return res->Val->Copy();
  };

  Result<Message> out = Error();
  bool refresh = false;
  if (found && cached) {
    // An expired hit (a live one has returned above): served with TTL 1 and refreshed.
    Message m = cached->Copy();
    if (log::Heard(log::LogLevel::DEBUG))
      log::Debugln("[DNS] cache hit %s --> %s, expire at %s", TrimDots(q->name), MsgToLogString(m),
                   LocalTime(expiry));
    // A TTL of 1 makes the client ask again soon, by when the refresh may have stored a new
    // answer.
    SetMsgTTL(m, 1);
    refresh = true;
    out = std::move(m);
  } else {
    out = without_cache(ctx, std::make_shared<const Message>(query.Copy()));
  }
  // The caller's time ran out before an answer came. The question is followed up in the background
  // so that the next query can find it in the cache.
  if (!out.ok() && (Is(out.error(), errors::DeadlineExceeded) || Is(out.error(), errors::Canceled)))
    refresh = true;
  if (refresh) {
    auto m = std::make_shared<const Message>(query.Copy());
    // Goes through without_cache, so several refreshes of one question at the same time join a
    // single upstream run.
    StartTask("dns refresh", [without_cache, m] {
      auto [ctx, cancel] = WithTimeout(Background(), kBudget);
      (void)without_cache(ctx, m);
      cancel();
    });
  }
  // A shared or cached answer carries the id of the query that fetched it.
  if (out.ok()) out->SetId(query.Id());
  return out;
}

}  // namespace torvane::dns

namespace torvane::dns {

void Resolver::Store(const Question& q, const Message& answer) {
  // ACME challenge records change from one validation to the next, so a cached one could be out of
  // date.
  if (q.type == kTypeTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  // The caller still gets the full answer; the OPT record is taken out of the stored copy alone.
  // It belongs to a single exchange, and its TTL field holds flags rather than a lifetime, which
  // would distort MinimalTTL.
  auto copy = std::make_shared<Message>(answer.Copy());
  copy->RemoveOpt();
  copy->RemoveRecords(Section::Additional, [](uint16_t t) { return t == kTypeOPT; });
  // A SERVFAIL often has no records and so no TTL to go by; it is kept for 5 s.
  const uint32_t ttl = copy->Rcode() == kRcodeServerFailure ? 5 : MinimalTTL(*copy);
  if (ttl == 0) return;
  // Now is cut to whole seconds, so an entry may expire up to a second early but not late: TTL 60
  // stored at 12:00:00.9 ends at 12:01:00.
  const auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(WallClock::now()) +
                      std::chrono::seconds(ttl);
  s_->cache->Set(CacheKey(q), std::move(copy), expiry);
}

Result<Message> Resolver::IpExchange(const ContextPtr& ctx, const Message& m) {
  // A matching policy decides alone: neither the fallback servers nor the address filters are used
  // for its names.
  if (const auto* clients = MatchPolicy(s_->policy, m)) return BatchExchange(ctx, *clients, m);
  // Names on the fallback domain list go straight to the fallback servers, without asking main at
  // all.
  if (!s_->fallback.empty() && !s_->fallback_domain.empty()) {
    const std::string domain = TrimDots(m.FirstQuestion()->name);
    if (!domain.empty())
      for (const auto& f : s_->fallback_domain)
        if (f->MatchDomain(domain)) return BatchExchange(ctx, s_->fallback, m);
  }
  if (s_->fallback.empty()) return BatchExchange(ctx, s_->main, m);
  // The main answer stands when it has an address and none of its addresses is filtered.
  auto main = BatchExchange(ctx, s_->main, m);
  if (main.ok()) {
    auto ips = main->AnswerAddresses();
    bool filtered = false;
    for (const auto& ip : ips)
      for (const auto& f : s_->fallback_ip)
        if (f->MatchIp(ip)) filtered = true;
    if (!ips.empty() && !filtered) return main;
  }
  return BatchExchange(ctx, s_->fallback, m);
}

Result<resolver::IPList> Resolver::Lookup(const ContextPtr& ctx, std::string_view host,
                                          uint16_t type) {
  if (auto ip = net::IP::Parse(host); ip.ok()) {
    net::IP plain = ip->Unmap();
    if ((type == kTypeA && plain.Is4()) || (type == kTypeAAAA && !plain.Is4()))
      return resolver::IPList{plain};
    return resolver::ErrIPVersion;
  }
  std::string name(host);
  // Queries use the absolute form, so "a.test" and "a.test." share one cache key.
  if (name.empty() || name.back() != '.') name.push_back('.');
  auto r = Exchange(ctx, Message::NewQuery(name, type));
  if (!r.ok()) return r.error();
  auto ips = r->AnswerAddresses();
  // Only addresses of the asked family count.
  std::erase_if(ips, [type](const net::IP& ip) { return (type == kTypeA) != ip.Is4(); });
  if (ips.empty()) return resolver::ErrIPNotFound;
  return ips;
}

Result<resolver::IPList> Resolver::LookupIPv4(const ContextPtr& ctx, std::string_view host) {
  return Lookup(ctx, host, kTypeA);
}
Result<resolver::IPList> Resolver::LookupIPv6(const ContextPtr& ctx, std::string_view host) {
  return Lookup(ctx, host, kTypeAAAA);
}

namespace {

// The AAAA lookup of a dual lookup, on a task of its own; its queue has room for the one value,
// so the task never waits for a caller that has gone.
std::shared_ptr<Chan<resolver::IPList>> StartIPv6(DnsResolverPtr self, const ContextPtr& ctx,
                                                  std::string host) {
  auto ch = std::make_shared<Chan<resolver::IPList>>(1);
  StartTask("dns aaaa lookup", [self, ctx, host, ch] {
    auto r = self->LookupIPv6(ctx, host);
    if (r.ok()) ch->TrySend(std::move(*r));
    // Closed after a failure too, so that a receiver wakes up without a value instead of waiting
    // for its deadline.
    ch->Close();
  });
  return ch;
}

}  // namespace

Result<resolver::IPList> Resolver::LookupIP(const ContextPtr& ctx, std::string_view host) {
  // Started before the IPv4 lookup, which blocks, so that both run at the same time.
  auto v6 = StartIPv6(shared_from_this(), ctx, std::string(host));
  auto v4 = LookupIPv4(ctx, host);
  resolver::IPList out = v4.ok() ? *v4 : resolver::IPList{};
  std::optional<resolver::IPList> six;
  if (v4.ok()) {
    // With IPv4 in hand, IPv6 gets a short while more.
    six = v6->RecvUntil(Now() + s_->ipv6_timeout);
  } else {
    // Without IPv4 the IPv6 answer is the only one: wait for it within the caller's context.
    six = v6->Recv(ctx);
    // Tells a caller whose context ended from a lookup that finished without addresses: in the
    // second case the channel is closed and ErrIPNotFound follows below.
    if (!six && !v6->Closed() && ctx->Err()) return ctx->Err();
  }
  if (six) {
    // IPv4 addresses come first in the list, IPv6 after them.
    out.insert(out.end(), six->begin(), six->end());
  } else if (!v4.ok()) {
    return resolver::ErrIPNotFound;
  }
  return out;
}

Result<resolver::IPList> Resolver::LookupIPPrimaryIPv4(const ContextPtr& ctx,
                                                       std::string_view host) {
  // Begun at once although it may not be needed, so that a failed IPv4 lookup does not add the
  // whole IPv6 time to the wait.
  auto v6 = StartIPv6(shared_from_this(), ctx, std::string(host));
  auto v4 = LookupIPv4(ctx, host);
  if (v4.ok()) return v4;
  auto six = v6->Recv(ctx);
  // A closed channel means the IPv6 lookup itself failed; the context's error is reported only
  // while that lookup is still open.
  if (!six) return ctx->Err() && !v6->Closed() ? ctx->Err() : resolver::ErrIPNotFound;
  return *six;
}

Result<std::vector<uint8_t>> Resolver::ResolveECH(const ContextPtr& ctx, std::string_view host) {
  std::string name(host);
  if (name.empty() || name.back() != '.') name.push_back('.');
  auto r = Exchange(ctx, Message::NewQuery(name, kTypeHTTPS));
  if (!r.ok()) return r.error();
  for (size_t i = 0; i < r->Count(Section::Answer); ++i) {
    // The answer section may also hold other records, such as the CNAMEs that led to the HTTPS
    // record.
    if (r->RecordType(Section::Answer, i) != kTypeHTTPS) continue;
    for (const auto& p : r->SvcParams(i))
      if (p.key == 5) return p.value;
  }
  return ErrNoECH;
}

// ---- message functions ----

bool IsIPRequest(const Question& q) {
  // These questions take the IpExchange path with its fallback rules; others go by policy or to
  // the main servers.
  return q.cls == kClassINET && (q.type == kTypeA || q.type == kTypeAAAA || q.type == kTypeCNAME);
}

void SetMsgTTL(Message& m, uint32_t ttl) {
  for (Section s : {Section::Answer, Section::Authority, Section::Additional})
    for (size_t i = 0; i < m.Count(s); ++i)
      if (m.RecordType(s, i) != kTypeOPT) m.SetRecordTtl(s, i, ttl);
}

// Takes the same amount off all records of a section, so that its smallest TTL becomes ttl and the
// differences between them stay. No TTL is raised, except that 0 becomes 1. CachedWire repeats
// this arithmetic on packed bytes, and the two must agree.
void UpdateMsgTTL(Message& m, uint32_t ttl) {
  for (Section s : {Section::Answer, Section::Authority, Section::Additional}) {
    const size_t n = m.Count(s);
    // The minimum below starts from record 0, which an empty section does not have.
    if (n == 0) continue;
    uint32_t min = m.RecordTtl(s, 0);
    for (size_t i = 1; i < n; ++i) min = std::min(min, m.RecordTtl(s, i));
    const uint32_t delta = min - ttl;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t t = m.RecordTtl(s, i);
      const uint32_t lowered = t - delta;
      m.SetRecordTtl(s, i, lowered == 0 ? 1 : std::min(t, lowered));
    }
  }
}

std::string MsgToLogString(const Message& m) {
  auto q = m.FirstQuestion();
  const std::string type = q ? TypeName(q->type) : std::string();
  if (q && q->type == kTypeHTTPS) {
    std::vector<std::string> parts;
    std::string alpn;
    bool v4 = false, v6 = false;
    for (size_t i = 0; i < m.Count(Section::Answer); ++i) {
      if (m.RecordType(Section::Answer, i) != kTypeHTTPS) continue;
      for (const auto& p : m.SvcParams(i)) {
        // Takes the protocol list of the first record that has one, so lists from several records
        // are not run together.
        if (p.key == 1 && alpn.empty()) {
          for (size_t k = 0; k < p.value.size();) {
            // The value is a row of strings with a length byte before each: 2 h 2 2 h 3 reads as
            // "h2,h3". A length beyond the bytes that remain ends the loop, so a cut-off value is
            // not read past its end.
            size_t len = p.value[k++];
            if (len > p.value.size() - k) break;
            if (!alpn.empty()) alpn += ",";
            alpn.append(p.value.begin() + static_cast<ptrdiff_t>(k),
                        p.value.begin() + static_cast<ptrdiff_t>(k + len));
            k += len;
          }
        }
        if (p.key == 4 && !p.value.empty()) v4 = true;
        if (p.key == 6 && !p.value.empty()) v6 = true;
      }
    }
    if (!alpn.empty()) parts.push_back("alpn:" + alpn);
    if (v4) parts.push_back("ipv4hint");
    if (v6) parts.push_back("ipv6hint");
    std::string info;
    for (const auto& p : parts) info += (info.empty() ? "" : ";") + p;
    // For example "[alpn:h2,h3;ipv4hint]" and then the type name; the brackets stay empty when no
    // such parameter is present.
    return Format("[%s] %s", info, type);
  }
  return Format("%v %s", m.AnswerAddresses(), type);
}

}  // namespace torvane::dns
