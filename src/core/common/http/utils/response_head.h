#pragma once
// Reading HTTP/1.1 response heads (status line and header lines) from a stream: the CONNECT
// exchange of the HTTP adapter, the HEAD requests of URL tests, the WebSocket and HTTP-upgrade
// handshakes, the HTTP disguise and the XHTTP carrier. Bodies are not read: the reader keeps
// whatever arrived behind a head for the caller.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::httputils {

// The User-Agent of the core's own HTTP/1.1 requests.
inline constexpr std::string_view kHTTPClientUserAgent = "torvane-http-client/1.1";

// The longest response head accepted.
inline constexpr size_t kMaxResponseHead = 64 * 1024;

struct ResponseHead {
  std::string proto;        // "HTTP/1.1"
  int status = 0;           // 200
  std::string status_text;  // the code, a blank and the reason as received: "200 OK"
  std::vector<std::pair<std::string, std::string>> headers;
  // The value of the first header of that name (compared without regard to case), or "".
  std::string Get(std::string_view name) const;
};

class ResponseReader {
 public:
  explicit ResponseReader(net::Conn& conn) : conn_(conn) {}

  // The next response head; informational (1xx) heads other than 101 are skipped. A stream
  // that ends before the first byte gives EOF, one that ends inside a head "unexpected EOF".
  Result<ResponseHead> Read();
  // The bytes read behind the last head (the start of a body or of a tunnel); they are gone
  // from the reader afterwards.
  std::vector<uint8_t> TakeBuffered();

 private:
  Result<ResponseHead> ReadOne();

  net::Conn& conn_;
  std::vector<uint8_t> buf_;
};

// The position just behind the empty line that ends a head at the start of b (CR LF or a bare LF
// ends a line), or npos while the head is incomplete.
size_t HeadEnd(std::span<const uint8_t> b);

// The next head from c, read a byte at a time so that nothing behind it is consumed (for a
// stream that is itself buffered); informational heads other than 101 are skipped. At most
// kMaxResponseHead bytes: "http: response head too large".
Result<ResponseHead> ReadResponseHeadExact(net::Conn& c);

// Parses one head (without the final empty line): "malformed HTTP response %q",
// "malformed HTTP status code %q" or "malformed MIME header line: %s" on failure.
Result<ResponseHead> ParseResponseHead(std::string_view head);

}  // namespace torvane::httputils
