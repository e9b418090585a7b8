/*
 * Turns HTTP requests into a two-way byte connection. Client::Dial takes transports from its
 * makers, directly or through a ReuseManager, builds the requests for the mode, and joins a writer
 * and a waiting reader into one SplitConn. Written bytes travel in one streamed request body, or
 * as numbered posts made by PacketUpWriter; the bytes read come from a response body that is
 * filled in once its head has arrived. RunAndWait sends the request whose response is read, and a
 * trace in its context ends the dial as soon as a connection exists, which may be before the
 * response. Below that, H2Transport runs many requests over one connection, and H1Transport keeps
 * a pool with one exchange per connection.
 */
#include "core/transport/xhttp/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>

#include "core/common/encoding/format.h"
#include "core/common/http/utils/httputils.h"
#include "core/common/http2/session.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"
#include "core/transport/http3/conn.h"
#include "core/transport/xhttp/browser_headers.h"
#include "core/transport/xhttp/h1.h"

namespace torvane::transport::xhttp {

// Both transports return this only if their own limit for the response head ran out; if the
// request's context ended first, its error is returned instead.
const Error ResponseHeaderTimeout =
    Error::Sentinel("timeout awaiting response headers", /*timeout=*/true);

namespace {

// Given to requests that come after Close, and to an HTTP/2 request whose dial was still running
// when Close was called.
const Error kTransportClosed = Error::Sentinel("xhttp: transport closed");

// A child of ctx that ends after d, or ctx itself (with an empty release) when d is zero.
std::pair<ContextPtr, CancelFunc> HeadContext(const ContextPtr& ctx, Duration d) {
  // Callers recognise "no limit" by the empty release function, so they must test it before
  // calling it.
  if (d <= Duration::zero()) return {ctx, CancelFunc()};
  return WithTimeout(ctx, d);
}

// HTTP/2 responses carry no reason phrase, so the text for the code is filled in; error messages
// then read alike for both versions.
std::string StatusLine(int status, std::string_view reason) {
  if (reason.empty()) reason = httpserver::StatusText(status);
  return Format("%d %s", status, reason);
}

// The User-Agent a request carries when its headers have none: the transport's own, as an HTTP
// client library sends it (the "plain" preset removes the configured one to get this).
constexpr std::string_view kH1UserAgent = "torvane-http-client/1.1";
// Also sent over HTTP/3, since H2Transport serves both.
constexpr std::string_view kH2UserAgent = "torvane-http-client/2.0";

// The characters HTTP allows in a field name. Space, colon and line breaks are not among them, as
// they would end the name early and change the meaning of the head.
bool IsHeaderNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The header lines of a request as both HTTP versions send them, in the order of the names:
// the client hints and "DNT" spelled as browsers do, one User-Agent (the first configured
// value; an empty one sends none; none configured sends the transport's own), the request's
// cookies after a configured Cookie value. Framing and the host are the transport's own, and
// a name or value that would break the head is left out.
std::vector<std::pair<std::string, std::string>> RequestFields(const ClientRequest& req,
                                                               std::string_view agent) {
  std::vector<std::pair<std::string, std::string>> out;
  bool has_agent = false;
  std::string cookie;
  for (const auto& [k, values] : req.header.All()) {
    // The transports write the host and the body framing themselves. A second, configured copy
    // could contradict the length or encoding that is really used.
    if (k == "Host" || k == "Connection" || k == "Content-Length" || k == "Transfer-Encoding" ||
        k == "Keep-Alive" || k == "Proxy-Connection" || k == "Upgrade")
      continue;
    if (k.empty() || !std::all_of(k.begin(), k.end(), IsHeaderNameChar)) continue;
    if (k == "User-Agent") {
      // Set even if the value is then left out: a configured but empty User-Agent means sending
      // none, so the transport's own must not be added after the loop.
      has_agent = true;
      if (!values.empty() && !values.front().empty() &&
          values.front().find_first_of("\r\n") == std::string::npos)
        out.emplace_back(k, values.front());
      continue;
    }
    if (k == "Cookie") {
      // Values are joined into one line, so "a=1" and "b=2" become "a=1; b=2".
      for (const auto& v : values) cookie += (cookie.empty() ? "" : "; ") + v;
      continue;
    }
    const std::string name = PresetHeaderName(k);
    // A header with several values is sent as several lines of the same name, in their configured
    // order.
    for (const auto& v : values)
      if (v.find_first_of("\r\n") == std::string::npos) out.emplace_back(name, v);
  }
  if (!has_agent) out.emplace_back("User-Agent", std::string(agent));
  if (!req.cookies.empty()) cookie += (cookie.empty() ? "" : "; ") + req.CookieHeader();
  // The check covers the joined text, so one line break in any part drops the whole Cookie header.
  if (!cookie.empty() && cookie.find_first_of("\r\n") == std::string::npos)
    out.emplace_back("Cookie", std::move(cookie));
  return out;
}

// Reports the connection's addresses to the trace in ctx, if there is one. A dial waiting in
// RunAndWait continues on this call, so it is made for reused connections as well as new ones.
void GotConn(const ContextPtr& ctx, const net::ConnPtr& conn) {
  if (auto trace = httputils::ClientTraceFrom(ctx); trace && trace->GotConn)
    trace->GotConn(conn->LocalAddr(), conn->RemoteAddr());
}

// Dials and, if wrap is set, secures the connection; h2 tells wrap which HTTP version will run on
// it.
Result<net::ConnPtr> DialSecured(const ContextPtr& ctx, const DialRawFunc& dial,
                                 const WrapTLSFunc& wrap, bool h2) {
  auto raw = dial(ctx);
  if (!raw.ok()) return raw.error();
  if (!wrap) return raw;
  auto secured = wrap(ctx, *raw, h2);
  // The raw connection has no other user yet, so it has to be closed here when securing it fails.
  if (!secured.ok()) {
    (*raw)->Close();
    return secured.error();
  }
  return secured;
}

// ---- HTTP/2 with prior knowledge ----

// HTTP/2, or HTTP/3 when made with a QUIC dial: both give a connection of the HTTP/2 layer's
// shape, which carries every request as a stream.
class H2Transport final : public RoundTripper,
                          public httputils::TransportCloser,
                          public std::enable_shared_from_this<H2Transport> {
 public:
  H2Transport(DialRawFunc dial, WrapTLSFunc wrap, Duration keep_alive, TransportLimits limits = {})
      : dial_(std::move(dial)), wrap_(std::move(wrap)), limits_(limits) {
    // Zero selects the default and a negative value is turned into zero. The order matters: with
    // the two steps swapped, a negative value would end up as 45 seconds.
    if (keep_alive == Duration::zero()) keep_alive = std::chrono::seconds(45);
    options_.idle_ping = keep_alive < Duration::zero() ? Duration::zero() : keep_alive;
  }
  // Sets dial_quic_, by which Connection recognises HTTP/3. The limits keep their defaults here,
  // as this constructor takes none.
  H2Transport(DialQuicFunc dial_quic, Duration keep_alive) : dial_quic_(std::move(dial_quic)) {
    quic_.MaxIncomingStreams = 0;
    quic_.MaxIdleTimeout = std::chrono::seconds(300);
    if (keep_alive == Duration::zero()) keep_alive = std::chrono::seconds(10);
    quic_.KeepAlivePeriod = keep_alive < Duration::zero() ? Duration::zero() : keep_alive;
  }
  ~H2Transport() override { Close(); }
  // Read when a connection is made, so it has to be set before the first request; a connection
  // already open is not changed.
  void SetConnectionWindow(uint32_t bytes) { options_.connection_window = bytes; }

  Result<Response> RoundTrip(const ContextPtr& ctx, const ClientRequest& req,
                             std::shared_ptr<http2::Body> body) override {
    // Remembered now because body is also filled in below for a request that brings its whole body
    // along.
    const bool streamed = body != nullptr;
    auto conn = Connection(ctx);
    if (!conn.ok()) return conn.error();
    http2::RequestHead head;
    head.method = req.method;
    head.scheme = req.scheme;
    head.authority = req.host;
    head.path = req.Target();
    for (auto& [k, v] : RequestFields(req, kH2UserAgent)) {
      // HTTP/2 requires field names in lower case.
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      head.fields.emplace_back(std::move(k), std::move(v));
    }
    if (!body && req.has_body) {
      head.fields.emplace_back("content-length", std::to_string(req.body.size()));
      // The whole body is written before Open gets it, so the buffer must be large enough for all
      // of it. The extra byte keeps the size above zero for an empty body.
      body = std::make_shared<http2::Body>(req.body.size() + 1);
      body->Write({reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()});
      body->CloseWrite();
    }
    // Restarts the idle clock before the stream is opened, so that a check falling due at this
    // moment does not count the time before this request.
    Busy();
    auto stream = (*conn)->Open(head, body);
    if (!stream.ok()) return stream.error();
    http2::ClientStreamPtr s = *stream;
    // The head's time limit counts once the request is out (a streamed body is not timed).
    const Duration head_limit = streamed ? Duration::zero() : limits_.response_header;
    const TimePoint head_by = Now() + head_limit;
    auto [head_ctx, release] = HeadContext(ctx, head_limit);
    auto resp = s->WaitResponse(head_ctx);
    if (release) release();
    if (!resp.ok()) {
      // Nobody will read this stream's response any more, so it is ended at once and does not go
      // on counting as active.
      s->Cancel();
      Busy();
      // The request's own deadline may fall first; only the head's limit passing is this error.
      if (release && !ctx->Err() && head_ctx->Err() && Now() >= head_by)
        return ResponseHeaderTimeout;
      return ctx->Err() ? ctx->Err() : resp.error();
    }
    // The request's context still ends the exchange after the head has come.
    auto stop = std::make_shared<std::function<bool()>>(AfterFunc(ctx, [s] { s->Cancel(); }));
    Response out;
    out.status = resp->status;
    out.status_text = StatusLine(resp->status, "");
    // A weak reference, so that a response body left open does not keep the transport alive.
    std::weak_ptr<H2Transport> weak = weak_from_this();
    // Runs when the body is closed. Busy comes last, so that the idle limit is counted from the
    // end of the exchange and not from its start.
    out.body = std::make_shared<BodyReadCloser>(s->ResponseBody(), [s, stop, weak] {
      (*stop)();
      s->Cancel();
      if (auto self = weak.lock()) self->Busy();
    });
    return out;
  }

  // Takes the connection out under the lock and closes it after unlocking. closed_ stays set,
  // which makes later requests fail instead of dialling again.
  void Close() override {
    http2::ClientConnectionPtr c;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      c = std::move(conn_);
    }
    if (c) c->Close();
  }

 private:
  Result<http2::ClientConnectionPtr> Connection(const ContextPtr& ctx) {
    // Held for the whole dial, so requests arriving together wait for one dial and then share its
    // connection. mu_ is held only briefly in between, so Close does not have to wait for a dial.
    std::lock_guard lk(dial_mu_);
    {
      std::lock_guard l2(mu_);
      if (closed_) return kTransportClosed;
      // A broken connection is passed over here and replaced by the new one further down.
      if (conn_ && !conn_->Broken()) {
        http2::ClientConnectionPtr c = conn_;
        if (auto trace = httputils::ClientTraceFrom(ctx); trace && trace->GotConn)
          trace->GotConn(c->LocalAddr(), c->RemoteAddr());
        return c;
      }
    }
    Result<http2::ClientConnectionPtr> c = Error();
    // Stays null over QUIC; the trace below then takes the addresses from the HTTP connection
    // instead.
    net::ConnPtr raw;
    if (dial_quic_) {
      auto q = dial_quic_(ctx, quic_);
      if (!q.ok()) return q.error();
      auto h3 = http3::NewClientConnection(ctx, *q);
      if (!h3.ok()) return h3.error();
      c = http2::ClientConnectionPtr(*h3);
    } else {
      auto secured = DialSecured(ctx, dial_, wrap_, true);
      if (!secured.ok()) return secured.error();
      raw = *secured;
      c = http2::NewClientConnection(raw, options_);
      if (!c.ok()) return c.error();
    }
    {
      std::lock_guard l2(mu_);
      // Close may have run during the dial, when conn_ was not yet set. Storing the connection now
      // would leave it open with nobody to close it.
      if (closed_) {
        (*c)->Close();
        return kTransportClosed;
      }
      conn_ = *c;
    }
    Busy();
    if (raw) {
      GotConn(ctx, raw);
    } else if (auto trace = httputils::ClientTraceFrom(ctx); trace && trace->GotConn) {
      trace->GotConn((*c)->LocalAddr(), (*c)->RemoteAddr());
    }
    return *c;
  }

  // Notes use of the connection and, with an idle limit, makes sure a check is due: the
  // connection is closed once no stream has been open for the limit.
  void Busy() {
    if (limits_.idle_conn <= Duration::zero()) return;
    std::lock_guard lk(mu_);
    last_busy_ = Now();
    // At most one check is pending at a time. It looks at last_busy_ when it runs, so frequent use
    // does not need a timer of its own.
    if (!idle_check_armed_) ArmIdleCheck(limits_.idle_conn);
  }
  // Called with mu_ held.
  void ArmIdleCheck(Duration d) {
    idle_check_armed_ = true;
    // The timer holds the transport weakly, so a pending check does not delay its destruction.
    std::weak_ptr<H2Transport> weak = weak_from_this();
    AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->IdleCheck();
    });
  }
  // Closes the connection or arms the next check. With a limit of 60 seconds and the last use 20
  // seconds ago, the next check comes in 40 seconds; with a stream open, after the full 60.
  void IdleCheck() {
    http2::ClientConnectionPtr idle;
    {
      std::lock_guard lk(mu_);
      idle_check_armed_ = false;
      // Without a connection there is nothing to watch. The next Busy call arms a new check.
      if (!conn_ || closed_) return;
      const Duration quiet = Now() - last_busy_;
      if (conn_->Active() > 0) {
        ArmIdleCheck(limits_.idle_conn);
      } else if (quiet < limits_.idle_conn) {
        ArmIdleCheck(limits_.idle_conn - quiet);
      } else {
        // Moved out under the lock, so a request arriving now finds no connection and dials a new
        // one rather than using the one being closed.
        idle = std::move(conn_);
      }
    }
    // Closed in a task of its own, which keeps the work out of the timer's callback and outside
    // mu_.
    if (idle) StartTask("xhttp-h2-idle-close", [idle] { idle->Close(); });
  }

  const DialRawFunc dial_;
  const WrapTLSFunc wrap_;
  const DialQuicFunc dial_quic_;
  const TransportLimits limits_;
  quic::Config quic_;
  http2::DuplexOptions options_;
  // Lets one dial run at a time. Where both locks are needed it is taken before mu_, which guards
  // the connection, the closed flag and the idle state.
  Mutex dial_mu_;
  std::mutex mu_;
  bool closed_ = false;
  http2::ClientConnectionPtr conn_;
  TimePoint last_busy_{};
  bool idle_check_armed_ = false;
};

// ---- HTTP/1.1 ----

class H1Transport;

// Body of an HTTP/1.1 response, and holder of its connection until Close decides whether that goes
// back to the pool or is closed.
class H1ResponseBody final : public ReadCloser {
 public:
  H1ResponseBody(std::shared_ptr<h1::BodyReader> body, std::shared_ptr<h1::Source> src,
                 std::weak_ptr<H1Transport> owner, bool reusable, std::function<bool()> stop)
      : body_(std::move(body)),
        src_(std::move(src)),
        owner_(std::move(owner)),
        reusable_(reusable),
        stop_(std::move(stop)) {}
  // A body dropped without Close would otherwise keep its connection from both the pool and
  // closing.
  ~H1ResponseBody() override { Close(); }
  net::IoResult Read(std::span<uint8_t> p) override { return body_->Read(p); }
  Error Close() override;
  Error SetReadDeadline(TimePoint t) override { return body_->SetReadDeadline(t); }

 private:
  std::shared_ptr<h1::BodyReader> body_;
  std::shared_ptr<h1::Source> src_;
  std::weak_ptr<H1Transport> owner_;
  // Whether request and response head allow another exchange on this connection. Close
  // additionally asks that the body was read to its end.
  const bool reusable_;
  std::function<bool()> stop_;
  // Close can be called by the user and again by the destructor. A second run could put the same
  // connection into the pool twice, and two requests would then share it.
  std::once_flag once_;
};

// HTTP/1.1 carries one exchange at a time on a connection, so each request has one to itself,
// taken from the idle pool or newly dialled.
class H1Transport final : public RoundTripper,
                          public httputils::TransportCloser,
                          public std::enable_shared_from_this<H1Transport> {
 public:
  H1Transport(DialRawFunc dial, WrapTLSFunc wrap, size_t max_idle, TransportLimits limits = {})
      : dial_(std::move(dial)), wrap_(std::move(wrap)), max_idle_(max_idle), limits_(limits) {}
  ~H1Transport() override { Close(); }

  Result<Response> RoundTrip(const ContextPtr& ctx, const ClientRequest& req,
                             std::shared_ptr<http2::Body> body) override {
    std::shared_ptr<h1::Source> src;
    {
      std::lock_guard lk(mu_);
      if (closed_) return kTransportClosed;
      // A request with a streamed body dials its own connection even if idle ones are waiting.
      // Otherwise the connection put back last is taken first.
      if (!idle_.empty() && !body) {
        src = std::move(idle_.back().src);
        idle_.pop_back();
      }
    }
    if (src) {
      GotConn(ctx, src->conn);
    } else {
      auto secured = DialSecured(ctx, dial_, wrap_, false);
      if (!secured.ok()) return secured.error();
      src = std::make_shared<h1::Source>();
      src->conn = *secured;
      // Makes the connection reachable for Close while it is in use. One from the pool was
      // recorded when it was dialled, so this is done for new ones alone.
      Track(src->conn);
      GotConn(ctx, src->conn);
    }
    net::ConnPtr conn = src->conn;
    std::string head = Format("%s %s HTTP/1.1\r\nHost: %s\r\n", req.method, req.Target(), req.host);
    for (const auto& [k, v] : RequestFields(req, kH1UserAgent)) head += k + ": " + v + "\r\n";
    // The length of a streamed body is not known beforehand, so it goes out in chunks; a complete
    // body is announced by its length and written together with the head.
    if (body)
      head += "Transfer-Encoding: chunked\r\n";
    else if (req.has_body)
      head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "\r\n";
    if (!body && req.has_body) head += req.body;
    // The request's context ends the exchange at any point: the connection is closed.
    std::function<bool()> stop = AfterFunc(ctx, [conn] { conn->Close(); });
    if (auto r = conn->Write({reinterpret_cast<const uint8_t*>(head.data()), head.size()}); r.err) {
      stop();
      conn->Close();
      // If the context ended, its callback closed the connection and the write error is just a
      // consequence, so the context's error is the one reported.
      return ctx->Err() ? ctx->Err() : r.err;
    }
    if (body) {
      // Uploads in its own task, so that the response can arrive and be read while the body is
      // still being written.
      StartTask("xhttp-h1-upload", [body, conn] {
        uint8_t buf[32 * 1024];
        for (;;) {
          net::IoResult r = body->Read(buf);
          if (r.n > 0) {
            std::string chunk = h1::Chunk({buf, r.n});
            if (conn->Write({reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()}).err) {
              // Passes the failure back to whoever fills the body; its writes would otherwise go
              // into a pipe that nobody empties.
              body->Fail(errors::ClosedPipe);
              return;
            }
          }
          // Checked after the bytes were sent, because a read may return its last bytes together
          // with the end. The connection stays open for the response.
          if (Is(r.err, errors::EOF_)) {
            conn->Write(
                {reinterpret_cast<const uint8_t*>(h1::kLastChunk.data()), h1::kLastChunk.size()});
            return;
          }
          if (r.err) {
            // A failed upload ends the request: the connection goes.
            conn->Close();
            return;
          }
        }
      });
    }
    // The head's time limit counts from the end of the request (a streamed body is not timed).
    TimePoint head_by = kNoDeadline;
    if (limits_.response_header > Duration::zero() && !body) {
      head_by = Now() + limits_.response_header;
      conn->SetReadDeadline(head_by);
    }
    auto resp = h1::ReadResponseHead(*src);
    // The limit covers the head alone. Left in place, the deadline would cut off a long response
    // body.
    if (head_by != kNoDeadline) conn->SetReadDeadline(kNoDeadline);
    if (!resp.ok()) {
      stop();
      conn->Close();
      if (ctx->Err()) return ctx->Err();
      // A timeout that came before the head's limit has another cause and is passed on unchanged.
      if (head_by != kNoDeadline && resp.error().Timeout() && Now() >= head_by)
        return ResponseHeaderTimeout;
      return resp.error();
    }
    auto framing = h1::FramingOf(resp->header, true);
    if (!framing.ok()) {
      stop();
      conn->Close();
      return framing.error();
    }
    // These responses have no body even if their header gives a length. Waiting for one would
    // hang, and with length zero the connection can be used again.
    if (req.method == "HEAD" || resp->status == 204 || resp->status == 304)
      *framing = {h1::Framing::kLength, 0};
    // Compared in lower case, because the server may write "Close" as well as "close".
    std::string connection = resp->header.Get("Connection");
    for (auto& c : connection) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A body that ends with the connection leaves nothing to reuse, and after a streamed upload
    // the upload task may still be writing to it.
    const bool reusable = !body && framing->first != h1::Framing::kUntilClose &&
                          connection.find("close") == std::string::npos;
    Response out;
    out.status = resp->status;
    out.status_text = StatusLine(resp->status, resp->reason);
    // The body takes over stop, so until it is closed the request's context can still end the
    // exchange by closing the connection.
    out.body = std::make_shared<H1ResponseBody>(
        std::make_shared<h1::BodyReader>(src, framing->first, framing->second), src,
        weak_from_this(), reusable, std::move(stop));
    return out;
  }

  // Takes a connection back after a finished exchange, or closes it if the transport is closed or
  // the pool is full. With a max_idle_ of 0 none is kept.
  void PutIdle(std::shared_ptr<h1::Source> src) {
    std::lock_guard lk(mu_);
    if (closed_ || idle_.size() >= max_idle_) {
      src->conn->Close();
      return;
    }
    const uint64_t id = ++idle_ids_;
    idle_.push_back({std::move(src), id});
    if (limits_.idle_conn > Duration::zero()) {
      // Closes this spell of idleness once it has lasted the limit; a connection taken and put
      // back meanwhile has a new id, and its own check.
      std::weak_ptr<H1Transport> weak = weak_from_this();
      AfterFunc(limits_.idle_conn, [weak, id] {
        if (auto self = weak.lock()) self->CloseIdle(id);
      });
    }
  }

  // Connections in use are not in idle_ and carry on.
  void CloseIdleConnections() override {
    std::vector<Idle> idle;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
    }
    for (auto& i : idle) i.src->conn->Close();
  }

  // Connections lent to running exchanges are not in idle_, so they are reached through conns_,
  // and closing them ends those exchanges. The list is taken under the lock and worked through
  // after it.
  void Close() override {
    std::vector<std::weak_ptr<net::Conn>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      idle_.clear();
      all.swap(conns_);
    }
    for (auto& w : all)
      if (auto c = w.lock()) c->Close();
  }

 private:
  void Track(const net::ConnPtr& c) {
    std::lock_guard lk(mu_);
    // Entries of connections that are gone are dropped on each new dial, so the list does not grow
    // with the number of connections ever made.
    std::erase_if(conns_, [](const std::weak_ptr<net::Conn>& w) { return w.expired(); });
    conns_.push_back(c);
  }

  struct Idle {
    std::shared_ptr<h1::Source> src;
    // Names one stay in the pool and not the connection, which gets a new number each time it is
    // put back.
    uint64_t id;
  };
  void CloseIdle(uint64_t id) {
    std::shared_ptr<h1::Source> src;
    {
      std::lock_guard lk(mu_);
      auto it =
          std::find_if(idle_.begin(), idle_.end(), [id](const Idle& i) { return i.id == id; });
      // The connection was taken or closed before its time ran out, so this check has nothing left
      // to do.
      if (it == idle_.end()) return;
      src = std::move(it->src);
      idle_.erase(it);
    }
    src->conn->Close();
  }

  const DialRawFunc dial_;
  const WrapTLSFunc wrap_;
  const size_t max_idle_;
  const TransportLimits limits_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Idle> idle_;
  uint64_t idle_ids_ = 0;
  std::vector<std::weak_ptr<net::Conn>> conns_;
};

// The context is unlinked first; done later, its end could close a connection that already serves
// another request. Only a body read to its end allows reuse, since leftover bytes would be taken
// for the next response's head. If the transport is gone, the connection is closed.
Error H1ResponseBody::Close() {
  std::call_once(once_, [&] {
    if (stop_) stop_();
    auto owner = owner_.lock();
    if (reusable_ && body_->Done() && owner)
      owner->PutIdle(src_);
    else
      src_->conn->Close();
  });
  return Error();
}

// A transport whose every request fails with why.
class FailingTransport final : public RoundTripper {
 public:
  // Lets NewTransport return a transport even for settings that cannot work, so the reason reaches
  // the caller as the error of the first request.
  explicit FailingTransport(std::string why) : why_(std::move(why)) {}
  Result<Response> RoundTrip(const ContextPtr&, const ClientRequest&,
                             std::shared_ptr<http2::Body>) override {
    return Error::New(why_);
  }
  void Close() override {}

 private:
  const std::string why_;
};

// Offers RoundTrip only: closing it closes nothing (the download shares the upload's transport).
class OnlyRoundTripper final : public RoundTripper {
 public:
  explicit OnlyRoundTripper(RoundTripperPtr inner) : inner_(std::move(inner)) {}
  Result<Response> RoundTrip(const ContextPtr& ctx, const ClientRequest& req,
                             std::shared_ptr<http2::Body> body) override {
    return inner_->RoundTrip(ctx, req, std::move(body));
  }
  void Close() override {}

 private:
  RoundTripperPtr inner_;
};

// Accepts a null transport, so callers need not check.
void CloseTransport(const RoundTripperPtr& t) {
  if (t) t->Close();
}

}  // namespace

// Picks the HTTP version from alpn: a list holding just "h3" or just "http/1.1" selects that
// version, and anything else, such as an empty list or two entries, gives HTTP/2. The pool size
// applies to HTTP/1.1 alone and the window to HTTP/2 alone; HTTP/3 takes neither of them nor the
// limits.
RoundTripperPtr NewTransport(DialRawFunc dial, WrapTLSFunc wrap, std::vector<std::string> alpn,
                             Duration keep_alive, DialQuicFunc dial_quic, size_t max_idle,
                             uint32_t h2_connection_window, TransportLimits limits) {
  if (alpn.size() == 1 && alpn[0] == "h3") {
    if (!dial_quic) return std::make_shared<FailingTransport>("xhttp HTTP/3 requires TLS");
    return std::make_shared<H2Transport>(std::move(dial_quic), keep_alive);
  }
  if (alpn.size() == 1 && alpn[0] == "http/1.1")
    return std::make_shared<H1Transport>(std::move(dial), std::move(wrap), max_idle, limits);
  auto h2 = std::make_shared<H2Transport>(std::move(dial), std::move(wrap), keep_alive, limits);
  // Zero leaves the window at the default of the HTTP/2 options.
  if (h2_connection_window > 0) h2->SetConnectionWindow(h2_connection_window);
  return h2;
}

// ---- ReuseManager ----

struct ReuseManager::Entry {
  RoundTripperPtr transport;
  // Loans not yet given back: raised by GetTransport and lowered by Release.
  std::atomic<int32_t> open_usage{0};
  // Loans still allowed. It goes down once per GetTransport, however many requests the borrower
  // then sends.
  std::atomic<int32_t> left_requests{0};
  std::atomic<int32_t> reuse_count{0};
  // Zero means no limit. The first loan is not a reuse, so a limit of 2 allows three loans.
  int32_t max_reuse_times = 0;
  // Counted from the entry's creation; without a value the entry does not expire.
  std::optional<TimePoint> unreusable_at;
  std::atomic<bool> closed{false};

  bool Expired(TimePoint now) const { return unreusable_at && *unreusable_at < now; }
  void Close() {
    // The exchange lets one caller through, so the transport is closed once even if Release and
    // the manager get here together.
    if (!closed.exchange(true)) CloseTransport(transport);
  }
  void Release() {
    // fetch_sub returns the value before the change, hence the extra minus one.
    int32_t left = open_usage.fetch_sub(1) - 1;
    if (left < 0) {
      open_usage.store(0);
      left = 0;
    }
    if (left > 0) return;
    // The last user has gone. An entry that may not be lent again is closed now; one that still
    // may stays open for the next dial.
    if (left_requests.load() <= 0 ||
        (max_reuse_times > 0 && reuse_count.load() >= max_reuse_times) || Expired(Now()))
      Close();
  }
};

namespace {
// One loan of an entry's transport. Closing it gives the loan back, and the transport itself stays
// open while others use it or the entry can be lent again.
class ReuseTransport final : public RoundTripper {
 public:
  explicit ReuseTransport(std::shared_ptr<ReuseManager::Entry> e) : entry_(std::move(e)) {}
  ~ReuseTransport() override { Close(); }
  Result<Response> RoundTrip(const ContextPtr& ctx, const ClientRequest& req,
                             std::shared_ptr<http2::Body> body) override {
    return entry_->transport->RoundTrip(ctx, req, std::move(body));
  }
  void Close() override {
    // An explicit Close is followed by the one in the destructor. Counting both would take away
    // another borrower's loan.
    if (!removed_.exchange(true)) entry_->Release();
  }

 private:
  std::shared_ptr<ReuseManager::Entry> entry_;
  std::atomic<bool> removed_{false};
};
}  // namespace

Result<std::shared_ptr<ReuseManager>> ReuseManager::New(const ReuseConfig* reuse,
                                                        TransportMaker maker) {
  // No settings give a null manager without an error, and the caller then goes on using its plain
  // maker.
  if (!reuse) return std::shared_ptr<ReuseManager>();
  auto m = ResolveManagerConfig(reuse);
  if (!m.ok()) return m.error();
  auto e = ResolveEntryConfig(reuse);
  if (!e.ok()) return e.error();
  std::shared_ptr<ReuseManager> out(new ReuseManager());
  // These two limits are drawn once for the manager's lifetime, whereas the ranges kept below are
  // drawn from anew for each entry.
  out->max_concurrency_ = m->MaxConcurrency.Rand();
  out->max_connections_ = m->MaxConnections.Rand();
  out->ranges_ = *e;
  out->maker_ = std::move(maker);
  return out;
}

ReuseManager::~ReuseManager() { Close(); }

// Removes entries that are finished, looks for one to lend again, and makes a new one if there is
// none. It all happens under mu_, so two dials cannot both take the last free place of an entry.
RoundTripperPtr ReuseManager::GetTransport() {
  std::lock_guard lk(mu_);
  const TimePoint now = Now();
  std::vector<std::shared_ptr<Entry>> kept;
  for (auto& e : entries_) {
    if (e->closed.load()) continue;
    // An entry that is used up but still on loan stays in the list; Release closes it when the
    // last borrower leaves.
    const bool idle = e->open_usage.load() == 0;
    if (idle && (e->left_requests.load() <= 0 || e->Expired(now))) {
      e->Close();
      continue;
    }
    kept.push_back(e);
  }
  entries_.swap(kept);
  std::shared_ptr<Entry> picked;
  // With max_connections_ at 4, the first four dials get a transport each, and sharing starts with
  // the fifth. At zero or below, sharing is tried from the second dial on.
  if (!entries_.empty() &&
      (max_connections_ <= 0 || static_cast<int64_t>(entries_.size()) >= max_connections_)) {
    for (auto& e : entries_) {
      if (e->closed.load() || e->left_requests.load() <= 0) continue;
      if (e->max_reuse_times >= 1 && e->reuse_count.load() >= e->max_reuse_times) continue;
      if (max_concurrency_ >= 1 && e->open_usage.load() >= max_concurrency_) continue;
      // An entry past its reusable time is not handed out again; it closes once idle.
      if (e->Expired(now)) continue;
      // Takes the entry with the fewest loans; on a tie the older one stays picked.
      if (!picked || e->open_usage.load() < picked->open_usage.load()) picked = e;
    }
  }
  if (picked) {
    picked->reuse_count.fetch_add(1);
  } else {
    // Also reached when entries exist but none may be lent, so max_connections_ tells when sharing
    // starts and is no upper bound on the number of transports.
    picked = std::make_shared<Entry>();
    picked->transport = maker_();
    // A maximum below 1 means the settings give no limit, and the count then starts at a fixed
    // large number instead of a drawn one.
    picked->left_requests.store(ranges_.HMaxRequestTimes.Max < 1
                                    ? 1073741823
                                    : static_cast<int32_t>(ranges_.HMaxRequestTimes.Rand()));
    if (ranges_.HMaxReusableSecs.Max > 0)
      picked->unreusable_at = now + std::chrono::seconds(ranges_.HMaxReusableSecs.Rand());
    if (ranges_.CMaxReuseTimes.Max > 0)
      picked->max_reuse_times = static_cast<int32_t>(ranges_.CMaxReuseTimes.Rand());
    entries_.push_back(picked);
  }
  // Counted before mu_ is released, so the next GetTransport cannot take the entry for idle and
  // close it.
  picked->open_usage.fetch_add(1);
  // The loan being made counts too: an entry that drew 3 serves three dials and is then passed
  // over.
  if (picked->left_requests.load() > 0) picked->left_requests.fetch_sub(1);
  return std::make_shared<ReuseTransport>(picked);
}

// Closes transports that are still on loan as well, which ends the requests running on them. The
// lock is released first, so closing does not hold up other calls.
void ReuseManager::Close() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(entries_);
  }
  for (auto& e : all) e->Close();
}

size_t ReuseManager::Entries() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // Closed entries remain in the list until the next GetTransport clears them out, so they are
  // skipped here.
  for (auto& e : entries_)
    if (!e->closed.load()) ++n;
  return n;
}

// ---- the packet-up writer ----

namespace {

// Collects written bytes and sends them as separate posts numbered from 0. The first byte of a
// batch starts a timer, and the timer starts Flush, which uploads the batch. One upload runs at a
// time, and Write waits while it does. mu_ guards the state they share, and cond_ reports each
// change of it.
class PacketUpWriter final : public WriteCloser,
                             public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(const ContextPtr& parent, Config cfg, int64_t max_each, Range interval,
                 std::string session_id, RoundTripperPtr transport)
      : cfg_(std::move(cfg)),
        max_each_(static_cast<size_t>(std::max<int64_t>(max_each, 1))),
        interval_(interval),
        session_id_(std::move(session_id)),
        transport_(std::move(transport)) {
    std::tie(ctx_, cancel_) = WithCancel(parent);
  }
  ~PacketUpWriter() override { cancel_(); }

  net::IoResult Write(std::span<const uint8_t> p) override {
    std::unique_lock lk(mu_);
    // Write returns before its bytes are uploaded, so a failed upload can only be reported by a
    // later call. The error stays for good, as a missing post would leave a gap in the stream.
    if (flush_err_) return {0, flush_err_};
    if (closed_) return {0, errors::ClosedPipe};
    size_t done = 0;
    while (done < p.size()) {
      while (flushing_ && !closed_) {
        if (!WaitLocked(lk)) return {done, errors::Timeout};
      }
      if (flush_err_) return {0, flush_err_};
      if (closed_) return {done, errors::ClosedPipe};
      // One timer per batch, with its interval drawn afresh. The timer starts a task because Flush
      // waits for a whole request.
      if (!timer_pending_) {
        timer_pending_ = true;
        std::weak_ptr<PacketUpWriter> weak = weak_from_this();
        timer_ = ::torvane::AfterFunc(std::chrono::milliseconds(interval_.Rand()), [weak] {
          if (auto self = weak.lock()) StartTask("xhttp-packet-up", [self] { self->Flush(); });
        });
      }
      // Takes what still fits: with a maximum of 10, 7 bytes buffered and 5 left to write, n is 3
      // and the other 2 go into the next batch.
      size_t n = std::min(p.size() - done, max_each_ - std::min(max_each_, buf_.size()));
      buf_.append(reinterpret_cast<const char*>(p.data()) + done, n);
      done += n;
      // A full buffer does not start an upload itself but waits for the pending timer, which keeps
      // the posts apart by the interval. Comparing a counter also notices a flush that began and
      // ended before this thread woke.
      if (buf_.size() >= max_each_) {
        const uint64_t seen = flushes_;
        while (flushes_ == seen && !closed_ && !flush_err_) {
          if (!WaitLocked(lk)) return {done, errors::Timeout};
        }
        if (flush_err_) return {0, flush_err_};
        // If everything was taken into the buffer before the close, the write counts as done,
        // because the closing side flushes the buffer.
        if (closed_ && done < p.size()) return {done, errors::ClosedPipe};
      }
    }
    return {p.size(), Error()};
  }

  // Sends the buffered bytes as one post. It is started by the timer and once more when writing
  // ends, so it first waits for a running upload to keep the posts in order.
  void Flush() {
    std::string batch;
    uint64_t seq = 0;
    {
      std::unique_lock lk(mu_);
      while (flushing_) cond_.wait(lk);
      if (timer_) timer_.Stop();
      timer_pending_ = false;
      // Nothing to send still counts as a flush, so that a writer waiting on the counter wakes up.
      // No number is used, so the posts stay consecutive.
      if (flush_err_ || buf_.empty()) {
        ++flushes_;
        lk.unlock();
        cond_.notify_all();
        return;
      }
      flushing_ = true;
      batch.swap(buf_);
      // Taken under the same lock as the batch, so the numbers follow the order of the bytes.
      seq = seq_++;
    }
    // Runs without the lock, so that a close or a new deadline can get through during the request.
    Error err = Upload(seq, std::move(batch));
    {
      std::lock_guard lk(mu_);
      flushing_ = false;
      ++flushes_;
      // Keeps the first error, which is the cause of those that may follow.
      if (err && !flush_err_) flush_err_ = err;
    }
    cond_.notify_all();
  }

  Error Close() override {
    // Comes before cancel_, which would otherwise abort the upload of the last bytes.
    EndWriting();
    // CloseWrite may have ended the writing already, so letting go of the context and the
    // transport has its own flag.
    if (released_.exchange(true)) return Error();
    cancel_();
    CloseTransport(transport_);
    return Error();
  }
  // The protocol has no end of the upload: the last bytes go out, later writes fail, and the
  // transport (which the download may share) stays.
  Error CloseWrite() override {
    EndWriting();
    return Error();
  }

  Error SetWriteDeadline(TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      deadline_ = t;
    }
    // Wakes a waiting Write so that it goes by the new deadline, even if it was waiting without
    // one.
    cond_.notify_all();
    return Error();
  }

 private:
  // Takes no more writes and sends what is buffered (waiting for that up to a second), once.
  void EndWriting() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cond_.notify_all();
    auto done = std::make_shared<Signal>();
    auto self = shared_from_this();
    // Done in a task so that the wait below can be limited. The task holds the writer, which
    // therefore outlives a caller that stops waiting after the second.
    StartTask("xhttp-packet-up-close", [self, done] {
      self->Flush();
      done->Fire();
    });
    done->WaitFor(std::chrono::seconds(1));
  }

  // False once the write deadline has passed.
  bool WaitLocked(std::unique_lock<std::mutex>& lk) {
    // Checked before and after the wait, so a deadline already past does not wait at all. A true
    // result just means that something may have changed; the callers test their condition again.
    if (deadline_ != kNoDeadline && Now() >= deadline_) return false;
    if (deadline_ == kNoDeadline)
      cond_.wait(lk);
    else
      cond_.wait_until(lk, deadline_);
    return !(deadline_ != kNoDeadline && Now() >= deadline_);
  }

  // Sends one batch as a complete request and returns once its response has been read. A response
  // other than 200 is an error.
  Error Upload(uint64_t seq, std::string payload) {
    ClientRequest req;
    req.method = cfg_.GetNormalizedUplinkHTTPMethod();
    req.host = cfg_.Host;
    req.path = cfg_.NormalizedPath();
    if (Error e =
            FillPacketRequest(cfg_, req, session_id_, std::to_string(seq), std::move(payload)))
      return e;
    auto resp = transport_->RoundTrip(ctx_, req, nullptr);
    if (!resp.ok()) return resp.error();
    uint8_t buf[4096];
    // The response is read to its end because an HTTP/1.1 connection goes back to the pool only
    // then.
    while (!resp->body->Read(buf).err) {
    }
    resp->body->Close();
    if (resp->status != 200) return Errorf("xhttp packet-up bad status: %s", resp->status_text);
    return Error();
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  const Config cfg_;
  const size_t max_each_;
  const Range interval_;
  const std::string session_id_;
  const RoundTripperPtr transport_;
  std::mutex mu_;
  CondVar cond_;
  uint64_t seq_ = 0;
  std::string buf_;
  bool timer_pending_ = false;
  Timer timer_;
  bool flushing_ = false;
  // Counts finished flushes, including empty and failed ones, so that a waiting Write learns of
  // each outcome.
  uint64_t flushes_ = 0;
  bool closed_ = false;  // no more writes
  Error flush_err_;
  TimePoint deadline_ = kNoDeadline;
  std::atomic<bool> released_{false};  // Close let go of the uploads' context and transport
};

// The connection-obtained signal of a dial, with the outcome of its request.
struct DialWait {
  Signal got;
  // Fired once the request's outcome is known, whether it failed or succeeded, so that a dial
  // cannot wait forever if no connection was reported.
  Signal failed;
};

ContextPtr WithTrace(const ContextPtr& ctx, const std::shared_ptr<SplitConn>& c,
                     const std::shared_ptr<DialWait>& w) {
  // Weak, because the connection's close function holds the cancel function of this context's
  // parent; a strong reference here could keep the connection alive through its own context.
  std::weak_ptr<SplitConn> weak = c;
  auto trace = std::make_shared<const httputils::ClientTrace>(
      httputils::ClientTrace{[weak, w](const net::Addr& local, const net::Addr& remote) {
        auto conn = weak.lock();
        // The first connection reported is the one that counts; later reports must not change
        // addresses that the caller may already be reading.
        if (!conn || w->got.Fired()) return;
        conn->Addr().SetLocalAddr(local);
        conn->Addr().SetRemoteAddr(remote);
        // Fired after both addresses are set, because the dial may return the connection right
        // away.
        w->got.Fire();
      }});
  return WithValue(ctx, &httputils::kClientTraceContextKey,
                   std::shared_ptr<const httputils::ClientTrace>(std::move(trace)));
}

// Starts the single or download request in its own task and waits for its connection.
bool RunAndWait(const ContextPtr& dial_ctx, const ContextPtr& req_ctx, const CancelFunc& cancel,
                const RoundTripperPtr& transport, ClientRequest req,
                std::shared_ptr<http2::Body> body, std::shared_ptr<WaitReadCloser> reader,
                std::shared_ptr<DialWait> w, std::function<bool(int)> accept,
                std::string bad_status) {
  // Cancelling the dial's context cancels the request while the dial runs.
  std::function<bool()> unlink = AfterFunc(dial_ctx, cancel);
  // Captures copies, because the task usually runs on after this function has returned.
  StartTask("xhttp-request", [=] {
    auto resp = transport->RoundTrip(req_ctx, req, body);
    if (!resp.ok()) {
      reader->CloseWithError(resp.error());
      w->failed.Fire();
      return;
    }
    // The dial may have returned by now. A bad status then shows up as the error of the
    // connection's first read.
    if (accept(resp->status)) {
      reader->Set(resp->body);
    } else {
      resp->body->Close();
      reader->CloseWithError(Errorf(bad_status, resp->status_text));
    }
    w->failed.Fire();  // the outcome is known; the trace has fired before when it could
  });
  int which = Select().Done(w->got).Done(w->failed).Run();
  // From here on the dial's context no longer matters; the connection lives until it or the client
  // is closed.
  unlink();
  // Both signals may have fired by the time this runs and either may be the one selected, so got
  // is asked again. Once a connection was obtained the dial succeeds, and later errors come
  // through the reader.
  if (which == 0 || w->got.Fired()) return true;
  return false;
}

}  // namespace

// Names one connection of the modes that use several requests: the download and the uploads carry
// the same text. The 16 random bytes give 32 hex digits.
std::string NewSessionID() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    // High half first, so the byte 0xa7 becomes "a7".
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

Result<std::shared_ptr<Client>> Client::New(const Config& config, TransportMaker make,
                                            TransportMaker make_download, bool reality) {
  std::shared_ptr<Client> c(new Client());
  c->cfg_ = config;
  c->mode_ = config.EffectiveMode(reality);
  // Mode, ranges and data placement are checked here, so bad settings fail when the client is made
  // and not at the first dial.
  if (c->mode_ != "stream-one" && c->mode_ != "stream-up" && c->mode_ != "packet-up")
    return Errorf("xhttp mode %s is not implemented yet", c->mode_);
  auto a = config.GetNormalizedScMaxEachPostBytes();
  if (!a.ok()) return a.error();
  auto b = config.GetNormalizedScMinPostsIntervalMs();
  if (!b.ok()) return b.error();
  if (Error e = CheckUplinkDataPlacement(config)) return e;
  c->sc_max_each_post_bytes_ = *a;
  c->sc_min_posts_interval_ms_ = *b;
  // The client's own context, independent of any dial. The connections' contexts derive from it,
  // so Close ends them all.
  std::tie(c->ctx_, c->cancel_) = WithCancel(Background());
  c->make_ = std::move(make);
  c->make_download_ = std::move(make_download);
  if (config.ReuseSettings) {
    auto m = ReuseManager::New(&*config.ReuseSettings, c->make_);
    if (!m.ok()) return m.error();
    c->upload_manager_ = *m;
    ReuseManagerPtr um = *m;
    // The manager was given a copy of the plain maker before this line replaces it. With the order
    // reversed, the manager would ask itself for a new transport.
    c->make_ = [um] { return um->GetTransport(); };
    if (config.DownloadConfig) {
      if (!c->make_download_)
        return Error::New("xhttp: download manager requires download transport maker");
      // The download goes by its own reuse settings. Without them New returns a null manager and
      // the plain download maker stays in place.
      const ReuseConfig* dr =
          config.DownloadConfig->ReuseSettings ? &*config.DownloadConfig->ReuseSettings : nullptr;
      auto dm = ReuseManager::New(dr, c->make_download_);
      if (!dm.ok()) return dm.error();
      c->download_manager_ = *dm;
      if (ReuseManagerPtr d = *dm) c->make_download_ = [d] { return d->GetTransport(); };
    }
  }
  return c;
}

Client::~Client() { Close(); }

Error Client::Close() {
  // Empty if New failed before it made the context, since the destructor runs for that client too.
  if (cancel_) cancel_();
  if (upload_manager_) upload_manager_->Close();
  if (download_manager_) download_manager_->Close();
  return Error();
}

RoundTripperPtr Client::UploadTransport() { return make_(); }

// Without a maker for downloads both directions share the upload's transport, wrapped so that
// closing the download's side leaves it open.
RoundTripperPtr Client::DownloadTransport(const RoundTripperPtr& upload) {
  if (make_download_) return make_download_();
  return std::make_shared<OnlyRoundTripper>(upload);
}

Result<net::ConnPtr> Client::Dial(const ContextPtr& ctx) {
  if (mode_ == "stream-one") return DialStreamOne(ctx);
  if (mode_ == "stream-up") return DialStreamUp(ctx);
  if (mode_ == "packet-up") return DialPacketUp(ctx);
  return Errorf("xhttp mode %s is not implemented yet", mode_);
}

namespace {
ClientRequest BaseRequest(const Config& cfg, std::string method) {
  ClientRequest r;
  r.method = std::move(method);
  r.host = cfg.Host;
  r.path = cfg.NormalizedPath();
  return r;
}
}  // namespace

// A single request carries both directions: the pipe is its body, and its response body is what
// the connection reads.
Result<net::ConnPtr> Client::DialStreamOne(const ContextPtr& ctx) {
  auto pipe = std::make_shared<http2::Body>();
  auto reader = std::make_shared<WaitReadCloser>();
  RoundTripperPtr transport = UploadTransport();
  // Derived from the client's context and not from the dial's, so the connection outlives the dial
  // that made it.
  auto [rctx, rcancel] = WithCancel(ctx_);
  CancelFunc cancel = rcancel;
  auto conn = std::make_shared<SplitConn>(std::make_shared<BodyWriteCloser>(pipe), reader,
                                          [pipe, transport, cancel] {
                                            pipe->Fail(errors::ClosedPipe);
                                            CloseTransport(transport);
                                            cancel();
                                          });
  ClientRequest req = BaseRequest(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
  req.has_body = true;
  if (Error e = FillStreamRequest(cfg_, req, "")) {
    CloseTransport(transport);
    cancel();
    return e;
  }
  auto w = std::make_shared<DialWait>();
  ContextPtr traced = WithTrace(rctx, conn, w);
  auto ok = RunAndWait(
      ctx, traced, cancel, transport, std::move(req), pipe, reader, w,
      [](int s) { return s >= 200 && s <= 299; }, "xhttp stream-one bad status: %s");
  if (!ok) {
    pipe->Fail(errors::ClosedPipe);
    CloseTransport(transport);
    cancel();
    // A failed request has put its error into the reader before the wait ended, so this read
    // returns that error at once.
    uint8_t none[1];
    return reader->Read(none).err;
  }
  return net::ConnPtr(conn);
}

// Opens the download first and starts the upload after its connection exists. The session ID in
// both requests shows that they belong together, and the two may use different transports.
Result<net::ConnPtr> Client::DialStreamUp(const ContextPtr& ctx) {
  auto pipe = std::make_shared<http2::Body>();
  auto reader = std::make_shared<WaitReadCloser>();
  const std::string session = NewSessionID();
  RoundTripperPtr up = UploadTransport();
  RoundTripperPtr down = DownloadTransport(up);
  auto [rctx, rcancel] = WithCancel(ctx_);
  CancelFunc cancel = rcancel;
  auto conn = std::make_shared<SplitConn>(std::make_shared<BodyWriteCloser>(pipe), reader,
                                          [pipe, up, down, cancel] {
                                            pipe->Fail(errors::ClosedPipe);
                                            CloseTransport(up);
                                            CloseTransport(down);
                                            cancel();
                                          });
  // A separate download configuration brings its own host and path; without one the download goes
  // where the upload goes.
  const Config& dcfg = cfg_.DownloadConfig ? *cfg_.DownloadConfig : cfg_;
  ClientRequest get = BaseRequest(dcfg, "GET");
  ClientRequest post = BaseRequest(cfg_, cfg_.GetNormalizedUplinkHTTPMethod());
  post.has_body = true;
  Error e = FillStreamRequest(dcfg, get, session);
  if (!e) e = FillStreamRequest(cfg_, post, session);
  if (e) {
    CloseTransport(up);
    CloseTransport(down);
    cancel();
    return e;
  }
  auto w = std::make_shared<DialWait>();
  // The trace goes with the download alone, so the connection's addresses are the download's even
  // if the upload has a connection of its own.
  ContextPtr traced = WithTrace(rctx, conn, w);
  auto ok = RunAndWait(
      ctx, traced, cancel, down, std::move(get), nullptr, reader, w, [](int s) { return s == 200; },
      "xhttp stream-up download bad status: %s");
  if (!ok) {
    pipe->Fail(errors::ClosedPipe);
    CloseTransport(up);
    CloseTransport(down);
    cancel();
    uint8_t none[1];
    return reader->Read(none).err;
  }
  ContextPtr upload_ctx = rctx;
  // The upload runs on after the dial has returned, so its errors have no caller to go to. They
  // are put into the pipe, where the next write meets them.
  StartTask("xhttp-stream-up", [up, upload_ctx, post = std::move(post), pipe] {
    auto resp = up->RoundTrip(upload_ctx, post, pipe);
    if (!resp.ok()) {
      pipe->Fail(resp.error());
      return;
    }
    uint8_t buf[4096];
    // Reads the response to its end, which with a streaming upload may last as long as the upload
    // itself.
    while (!resp->body->Read(buf).err) {
    }
    resp->body->Close();
    if (resp->status < 200 || resp->status > 299)
      pipe->Fail(Errorf("xhttp stream-up upload bad status: %s", resp->status_text));
  });
  return net::ConnPtr(conn);
}

// A long download request for reading, and separate numbered posts for writing, tied together by
// the session ID.
Result<net::ConnPtr> Client::DialPacketUp(const ContextPtr& ctx) {
  const std::string session = NewSessionID();
  auto reader = std::make_shared<WaitReadCloser>();
  RoundTripperPtr up = UploadTransport();
  RoundTripperPtr down = DownloadTransport(up);
  auto [rctx, rcancel] = WithCancel(ctx_);
  CancelFunc cancel = rcancel;
  // The writer derives from the client's context and not from rctx, so ending the download does
  // not abort posts still on their way. The batch size is drawn once per connection, the interval
  // anew for each batch.
  auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, sc_max_each_post_bytes_.Rand(),
                                                 sc_min_posts_interval_ms_, session, up);
  // Closes the download's side alone, because the writer owns the upload's transport and releases
  // it in its own Close.
  auto conn = std::make_shared<SplitConn>(writer, reader, [down, cancel] {
    CloseTransport(down);
    cancel();
  });
  const Config& dcfg = cfg_.DownloadConfig ? *cfg_.DownloadConfig : cfg_;
  ClientRequest get = BaseRequest(dcfg, "GET");
  if (Error e = FillStreamRequest(dcfg, get, session)) {
    writer->Close();
    CloseTransport(down);
    cancel();
    return e;
  }
  auto w = std::make_shared<DialWait>();
  ContextPtr traced = WithTrace(rctx, conn, w);
  auto ok = RunAndWait(
      ctx, traced, cancel, down, std::move(get), nullptr, reader, w, [](int s) { return s == 200; },
      "xhttp packet-up download bad status: %s");
  if (!ok) {
    // Gives the upload's transport back too, which no other step of this failure path does.
    writer->Close();
    CloseTransport(down);
    cancel();
    uint8_t none[1];
    return reader->Read(none).err;
  }
  return net::ConnPtr(conn);
}

}  // namespace torvane::transport::xhttp
