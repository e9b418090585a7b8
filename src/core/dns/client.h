#pragma once
// Upstream DNS clients: every kind of nameserver (plain UDP and TCP, fixed answers, the system's
// servers, ...) and the wrappers that adjust queries and replies answer through one contract.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/constant/adapters.h"
#include "core/dns/message.h"

namespace torvane::dns {

class Client {
 public:
  virtual ~Client() = default;
  // The text that names the upstream in logs ("udp://1.2.3.4:53").
  virtual std::string Address() const = 0;
  // One query, one reply; the query is not changed and the reply belongs to the caller.
  virtual Result<Message> Exchange(const ContextPtr& ctx, const Message& query) = 0;
  // Drops pooled connections (for clients that keep any).
  virtual void ResetConnection() {}
  // The fixed-answer client when this is one that no wrapper encloses.
  virtual bool IsFixedAnswer() const { return false; }
};
using ClientPtr = std::shared_ptr<Client>;

using Params = std::map<std::string, std::string>;

// A plain client over UDP ("udp") or TCP (kind beginning with "tcp") to host:port, dialling
// through dialer. A truncated UDP reply is asked again once over TCP.
ClientPtr NewPlainClient(std::string_view addr, std::string_view kind, constant::DialerPtr dialer);

// DNS over TLS to host:port ("skip-cert-verify", "disable-reuse"), with a pool of up to 8 idle
// connections.
ClientPtr NewTLSClient(std::string_view addr, const Params& params, constant::DialerPtr dialer);

// DNS over QUIC (RFC 9250) to host:port ("skip-cert-verify"): one cached connection, a stream
// per query.
ClientPtr NewQUICClient(std::string_view addr, const Params& params, constant::DialerPtr dialer);

// DNS over HTTPS (or plain "http://") to the URL, GET over HTTP/1.1 ("skip-cert-verify").
ClientPtr NewHTTPSClient(std::string_view url, const Params& params, bool prefer_h3,
                         constant::DialerPtr dialer);

// The six names of fixed response codes, and their codes; -1 for any other name.
int RcodeByName(std::string_view name);
// Answers every query at once with the code, without network traffic.
ClientPtr NewRcodeClient(std::string_view name);

// The client wrapped to send a client-subnet option ("ecs", "ecs-override"), or unchanged.
ClientPtr WrapWithClientSubnet(ClientPtr client, const Params& params);
// The client wrapped to answer the disabled types empty ("disable-ipv4", "disable-ipv6",
// "disable-qtype-N"), or unchanged.
ClientPtr WrapWithDisabledTypes(ClientPtr client, const Params& params);
// The set of types the disabled-types parameters name.
std::set<uint16_t> DisabledTypes(const Params& params);

// The reply for a question answered empty: the query's id, opcode (and for a standard query its
// RD and CD), the first question, no records, AA and RA set, NOERROR.
Message EmptyAnswer(const Message& query);

// Sends one query over conn and reads its reply. On a datagram connection replies that do not
// match the query's id and question are skipped until the deadline; on a stream connection
// messages carry a 2-byte length, and a reply with another id fails with "id mismatch".
Result<Message> ExchangeConn(net::Conn& conn, const Message& query, bool stream,
                             TimePoint deadline);

// Runs fn on a task of its own and waits for its result or for the end of ctx (then ctx's
// error is returned while fn runs on to its end; its result is dropped).
Result<Message> ExchangeOnTask(const ContextPtr& ctx, std::string_view name,
                               std::function<Result<Message>()> fn);

// The receive size for a query: its advertised EDNS payload size when at least 512, else 4096.
size_t ReceiveSize(const Message& query);

}  // namespace torvane::dns
