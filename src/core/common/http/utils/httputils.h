#pragma once
// Helpers for streams carried over HTTP (gRPC, split HTTP and the like): `NetAddr` lets such a
// stream report the addresses of the HTTP connection under it, filled from the incoming request
// on the server side or from the client's connection trace; `CloseTransport` closes an HTTP
// transport completely.
#include <functional>
#include <mutex>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/common/runtime/context.h"

namespace torvane::httputils {

// The addresses of the HTTP connection a stream travels on. Safe to fill and read from
// different tasks.
class NetAddr {
 public:
  net::Addr RemoteAddr() const {
    std::lock_guard lk(mu_);
    return remote_;
  }
  net::Addr LocalAddr() const {
    std::lock_guard lk(mu_);
    return local_;
  }
  void SetRemoteAddr(net::Addr a) {
    std::lock_guard lk(mu_);
    remote_ = std::move(a);
  }
  void SetLocalAddr(net::Addr a) {
    std::lock_guard lk(mu_);
    local_ = std::move(a);
  }

 private:
  mutable std::mutex mu_;
  net::Addr remote_;
  net::Addr local_;
};

// The context key under which the HTTP server stores a request's local address (a net::Addr).
extern const char kLocalAddrContextKey;

// Fills addr from an incoming request: its remote-address text ("host:port"; an IP host becomes
// the TCP address with that IP unmapped and the port, 0 when it is not a number; a name host
// gives no IP) and the local address the server put into the request's context. Parts that
// are missing or do not parse leave addr's value as it was.
void SetAddrFromRequest(NetAddr& addr, std::string_view remote_addr, const ContextPtr& request_ctx);

// The hook an HTTP client calls when it has obtained the connection for a request.
struct ClientTrace {
  std::function<void(const net::Addr& local, const net::Addr& remote)> GotConn;
};
// The context key of a ClientTrace (stored as std::shared_ptr<const ClientTrace>).
extern const char kClientTraceContextKey;
// ctx with a trace that stores the obtained connection's addresses into addr, which must outlive
// the requests made with the context.
ContextPtr NewAddrContext(NetAddr& addr, const ContextPtr& ctx);
// The trace of ctx, or nullptr.
std::shared_ptr<const ClientTrace> ClientTraceFrom(const ContextPtr& ctx);

// The optional operations of an HTTP transport.
class IdleConnectionsCloser {
 public:
  virtual ~IdleConnectionsCloser() = default;
  virtual void CloseIdleConnections() = 0;
};
class Http2ConnectionsCloser {
 public:
  virtual ~Http2ConnectionsCloser() = default;
  virtual void CloseHttp2Connections() = 0;
};
class TransportCloser {
 public:
  virtual ~TransportCloser() = default;
  virtual void Close() = 0;
};

// Calls each operation that transport offers, in this order: idle connections, HTTP/2
// connections, the transport itself.
template <typename Transport>
void CloseTransport(Transport* transport) {
  if (!transport) return;
  if (auto* c = dynamic_cast<IdleConnectionsCloser*>(transport)) c->CloseIdleConnections();
  if (auto* c = dynamic_cast<Http2ConnectionsCloser*>(transport)) c->CloseHttp2Connections();
  if (auto* c = dynamic_cast<TransportCloser*>(transport)) c->Close();
}

}  // namespace torvane::httputils
