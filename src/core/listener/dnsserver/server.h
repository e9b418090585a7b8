#pragma once
// The core's own DNS server: UDP and TCP on the one "listen" address of the DNS section, every
// question answered through the DNS service (hosts, fake-IP, mapping, resolver).
//
// UDP is read in batches on a few sockets that share the address. The answers that need no
// waiting (hosts, fake-IP pools kept in memory, fresh cached answers) are made on the read loop,
// the plainest of them straight on the wire without building messages, and leave in one system
// call per batch. The rest go to a bounded pool of worker tasks with a queue as long (a datagram
// that finds every worker busy and the queue full is dropped, as a busy server drops on the wire);
// answers are cut to the client's advertised size (512 bytes without EDNS) with TC set. TCP carries
// length-prefixed messages, several queries one after the other on a connection, which is closed
// after an idle limit.
//
// One server per core (see hub::Core): ReCreateServer and Bound act on the running core's. A
// process without a core gets one made at first use. ReCreateServer with the address it runs on
// only swaps the service; any other address (or none) first stops everything of the old server,
// sockets and loops.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"
#include "core/dns/service.h"

namespace torvane::listener::dnsserver {

// Datagrams answered at once, and as many waiting; more are dropped.
inline constexpr size_t kMaxUdpWorkers = 256;
// UDP sockets on the one address (SO_REUSEPORT), each with its read loop: one per runtime
// worker, at most this many.
inline constexpr size_t kMaxUdpSockets = 8;
// Datagrams one read takes at most (recvmmsg), whose answers leave together (sendmmsg).
inline constexpr size_t kUdpBatch = 32;
// A TCP connection with no query for this long is closed.
inline constexpr Duration kTcpIdle = std::chrono::seconds(10);
// Replaces the idle limit of connections accepted afterwards (tests shorten it). A test knob of
// the process, not a core's setting.
void SetTcpIdle(Duration d);
// The budget of one answer (the resolver's own budgets bound it sooner).
inline constexpr Duration kServeBudget = std::chrono::seconds(10);

// The server of one core; one that ends stops its server.
struct ServerState;  // server.cpp
std::shared_ptr<ServerState> NewServerState();
utils::CurrentSlot<ServerState>& ServerSlot();

// Starts, swaps or stops the server (see above). An empty address or no service stops it; a
// port that is empty or "0" stops it silently; an address that does not split is logged as
// "Start DNS server error: %s". Each part that fails to listen is logged and left stopped.
void ReCreateServer(std::string_view address, dns::ServicePtr service);

// The bound addresses of the running parts ("" for a part not running), for tests and logs.
struct BoundAddresses {
  std::string udp;
  std::string tcp;
};
BoundAddresses Bound();

// One request as the server answers it: the reply to a packed query, or an error (the query does
// not parse: no reply is sent). A failure to serve is answered SERVFAIL; with max_size above 0
// the reply is cut to it.
Result<std::vector<uint8_t>> ServeDNS(const dns::ServicePtr& service,
                                      std::span<const uint8_t> query, size_t max_size);
// One TCP connection as the server serves it: length-prefixed queries until the client ends,
// sends something that is no query, or stays idle past the limit. Closes conn.
void ServeStream(const dns::ServicePtr& service, net::Conn& conn);

}  // namespace torvane::listener::dnsserver
