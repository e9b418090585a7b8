/*
 * Runs request handlers written against the httpserver interfaces on HTTP/2 streams. ServeHandler
 * builds a request from each stream's head, gives it an Exchange that is both its body source and
 * its response writer, calls the handler and then Finish. Reply bytes gather in pending_ until
 * Flush or Finish sends the head through Commit; after a Flush, writes go straight to the stream.
 * Status and header fields must therefore be set before the first Flush, while a reply that was
 * not flushed leaves in one piece from Finish.
 */
#include "core/common/http2/handler.h"

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"

namespace torvane::http2 {

namespace {

namespace hs = httpserver;

bool ReplyHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// Header fields that HTTP/2 forbids (connection-specific ones).
bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

class Exchange final : public hs::BodySource, public hs::ResponseWriter {
 public:
  explicit Exchange(ServerStream& s) : s_(s) {}

  Error ReadBody(size_t limit, std::string& data, bool& over_limit) override {
    over_limit = false;
    uint8_t buf[16 * 1024];
    for (;;) {
      auto r = s_.RequestBody()->Read(buf);
      data.append(reinterpret_cast<const char*>(buf), r.n);
      // Checked after the append, so data can exceed limit by up to one buffer: with a limit of
      // 10000, a first read of 12000 stops here with all 12000 in data.
      if (data.size() > limit) {
        over_limit = true;
        return Error();
      }
      if (r.err) return Is(r.err, errors::EOF_) ? Error() : r.err;
    }
  }

  // Returns as soon as it has some bytes; an empty piece without an error means the end. The end
  // may come along with bytes, so body_ended_ lets the next call report it without reading again.
  Error ReadBodyPiece(size_t limit, std::string& piece) override {
    piece.clear();
    if (body_ended_) return Error();
    uint8_t buf[16 * 1024];
    for (;;) {
      auto r = s_.RequestBody()->Read(buf);
      piece.assign(reinterpret_cast<const char*>(buf), r.n);
      streamed_ += r.n;
      // The limit is for the whole body, not for one piece: with 20000, pieces of 16384 and 4000
      // add up to 20384 and fail.
      if (streamed_ > limit) return hs::ErrBodyTooLarge;
      if (r.err) {
        body_ended_ = true;
        return Is(r.err, errors::EOF_) ? Error() : r.err;
      }
      if (r.n > 0) return Error();
    }
  }

  hs::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      pending_.append(data);
      return Error();
    }
    return Send(data);
  }
  Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (committed_) return Error();
    // No length is declared, as more writes may follow.
    if (Error e = Commit(std::nullopt)) return e;
    std::string body = std::exchange(pending_, {});
    return body.empty() ? Error() : Send(body);
  }
  Result<hs::Hijacked> Hijack() override {
    return Error::New("http: the connection cannot be taken over on HTTP/2");
  }
  // The stream's end: the client reset it, or the connection is gone.
  std::shared_ptr<Signal> ClientGone() override { return s_.Closed(); }
  int Status() const override { return status_; }

  // After the handler: a buffered reply goes out whole.
  void Finish() {
    if (committed_) return;
    if (status_ == 0) status_ = 200;
    // Five buffered bytes go out with a content-length of 5; a 204 drops what was buffered.
    if (!Commit(pending_.size()) && !pending_.empty() && ReplyHasBody(status_)) Send(pending_);
  }

 private:
  Error Commit(std::optional<size_t> length) {
    committed_ = true;
    Fields fields;
    for (const auto& [key, values] : header_.All()) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A length set by the handler is dropped too; the real one is added below when the whole
      // body is known.
      if (ConnectionSpecific(lower) || lower == "content-length") continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    if (length && ReplyHasBody(status_))
      fields.emplace_back("content-length", std::to_string(*length));
    return s_.Respond(status_, fields);
  }
  Error Send(std::string_view data) {
    return s_.ResponseBody()
        ->Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()))
        .err;
  }

  ServerStream& s_;
  hs::Headers header_;
  int status_ = 0;
  bool committed_ = false;
  std::string pending_;
  uint64_t streamed_ = 0;  // body bytes handed out piece by piece
  bool body_ended_ = false;
};

}  // namespace

void ServeHandler(const net::ConnPtr& conn, const httpserver::Handler& handler,
                  const HandlerOptions& options) {
  // Ends when the connection does, so that long replies (the streams) stop with it.
  auto [conn_ctx, cancel] = WithCancel(Background());
  ContextPtr ctx = conn_ctx;
  const size_t max_body = options.max_body_bytes;
  ServeConn(
      conn,
      [handler, ctx, max_body](ServerStream& s) {
        const RequestHead& head = s.Request();
        hs::Request req;
        req.method = head.method;
        req.target = head.path;
        const size_t q = head.path.find('?');
        // A target of /a?b=1 gives the path /a and the query b=1; without a question mark q is
        // npos and substr takes the whole string.
        req.path = head.path.substr(0, q);
        if (q != std::string::npos) req.raw_query = head.path.substr(q + 1);
        req.version = 11;  // the handlers tell only 1.0 from later versions
        for (const auto& [name, value] : head.fields) req.header.Add(name, value);
        req.host = head.authority.empty() ? req.header.Get("Host") : head.authority;
        // Handlers that look for a Host field find one even when the client sent only :authority.
        if (!req.header.Has("Host")) req.header.Set("Host", req.host);
        req.remote_addr = s.RemoteAddr();
        req.local_addr = s.LocalAddr();
        req.ctx = ctx;
        Exchange x(s);
        req.SetBodySource(&x, max_body);
        handler(req, x);
        x.Finish();
      },
      options.duplex);
  cancel();
}

}  // namespace torvane::http2
