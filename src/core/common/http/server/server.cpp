#include "core/common/http/server/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional/optional.hpp>

#include "core/common/encoding/format.h"
#include "core/common/encoding/http_feed.h"
#include "core/common/net/copy.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/time.h"

namespace torvane::httpserver {

namespace http = boost::beast::http;

const Error ErrServerClosed = Error::Sentinel("http: Server closed");

namespace {

// A body held in a string, like Beast's string body, except that it does not reserve the whole
// announced length up front: a streamed body is handed out piece by piece and never held whole.
struct GrowingStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& b) : body_(b) {}
    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      constexpr std::uint64_t kMaxReserve = 256 * 1024;
      if (length) body_.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)));
      ec = {};
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      const size_t before = body_.size();
      const size_t extra = boost::asio::buffer_size(buffers);
      body_.resize(before + extra);
      boost::asio::buffer_copy(boost::asio::buffer(body_.data() + before, extra), buffers);
      ec = {};
      return extra;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<GrowingStringBody>;

std::string HttpDate() {
  char buf[64];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool StatusHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

// One connection: reads requests, hands them to the handler, writes replies.
class ConnServer final : public BodySource, public ResponseWriter {
 public:
  ConnServer(net::ConnPtr conn, const Handler& handler, const ServerOptions& opts, ContextPtr ctx)
      : conn_(std::move(conn)), handler_(handler), opts_(opts), server_ctx_(std::move(ctx)) {}

  void Run() {
    while (ServeOne()) {
    }
    if (gone_) {
      // End the background reader before the connection task ends, so that nothing of this
      // connection outlives the server.
      conn_->Close();
      gone_->Wait();
      return;
    }
    LingerOverUnreadBody();
  }

  // A reply sent while the client is still sending its body (a body over the limit, a request
  // refused before its body was read) is lost when the connection closes with bytes unread:
  // the system answers them with a reset, which can overtake the reply at the client. So our
  // side ends first and what still comes is read and dropped, for a short while and a bounded
  // amount, before the connection closes.
  void LingerOverUnreadBody() {
    if (hijacked_ || !committed_ || !parser_ || parser_->is_done()) return;
    if (net::CloseWrite(conn_)) return;
    conn_->SetReadDeadline(After(std::chrono::seconds(2)));
    std::vector<uint8_t> buf(16 << 10);
    for (size_t dropped = 0; dropped < (8u << 20);) {
      auto r = conn_->Read(buf);
      dropped += r.n;
      if (r.err) break;
    }
  }

  // --- BodySource ---
  Error ReadBody(size_t limit, std::string& data, bool& over_limit) override {
    if (Error e = SendContinue()) return e;
    Error err = FeedBody(limit);
    data = parser_->get().body();
    over_limit = data.size() > limit || announced_too_large_;
    if (over_limit) reuse_ = false;
    return err;
  }

  Error ReadBodyPiece(size_t limit, std::string& piece) override {
    piece.clear();
    auto& body = parser_->get().body();
    if (body.empty() && !parser_->is_done()) {
      if (streamed_ == 0) {
        // A body announced longer than the limit is refused before a byte of it is asked for.
        if (auto announced = parser_->content_length(); announced && *announced > limit) {
          reuse_ = false;
          return ErrBodyTooLarge;
        }
        if (Error e = SendContinue()) return e;
      }
      if (Error e = FeedParser(0)) return e;
    }
    piece.swap(body);
    body.clear();
    streamed_ += piece.size();
    if (streamed_ > limit) {
      reuse_ = false;
      return ErrBodyTooLarge;
    }
    return {};
  }

  bool announced_too_large_ = false;  // the body's announced length was refused unread
  uint64_t streamed_ = 0;             // body bytes handed out by ReadBodyPiece

  // --- ResponseWriter ---
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
  }
  Error Write(std::string_view data) override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      pending_body_.append(data);
      return {};
    }
    return SendBodyPart(data);
  }
  Error Flush() override {
    if (hijacked_) return Error::New("http: connection has been hijacked");
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      streaming_ = true;
      if (Error e = SendHead(std::nullopt)) return e;
      std::string body = std::move(pending_body_);
      pending_body_.clear();
      if (!body.empty()) return SendBodyPart(body);
    }
    return {};
  }
  Result<Hijacked> Hijack() override {
    if (committed_) return Error::New("http: reply already sent; cannot take the connection");
    hijacked_ = true;
    Hijacked h;
    h.conn = conn_;
    h.buffered.assign(in_.begin(), in_.end());
    in_.clear();
    return h;
  }
  std::shared_ptr<Signal> ClientGone() override {
    if (!gone_) {
      gone_ = std::make_shared<Signal>();
      reuse_ = false;
      StartTask("http-client-watch", [conn = conn_, gone = gone_] {
        uint8_t buf[512];
        while (true) {
          auto r = conn->Read(buf);
          if (r.err) break;
        }
        gone->Fire();
      });
    }
    return gone_;
  }
  int Status() const override { return status_; }

 private:
  Error ReadMore() {
    uint8_t buf[16 * 1024];
    auto r = conn_->Read(buf);
    if (r.n > 0) in_.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.n > 0) return {};
    return r.err ? r.err : errors::EOF_;
  }

  Error SendContinue() {
    if (expect_continue_sent_ || !expect_continue_ || committed_) return {};
    expect_continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    return conn_->Write({reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size()}).err;
  }

  // Feeds the parser body bytes until the body is complete or holds more than limit bytes.
  Error FeedBody(size_t limit) {
    // A body held whole: an absurd Content-Length (a forged one of exabytes) ends the
    // connection unread.
    constexpr uint64_t kMaxAnnouncedBody = uint64_t{64} << 20;
    if (auto announced = parser_->content_length();
        announced && *announced > std::max<uint64_t>(limit, kMaxAnnouncedBody)) {
      reuse_ = false;
      announced_too_large_ = true;
      return {};
    }
    return FeedParser(limit);
  }

  // Feeds the parser until the body is complete or holds more than limit bytes.
  Error FeedParser(size_t limit) {
    parser_->eager(true);
    while (!parser_->is_done() && parser_->get().body().size() <= limit) {
      // After "need more" the parser must see the same bytes again plus new ones; the flag
      // holds across calls, so a later read of the body (or the drain after the handler)
      // does not offer it the same bytes alone.
      while (need_more_ || !httpfeed::ParserMayTake(*parser_, in_)) {
        need_more_ = false;
        if (Error e = ReadMore()) {
          reuse_ = false;
          return Is(e, errors::EOF_) ? errors::UnexpectedEOF : e;
        }
      }
      boost::beast::error_code ec;
      size_t n = parser_->put(boost::asio::buffer(in_.data(), in_.size()), ec);
      in_.erase(0, n);
      if (ec == http::error::need_more) {
        need_more_ = true;  // the parser wants more than the buffered bytes
        continue;
      }
      if (ec) {
        reuse_ = false;
        return Error::New(ec.message());
      }
    }
    return {};
  }

  // Reads one request and serves it; false when the connection is to end.
  bool ServeOne() {
    parser_.emplace();
    need_more_ = false;
    parser_->header_limit(static_cast<uint32_t>(opts_.max_header_bytes));
    parser_->body_limit(boost::none);
    bool started = !in_.empty();
    if (opts_.header_timeout.count() > 0) conn_->SetReadDeadline(After(opts_.header_timeout));
    while (!parser_->is_header_done()) {
      if (in_.empty() || need_more_) {
        need_more_ = false;
        if (Error e = ReadMore()) {
          if (started) WriteError(400, "Bad Request");
          return false;
        }
        started = true;
      }
      boost::beast::error_code ec;
      size_t n = parser_->put(boost::asio::buffer(in_.data(), in_.size()), ec);
      in_.erase(0, n);
      if (ec == http::error::need_more) {
        need_more_ = true;
        continue;
      }
      if (ec == http::error::header_limit) {
        WriteError(431, "Request Header Fields Too Large");
        return false;
      }
      if (ec) {
        WriteError(400, "Bad Request");
        return false;
      }
    }
    need_more_ = false;
    if (opts_.header_timeout.count() > 0) conn_->SetReadDeadline(kNoDeadline);

    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.version = static_cast<int>(msg.version());
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.remote_addr = conn_->RemoteAddr();
    req.local_addr = conn_->LocalAddr();
    req.ctx = server_ctx_;
    req.SetBodySource(this, opts_.max_body_bytes);
    if (req.version >= 11 && req.host.empty() && !req.header.Has("Host")) {
      WriteError(400, "Bad Request: missing required Host header");
      return false;
    }
    head_request_ = req.method == "HEAD";
    keep_alive_ = parser_->keep_alive();
    version_ = req.version;
    expect_continue_ = req.version >= 11 && req.header.Get("Expect") == "100-continue";
    Reset();

    handler_(req, *this);

    if (hijacked_) return false;
    if (Error e = Finish()) return false;
    if (gone_ || !reuse_ || !keep_alive_) return false;
    // Drain a body the handler left unread, within the server's limit.
    if (!parser_->is_done()) {
      if (expect_continue_ && !expect_continue_sent_) return false;
      if (FeedBody(opts_.max_body_bytes) || !parser_->is_done()) return false;
    }
    return true;
  }

  void Reset() {
    header_ = Headers();
    status_ = 0;
    committed_ = streaming_ = chunked_ = hijacked_ = false;
    expect_continue_sent_ = false;
    pending_body_.clear();
    gone_.reset();
    reuse_ = true;
    streamed_ = 0;
  }

  void WriteError(int status, std::string_view text) {
    std::string out = Format(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%d "
        "%s",
        status, StatusText(status), status, text);
    conn_->Write({reinterpret_cast<const uint8_t*>(out.data()), out.size()});
  }

  // Writes the head, or appends it to *out when given.
  Error SendHead(std::optional<size_t> content_length, std::string* out = nullptr) {
    committed_ = true;
    bool body_allowed = StatusHasBody(status_);
    bool closing = !keep_alive_ || !reuse_;
    if (streaming_ && body_allowed) {
      if (version_ >= 11) {
        chunked_ = true;
        header_.Set("Transfer-Encoding", "chunked");
      } else {
        closing = true;
      }
      header_.Del("Content-Length");
    } else if (content_length && body_allowed && !header_.Has("Content-Length")) {
      header_.Set("Content-Length", std::to_string(*content_length));
    }
    if (!body_allowed) header_.Del("Content-Length");
    if (!header_.Has("Date")) header_.Set("Date", HttpDate());
    if (closing) {
      header_.Set("Connection", "close");
      keep_alive_ = false;
    } else if (version_ < 11) {
      header_.Set("Connection", "keep-alive");
    }
    if (body_allowed && !header_.Has("Content-Type") && (!pending_body_.empty() || streaming_)) {
      header_.Set("Content-Type", "text/plain; charset=utf-8");
    }
    std::string head = Format("HTTP/1.1 %d %s\r\n", status_, StatusText(status_));
    for (const auto& [key, values] : header_.All()) {
      for (const auto& v : values) {
        head += key;
        head += ": ";
        // Field values cannot carry line breaks: they would start a header of their own.
        for (char c : v) head += (c == '\r' || c == '\n') ? ' ' : c;
        head += "\r\n";
      }
    }
    head += "\r\n";
    if (out) {
      *out = std::move(head);
      return {};
    }
    return WriteAll(head);
  }

  Error SendBodyPart(std::string_view data) {
    if (head_request_ || data.empty() || !StatusHasBody(status_)) return {};
    if (!chunked_) return WriteAll(data);
    std::string out = Format("%x\r\n", static_cast<uint64_t>(data.size()));
    out.append(data);
    out += "\r\n";
    return WriteAll(out);
  }

  Error Finish() {
    if (!committed_) {
      if (status_ == 0) status_ = 200;
      // Head and body in one write.
      std::string head;
      if (Error e = SendHead(pending_body_.size(), &head)) return e;
      if (!head_request_ && StatusHasBody(status_)) head += pending_body_;
      return WriteAll(head);
    }
    if (chunked_) return WriteAll("0\r\n\r\n");
    if (streaming_ && !chunked_) keep_alive_ = false;  // the body ends with the connection
    return {};
  }

  Error WriteAll(std::string_view data) {
    if (data.empty()) return {};
    auto r = conn_->Write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    if (r.err) reuse_ = false;
    return r.err;
  }

  net::ConnPtr conn_;
  const Handler& handler_;
  const ServerOptions& opts_;
  ContextPtr server_ctx_;
  std::string in_;  // bytes read and not yet given to the parser
  bool need_more_ = false;
  std::optional<Parser> parser_;

  Headers header_;
  int status_ = 0;
  std::string pending_body_;
  bool committed_ = false, streaming_ = false, chunked_ = false, hijacked_ = false;
  bool head_request_ = false, keep_alive_ = true, reuse_ = true;
  bool expect_continue_ = false, expect_continue_sent_ = false;
  int version_ = 11;
  std::shared_ptr<Signal> gone_;
};

}  // namespace

struct Server::State {
  Handler handler;
  ServerOptions options;
  std::mutex mu;
  bool closed = false;
  std::set<net::ListenerPtr> listeners;
  std::set<net::ConnPtr> conns;
  CondVar idle;  // conns became empty
  ContextPtr ctx;
  CancelFunc cancel;
};

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  std::tie(state_->ctx, state_->cancel) = WithCancel(Background());
}

Server::~Server() { Close(); }

Error Server::Serve(net::ListenerPtr listener) {
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) {
      listener->Close();
      return ErrServerClosed;
    }
    state_->listeners.insert(listener);
  }
  Error result;
  while (true) {
    auto conn = listener->Accept();
    if (!conn.ok()) {
      std::lock_guard lk(state_->mu);
      // Out of descriptors or memory for a moment (the listener has paused already): the
      // server goes on and serves again once some are free, instead of ending for good.
      const int e = ErrnoOf(conn.error());
      if (!state_->closed && (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) continue;
      result = state_->closed ? ErrServerClosed : conn.error();
      break;
    }
    net::ConnPtr c = std::move(*conn);
    // Without a task for it (no memory for a stack) the connection is closed; the server goes on.
    if (TryStartTask("http-conn", [state = state_, c] { Server::ServeConnState(state, c); }))
      c->Close();
  }
  std::lock_guard lk(state_->mu);
  state_->listeners.erase(listener);
  listener->Close();
  return result;
}

void Server::ServeConn(const net::ConnPtr& conn) { ServeConnState(state_, conn); }

void Server::ServeConnState(const std::shared_ptr<State>& state, const net::ConnPtr& conn) {
  {
    std::lock_guard lk(state->mu);
    if (state->closed) {
      conn->Close();
      return;
    }
    state->conns.insert(conn);
  }
  ConnServer(conn, state->handler, state->options, state->ctx).Run();
  conn->Close();
  std::lock_guard lk(state->mu);
  state->conns.erase(conn);
  if (state->conns.empty()) state->idle.notify_all();
}

void Server::Close() {
  std::set<net::ListenerPtr> listeners;
  std::set<net::ConnPtr> conns;
  {
    std::lock_guard lk(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    listeners = state_->listeners;
    conns = state_->conns;
  }
  state_->cancel();
  for (const auto& l : listeners) l->Close();
  for (const auto& c : conns) c->Close();
  std::unique_lock lk(state_->mu);
  state_->idle.wait(lk, [&] { return state_->conns.empty(); });
}

}  // namespace torvane::httpserver
