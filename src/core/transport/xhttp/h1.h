#pragma once
// The HTTP/1.1 wire pieces the carrier writes and reads itself on a connection it owns: message
// heads, and bodies framed by a length, by chunks or by the end of the connection. Nothing here
// allocates by a length the peer announces: chunk data goes straight into the caller's buffer,
// and a head or a chunk-size line longer than its limit fails.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/common/http/server/http.h"
#include "core/common/net/conn.h"
#include "core/transport/xhttp/stream.h"

namespace torvane::transport::xhttp::h1 {

inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// Bytes read from a connection ahead of what has been parsed.
struct Source {
  net::ConnPtr conn;
  std::string buffered;
  // Makes at least one more byte buffered; the read error otherwise (EOF at the end).
  Error More();
};

struct ResponseHead {
  int status = 0;
  std::string reason;
  httpserver::Headers header;
};
// Reads a response head ("HTTP/1.x NNN reason", header lines, an empty line).
Result<ResponseHead> ReadResponseHead(Source& src);
// Parses the header lines of a head (after its first line); false on a malformed line.
bool ParseHeaderLines(std::string_view lines, httpserver::Headers& out);

enum class Framing { kLength, kChunked, kUntilClose };

// A message body read from src.
class BodyReader final : public ReadCloser {
 public:
  BodyReader(std::shared_ptr<Source> src, Framing framing, uint64_t length);
  net::IoResult Read(std::span<uint8_t> p) override;
  Error Close() override;
  Error SetReadDeadline(TimePoint t) override;
  // Whether the whole body was read (the connection may carry another message).
  bool Done() const;

 private:
  net::IoResult ReadSome(std::span<uint8_t> p);
  std::mutex read_mu_;
  std::shared_ptr<Source> src_;
  const Framing framing_;
  uint64_t left_;           // of the length, or of the current chunk
  bool chunk_head_ = true;  // chunked: at a chunk-size line
  bool done_ = false;
  Error err_;
};

// The framing of a request or response body from its headers; chunked wins over a length. A
// length that is not a decimal number fails.
Result<std::pair<Framing, uint64_t>> FramingOf(const httpserver::Headers& h, bool response);

// One chunk for p (empty p gives nothing: the last chunk is kLastChunk).
std::string Chunk(std::span<const uint8_t> p);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

// Writes the header lines of h.
void AppendHeaders(std::string& out, const httpserver::Headers& h);

}  // namespace torvane::transport::xhttp::h1
