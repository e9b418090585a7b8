#pragma once
// The DNS service every entry point of the core's own DNS answers through (the DNS outbound,
// the control API, later the DNS server and the TUN hijack): the hosts table first, then the
// resolver. The executor installs one per configuration with DNS on; with none installed
// serving fails and the relays answer SERVFAIL.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/enhancer.h"
#include "core/dns/message.h"
#include "core/dns/resolver.h"
#include "core/dns/wire.h"

namespace torvane::dns {

extern const Error ErrNeedQuestion;  // "at least one question is required"

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<Message> ServeMsg(const ContextPtr& ctx, const Message& request) = 0;
  // The answer ServeMsg gives when it can be made here and now, without waiting for an
  // upstream or the disk (hosts, an in-memory fake-IP pool, a fresh cached answer); nullopt
  // when ServeMsg must run. Servers call it on their read loop before handing a query on.
  virtual std::optional<Message> ServeLocal(const Message&) { return std::nullopt; }
  // The answer ServeLocal gives, packed straight into out, for a query wire::ParseQuery read,
  // when it is one the service writes without building messages (a fake address from a pool
  // kept in memory, a fresh cached answer) and fits in out; 0 otherwise, and ServeLocal decides.
  virtual size_t ServeWire(const wire::Query&, std::span<uint8_t>) { return 0; }
};
using ServicePtr = std::shared_ptr<Service>;

// The addresses the hosts table holds for a name (aliases followed), or nullopt.
using HostsFunc = std::function<std::optional<resolver::IPList>(std::string_view host)>;

// The alias domain the hosts table's entry for a name holds, or nullopt (no entry, or an entry
// of addresses).
using AliasFunc = std::function<std::optional<std::string>(std::string_view host)>;

// The chain: hosts (when hosts is given) answering A and AAAA with TTL 10 (with aliases, a CNAME
// question gets the alias, and an alias whose target has no entry is answered as the target
// with a CNAME in front); with an enhancer in
// fake-ip mode, the fake-IP pools (A, AAAA; SVCB and HTTPS answered empty) for names the
// skipper does not skip; then the resolver (AAAA answered empty while ipv6 is off). With an
// enhancer in fake-ip or redir-host mode, the addresses answered by hosts and resolver are
// remembered in its mapping. Answers made here never carry the AD flag.
ServicePtr NewService(Resolvers resolvers, bool ipv6, HostsFunc hosts,
                      EnhancerPtr enhancer = nullptr, AliasFunc aliases = nullptr);

void SetService(ServicePtr s);
ServicePtr CurrentService();
// Through the installed service; resolver::ErrIPNotFound with none.
Result<Message> ServeMsg(const ContextPtr& ctx, const Message& request);

// Makes answer the reply to request: its id, opcode, first question, RD and CD, QR set; the
// answer's own response code is kept.
void MakeReply(Message& answer, const Message& request);

// Answers one packed query. A query that does not parse is an error and gets no answer; a
// failure to serve is answered SERVFAIL. With max_size above 0 the answer is truncated to it.
Result<std::vector<uint8_t>> RelayDnsPacket(const ContextPtr& ctx, std::span<const uint8_t> payload,
                                            size_t max_size);

// Serves length-prefixed queries on a stream one after the other until it ends; a query
// announced past 16384 bytes ends it. Read trouble ends it quietly; an answering or write error
// is returned. The connection is closed on the way out.
inline constexpr size_t kMaxStreamQuery = 16384;
Error RelayDnsConn(const ContextPtr& ctx, net::Conn& conn, Duration read_timeout);

}  // namespace torvane::dns
