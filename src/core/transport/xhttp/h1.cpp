/*
 * Reads and writes HTTP/1.1 messages directly on a connection. ReadResponseHead pulls bytes
 * through Source::More until a whole head has arrived, FramingOf decides from the headers how the
 * body ends, and BodyReader then delivers it. They share the Source: whatever was read beyond the
 * head stays in its buffer and is the start of the body, so the head must be taken off first.
 * Chunk and AppendHeaders build the outgoing text.
 */
#include "core/transport/xhttp/h1.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/common/encoding/format.h"
#include "core/common/http/utils/response_head.h"

namespace torvane::transport::xhttp::h1 {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::strchr("!#$%&'*+-.^_`|~", c)))
      return false;
  }
  return true;
}

const Error kBadChunk = Error::Sentinel("http: malformed chunked encoding");

}  // namespace

// Appends at most 16 KiB per call. Bytes win over an error that comes with them, so that error is
// not reported here; a read giving neither bytes nor an error counts as end of stream.
Error Source::More() {
  uint8_t buf[16 * 1024];
  net::IoResult r = conn->Read(buf);
  if (r.n > 0) {
    buffered.append(reinterpret_cast<const char*>(buf), r.n);
    return Error();
  }
  return r.err ? r.err : errors::EOF_;
}

// Accepts lines ending in LF or CRLF and skips blank ones. The name must touch its colon: "Host :
// a" fails because a space is no token character, and so does a folded line that starts with a
// space. On false, the fields before the bad line are already in out.
bool ParseHeaderLines(std::string_view lines, httpserver::Headers& out) {
  while (!lines.empty()) {
    size_t nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    out.Add(line.substr(0, colon), std::string(TrimSpace(line.substr(colon + 1))));
  }
  return true;
}

Result<ResponseHead> ReadResponseHead(Source& src) {
  for (;;) {
    const size_t end = httputils::HeadEnd(
        std::span(reinterpret_cast<const uint8_t*>(src.buffered.data()), src.buffered.size()));
    if (end != std::string::npos) {
      auto parsed = httputils::ParseResponseHead(std::string_view(src.buffered).substr(0, end));
      // Removes only the head, and does so for a refused or interim one too; the bytes after it
      // belong to the next head or the body.
      src.buffered.erase(0, end);
      if (!parsed.ok()) return parsed.error();
      // A 1xx reply other than 101 is followed by the real one.
      if (parsed->status >= 100 && parsed->status < 200 && parsed->status != 101) continue;
      ResponseHead out;
      out.status = parsed->status;
      const std::string_view text = parsed->status_text;
      // Drops the three-digit code: "200 OK" leaves "OK". The min keeps substr from throwing on a
      // shorter text.
      out.reason = std::string(TrimSpace(text.substr(std::min<size_t>(3, text.size()))));
      for (auto& [name, value] : parsed->headers) out.header.Add(name, std::move(value));
      return out;
    }
    // Checked only while the head is incomplete, before more is read, so the buffer can pass the
    // limit by at most one read.
    if (src.buffered.size() > httputils::kMaxResponseHead)
      return Error::New("http: response head too large");
    if (Error e = src.More()) return Is(e, errors::EOF_) ? errors::UnexpectedEOF : e;
  }
}

// Chunked wins over any Content-Length. With neither header a response runs until the connection
// closes, while a request has an empty body.
Result<std::pair<Framing, uint64_t>> FramingOf(const httpserver::Headers& h, bool response) {
  std::string te = h.Get("Transfer-Encoding");
  std::transform(te.begin(), te.end(), te.begin(), ::tolower);
  if (te.find("chunked") != std::string::npos) return std::pair{Framing::kChunked, uint64_t{0}};
  if (h.Has("Content-Length")) {
    std::string v = std::string(TrimSpace(h.Get("Content-Length")));
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be one decimal number that fits 64 bits; "5, 5", "+5" and an empty
    // value are refused.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size())
      return Errorf("bad Content-Length %q", v);
    return std::pair{Framing::kLength, n};
  }
  return std::pair{response ? Framing::kUntilClose : Framing::kLength, uint64_t{0}};
}

BodyReader::BodyReader(std::shared_ptr<Source> src, Framing framing, uint64_t length)
    : src_(std::move(src)), framing_(framing), left_(length) {
  // An empty body is finished at once, so Read never waits on the connection for bytes that will
  // not come.
  if (framing_ == Framing::kLength && left_ == 0) done_ = true;
}

bool BodyReader::Done() const { return done_; }

// Does not take read_mu_, which a blocked Read holds for its whole wait; SetReadDeadline does the
// same.
Error BodyReader::Close() { return src_->conn->Close(); }

Error BodyReader::SetReadDeadline(TimePoint t) { return src_->conn->SetReadDeadline(t); }

net::IoResult BodyReader::Read(std::span<uint8_t> p) {
  std::lock_guard lk(read_mu_);
  if (p.empty()) return {};
  if (err_) return {0, err_};
  if (done_) return {0, errors::EOF_};
  net::IoResult r = ReadSome(p);
  // A failure is kept and returned by every later Read. A timeout is not, since the parsing state
  // survives it and reading can resume under a new deadline.
  if (r.err && !r.err.Timeout() && !Is(r.err, errors::EOF_)) err_ = r.err;
  return r;
}

// For chunked bodies, chunk_head_ and left_ hold the position between calls. With
// "5\r\nhello\r\n0\r\n\r\n" the size line sets left_ to 5, the data brings it to 0, the next call
// drops the CRLF and sets chunk_head_ again, and the zero size ends the body.
net::IoResult BodyReader::ReadSome(std::span<uint8_t> p) {
  Source& s = *src_;
  for (;;) {
    if (framing_ == Framing::kChunked && chunk_head_) {
      size_t nl = s.buffered.find("\r\n");
      if (nl == std::string::npos) {
        if (s.buffered.size() > 4096) return {0, kBadChunk};
        if (Error e = s.More()) return {0, Is(e, errors::EOF_) ? errors::UnexpectedEOF : e};
        continue;
      }
      std::string_view line(s.buffered.data(), nl);
      line = line.substr(0, line.find(';'));  // extensions are ignored
      line = TrimSpace(line);
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
      if (line.empty() || ec != std::errc() || ptr != line.data() + line.size())
        return {0, kBadChunk};
      if (n == 0) {
        // The trailer section ends with an empty line.
        size_t end = s.buffered.find("\r\n\r\n", nl);
        size_t start = nl;
        if (s.buffered.compare(nl, 4, "\r\n\r\n") == 0) {
          end = nl;
        } else if (end == std::string::npos) {
          // The size line is still in the buffer here, so each pass parses it again until the
          // trailers are complete.
          if (s.buffered.size() > kMaxHeadBytes) return {0, kBadChunk};
          if (Error e = s.More()) return {0, Is(e, errors::EOF_) ? errors::UnexpectedEOF : e};
          continue;
        }
        (void)start;
        s.buffered.erase(0, end + 4);
        done_ = true;
        return {0, errors::EOF_};
      }
      s.buffered.erase(0, nl + 2);
      left_ = n;
      chunk_head_ = false;
    }
    if (framing_ == Framing::kChunked && left_ == 0) {
      // The CRLF after a chunk's data.
      if (s.buffered.size() < 2) {
        if (Error e = s.More()) return {0, Is(e, errors::EOF_) ? errors::UnexpectedEOF : e};
        continue;
      }
      if (s.buffered.compare(0, 2, "\r\n") != 0) return {0, kBadChunk};
      s.buffered.erase(0, 2);
      chunk_head_ = true;
      continue;
    }
    // Capped at what remains of the body or chunk, so framing bytes and anything after the body
    // never reach the caller.
    size_t want = p.size();
    if (framing_ != Framing::kUntilClose)
      want = static_cast<size_t>(std::min<uint64_t>(want, left_));
    if (!s.buffered.empty()) {
      size_t n = std::min(want, s.buffered.size());
      std::memcpy(p.data(), s.buffered.data(), n);
      s.buffered.erase(0, n);
      left_ -= framing_ != Framing::kUntilClose ? n : 0;
      if (framing_ == Framing::kLength && left_ == 0) done_ = true;
      return {n, Error()};
    }
    // With the buffer empty, the data goes straight into the caller's memory.
    net::IoResult r = s.conn->Read(p.subspan(0, want));
    if (framing_ != Framing::kUntilClose) left_ -= r.n;
    if (framing_ == Framing::kLength && left_ == 0 && r.n > 0) done_ = true;
    if (r.n > 0) return {r.n, Error()};
    // A closed connection is a normal end only for this framing; elsewhere it means the body was
    // cut short.
    if (Is(r.err, errors::EOF_) && framing_ == Framing::kUntilClose) {
      done_ = true;
      return {0, errors::EOF_};
    }
    if (Is(r.err, errors::EOF_)) return {0, errors::UnexpectedEOF};
    return {0, r.err ? r.err : errors::UnexpectedEOF};
  }
}

// Five bytes "hello" become "5\r\nhello\r\n"; the size is hexadecimal, so 16 bytes give "10".
// Empty input yields nothing, because a zero-size chunk would end the body.
std::string Chunk(std::span<const uint8_t> p) {
  if (p.empty()) return {};
  std::string out = Format("%x\r\n", p.size());
  out.append(reinterpret_cast<const char*>(p.data()), p.size());
  out += "\r\n";
  return out;
}

// Writes one line per value and leaves the empty line that closes the head to the caller.
void AppendHeaders(std::string& out, const httpserver::Headers& h) {
  for (const auto& [k, values] : h.All())
    for (const auto& v : values) {
      // A value never carries a line break onto the wire.
      if (v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
}

}  // namespace torvane::transport::xhttp::h1
