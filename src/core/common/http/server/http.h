#pragma once
// The request and reply types of the small HTTP/1.1 server toolkit: what a handler sees and
// what it writes to. The wire format lives in server.cpp; nothing here brings in the HTTP
// library, so handlers and middleware compile against these few declarations only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"

namespace torvane {
class Signal;
}

namespace torvane::httpserver {

// "Content-Type" style: the first letter and every letter after '-' upper case, the rest
// lower case ("sec-websocket-key" becomes "Sec-Websocket-Key"). Keys with characters outside
// the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// Header fields with case-insensitive names, kept under their canonical key.
class Headers {
 public:
  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Canonical key → values, sorted by key (the order replies are written in).
  const std::map<std::string, std::vector<std::string>>& All() const { return fields_; }

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// Percent-decoding of a path segment ('+' stays '+'); an error for a bad escape.
Result<std::string> PathUnescape(std::string_view s);
// Percent-decoding of a query component ('+' becomes a blank).
Result<std::string> QueryUnescape(std::string_view s);

// Where a request's body comes from (the server's connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the body, stopping once more than limit bytes have arrived (over_limit is then set
  // and data holds what was read, at least limit + 1 bytes).
  virtual Error ReadBody(size_t limit, std::string& data, bool& over_limit) = 0;
  // Reads the next piece of the body into piece (replacing what it held); an empty piece is the
  // end. More than limit bytes in all, announced or arrived, fails with ErrBodyTooLarge.
  virtual Error ReadBodyPiece(size_t limit, std::string& piece) = 0;
};

// A streamed body that went over its limit.
extern const Error ErrBodyTooLarge;

struct Body {
  std::string data;
  bool over_limit = false;  // the body is longer than the limit asked for; data is cut
};

class Request {
 public:
  std::string method;     // "GET", ...
  std::string target;     // the request target as sent
  std::string path;       // target up to '?', still percent-encoded
  std::string raw_query;  // after '?', without it
  int version = 11;       // 10 or 11
  Headers header;
  std::string host;  // the Host header
  net::Addr remote_addr;
  net::Addr local_addr;
  ContextPtr ctx = Background();  // ends when the server closes; carries middleware values

  // A path parameter of the matched route, as it stands in the path (not decoded); "" when
  // absent.
  std::string Param(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;

  // The body, reading at most a little over limit bytes from the client. Read once: later
  // calls return the first result.
  Result<Body> ReadBody(size_t limit);
  // Streams the body instead, for a handler that passes it on as it arrives (to a file, say):
  // each call gives the next piece of at most some tens of KiB, an empty piece at the end; more
  // than limit bytes in all is ErrBodyTooLarge (the connection is then not reused). Not mixed
  // with ReadBody.
  Error ReadBodyPiece(size_t limit, std::string& piece);
  // The whole body within the server's body limit; an error when it is longer.
  Result<std::string> BodyText();

  // Set by the server and the router.
  void SetBodySource(BodySource* src, size_t default_limit) {
    body_src_ = src;
    default_limit_ = default_limit;
  }
  std::map<std::string, std::string, std::less<>>& Params() { return params_; }

 private:
  void ParseQuery() const;
  std::map<std::string, std::string, std::less<>> params_;
  mutable bool query_parsed_ = false;
  mutable std::multimap<std::string, std::string, std::less<>> query_;
  BodySource* body_src_ = nullptr;
  size_t default_limit_ = 0;
  bool body_read_ = false;
  Error body_err_;
  Body body_;
};

// A connection taken over from the server, with the bytes that were read past the request.
struct Hijacked {
  net::ConnPtr conn;
  std::vector<uint8_t> buffered;
};

// What a handler writes its reply to. Until the first Flush the reply is buffered and sent
// with a Content-Length when the handler returns; Flush sends the head at once and turns the
// rest of the body into a stream (chunked on HTTP/1.1).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The status of the reply; only the first call counts. Write without it means 200.
  virtual void WriteHeader(int status) = 0;
  virtual Error Write(std::string_view data) = 0;
  virtual Error Flush() = 0;
  // Takes the connection over: the server writes nothing more on it, and the handler owns it
  // until the handler returns (closing the server still closes it). Fails after a Flush.
  virtual Result<Hijacked> Hijack() = 0;
  // A signal that fires when the client closes its side (or the connection fails), for
  // long-lived replies. From this call on the server reads the connection in the background
  // and does not reuse it. Call it only after the request body has been read.
  virtual std::shared_ptr<Signal> ClientGone() = 0;
  // The status written so far (0 before WriteHeader or Write).
  virtual int Status() const = 0;
};

using Handler = std::function<void(Request&, ResponseWriter&)>;
// Runs around a handler: call next to go on, or answer and return.
using Middleware = std::function<void(Request&, ResponseWriter&, const Handler& next)>;

// The statuses the core's handlers answer with.
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusRequestEntityTooLarge = 413;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusServiceUnavailable = 503;
inline constexpr int kStatusGatewayTimeout = 504;

// The reason phrase of a status ("Not Found"); "" for an unknown one.
std::string_view StatusText(int status);

// Writes a plain-text reply ("text/plain; charset=utf-8").
void WritePlain(ResponseWriter& w, int status, std::string_view text);

}  // namespace torvane::httpserver
