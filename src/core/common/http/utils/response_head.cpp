/*
 * Turns the bytes of an HTTP/1.1 response head into a ResponseHead. ParseResponseHead splits the
 * head into lines, rebuilds them in strict wire form for Beast's parser and copies the fields out;
 * a refusal is turned into an error that quotes the line at fault. Two readers feed it:
 * ResponseReader takes chunks, finds the end with HeadEnd and keeps the surplus in its buffer,
 * while ReadResponseHeadExact takes single bytes and needs no buffer between calls. Both go on to
 * the next head after an informational one, except 101, which ends the HTTP exchange.
 */
#include "core/common/http/utils/response_head.h"

#include <algorithm>
#include <cctype>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/common/encoding/format.h"

namespace torvane::httputils {

namespace {

namespace http = boost::beast::http;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The lines of a head without their CR LF or LF, up to the empty line that ends it.
std::vector<std::string_view> HeadLines(std::string_view head) {
  // The lines are views into head, so they are valid only as long as its storage. A last line
  // without a line end is kept too.
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

// The error of a head the parser refused, named by the line at fault.
Error MalformedHead(const std::vector<std::string_view>& lines,
                    const boost::beast::error_code& ec) {
  const std::string_view status = lines.empty() ? std::string_view() : lines.front();
  if (ec == http::error::bad_version || ec == http::error::bad_line_ending || lines.empty())
    return Errorf("malformed HTTP response %q", status);
  if (ec == http::error::bad_status || ec == http::error::bad_reason) {
    // Without a blank, min turns npos into the length and rest is empty. From "HTTP/1.1 2x0 Odd",
    // rest is "2x0 Odd" and the error quotes "2x0".
    std::string_view rest = Trim(status.substr(std::min(status.find(' '), status.size())));
    return Errorf("malformed HTTP status code %q", rest.substr(0, rest.find(' ')));
  }
  // A header line: the first one that is not "name: value" with a token name, else the first.
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    // The name must be non-empty and free of blanks, control characters, bytes from 0x7F up and
    // the separators below; "Bad Name: x" fails at its blank.
    bool token = colon != std::string_view::npos && colon > 0;
    for (size_t k = 0; token && k < colon; ++k) {
      const unsigned char c = static_cast<unsigned char>(line[k]);
      token = c > ' ' && c < 0x7F &&
              std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) ==
                  std::string_view::npos;
    }
    if (!token) return Errorf("malformed MIME header line: %s", line);
  }
  return Errorf("malformed MIME header line: %s", lines.size() > 1 ? lines[1] : status);
}

}  // namespace

// Looks for a line end followed directly by another. In "A\r\n\r\n" the LF at index 2 is followed
// by CR and LF, which gives 5. When the bytes stop after that second CR the result is npos, and
// the caller has to look again with more data.
size_t HeadEnd(std::span<const uint8_t> b) {
  for (size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] != '\n') continue;
    if (b[i + 1] == '\n') return i + 2;
    if (b[i + 1] == '\r' && i + 2 < b.size() && b[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  const std::vector<std::string_view> lines = HeadLines(head);
  if (lines.empty() || lines.front().substr(0, 5) != "HTTP/" ||
      lines.front().find(' ') == std::string_view::npos)
    return Errorf("malformed HTTP response %q", lines.empty() ? std::string_view() : lines.front());
  // The parser reads the head as the wire form has it: CR LF line ends, and a status line with
  // its reason (servers that leave the reason out, or end lines with a bare LF, are still read).
  std::string wire;
  wire.reserve(head.size() + 2 * lines.size() + 4);
  for (size_t i = 0; i < lines.size(); ++i) {
    wire.append(lines[i]);
    // "HTTP/1.1 200" has no blank after the code, so it goes to the parser as "HTTP/1.1 200 " with
    // an empty reason.
    if (i == 0 && Trim(lines[0].substr(lines[0].find(' '))).find(' ') == std::string_view::npos)
      wire += ' ';
    wire += "\r\n";
  }
  wire += "\r\n";

  http::response_parser<http::empty_body> parser;
  // The rebuilt head can be longer than the received one, as each bare LF becomes CR LF. The limit
  // grows with it, so a head that the readers accepted is not refused for the added bytes.
  parser.header_limit(static_cast<uint32_t>(std::max(kMaxResponseHead, wire.size())));
  parser.eager(false);
  parser.skip(true);  // heads only: whatever follows belongs to the caller
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(wire), ec);
  if (ec || !parser.is_header_done()) return MalformedHead(lines, ec);

  const auto& msg = parser.get();
  ResponseHead r;
  r.proto = std::string(lines.front().substr(0, lines.front().find(' ')));
  r.status = static_cast<int>(msg.result_int());
  // The code and reason as received (the parser would invent a reason for a line without one).
  const std::string_view status = lines.front();
  // Taken from the received line: "HTTP/1.1 200 OK" gives "200 OK", and "HTTP/1.1 200" gives
  // "200".
  r.status_text = std::string(Trim(status.substr(status.find(' ') + 1)));
  for (const auto& field : msg) {
    r.headers.emplace_back(
        std::string(field.name_string()),
        std::string(Trim(std::string_view(field.value().data(), field.value().size()))));
  }
  return r;
}

Result<ResponseHead> ResponseReader::Read() {
  for (;;) {
    auto r = ReadOne();
    if (!r.ok()) return r;
    // ReadOne has already removed the skipped head from buf_, so the next round starts at the head
    // behind it, which may have arrived in the same chunk.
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
      // Only after parsing, because head is a view into buf_. The bytes go even when parsing
      // failed, and what follows them stays for the next head or TakeBuffered.
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(end));
      return r;
    }
    scanned = buf_.size();
    // Checked after HeadEnd, so a complete head of exactly 65536 bytes still passes.
    if (scanned >= kMaxResponseHead) return Error::New("http: response head too large");
    uint8_t chunk[4096];
    // Keeps buf_ within the limit: with 65000 bytes held, at most 536 more are read.
    size_t want = std::min(sizeof(chunk), kMaxResponseHead - scanned);
    auto io = conn_.Read(std::span<uint8_t>(chunk, want));
    buf_.insert(buf_.end(), chunk, chunk + io.n);
    if (io.err) {
      // A read may deliver bytes together with its error; if they complete the head, it is parsed
      // and returned first.
      if (HeadEnd(buf_) != std::string_view::npos) continue;
      if (Is(io.err, errors::EOF_)) return buf_.empty() ? errors::EOF_ : errors::UnexpectedEOF;
      return io.err;
    }
  }
}

Result<ResponseHead> ReadResponseHeadExact(net::Conn& c) {
  for (;;) {
    std::string head;
    for (;;) {
      const size_t n = head.size();
      // Only the newest bytes need a look, as the loop stops at the first match: the head ends in
      // LF LF or in LF CR LF.
      if (n >= 2 && head[n - 1] == '\n' &&
          (head[n - 2] == '\n' || (n >= 3 && head[n - 2] == '\r' && head[n - 3] == '\n')))
        break;
      if (n >= kMaxResponseHead) return Error::New("http: response head too large");
      uint8_t b;
      auto r = c.Read(std::span(&b, 1));
      if (r.n == 0) {
        // Nothing read and no error is not the end of the stream, so the read is repeated.
        if (!r.err) continue;
        if (Is(r.err, errors::EOF_)) return head.empty() ? errors::EOF_ : errors::UnexpectedEOF;
        return r.err;
      }
      head.push_back(static_cast<char>(b));
    }
    auto r = ParseResponseHead(head);
    // Failures and final heads leave here. After an informational head the outer loop starts with
    // an empty string, so the size limit applies to each head separately.
    if (!r.ok() || r->status < 100 || r->status >= 200 || r->status == 101) return r;
  }
}

std::vector<uint8_t> ResponseReader::TakeBuffered() { return std::exchange(buf_, {}); }

}  // namespace torvane::httputils
