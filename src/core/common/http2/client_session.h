#pragma once
// An HTTP/2 client connection over any net::Conn (usually TLS with ALPN "h2"): requests are
// multiplexed as streams of one connection. The framing is nghttp2's, driven sans-IO: one task
// reads the connection and feeds the session; writers hand its output to the connection under
// a task mutex, so frames keep their order and no lock is held across a read.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::http2 {

struct Response {
  int status = 0;
  std::vector<uint8_t> body;
};

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::vector<uint8_t> body;
  size_t max_body = 1 << 20;  // a longer response body resets the stream with "body too large"
  TimePoint deadline = kNoDeadline;
};

class ClientSession {
 public:
  virtual ~ClientSession() = default;
  // A failure of the connection itself (the stream was never answered) is an error for which
  // Broken() then holds: a caller may retry on a new connection.
  virtual Result<Response> RoundTrip(const Request& req) = 0;
  // True once the connection failed, the peer sent GOAWAY or no new stream may be opened.
  virtual bool Broken() const = 0;
  // How many requests are in flight.
  virtual size_t Active() const = 0;
  virtual void Close() = 0;
};
using ClientSessionPtr = std::shared_ptr<ClientSession>;

struct SessionOptions {
  // A PING goes out when nothing arrived for this long; a PING unanswered for ping_timeout
  // fails the session.
  Duration idle_ping = std::chrono::seconds(30);
  Duration ping_timeout = std::chrono::seconds(15);
};

// Sends the connection preface and settings on conn and starts the reading task. The session
// owns conn from here on (also when this fails: conn is closed then).
Result<ClientSessionPtr> NewClientSession(net::ConnPtr conn, SessionOptions options = {});

}  // namespace torvane::http2
