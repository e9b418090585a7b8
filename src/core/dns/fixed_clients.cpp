// The fixed-answer client and the two wrappers that adjust queries and replies.
#include <charconv>

#include "core/common/encoding/format.h"
#include "core/dns/client.h"
#include "core/log/log.h"

namespace torvane::dns {
namespace {

// Builds DNS clients that answer with a fixed response code and wrappers that adjust traffic
// around another client. The fixed client replies from the query alone, without any network
// exchange. Each wrapper holds an inner client: one sets a client subnet on a copy of the query
// before passing it on, the other refuses disabled query types and strips their records from
// replies. The Wrap functions read string parameters and hand back the client they were given when
// nothing applies, so wrappers can be stacked.
struct NamedRcode {
  const char* name;
  int code;
};
constexpr NamedRcode kRcodes[] = {{"success", 0},    {"format_error", 1},    {"server_failure", 2},
                                  {"name_error", 3}, {"not_implemented", 4}, {"refused", 5}};

class RcodeClient final : public Client {
 public:
  RcodeClient(int code, std::string addr) : code_(code), addr_(std::move(addr)) {}
  std::string Address() const override { return addr_; }
  Result<Message> Exchange(const ContextPtr&, const Message& query) override {
    Message m = query.Copy();
    m.SetResponse(true);
    m.SetRcode(code_);
    return m;
  }
  bool IsFixedAnswer() const override { return true; }

 private:
  int code_;
  std::string addr_;
};

class ClientSubnetClient final : public Client {
 public:
  ClientSubnetClient(ClientPtr inner, net::Prefix prefix, bool override)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), override_(override) {}
  std::string Address() const override { return inner_->Address(); }
  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    // The query is const and stays the caller's, so the subnet goes on a copy.
    Message copy = query.Copy();
    copy.SetClientSubnet(prefix_, override_);
    return inner_->Exchange(ctx, copy);
  }
  void ResetConnection() override { inner_->ResetConnection(); }

 private:
  ClientPtr inner_;
  net::Prefix prefix_;
  bool override_;
};

class DisabledTypesClient final : public Client {
 public:
  DisabledTypesClient(ClientPtr inner, std::set<uint16_t> types)
      : inner_(std::move(inner)), types_(std::move(types)) {}
  std::string Address() const override { return inner_->Address(); }
  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    // One question of a disabled type is enough to answer the whole query empty, without asking
    // the inner client.
    for (const auto& q : query.Questions())
      if (types_.count(q.type)) return EmptyAnswer(query);
    auto reply = inner_->Exchange(ctx, query);
    if (!reply.ok()) return reply;
    auto drop = [this](uint16_t t) { return types_.count(t) != 0; };
    for (Section s : {Section::Answer, Section::Authority, Section::Additional})
      reply->RemoveRecords(s, drop);
    if (types_.count(kTypeOPT)) reply->RemoveOpt();
    return reply;
  }
  void ResetConnection() override { inner_->ResetConnection(); }

 private:
  ClientPtr inner_;
  std::set<uint16_t> types_;
};

// A missing key and an empty value look the same to callers.
std::string ParamOf(const Params& params, const char* key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

// Matches the exact, case-sensitive name; -1 cannot clash with a table entry, as those start at 0.
int RcodeByName(std::string_view name) {
  for (const auto& r : kRcodes)
    if (name == r.name) return r.code;
  return -1;
}

ClientPtr NewRcodeClient(std::string_view name) {
  int code = RcodeByName(name);
  // The configuration refuses other names; a stray one answers as a server failure.
  if (code < 0) code = kRcodeServerFailure;
  // The address keeps the given name even when the code fell back.
  return std::make_shared<RcodeClient>(code, "rcode://" + std::string(name));
}

ClientPtr WrapWithClientSubnet(ClientPtr client, const Params& params) {
  const std::string ecs = ParamOf(params, "ecs");
  if (ecs.empty()) return client;
  net::Prefix prefix;
  // A prefix is tried first; a bare address then becomes a prefix of its full bit length, with any
  // zone removed.
  if (auto p = net::Prefix::Parse(ecs); p.ok() && p->IsValid()) {
    prefix = *p;
  } else if (auto ip = net::IP::Parse(ecs); ip.ok()) {
    net::IP plain = ip->WithZone("");
    prefix = net::Prefix(plain, plain.BitLen());
  } else {
    log::Warnln("DNS [%s] config with invalid ecs: %s", client->Address(), ecs);
    return client;
  }
  // Logged before the return below moves client away.
  log::Debugln("DNS [%s] config with ecs: %s", client->Address(), prefix.String());
  return std::make_shared<ClientSubnetClient>(std::move(client), prefix,
                                              ParamOf(params, "ecs-override") == "true");
}

// Only the exact value "true" disables a type. The set merges duplicates: disable-ipv4 and
// disable-qtype-1 yield one entry.
std::set<uint16_t> DisabledTypes(const Params& params) {
  std::set<uint16_t> types;
  if (ParamOf(params, "disable-ipv4") == "true") types.insert(kTypeA);
  if (ParamOf(params, "disable-ipv6") == "true") types.insert(kTypeAAAA);
  constexpr std::string_view kPrefix = "disable-qtype-";
  for (const auto& [key, value] : params) {
    if (!key.starts_with(kPrefix) || value != "true") continue;
    std::string_view num = std::string_view(key).substr(kPrefix.size());
    unsigned n = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    // The whole suffix must be a number, so "28x" is skipped. The range check precedes the 16-bit
    // cast, which would turn 65537 into 1.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty() || n > 65535) continue;
    // OPT is accepted whatever KnownType says, and DisabledTypesClient removes it with a separate
    // call.
    if (!KnownType(static_cast<uint16_t>(n)) && n != kTypeOPT) continue;
    types.insert(static_cast<uint16_t>(n));
  }
  return types;
}

ClientPtr WrapWithDisabledTypes(ClientPtr client, const Params& params) {
  auto types = DisabledTypes(params);
  if (types.empty()) return client;
  return std::make_shared<DisabledTypesClient>(std::move(client), std::move(types));
}

}  // namespace torvane::dns
