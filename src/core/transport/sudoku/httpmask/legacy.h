#pragma once
// The legacy HTTP mask: a client starts its connection with one random, plausible HTTP/1.1
// request head (an upload or a WebSocket-like upgrade) that nothing answers; the server reads
// and drops it before the codec starts. Also the path-root helpers of every mask mode.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::transport::sudoku::httpmask {

// The request paths of the mask (the tunnel server consults the list too).
extern const std::vector<std::string_view> kPaths;

// Browser-like values drawn at random from the mask's tables.
struct BrowserHeaderValues {
  std::string_view user_agent, accept, accept_language, accept_encoding;
};
BrowserHeaderValues PickBrowserHeaders();
// "Host", the four drawn values, "Connection: keep-alive", "Cache-Control" and "Pragma"
// "no-cache", each line ended by CR LF.
void AppendCommonHeaders(std::string& out, std::string_view host);

// One random request head for host under the path root.
std::string RandomRequestHeader(std::string_view host, std::string_view path_root);
Error WriteRandomRequestHeaderWithPathRoot(net::Conn& w, std::string_view host,
                                           std::string_view path_root);
// Exactly 4 bytes that start a request line of a method the mask uses.
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> b);

// A small read buffer over a connection, for the server's first bytes.
class HeadReader {
 public:
  explicit HeadReader(net::Conn& c, size_t size = 4096) : c_(c), buf_(size) {}
  // Up to n bytes without consuming them (fewer with the error that stopped the fill).
  std::pair<std::span<const uint8_t>, Error> Peek(size_t n);
  // One line up to and including its LF; a line longer than the buffer fails with
  // "bufio: buffer full", returning the bytes it took.
  std::pair<std::vector<uint8_t>, Error> ReadLine();
  // Takes every buffered byte.
  std::vector<uint8_t> Drain();
  // One read of at most n bytes from the connection (or the buffer).
  std::pair<std::vector<uint8_t>, Error> ReadSome(size_t n);
  size_t Buffered() const { return w_ - r_; }

 private:
  Error Fill();
  net::Conn& c_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0, w_ = 0;
};

// Reads a request head through its empty line: every byte consumed (also on failure, the
// partial line included, so that a fallback gets them all).
std::pair<std::vector<uint8_t>, Error> ConsumeHeader(HeadReader& r);

std::string NormalizePathRoot(std::string_view root);
std::string JoinPathRoot(std::string_view root, std::string_view path);
// The path under the root; matched false when it is not under it.
std::pair<std::string, bool> StripPathRoot(std::string_view root, std::string_view path);

}  // namespace torvane::transport::sudoku::httpmask
