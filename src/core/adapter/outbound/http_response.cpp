/*
 * Reads HTTP response heads from a connection and turns their text into a status, a reason text
 * and header pairs in the order received. ResponseReader::Read repeats ReadOne until a final
 * answer arrives; ReadOne fills buf_ until HeadEnd finds the blank line and hands exactly that
 * part to ParseResponseHead. Bytes received behind the head stay in buf_, so a caller that goes on
 * using the connection must fetch them with TakeBuffered after Read.
 */
#include "core/adapter/outbound/http_response.h"

#include <algorithm>
#include <cctype>

#include "core/common/format.h"

namespace torvane::adapter::outbound {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The next line of text (without its CR LF or LF); text advances past it.
std::string_view NextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  // Text without a newline is taken whole as the last line and leaves text empty, which ends the
  // header loop in ParseResponseHead.
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The position just behind the empty line that ends a head, or npos.
size_t HeadEnd(const std::vector<uint8_t>& b) {
  // Both LF LF and LF CR LF end a head: in "A\r\n\r\n" the LF at index 2 is followed by CR LF, so
  // the result is 5.
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] != '\n') continue;
    if (b[i + 1] == '\n') return i + 2;
    if (b[i + 1] == '\r' && i + 2 < b.size() && b[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  std::string_view rest = head;
  std::string_view line = NextLine(rest);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || line.substr(0, 5) != "HTTP/")
    return Errorf("malformed HTTP response %q", line);
  ResponseHead r;
  r.proto = std::string(line.substr(0, sp));
  std::string_view status = Trim(line.substr(sp + 1));
  // With no reason phrase find gives npos and all of status is the code, so "HTTP/1.0 200" still
  // parses.
  std::string_view code = status.substr(0, status.find(' '));
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Errorf("malformed HTTP status code %q", code);
  r.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  r.status_text = std::string(status);
  while (!rest.empty()) {
    line = NextLine(rest);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Errorf("malformed MIME header line: %s", line);
    r.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return r;
}

Result<ResponseHead> ResponseReader::Read() {
  for (;;) {
    auto r = ReadOne();
    if (!r.ok()) return r;
    // Interim 1xx answers are dropped and the next head is read; 101 is final, because no further
    // HTTP head follows it.
    if (r->status >= 100 && r->status < 200 && r->status != 101) continue;
    return r;
  }
}

Result<ResponseHead> ResponseReader::ReadOne() {
  size_t scanned = 0;
  for (;;) {
    size_t end = HeadEnd(buf_);
    if (end != std::string_view::npos) {
      std::string_view head(reinterpret_cast<const char*>(buf_.data()), end);
      auto r = ParseResponseHead(head);
      // The head leaves buf_ even when parsing failed, so a further read starts behind it.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end));
      return r;
    }
    scanned = buf_.size();
    if (scanned >= kMaxResponseHead) return Error::New("http: response head too large");
    uint8_t chunk[4096];
    // The read is cut to the room left, so buf_ does not outgrow kMaxResponseHead.
    size_t want = std::min(sizeof(chunk), kMaxResponseHead - scanned);
    auto io = conn_.Read(std::span<uint8_t>(chunk, want));
    buf_.insert(buf_.end(), chunk, chunk + io.n);
    if (io.err) {
      // A read can deliver bytes together with an error; if they complete the head, it is parsed
      // and the error is not reported by this call.
      if (HeadEnd(buf_) != std::string_view::npos) continue;
      if (Is(io.err, errors::EOF_)) return buf_.empty() ? errors::EOF_ : errors::UnexpectedEOF;
      return io.err;
    }
  }
}

std::vector<uint8_t> ResponseReader::TakeBuffered() { return std::exchange(buf_, {}); }

}  // namespace torvane::adapter::outbound
