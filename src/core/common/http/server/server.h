#pragma once
// An HTTP/1.1 server over our connections: an accept loop on a net::Listener, one task per
// connection (torvane::StartTask), keep-alive, request bodies read on demand (so a handler can cap
// what it reads), buffered or streamed replies, and connection take-over for upgrades.
//
//   httpserver::Server srv(router.AsHandler());
//   StartTask("api", [&] { Error e = srv.Serve(listener); ... });   // ErrServerClosed after Close
//   srv.Close();
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "core/common/http/server/http.h"
#include "core/common/net/conn.h"

namespace torvane::httpserver {

// "http: Server closed": what Serve returns once Close was called.
extern const Error ErrServerClosed;

struct ServerOptions {
  size_t max_header_bytes = 64 * 1024;      // request line and header fields
  size_t max_body_bytes = 8 * 1024 * 1024;  // what Request::BodyText accepts
  // How long a request's head may take to arrive once the connection waits for one; zero: no
  // limit. Bodies and replies are not bounded by it.
  Duration header_timeout{};
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts until the listener fails or Close is called; returns the reason (ErrServerClosed
  // after Close). Each connection is served on its own task.
  Error Serve(net::ListenerPtr listener);
  // Serves one connection on the calling task until it ends.
  void ServeConn(const net::ConnPtr& conn);
  // Closes the listeners and every open connection (taken-over ones too) and waits until
  // their tasks have ended; idempotent. Not to be called from a handler.
  void Close();

 private:
  struct State;
  static void ServeConnState(const std::shared_ptr<State>& state, const net::ConnPtr& conn);
  std::shared_ptr<State> state_;
};

}  // namespace torvane::httpserver
