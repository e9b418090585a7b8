#include "core/common/http2/handler.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>

#include "core/common/runtime/signal.h"

namespace torvane::http2 {

namespace {

namespace hs = httpserver;

bool ReplyHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// Connection-specific fields, which HTTP/2 forbids.
bool ConnectionField(std::string_view lower) {
  static constexpr std::array<std::string_view, 6> kFields = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"};
  for (std::string_view f : kFields)
    if (lower == f) return true;
  return false;
}

class StreamWriter final : public hs::BodySource, public hs::ResponseWriter {
 public:
  explicit StreamWriter(ServerStream& s) : s_(s) {}

  // --- BodySource ---
  Error ReadBody(size_t limit, std::string& data, bool& over_limit) override {
    data.clear();
    over_limit = false;
    uint8_t buf[16 * 1024];
    for (;;) {
      net::IoResult r = s_.RequestBody()->Read(buf);
      data.append(reinterpret_cast<const char*>(buf), r.n);
      if (data.size() > limit) {
        over_limit = true;
        return {};
      }
      if (Is(r.err, errors::EOF_)) return {};
      if (r.err) return r.err;
    }
  }

  Error ReadBodyPiece(size_t limit, std::string& piece) override {
    piece.clear();
    uint8_t buf[32 * 1024];
    net::IoResult r = s_.RequestBody()->Read(buf);
    if (r.err && !Is(r.err, errors::EOF_)) return r.err;
    piece.assign(reinterpret_cast<const char*>(buf), r.n);
    streamed_ += r.n;
    if (streamed_ > limit) return hs::ErrBodyTooLarge;
    return {};
  }

  // --- ResponseWriter ---
  hs::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      pending_.append(data);
      return {};
    }
    return Send(data);
  }
  Error Flush() override {
    if (status_ == 0) WriteHeader(200);
    if (committed_) return {};
    if (Error e = Commit(false)) return e;
    std::string body = std::move(pending_);
    pending_.clear();
    return body.empty() ? Error() : Send(body);
  }
  Result<hs::Hijacked> Hijack() override {
    return Error::New("http2: a connection cannot be taken over on HTTP/2");
  }
  std::shared_ptr<Signal> ClientGone() override { return s_.Closed(); }
  int Status() const override { return status_; }

  // After the handler: a reply not yet sent goes out whole.
  void Finish() {
    if (committed_) return;
    if (status_ == 0) status_ = 200;
    if (Commit(true)) return;
    if (!pending_.empty() && ReplyHasBody(status_)) (void)Send(pending_);
  }

 private:
  Error Commit(bool whole) {
    committed_ = true;
    Fields fields;
    for (const auto& [name, values] : header_.All()) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (ConnectionField(lower) || lower == "content-length") continue;
      for (const auto& v : values) fields.emplace_back(lower, v);
    }
    if (whole && ReplyHasBody(status_))
      fields.emplace_back("content-length", std::to_string(pending_.size()));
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
  uint64_t streamed_ = 0;
};

}  // namespace

void ServeHandler(const net::ConnPtr& conn, const httpserver::Handler& handler,
                  const HandlerOptions& options) {
  const size_t max_body = options.max_body_bytes;
  ServeConn(
      conn,
      [handler, max_body](ServerStream& s) {
        const RequestHead& head = s.Request();
        hs::Request req;
        req.method = head.method;
        req.target = head.path;
        const size_t q = head.path.find('?');
        req.path = head.path.substr(0, q);
        if (q != std::string::npos) req.raw_query = head.path.substr(q + 1);
        req.version = 20;
        for (const auto& [name, value] : head.fields) req.header.Add(name, value);
        req.host = head.authority.empty() ? req.header.Get("Host") : head.authority;
        if (!req.header.Has("Host") && !req.host.empty()) req.header.Set("Host", req.host);
        req.remote_addr = s.RemoteAddr();
        req.local_addr = s.LocalAddr();
        StreamWriter w(s);
        req.SetBodySource(&w, max_body);
        handler(req, w);
        w.Finish();
      },
      options.duplex);
}

}  // namespace torvane::http2
