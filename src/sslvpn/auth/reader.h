#pragma once
// A 4096-byte buffered reader over the gateway connection, shared by the authentication replies,
// the tunnel reply and the CSTP frames that follow it, and the HTTP/1.1 reply reading on it.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "sslvpn/session/session.h"

namespace torvane::sslvpn::auth {

class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;
  explicit BufferedReader(net::ConnPtr conn) : conn_(std::move(conn)), buf_(kSize) {}

  const net::ConnPtr& Conn() const { return conn_; }
  std::span<const uint8_t> Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // One read from the connection into the free room behind the buffered bytes.
  Error Fill();
  // Up to p.size() bytes: from the buffer when it holds some, else with one read.
  net::IoResult Read(std::span<uint8_t> p);
  // Exactly p.size() bytes, or errors::UnexpectedEOF (EOF when nothing was read).
  Error ReadFull(std::span<uint8_t> p);
  // Makes room for the next Fill: moves the buffered bytes to the front and, when the buffer is
  // still full, doubles it up to max bytes. False when no room can be made.
  bool MakeRoom(size_t max);
  // Drops n bytes of the stream.
  Error Discard(size_t n);

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

struct Response {
  int Status = 0;
  std::string StatusText;  // code, a space and the reason phrase: "401 Unauthorized"
  session::Headers Headers;
  std::string Body;
};

extern const Error ErrHeaderTooLarge;  // "gateway reply header too large"
extern const Error ErrBodyTooLarge;    // "gateway reply body too large"

// One reply read through the reader. With head_only the reply ends at its header and what
// follows stays in the reader (the tunnel reply, after which CSTP frames come); otherwise the
// body is read whole, up to 1 MiB. The header may hold at most 64 KiB.
Result<Response> ReadResponse(BufferedReader& r, bool head_only);

// The first "webvpn" cookie of the reply's Set-Cookie headers; "" when there is none.
std::string WebvpnCookie(const session::Headers& h);

}  // namespace torvane::sslvpn::auth
