/*
 * Turns the gateway's byte stream into HTTP replies and keeps the bytes past a reply for whoever
 * reads next. Unread bytes are the window from start_ up to end_ in buf_. ReadResponse sets the
 * size limits on a Beast parser and passes it to Feed, which offers the window to the parser,
 * consumes what was taken and calls Fill for more. The parsed message is then copied into a
 * Response, whose headers WebvpnCookie can search.
 */
#include "sslvpn/auth/reader.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstring>

#include "core/common/encoding/http_feed.h"
#include "sslvpn/proto/dtd.h"

namespace torvane::sslvpn::auth {

namespace bhttp = boost::beast::http;

const Error ErrHeaderTooLarge = Error::Sentinel("gateway reply header too large");
const Error ErrBodyTooLarge = Error::Sentinel("gateway reply body too large");

namespace {
constexpr size_t kMaxHeader = 64 * 1024;
}

// Growth comes only when unread bytes fill the whole buffer. With max at 65536 a full 4096-byte
// buffer becomes 8192, then 16384 and so on, and it keeps its new size. A span taken from Buffered
// earlier must not be used after this call.
bool BufferedReader::MakeRoom(size_t max) {
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ < buf_.size()) return true;
  if (buf_.size() >= max) return false;
  buf_.resize(std::min(max, buf_.size() * 2));
  return true;
}

Error BufferedReader::Fill() {
  if (start_ > 0 && end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  if (end_ == buf_.size()) return Error::New("buffered reader: buffer full");
  auto r = conn_->Read({buf_.data() + end_, buf_.size() - end_});
  end_ += r.n;
  // An error that arrives together with bytes is not returned, so success means that the window
  // grew. Zero bytes without an error count as the end of the stream.
  if (r.n > 0) return {};
  return r.err ? r.err : errors::EOF_;
}

net::IoResult BufferedReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  if (start_ == end_) {
    // A large read skips the buffer, as a buffered reader does.
    if (p.size() >= buf_.size()) return conn_->Read(p);
    start_ = end_ = 0;
    if (Error e = Fill(); start_ == end_) return {0, e};
  }
  size_t n = std::min(p.size(), end_ - start_);
  std::memcpy(p.data(), buf_.data() + start_, n);
  Consume(n);
  return {n, {}};
}

Error BufferedReader::ReadFull(std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto r = Read(p.subspan(got));
    got += r.n;
    if (got == p.size()) break;
    if (r.err) {
      if (Is(r.err, errors::EOF_)) return got == 0 ? errors::EOF_ : errors::UnexpectedEOF;
      return r.err;
    }
  }
  return {};
}

Error BufferedReader::Discard(size_t n) {
  uint8_t sink[512];
  while (n > 0) {
    size_t want = std::min(n, sizeof sink);
    // Dropping 1300 bytes takes chunks of 512, 512 and 276. A stream that ends exactly between two
    // chunks is still cut short, hence the change from EOF to UnexpectedEOF.
    if (Error e = ReadFull({sink, want})) return Is(e, errors::EOF_) ? errors::UnexpectedEOF : e;
    n -= want;
  }
  return {};
}

namespace {

template <class Parser>
Error Feed(BufferedReader& r, Parser& p, bool head_only) {
  for (;;) {
    if (head_only ? p.is_header_done() : p.is_done()) return {};
    auto buf = r.Buffered();
    if (httpfeed::ParserMayTake(p, buf)) {
      boost::beast::error_code ec;
      size_t used = p.put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
      // Bytes the parser did not take stay in the window; with head_only these are the frames
      // behind the header.
      r.Consume(used);
      if (ec == bhttp::error::need_more) {
        // A header must lie in one piece of the buffer: let it grow up to the header limit.
        if (!r.MakeRoom(p.is_header_done() ? BufferedReader::kSize : kMaxHeader))
          return ErrHeaderTooLarge;
      } else if (ec == bhttp::error::header_limit) {
        return ErrHeaderTooLarge;
      } else if (ec == bhttp::error::body_limit) {
        return ErrBodyTooLarge;
      } else if (ec) {
        return Error::New("malformed HTTP response: " + ec.message());
      } else {
        continue;
      }
    }
    if (Error e = r.Fill()) {
      // A body with neither a length nor chunking ends when the connection closes. put_eof accepts
      // that case and reports an error for a body that stopped early.
      if (Is(e, errors::EOF_) && p.is_header_done() && !head_only) {
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (!ec) return {};
        return errors::UnexpectedEOF;
      }
      return Is(e, errors::EOF_) && (r.Buffered().size() > 0 || p.got_some())
                 ? errors::UnexpectedEOF
                 : e;
    }
  }
}

template <class Message>
void Fill(Response& out, const Message& m) {
  out.Status = static_cast<int>(m.result_int());
  out.StatusText = std::to_string(out.Status) + " " + std::string(m.reason());
  for (const auto& f : m)
    out.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
}

}  // namespace

Result<Response> ReadResponse(BufferedReader& r, bool head_only) {
  Response out;
  if (head_only) {
    bhttp::response_parser<bhttp::empty_body> p;
    p.header_limit(kMaxHeader);
    if (Error e = Feed(r, p, true)) return e;
    Fill(out, p.get());
    return out;
  }
  bhttp::response_parser<bhttp::string_body> p;
  p.header_limit(kMaxHeader);
  p.body_limit(proto::kMaxDocumentBytes);
  // Lets one put call run on from the header into the body. The head-only parser keeps the default
  // and stops after the header.
  p.eager(true);
  if (Error e = Feed(r, p, false)) return e;
  Fill(out, p.get());
  out.Body = std::move(p.get().body());
  return out;
}

// The first exact match decides, even when its value is empty. The split is at the first equals
// sign, so webvpn="a=b"; Secure gives a=b.
std::string WebvpnCookie(const session::Headers& h) {
  for (const std::string& line : session::HeaderValues(h, "Set-Cookie")) {
    std::string_view v = line;
    std::string_view pair = v.substr(0, v.find(';'));
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != "webvpn") continue;
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

}  // namespace torvane::sslvpn::auth
