#pragma once
// Private to this folder: incremental reading of HTTP/1.x messages from a connection with the
// Beast parser. Only the .cpp files of this folder include it, so Beast stays out of every
// other translation unit.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/encoding/http_feed.h"
#include "core/common/net/conn.h"

namespace torvane::listener::http::wire {

namespace bhttp = boost::beast::http;

// The bytes read from a connection and not yet parsed.
class Reader {
 public:
  explicit Reader(net::ConnPtr conn) : conn_(std::move(conn)) {}

  const net::ConnPtr& Conn() const { return conn_; }
  std::span<const uint8_t> Buffered() const { return {buf_.data() + start_, end_ - start_}; }
  void Consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Takes out every buffered byte.
  std::vector<uint8_t> TakeBuffered() {
    std::vector<uint8_t> out(buf_.begin() + start_, buf_.begin() + end_);
    start_ = end_ = 0;
    return out;
  }
  // One read from the connection behind the buffered bytes; the error it ended with sticks.
  // limit bounds what a header may take; room is the free space the read gets at least (a
  // body read takes kBodyRead, so a large body moves in large reads).
  Error Fill(size_t limit, size_t room = 4096);
  // Gives back a large buffer once nothing is buffered, so an idle connection holds none.
  void Trim() {
    if (start_ == end_ && buf_.capacity() > kKeptBuffer) {
      buf_ = {};
      start_ = end_ = 0;
    }
  }
  static constexpr size_t kKeptBuffer = 16 * 1024;
  const Error& Err() const { return err_; }
  void SetErr(Error e) { err_ = std::move(e); }

 private:
  net::ConnPtr conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  Error err_;
};

extern const Error ErrMalformed;       // "malformed HTTP message"
extern const Error ErrHeaderTooLarge;  // "HTTP header too large"

inline constexpr size_t kMaxHeaderBytes = 1 << 20;
// The piece size in which bodies are copied between connections: a copy starts with
// kFirstCopyChunk and takes kCopyChunk once a piece fills it, so a small body costs a small
// buffer and a large one moves in few reads, writes and hand-offs between tasks (the tunnel's
// end of a request is an in-process pipe, one hand-off per write). A body read from a
// connection gets the room of the piece it fills, at most kBodyRead.
inline constexpr size_t kFirstCopyChunk = 16 * 1024;
inline constexpr size_t kCopyChunk = 256 * 1024;
inline constexpr size_t kBodyRead = 256 * 1024;

// Grows a copy's buffer to kCopyChunk after a piece of n bytes filled it.
inline void GrowCopyBuffer(std::vector<uint8_t>& buf, size_t n) {
  if (n == buf.size() && buf.size() < kCopyChunk) buf.resize(kCopyChunk);
}

// One message being read: the header first, then its body in pieces, decoded from its framing
// (length, chunked, or up to the end of the connection for responses).
template <bool isRequest>
class Parser {
 public:
  Parser() {
    p_.header_limit(static_cast<uint32_t>(kMaxHeaderBytes));
    p_.body_limit(boost::none);
  }
  bhttp::parser<isRequest, bhttp::buffer_body>& Get() { return p_; }
  auto& Message() { return p_.get(); }

  // Responses to HEAD carry no body whatever their header says.
  void SkipBody() { p_.skip(true); }

  Error ReadHeader(Reader& r) {
    r.Trim();
    for (;;) {
      auto b = r.Buffered();
      if (!b.empty()) {
        boost::beast::error_code ec;
        size_t n = p_.put(boost::asio::const_buffer(b.data(), b.size()), ec);
        r.Consume(n);
        if (p_.is_header_done()) return Error();
        if (ec == bhttp::error::header_limit) return ErrHeaderTooLarge;
        if (ec && ec != bhttp::error::need_more) return ErrMalformed;
        if (n > 0) continue;
      }
      if (Error e = r.Fill(kMaxHeaderBytes)) {
        if (Is(e, errors::EOF_) && !r.Buffered().empty()) return errors::UnexpectedEOF;
        return e;
      }
    }
  }

  bool Done() const { return p_.is_done(); }

  // The next decoded body bytes into out; errors::EOF_ once the body is complete.
  net::IoResult ReadBody(Reader& r, std::span<uint8_t> out) {
    if (out.empty()) return {};
    for (;;) {
      if (p_.is_done()) return {0, errors::EOF_};
      auto& body = p_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      auto b = r.Buffered();
      size_t n = 0;
      boost::beast::error_code ec;
      if (httpfeed::ParserMayTake(p_, b)) {
        n = p_.put(boost::asio::const_buffer(b.data(), b.size()), ec);
        r.Consume(n);
      }
      size_t produced = out.size() - p_.get().body().size;
      p_.get().body().data = nullptr;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return {produced, ErrMalformed};
      if (produced > 0) return {produced, Error()};
      if (p_.is_done()) return {0, errors::EOF_};
      if (n > 0 && !ec) continue;
      if (Error e = r.Fill(kBodyRead, std::clamp<size_t>(out.size(), 4096, kBodyRead))) {
        if (Is(e, errors::EOF_) && p_.need_eof()) {
          boost::beast::error_code eof_ec;
          p_.put_eof(eof_ec);
          return {0, eof_ec ? errors::UnexpectedEOF : errors::EOF_};
        }
        return {0, Is(e, errors::EOF_) ? errors::UnexpectedEOF : e};
      }
    }
  }

 private:
  bhttp::parser<isRequest, bhttp::buffer_body> p_;
};

// The header of a message as text: start line, fields and the empty line.
std::string RequestHead(const bhttp::request_header<>& h, std::string_view target);
std::string ResponseHead(const bhttp::response_header<>& h);

}  // namespace torvane::listener::http::wire
