#pragma once
// Full-duplex HTTP/2 over any net::Conn, both ends: a client connection whose requests stream
// their bodies both ways (tunnels, gRPC-style calls), and a server that runs a handler task for
// every request stream. The framing is nghttp2's, driven sans-IO under one lock: a reading task
// feeds the session what arrives, a writing task sends what it produces, and the bodies are
// bounded queues (body.h) whose reading returns flow-control credit to the peer, so memory
// stays bounded by the windows whatever the peer sends.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/http2/body.h"
#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/time.h"

namespace torvane::http2 {

// Header fields in order, with lower-case names.
using Fields = std::vector<std::pair<std::string, std::string>>;
// The first value of name (lower case), or "".
std::string FieldValue(const Fields& fields, std::string_view name);

// A CONNECT without a protocol goes out in its classic form: ":method" and ":authority" only
// (scheme and path are not sent).
struct RequestHead {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  // The protocol of an extended CONNECT (":protocol", e.g. "websocket"); empty for any other
  // request. A client sends it only to a server that allowed it in its settings.
  std::string protocol;
  Fields fields;
};

struct ResponseHead {
  int status = 0;
  Fields fields;
};

// The HTTP/2 client connection preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct DuplexOptions {
  // Client: a PING goes out when nothing arrived for this long (zero: never); a PING
  // unanswered for ping_timeout fails the connection.
  Duration idle_ping{};
  Duration ping_timeout = std::chrono::seconds(15);
  // Server: the connection closes once it had no open stream for this long.
  Duration idle_timeout = std::chrono::seconds(30);
  uint32_t max_concurrent_streams = 100;
  // Server: announce that clients may open tunnels with an extended CONNECT (a request with
  // ":protocol"); without it such a request is refused as malformed.
  bool enable_connect_protocol = false;
  size_t max_header_bytes = 64 * 1024;  // a longer header block resets its stream
  // Flow-control windows we grant: what a peer may send ahead of our reading. A bulk stream
  // moves a window per round trip, so these bound its rate; the connection's window bounds
  // what one connection can make us hold unread, whatever its streams.
  uint32_t stream_window = 1024 * 1024;
  uint32_t connection_window = 4 * 1024 * 1024;
  Duration write_timeout = std::chrono::seconds(30);  // a peer that takes nothing for this long
};

// One request of a client connection.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // Waits for the response head (any status). The stream's failure (reset, connection lost) or
  // ctx's end, which resets the stream.
  virtual Result<ResponseHead> WaitResponse(const ContextPtr& ctx) = 0;
  // The response body; its Read fails with the stream's failure.
  virtual const std::shared_ptr<Body>& ResponseBody() const = 0;
  // Ends the request body and drops the response: bytes written before go out, then the stream
  // is reset unless the server has ended its side too. The response body fails at once.
  virtual void Finish() = 0;
  // Resets the stream (CANCEL) unless it is finished; both bodies fail.
  virtual void Cancel() = 0;
};
using ClientStreamPtr = std::shared_ptr<ClientStream>;

class ClientConnection {
 public:
  virtual ~ClientConnection() = default;
  // Opens a stream; the request body, when given, is sent as its writer fills it, until the
  // writer closes it (END_STREAM); without one the request ends with its head.
  virtual Result<ClientStreamPtr> Open(const RequestHead& head, std::shared_ptr<Body> body) = 0;
  // True once the connection failed, the peer sent GOAWAY or no new stream may be opened.
  virtual bool Broken() const = 0;
  virtual size_t Active() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
  // Ends every stream and closes the connection.
  virtual void Close() = 0;
};
using ClientConnectionPtr = std::shared_ptr<ClientConnection>;

// Sends the preface and settings on conn and starts the reading and writing tasks. The
// connection owns conn from here on (also when this fails: conn is closed then).
Result<ClientConnectionPtr> NewClientConnection(net::ConnPtr conn, DuplexOptions options = {});

// One request as the server's handler sees it.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const RequestHead& Request() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  // The request body (empty at once when the request ended with its head).
  virtual const std::shared_ptr<Body>& RequestBody() const = 0;
  // Sends the response head (once; later calls fail). The body follows through ResponseBody;
  // each write there goes out at once.
  virtual Error Respond(int status, const Fields& fields) = 0;
  virtual const std::shared_ptr<Body>& ResponseBody() const = 0;
  // Fields sent as trailers after the response body (set before the body ends).
  virtual void SetTrailers(Fields fields) = 0;
  // Fires once the stream is closed: both sides ended, the client reset it or the connection
  // ended. A stream kind that cannot tell gives a signal that never fires.
  virtual std::shared_ptr<Signal> Closed() const { return Signal::Never(); }
};

// Runs in its own task per request; the stream ends when it returns (an unanswered request gets
// 500, an answered one has its body ended and any unread request body is reset).
using ServerHandler = std::function<void(ServerStream& stream)>;

// Serves HTTP/2 on conn until the client leaves, the connection fails or stays idle; returns
// then, with conn closed. already_read holds bytes taken from conn before (the preface, when the
// caller looked for it).
void ServeConn(const net::ConnPtr& conn, ServerHandler handler, DuplexOptions options = {},
               std::span<const uint8_t> already_read = {});

}  // namespace torvane::http2
