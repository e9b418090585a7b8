#include "core/dns/service.h"

#include <array>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/dns/client.h"
#include "core/dns/state.h"
#include "core/log/log.h"

namespace torvane::dns {

const Error ErrNeedQuestion = Error::Sentinel("at least one question is required");

namespace {

constexpr uint32_t kHostsTTL = 10;
constexpr Duration kRelayBudget = std::chrono::seconds(5);
// How long a query waits for the rule sets of the fake-IP filter to finish their first load
// before the name gets its real address.
constexpr Duration kFilterWait = std::chrono::seconds(2);

// The chain of one question: hosts table, fake-IP pools (fake-ip mode), the address-to-host
// mapping (any mode but normal), then the resolver.
class ChainService final : public Service {
 public:
  ChainService(Resolvers rs, bool ipv6, HostsFunc hosts, EnhancerPtr enhancer, AliasFunc aliases)
      : rs_(std::move(rs)),
        ipv6_(ipv6),
        hosts_(std::move(hosts)),
        aliases_(std::move(aliases)),
        enhancer_(std::move(enhancer)) {
    if (enhancer_ && enhancer_->Mode() == constant::DNSMode::DNSNormal) enhancer_ = nullptr;
  }

  Result<Message> ServeMsg(const ContextPtr& ctx, const Message& req) override {
    if (req.Opcode() != kOpcodeQuery) return NotImplemented(req);
    auto q = req.FirstQuestion();
    if (!q) return ErrNeedQuestion;
    if (hosts_ && IsIPRequest(*q)) {
      if (q->type == kTypeCNAME) {
        if (auto answer = CnameFromHosts(req, *q)) return std::move(*answer);
      } else if (auto answer = FromHosts(req, *q)) {
        return std::move(*answer);
      } else if (auto target = DanglingAlias(Host(*q))) {
        return ThroughAlias(ctx, req, *q, *target);
      }
    }
    if (enhancer_ && enhancer_->FakeIPEnabled() && !SkippedWaiting(ctx, Host(*q))) {
      if (auto answer = FromFakeIP(req, *q)) return std::move(*answer);
    }
    auto r = Resolve(ctx, req, *q);
    if (r.ok() && enhancer_ && IsIPRequest(*q)) Remember(*r, *q);
    return r;
  }

  std::optional<Message> ServeLocal(const Message& req) override {
    if (req.Opcode() != kOpcodeQuery) return NotImplemented(req);
    auto q = req.FirstQuestion();
    if (!q) return std::nullopt;
    if (hosts_ && IsIPRequest(*q)) {
      if (q->type == kTypeCNAME) {
        if (auto answer = CnameFromHosts(req, *q)) return answer;
      } else if (auto answer = FromHosts(req, *q)) {
        return answer;
      } else if (DanglingAlias(Host(*q))) {
        return std::nullopt;  // the target is resolved through the chain
      }
    }
    if (enhancer_ && enhancer_->FakeIPEnabled()) {
      // A pool kept in the cache file writes to the disk for a new name: that waits for a worker.
      if (!LocalPools()) return std::nullopt;
      // While the filter's rule sets load, the full road answers (it waits for them).
      const auto skipped = Skipped(Host(*q));
      if (!skipped) return std::nullopt;
      if (!*skipped)
        if (auto answer = FromFakeIP(req, *q)) return answer;
    }
    if (!ipv6_ && q->type == kTypeAAAA) return EmptyAnswer(req);
    if (!rs_.Main) return std::nullopt;
    auto r = rs_.Main->CachedAnswer(req);
    if (!r) return std::nullopt;
    MakeReply(*r, req);
    r->SetAuthoritative(true);
    if (enhancer_ && IsIPRequest(*q)) Remember(*r, *q);
    return r;
  }

  size_t ServeWire(const wire::Query& q, std::span<uint8_t> out) override {
    if (q.qclass != kClassINET) return 0;
    const bool ip_request = q.qtype == kTypeA || q.qtype == kTypeAAAA || q.qtype == kTypeCNAME;
    // A name the hosts table knows, as addresses or as an alias, is answered by ServeLocal.
    if (hosts_ && ip_request) {
      if (hosts_(q.Host())) return 0;
      if (aliases_ && aliases_(q.Host())) return 0;
    }
    if (enhancer_ && enhancer_->FakeIPEnabled()) {
      if (!LocalPools()) return 0;
      const auto skipped = Skipped(q.Host());
      if (!skipped) return 0;  // the filter's rule sets are loading: the full road waits
      if (!*skipped) {
        fakeip::Pool* pool = q.qtype == kTypeA      ? enhancer_->Pool4().get()
                             : q.qtype == kTypeAAAA ? enhancer_->Pool6().get()
                                                    : nullptr;
        if (pool == nullptr) {
          // No pool for the family (IPv6 off), SVCB and HTTPS: answered empty.
          if (q.qtype == kTypeA || q.qtype == kTypeAAAA || q.qtype == kTypeSVCB ||
              q.qtype == kTypeHTTPS)
            return WriteEmptyAnswer(q, out.first(std::min(out.size(), q.UdpLimit())));
        } else {
          const net::IP ip = pool->Lookup(q.Host());
          const size_t n = WriteAddressAnswer(q, ip, enhancer_->FakeIPTTL(),
                                              out.first(std::min(out.size(), q.UdpLimit())));
          return n;
        }
      }
    }
    if (!ipv6_ && q.qtype == kTypeAAAA)
      return WriteEmptyAnswer(q, out.first(std::min(out.size(), q.UdpLimit())));
    if (!rs_.Main) return 0;
    const size_t n = rs_.Main->CachedWire(q, out.first(std::min(out.size(), q.UdpLimit())));
    if (n == 0 || !enhancer_ || !ip_request) return n;
    // The addresses of a cached answer are remembered as ServeLocal remembers them; an answer
    // whose addresses cannot all be read here is left to it.
    return RememberWire(out.first(n), q.Host()) ? n : 0;
  }

 private:
  // Whether the fake-IP filter gives host its real address; none while the decision waits for
  // a rule set's first load.
  std::optional<bool> Skipped(std::string_view host) const {
    const auto& skip = enhancer_->Skipper();
    if (!skip) return false;
    return skip->Decide(host);
  }

  // Skipped, waiting for the filter's rule sets within the query's time.
  bool SkippedWaiting(const ContextPtr& ctx, std::string_view host) const {
    const auto& skip = enhancer_->Skipper();
    if (!skip) return false;
    TimePoint until = After(kFilterWait);
    if (auto deadline = ctx ? ctx->Deadline() : std::nullopt) until = std::min(until, *deadline);
    return skip->DecideWaiting(host, until);
  }

  // Whether neither fake-IP pool keeps its mappings in the cache file.
  bool LocalPools() const {
    for (const auto* pool : {enhancer_->Pool4().get(), enhancer_->Pool6().get()})
      if (pool != nullptr && pool->Persistent()) return false;
    return true;
  }

  static std::string Host(const Question& q) {
    std::string host = q.name;
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
  }

  // Only standard queries are served: STATUS, UPDATE, NOTIFY and the obsolete inverse query
  // are refused as not implemented rather than read as questions (an UPDATE's zone would
  // otherwise get an address).
  static Message NotImplemented(const Message& req) {
    Message m;
    MakeReply(m, req);
    m.SetRcode(kRcodeNotImplemented);
    return m;
  }

  // Marks an answer made here: authoritative, recursion available, and never authenticated
  // (nothing here was validated, whatever the query's AD bit asked).
  static void Finish(Message& m, const Message& req) {
    MakeReply(m, req);
    m.SetRcode(kRcodeSuccess);
    m.SetAuthoritative(true);
    m.SetRecursionAvailable(true);
    m.SetAuthenticatedData(false);
  }

  Result<Message> Resolve(const ContextPtr& ctx, const Message& req, const Question& q) {
    if (!ipv6_ && q.type == kTypeAAAA) return EmptyAnswer(req);
    if (!rs_.Main) return resolver::ErrIPNotFound;
    auto r = rs_.Main->Exchange(ctx, req);
    if (!r.ok()) {
      log::Debugln("[DNS Server] Exchange %s failed: %v", req.QuestionText(), r.error());
      return r.error();
    }
    MakeReply(*r, req);
    r->SetAuthoritative(true);
    return r;
  }

  // Stores every global unicast address of the answer for the question's name.
  void Remember(const Message& answer, const Question& q) {
    auto* mapping = enhancer_->MappingCache();
    if (mapping == nullptr) return;
    const std::string host = Host(q);
    const int64_t now = lru::UnixNow();
    for (size_t i = 0; i < answer.Count(Section::Answer); ++i) {
      const uint16_t type = answer.RecordType(Section::Answer, i);
      if (type != kTypeA && type != kTypeAAAA) continue;
      std::string text = answer.RecordText(Section::Answer, i);
      const size_t sp = text.find_last_of(" \t");
      auto ip = net::IP::Parse(std::string_view(text).substr(sp == std::string::npos ? 0 : sp + 1));
      if (!ip.ok()) continue;
      const net::IP a = ip->Unmap();
      if (!a.IsGlobalUnicast()) continue;
      uint32_t ttl = answer.RecordTtl(Section::Answer, i);
      if (ttl == 0) ttl = 1;
      mapping->SetWithExpire(a, host, lru::WallTime(std::chrono::seconds(now + ttl)));
    }
  }

  // Remember for a packed answer: every global unicast address of its answer section under
  // host, until the record's TTL (at least a second) runs out.
  bool RememberWire(std::span<const uint8_t> answer, std::string_view host) {
    std::array<wire::AnswerAddress, 64> found;
    size_t count = 0;
    if (!wire::FindAnswerAddresses(answer, found, count)) return false;
    auto* mapping = enhancer_->MappingCache();
    if (mapping == nullptr || count == 0) return true;
    const int64_t now = lru::UnixNow();
    for (size_t i = 0; i < count; ++i) {
      const auto bytes = answer.subspan(found[i].offset, found[i].length);
      const net::IP a = net::IP::FromBytes(bytes).Unmap();
      if (!a.IsGlobalUnicast()) continue;
      const uint32_t ttl = found[i].ttl == 0 ? 1 : found[i].ttl;
      mapping->SetWithExpire(a, std::string(host), lru::WallTime(std::chrono::seconds(now + ttl)));
    }
    return true;
  }

  // The fake-IP answer of a name the filter does not skip (the caller asks the filter).
  std::optional<Message> FromFakeIP(const Message& req, const Question& q) {
    const std::string host = Host(q);
    fakeip::Pool* pool = nullptr;
    if (q.type == kTypeA) {
      pool = enhancer_->Pool4().get();
    } else if (q.type == kTypeAAAA) {
      pool = enhancer_->Pool6().get();
    } else if (q.type == kTypeSVCB || q.type == kTypeHTTPS) {
      Message m = EmptyAnswer(req);
      m.SetAuthenticatedData(false);
      return m;
    } else {
      return std::nullopt;
    }
    if (pool == nullptr) {
      Message m = EmptyAnswer(req);
      m.SetAuthenticatedData(false);
      return m;
    }
    const net::IP ip = pool->Lookup(host);
    Message m = req.Copy();
    m.ClearSection(Section::Answer);
    m.ClearSection(Section::Authority);
    m.ClearSection(Section::Additional);
    if (Error e = m.AddAddressRecord(Section::Answer, ip, enhancer_->FakeIPTTL()))
      return std::nullopt;
    SetMsgTTL(m, enhancer_->FakeIPTTL());
    Finish(m, req);
    return m;
  }

  // The alias a hosts entry names for host, followed while the table has entries for it, when
  // the last alias has none (the table cannot answer it with addresses).
  std::optional<std::string> DanglingAlias(std::string name) const {
    if (!aliases_) return std::nullopt;
    std::optional<std::string> last;
    for (int hop = 0; hop < 16; ++hop) {
      auto next = aliases_(name);
      if (!next) break;
      last = *next;
      name = *next;
    }
    if (!last || hosts_(*last)) return std::nullopt;
    return last;
  }

  // A CNAME question for a hosts alias: one CNAME record.
  std::optional<Message> CnameFromHosts(const Message& req, const Question& q) {
    if (!aliases_) return std::nullopt;
    auto target = aliases_(Host(q));
    if (!target) return std::nullopt;
    Message m = req.Copy();
    m.ClearSection(Section::Answer);
    if (m.AddRecord(Section::Answer, Format("%s %d IN CNAME %s.", q.name, kHostsTTL, *target)))
      return std::nullopt;
    Finish(m, req);
    return m;
  }

  // An alias whose target the table does not hold: the rest of the chain answers the target,
  // and the reply gets the request's id and question back with the CNAME in front.
  Result<Message> ThroughAlias(const ContextPtr& ctx, const Message& req, const Question& q,
                               const std::string& target) {
    Message sub = req.Copy();
    sub.ClearQuestions();
    sub.AddQuestion(target + ".", q.type, q.cls);
    const Question sq{target + ".", q.type, q.cls};
    std::optional<Message> fake;
    if (enhancer_ && enhancer_->FakeIPEnabled() && !SkippedWaiting(ctx, target))
      fake = FromFakeIP(sub, sq);
    Result<Message> r = fake ? Result<Message>(std::move(*fake)) : Resolve(ctx, sub, sq);
    if (!r.ok()) return r;
    if (enhancer_ && !fake) Remember(*r, sq);
    Message out = r->Copy();
    out.ClearSection(Section::Answer);
    (void)out.AddRecord(Section::Answer, Format("%s %d IN CNAME %s.", q.name, kHostsTTL, target));
    for (size_t i = 0; i < r->Count(Section::Answer); ++i)
      (void)out.AddRecord(Section::Answer, r->RecordText(Section::Answer, i));
    MakeReply(out, req);
    return out;
  }

  std::optional<Message> FromHosts(const Message& req, const Question& q) {
    const std::string host = Host(q);
    auto ips = hosts_(host);
    if (!ips) return std::nullopt;
    Message m = req.Copy();
    m.ClearSection(Section::Answer);
    const bool want4 = q.type == kTypeA;
    auto* mapping = enhancer_ ? enhancer_->MappingCache() : nullptr;
    const int64_t now = lru::UnixNow();
    for (const auto& ip : *ips) {
      if (ip.Is4() != want4) continue;
      (void)m.AddRecord(Section::Answer, Format("%s %d IN %s %s", q.name, kHostsTTL,
                                                want4 ? "A" : "AAAA", ip.String()));
      if (mapping)
        mapping->SetWithExpire(ip.Unmap().WithZone(""), host,
                               lru::WallTime(std::chrono::seconds(now + kHostsTTL)));
    }
    Finish(m, req);
    return m;
  }

  Resolvers rs_;
  bool ipv6_;
  HostsFunc hosts_;
  AliasFunc aliases_;
  EnhancerPtr enhancer_;
};

}  // namespace

ServicePtr NewService(Resolvers resolvers, bool ipv6, HostsFunc hosts, EnhancerPtr enhancer,
                      AliasFunc aliases) {
  return std::make_shared<ChainService>(std::move(resolvers), ipv6, std::move(hosts),
                                        std::move(enhancer), std::move(aliases));
}

void SetService(ServicePtr s) {
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  state->service = std::move(s);
}

ServicePtr CurrentService() {
  const std::shared_ptr<State> state = StateSlot().Get();
  std::lock_guard lk(state->mu);
  return state->service;
}

Result<Message> ServeMsg(const ContextPtr& ctx, const Message& request) {
  ServicePtr s = CurrentService();
  if (!s) return resolver::ErrIPNotFound;
  return s->ServeMsg(ctx, request);
}

void MakeReply(Message& answer, const Message& request) {
  answer.SetId(request.Id());
  answer.SetResponse(true);
  answer.SetOpcode(request.Opcode());
  answer.SetRecursionDesired(request.RecursionDesired());
  answer.SetCheckingDisabled(request.CheckingDisabled());
  answer.ClearQuestions();
  if (auto q = request.FirstQuestion()) answer.AddQuestion(q->name, q->type, q->cls);
}

Result<std::vector<uint8_t>> RelayDnsPacket(const ContextPtr& ctx, std::span<const uint8_t> payload,
                                            size_t max_size) {
  auto req = Message::Parse(payload);
  if (!req.ok()) return req.error();
  auto answer = ServeMsg(ctx, *req);
  if (!answer.ok()) {
    Message fail;
    MakeReply(fail, *req);
    fail.SetRcode(kRcodeServerFailure);
    return fail.Pack();
  }
  MakeReply(*answer, *req);
  if (max_size > 0) answer->Truncate(max_size);
  return answer->Pack();
}

Error RelayDnsConn(const ContextPtr& ctx, net::Conn& conn, Duration read_timeout) {
  std::vector<uint8_t> buf(kMaxStreamQuery + 2);
  Error out;
  for (;;) {
    if (read_timeout > Duration::zero()) conn.SetReadDeadline(Now() + read_timeout);
    uint8_t len[2];
    if (net::ReadFull(conn, len).err) break;
    const size_t n = static_cast<size_t>(len[0] << 8 | len[1]);
    if (n > kMaxStreamQuery) break;
    if (net::ReadFull(conn, std::span<uint8_t>(buf.data(), n)).err) break;
    auto [mctx, cancel] = WithTimeout(ctx, kRelayBudget);
    auto answer = RelayDnsPacket(mctx, std::span<const uint8_t>(buf.data(), n), 0);
    cancel();
    if (!answer.ok()) {
      out = answer.error();
      break;
    }
    std::vector<uint8_t> framed;
    framed.reserve(answer->size() + 2);
    framed.push_back(static_cast<uint8_t>(answer->size() >> 8));
    framed.push_back(static_cast<uint8_t>(answer->size()));
    framed.insert(framed.end(), answer->begin(), answer->end());
    if (auto w = conn.Write(framed); w.err) {
      out = w.err;
      break;
    }
  }
  conn.Close();
  return out;
}

}  // namespace torvane::dns
