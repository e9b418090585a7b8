#pragma once
// HTTP/3 (RFC 9114) over a QUIC connection, both ends, in the shapes of the HTTP/2 layer
// (core/common/http2/session.h): a client connection whose requests stream their bodies both
// ways, a round tripper that keeps one connection per authority and dials through the caller's
// function, and a server that runs a handler task for every request stream (CONNECT and
// extended CONNECT included). Each side opens its control stream with SETTINGS and the two QPACK
// streams (which stay empty: no dynamic table), reads the peer's, and hands streams of an
// unknown type, or request streams whose first frame has an unknown type, to the caller's hook.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/http2/session.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/sync.h"
#include "core/transport/http3/settings.h"
#include "core/transport/quic/connection.h"
#include "core/transport/quic/endpoint.h"

namespace torvane::transport::http3 {

// A stream the connection does not know: a unidirectional stream of an unknown type, or a
// bidirectional stream whose first frame has a type HTTP/3 does not define. head holds the bytes
// already read after the type. Returns true when it takes the stream; otherwise a unidirectional
// stream is refused (H3_STREAM_CREATION_ERROR) and a request stream is read as HTTP/3 (the
// unknown frame skipped).
using StreamHook = std::function<bool(quic::StreamPtr stream, uint64_t type, Bytes head)>;

struct Options {
  // What we announce. The QPACK fields are ours to keep at 0 (no dynamic table).
  Settings settings;
  // A request or response head longer than this (as QPACK counts fields) is refused.
  size_t max_header_bytes = 64 * 1024;
  // Client: how long NewClientConnection waits for the server's SETTINGS.
  Duration settings_timeout = seconds(10);
  // Client: do not wait for the server's SETTINGS (requests in 0-RTT); extended CONNECT and
  // datagrams are then known only once they came.
  bool skip_settings_wait = false;
  // Client: send an extended CONNECT also to a server that did not announce
  // ENABLE_CONNECT_PROTOCOL (a service that takes it without saying so).
  bool extended_connect_unannounced = false;
  // The bytes of a body either side holds ahead of its reader.
  size_t body_capacity = 256 * 1024;
  StreamHook unknown_uni_stream;
  StreamHook unknown_bidi_stream;
};

// An HTTP datagram (RFC 9297) of one request stream.
struct Datagram {
  uint64_t stream_id = 0;
  Bytes payload;
};

class ClientConnection : public http2::ClientConnection {
 public:
  // The server's SETTINGS (defaults until they came).
  virtual Settings PeerSettings() const = 0;
  // The server allowed extended CONNECT (ENABLE_CONNECT_PROTOCOL).
  virtual bool SupportsExtendedConnect() const = 0;
  // Both sides announced H3_DATAGRAM and QUIC datagrams were negotiated.
  virtual bool SupportsDatagrams() const = 0;
  // The QUIC stream ID of a stream Open returned.
  static uint64_t StreamID(const http2::ClientStream& stream);
  virtual Error SendDatagram(uint64_t stream_id, ByteView payload) = 0;
  virtual Result<Datagram> ReceiveDatagram(const ContextPtr& ctx) = 0;
  virtual const quic::ConnectionPtr& Quic() const = 0;
};
using ClientConnectionPtr = std::shared_ptr<ClientConnection>;

// Opens our control and QPACK streams on conn (after its handshake, or in 0-RTT) and, unless
// options.skip_settings_wait, waits for the server's SETTINGS. The connection owns conn from
// here on: it closes conn when it fails, also here.
Result<ClientConnectionPtr> NewClientConnection(const ContextPtr& ctx, quic::ConnectionPtr conn,
                                                Options options = {});

// A server-side request stream: the HTTP/2 layer's stream, and the QUIC stream under it.
class ServerStream : public http2::ServerStream {
 public:
  virtual uint64_t StreamID() const = 0;
  virtual const quic::ConnectionPtr& Quic() const = 0;
  virtual Error SendDatagram(ByteView payload) = 0;
};

// One connection served: its handler tasks run until each request ends.
class ServerConn {
 public:
  virtual ~ServerConn() = default;
  // GOAWAY: no request after those already open is taken; open ones finish.
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
  virtual const quic::ConnectionPtr& Quic() const = 0;
  // The next HTTP datagram of any of this connection's requests.
  virtual Result<Datagram> ReceiveDatagram(const ContextPtr& ctx) = 0;
};
using ServerConnPtr = std::shared_ptr<ServerConn>;

// Serves HTTP/3 on conn until it ends; returns then, with conn closed. on_start, when given,
// receives the connection's handle first.
void ServeConn(quic::ConnectionPtr conn, http2::ServerHandler handler, Options options = {},
               std::function<void(const ServerConnPtr&)> on_start = nullptr);

// Serves every connection of a listener (an early one takes requests in 0-RTT), each in its own
// task, until Close.
class Server {
 public:
  Server(http2::ServerHandler handler, Options options = {})
      : handler_(std::move(handler)), options_(std::move(options)) {}
  ~Server() { Close(); }
  // Until the listener is closed; then ErrServerClosed.
  Error Serve(quic::ListenerPtr ln);
  // GOAWAY on every connection, then the listener and connections close.
  void Close();

 private:
  struct Shared {
    std::mutex mu;
    bool closed = false;
    std::vector<quic::ListenerPtr> listeners;
    std::vector<std::weak_ptr<ServerConn>> conns;
  };
  http2::ServerHandler handler_;
  Options options_;
  // Shared with the connections' tasks, which may start after the server is gone.
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Dials a QUIC connection to authority ("host:port"): the caller's choice of socket, TLS and
// 0-RTT.
using DialFunc =
    std::function<Result<quic::ConnectionPtr>(const ContextPtr& ctx, const std::string& authority)>;

struct Response {
  int status = 0;
  http2::Fields fields;
  Bytes body;
};

// Keeps one HTTP/3 connection per authority: a request tries the cached one first and dials
// through dial when there is none or it is broken. A request that fails because its connection
// did (GOAWAY, the peer closed it, 0-RTT refused) before any response is retried once on a new
// connection.
class RoundTripper {
 public:
  RoundTripper(DialFunc dial, Options options = {})
      : dial_(std::move(dial)), options_(std::move(options)) {}
  ~RoundTripper() { Close(); }
  // A usable connection to authority.
  Result<ClientConnectionPtr> Connection(const ContextPtr& ctx, const std::string& authority);
  // Opens a streamed request (as ClientConnection::Open) on a connection to head.authority.
  Result<http2::ClientStreamPtr> Open(const ContextPtr& ctx, const http2::RequestHead& head,
                                      std::shared_ptr<http2::Body> body);
  // One whole exchange: the body sent, the response read up to max_body bytes.
  Result<Response> RoundTrip(const ContextPtr& ctx, const http2::RequestHead& head,
                             ByteView body = {}, size_t max_body = 1 << 20);
  // Drops the cached connection of authority (the caller saw it fail).
  void Forget(const std::string& authority);
  void Close();

 private:
  const DialFunc dial_;
  const Options options_;
  Mutex dial_mu_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, ClientConnectionPtr> conns_;
};

}  // namespace torvane::transport::http3
