#include "core/transport/sudoku/httpmask/client.h"

#include <any>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "core/common/encoding/format.h"
#include "core/common/http/utils/httputils.h"
#include "core/common/http2/body.h"
#include "core/common/net/addr.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/httpmask/auth.h"
#include "core/transport/sudoku/httpmask/legacy.h"
#include "core/transport/sudoku/httpmask/server.h"
#include "core/transport/websocket/websocket.h"
#include "core/transport/xhttp/client.h"

namespace torvane::transport::sudoku::httpmask {

namespace {

constexpr size_t kMaxBatch = 512 << 10;
constexpr size_t kPollPiece = 16384;
constexpr size_t kQueueBytes = 1 << 20;  // each direction's queue between the tasks and callers
constexpr Duration kAuthorizeLimit = std::chrono::seconds(30);
constexpr Duration kAutoStreamTry = std::chrono::seconds(3);
constexpr Duration kTLSHandshakeLimit = std::chrono::seconds(10);
constexpr Duration kPushLimit = std::chrono::seconds(20);
constexpr Duration kStreamPullLimit = std::chrono::seconds(120);
constexpr Duration kPollPullLimit = std::chrono::seconds(30);
constexpr Duration kBestEffortLimit = std::chrono::seconds(5);
constexpr Duration kStreamBatch = std::chrono::milliseconds(25);
constexpr Duration kPollBatch = std::chrono::milliseconds(50);
constexpr Duration kFirstWait = std::chrono::milliseconds(10);
constexpr Duration kLongestWait = std::chrono::milliseconds(250);
constexpr int kMaxIdle = 32;
// A kept HTTP connection unused this long is closed; a request whose answer's head has not come
// this long after it was sent fails (a timeout, so the tunnel's retry rule applies).
constexpr Duration kIdleConnLimit = std::chrono::seconds(30);
constexpr Duration kResponseHeaderLimit = std::chrono::seconds(20);
std::atomic<int64_t> idle_conn_override_ns{0}, response_header_override_ns{0};

xhttp::TransportLimits Limits() {
  xhttp::TransportLimits l{kIdleConnLimit, kResponseHeaderLimit};
  if (int64_t ns = idle_conn_override_ns.load()) l.idle_conn = std::chrono::nanoseconds(ns);
  if (int64_t ns = response_header_override_ns.load())
    l.response_header = std::chrono::nanoseconds(ns);
  return l;
}
// What the server may send unread on a shared HTTP/2 connection: a tunnel whose reader stalls
// holds its stream's window (1 MiB), so the connection's must take many such before it stops
// the other tunnels' downloads.
constexpr uint32_t kH2ConnectionWindow = 64 << 20;
constexpr int kMaxRetries = 12;

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::string JoinHost(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return Format("[%s]:%s", host, port);
  return Format("%s:%s", host, port);
}

// The Host header: the URL host without the scheme's default port.
std::string CanonicalHeaderHost(const std::string& url_host, std::string_view scheme) {
  auto split = net::SplitHostPort(url_host);
  if (!split.ok()) return url_host;
  const bool def =
      (scheme == "http" && split->second == "80") || (scheme == "https" && split->second == "443");
  if (!def) return url_host;
  if (split->first.find(':') != std::string::npos) return "[" + split->first + "]";
  return split->first;
}

// Set by the transport's dial when opening the connection failed: a request that never reached
// the server may always be sent again.
const int kDialFailedKey = 0;
using DialFlag = std::shared_ptr<std::atomic<bool>>;

// Failures worth another try: the server or a proxy dropped the connection, or the socket timed
// out. A request whose own time limit passed, or that was cancelled, is not sent again.
bool Retryable(const Error& e) {
  if (!e) return false;
  if (Is(e, errors::Canceled) || Is(e, errors::DeadlineExceeded)) return false;
  if (Is(e, errors::EOF_) || Is(e, errors::UnexpectedEOF) || Is(e, errors::ClosedPipe) ||
      Is(e, errors::NetClosing) || e.Timeout())
    return true;
  const std::string t = AsciiLower(e.Text());
  for (std::string_view s : {"connection reset by peer", "broken pipe", "connection refused",
                             "server closed idle connection", "use of closed network connection"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

const Error kQueueClosed = Error::Sentinel("tunnel closed");
const Error kLineTooLong = Error::Sentinel("line too long");

// Reads and drops at most limit bytes of a body, then closes it.
void DrainAndClose(const xhttp::ReadCloserPtr& body, size_t limit = 4096) {
  if (!body) return;
  uint8_t buf[4096];
  for (size_t got = 0; got < limit;) {
    auto r = body->Read(std::span(buf, std::min(sizeof buf, limit - got)));
    got += r.n;
    if (r.err) break;
  }
  body->Close();
}

// Reads a whole body of at most limit bytes (more is an error), then closes it.
Result<std::string> ReadSmallBody(const xhttp::ReadCloserPtr& body, size_t limit) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto r = body->Read(buf);
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (out.size() > limit) {
      body->Close();
      return Error::New("response too large");
    }
    if (Is(r.err, errors::EOF_)) break;
    if (r.err) {
      body->Close();
      return r.err;
    }
  }
  body->Close();
  return out;
}

// The HTTP transport of a tunnel client: HTTP/1.1 with keep-alive in the clear; over TLS, the
// protocol the server picks from "h2" and "http/1.1" on the first connection, kept from then on
// (HTTP/2 carries every request of every tunnel as a stream of one connection). Every
// connection goes to the fixed dial address.
class Transport {
 public:
  Transport(HTTPDialTarget t, DialFunc dial, tls::TLSClientConfigPtr h2, tls::TLSClientConfigPtr h1,
            size_t max_idle)
      : t_(std::move(t)),
        dial_(std::move(dial)),
        h2_(std::move(h2)),
        h1_(std::move(h1)),
        max_idle_(max_idle),
        limits_(Limits()) {}
  ~Transport() {
    if (inner_) inner_->Close();
  }

  const HTTPDialTarget& Target() const { return t_; }

  Result<xhttp::Response> RoundTrip(const ContextPtr& ctx, const xhttp::ClientRequest& req) {
    auto inner = Inner(ctx);
    if (!inner.ok()) return inner.error();
    return (*inner)->RoundTrip(ctx, req, nullptr);
  }
  void CloseIdleConnections() {
    std::lock_guard lk(mu_);
    if (inner_) inner_->CloseIdleConnections();
  }
  // "h2" or "http/1.1" once the first connection decided; empty before.
  std::string Protocol() const {
    std::lock_guard lk(mu_);
    return proto_;
  }

 private:
  Result<net::ConnPtr> DialRaw(const ContextPtr& ctx) {
    auto c = dial_(ctx, t_.dial_address);
    if (!c.ok()) {
      auto v = ctx->Value(&kDialFailedKey);
      if (auto* f = std::any_cast<DialFlag>(&v); f && *f) (*f)->store(true);
    }
    return c;
  }
  Result<net::ConnPtr> Secure(const ContextPtr& ctx, net::ConnPtr c,
                              const tls::TLSClientConfigPtr& cfg) {
    auto [hctx, cancel] = WithTimeout(ctx, kTLSHandshakeLimit);
    auto t = tls::TLSClientHandshake(hctx, c, cfg);
    cancel();
    return t;
  }

  Result<xhttp::RoundTripperPtr> Inner(const ContextPtr& ctx) {
    std::lock_guard dl(dial_mu_);
    {
      std::lock_guard lk(mu_);
      if (inner_) return inner_;
    }
    auto dial = [this](const ContextPtr& c) { return DialRaw(c); };
    if (!h2_) {
      auto made = xhttp::NewTransport(dial, nullptr, {"http/1.1"}, Duration::zero(), nullptr,
                                      max_idle_, 0, limits_);
      std::lock_guard lk(mu_);
      proto_ = "http/1.1";
      return inner_ = made;
    }
    // The first connection offers both protocols; the server's pick decides the transport, which
    // takes this connection as its first.
    auto raw = DialRaw(ctx);
    if (!raw.ok()) return raw.error();
    auto secured = Secure(ctx, *raw, h2_);
    if (!secured.ok()) {
      (*raw)->Close();
      return secured.error();
    }
    const bool h2 = tls::NegotiatedProtocol(**secured) == "h2";
    auto first = std::make_shared<net::ConnPtr>(*secured);
    auto cfg = h2 ? h2_ : h1_;
    auto first_dial = [this, first](const ContextPtr& c) -> Result<net::ConnPtr> {
      if (*first) return *first;
      return DialRaw(c);
    };
    auto wrap = [this, first, cfg](const ContextPtr& c, net::ConnPtr conn,
                                   bool) -> Result<net::ConnPtr> {
      if (*first && conn == *first) {
        first->reset();
        return conn;
      }
      return Secure(c, std::move(conn), cfg);
    };
    auto made = xhttp::NewTransport(first_dial, wrap, {h2 ? "h2" : "http/1.1"}, Duration::zero(),
                                    nullptr, max_idle_, kH2ConnectionWindow, limits_);
    std::lock_guard lk(mu_);
    proto_ = h2 ? "h2" : "http/1.1";
    return inner_ = made;
  }

  const HTTPDialTarget t_;
  const DialFunc dial_;
  const tls::TLSClientConfigPtr h2_, h1_;
  const size_t max_idle_;
  const xhttp::TransportLimits limits_;
  Mutex dial_mu_;
  mutable std::mutex mu_;
  xhttp::RoundTripperPtr inner_;
  std::string proto_;
};

// Builds the requests of one mode on a transport: the common headers, the Host, the token.
struct Requests {
  std::shared_ptr<Transport> transport;
  std::string mode, path_root;
  TunnelAuthPtr auth;

  xhttp::ClientRequest Make(std::string_view method, std::string_view path,
                            std::map<std::string, std::string> query) const {
    const HTTPDialTarget& t = transport->Target();
    xhttp::ClientRequest req;
    req.method = std::string(method);
    req.scheme = t.scheme;
    req.host = t.header_host;
    req.path = JoinPathRoot(path_root, path);
    BrowserHeaderValues v = PickBrowserHeaders();
    req.header.Set("User-Agent", std::string(v.user_agent));
    req.header.Set("Accept", std::string(v.accept));
    req.header.Set("Accept-Language", std::string(v.accept_language));
    req.header.Set("Accept-Encoding", std::string(v.accept_encoding));
    req.header.Set("Cache-Control", "no-cache");
    req.header.Set("Pragma", "no-cache");
    req.header.Set("X-Sudoku-Tunnel", mode);
    req.header.Set("X-Sudoku-Version", "1");
    if (auth) {
      const std::string token = auth->Token(mode, method, path, UnixNow());
      req.header.Set("Authorization", "Bearer " + token);
      query["auth"] = token;
    }
    req.query = std::move(query);
    return req;
  }

  // Sends req under ctx; a dial that failed is marked in the result's flag.
  Result<xhttp::Response> Send(const ContextPtr& ctx, const xhttp::ClientRequest& req,
                               bool* dial_failed = nullptr) const {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto r = transport->RoundTrip(WithValue(ctx, &kDialFailedKey, flag), req);
    if (dial_failed) *dial_failed = flag->load();
    return r;
  }

  // The close or fin request, bounded by 5 s in all. Tried again, with the waits of the retry
  // rule, after a dropped connection, a failed dial or an answer 408, 429 or 5xx (a proxy in
  // front that failed to pass it on): a lost close leaves the session's server end open until
  // the server reaps it, and the server takes both requests again without harm. Other failures
  // are ignored.
  void BestEffort(const std::string& token, std::string_view flag) const {
    auto [ctx, cancel] = WithTimeout(Background(), kBestEffortLimit);
    Duration wait = kFirstWait;
    for (int tries = 0;; tries++) {
      bool dial_failed = false;
      auto r =
          Send(ctx, Make("POST", "/api/v1/upload", {{"token", token}, {std::string(flag), "1"}}),
               &dial_failed);
      bool again = false;
      if (r.ok()) {
        const int status = r->status;
        DrainAndClose(r->body);
        again = status == 408 || status == 429 || status >= 500;
      } else {
        again = dial_failed || Retryable(r.error());
      }
      if (!again || tries >= kMaxRetries || ctx->Done()->WaitFor(wait)) break;
      wait = std::min<Duration>(wait * 2, kLongestWait);
    }
    cancel();
  }
};

std::string StatusText(const xhttp::Response& r) { return r.status_text; }

// The connection of the stream and poll modes. Writes enter a bounded queue that a push task
// empties into uploads, batched: at most one upload every 25 ms (poll: 50 ms) unless 512 KiB
// wait, the first after a quiet spell at once. A pull task feeds the downloads into the queue that
// reads drain. Both queues hold at most 1 MiB, so a writer is held back while uploads cannot leave
// and downloads stop while nobody reads. Deadlines are those of the queues.
class SplitTunnel final : public std::enable_shared_from_this<SplitTunnel> {
 public:
  SplitTunnel(Requests req, std::string token)
      : req_(std::move(req)), token_(std::move(token)), poll_(req_.mode == "poll") {
    std::tie(ctx_, cancel_) = WithCancel(Background());
  }

  void Start() {
    auto self = shared_from_this();
    StartTask("sudoku tunnel pull", [self] { self->PullLoop(); });
    StartTask("sudoku tunnel push", [self] { self->PushLoop(); });
  }

  IoResult Read(std::span<uint8_t> p) {
    IoResult r = rx_->Read(p);
    if (r.n == 0 && Is(r.err, errors::EOF_)) {
      std::lock_guard lk(mu_);
      if (fail_) return {0, fail_};
    }
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) {
    if (p.empty()) {
      std::lock_guard lk(mu_);
      if (write_closed_) return {0, errors::ClosedPipe};
      if (closed_) return {0, fail_ ? fail_ : errors::ClosedPipe};
      return {0, Error()};
    }
    IoResult r = tx_->Write(p);
    if (r.err && !r.err.Timeout()) {
      std::lock_guard lk(mu_);
      if (fail_ && !write_closed_) r.err = fail_;
    }
    return r;
  }
  Error Close() {
    Shut(errors::ClosedPipe, true);
    return Error();
  }
  // The upload's end: what was written goes up, then the fin request; reads go on.
  Error CloseWrite() {
    {
      std::lock_guard lk(mu_);
      if (write_closed_ || closed_) return Error();
      write_closed_ = true;
    }
    tx_->CloseWrite();
    return Error();
  }
  const httputils::NetAddr& Addr() const { return addr_; }
  Error SetDeadline(TimePoint t) {
    rx_->SetReadDeadline(t);
    tx_->SetWriteDeadline(t);
    return Error();
  }
  Error SetReadDeadline(TimePoint t) {
    rx_->SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) {
    tx_->SetWriteDeadline(t);
    return Error();
  }

 private:
  // The first close wins: err is what later reads (once the queue is empty) and writes report.
  // A user's Close drops what was not read; a failure lets reads take what had arrived.
  void Shut(Error err, bool by_user) {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      if (!by_user) fail_ = err;
    }
    if (by_user) {
      rx_->Fail(err);
    } else {
      rx_->CloseWrite();
    }
    tx_->Fail(err);
    cancel_();
    req_.BestEffort(token_, "close");
  }
  void Fail(Error err) { Shut(std::move(err), false); }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Waits d; false when the connection closed meanwhile.
  bool Pause(Duration d) { return !ctx_->Done()->WaitFor(d); }

  // The retry rule of both tasks: another try after a pause of wait (10 ms doubling to 250 ms),
  // at most 12 in a row.
  struct Backoff {
    int tries = 0;
    Duration wait = kFirstWait;
    void Reset() {
      tries = 0;
      wait = kFirstWait;
    }
    // false when the tries are used up.
    bool Next(SplitTunnel& c) {
      if (tries >= kMaxRetries) return false;
      c.req_.transport->CloseIdleConnections();
      const Duration d = wait;
      tries++;
      wait = std::min<Duration>(wait * 2, kLongestWait);
      return c.Pause(d);
    }
  };

  // Opens one download; nullopt when the task should end (the connection failed or closed, or
  // the server finished sending).
  std::optional<xhttp::Response> OpenPull(Backoff& b, Duration limit, std::string_view what,
                                          CancelFunc& release) {
    for (;;) {
      if (Closed()) return std::nullopt;
      auto [rctx, cancel] = WithTimeout(ctx_, limit);
      release = cancel;
      bool dial_failed = false;
      auto r = req_.Send(rctx, req_.Make("GET", "/stream", {{"token", token_}}), &dial_failed);
      if (!r.ok()) {
        cancel();
        if (Closed()) return std::nullopt;
        if ((dial_failed || Retryable(r.error())) && b.Next(*this)) continue;
        if (!Closed()) Fail(Errorf("%s pull request failed: %w", what, r.error()));
        return std::nullopt;
      }
      b.Reset();
      if (r->status == 200) return std::move(*r);
      DrainAndClose(r->body);
      cancel();
      if (r->status == 408 || r->status == 429 || r->status >= 500) {
        if (!Pause(kFirstWait)) return std::nullopt;
        b.tries = 1;
        b.wait = 2 * kFirstWait;
        continue;
      }
      if (r->status == 410) {
        // The server's end has finished writing and every byte of it was downloaded: the end of
        // the stream, while uploads go on.
        rx_->CloseWrite();
        return std::nullopt;
      }
      Fail(Errorf("%s pull bad status: %s", what, StatusText(*r)));
      return std::nullopt;
    }
  }

  // Hands a download's bytes to the reads' queue: raw (stream), or the base64 lines they
  // complete (poll; line holds the part of a line not ended yet). kQueueClosed once the
  // connection closed; a failure the connection must close with.
  Error Feed(std::span<const uint8_t> bytes, std::string& line) {
    if (!poll_) return rx_->Write(bytes).err ? kQueueClosed : Error();
    line.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t from = 0;
    for (size_t nl; (nl = line.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view l = TrimLineEnd(std::string_view(line).substr(from, nl - from));
      if (l.empty()) continue;
      auto d = DecodeBase64(l, false, true);
      if (!d.ok()) return Errorf("poll pull decode failed: %w", d.error());
      if (!d->empty() && rx_->Write(*d).err) return kQueueClosed;
    }
    line.erase(0, from);
    if (line.size() > (64 << 10)) return Errorf("poll pull scan failed: %w", kLineTooLong);
    return Error();
  }

  // The download task: GET "/stream" again and again, each body fed to the reads' queue. A
  // stream download that ended with nothing is asked for again after 25 ms, others at once.
  void PullLoop() {
    const char* what = poll_ ? "poll" : "stream";
    Backoff b;
    std::vector<uint8_t> buf(32 << 10);
    std::string line;
    for (;;) {
      CancelFunc release;
      auto r = OpenPull(b, poll_ ? kPollPullLimit : kStreamPullLimit, what, release);
      if (!r) return;
      bool got = false;
      Error err, failed;
      line.clear();
      while (!err && !failed) {
        auto n = r->body->Read(buf);
        err = n.err;
        if (n.n == 0) continue;
        got = true;
        failed = Feed(std::span(buf.data(), n.n), line);
      }
      r->body->Close();
      release();
      if (failed) {
        if (!Is(failed, kQueueClosed)) Fail(failed);
        return;
      }
      if (Closed()) return;
      if (!Is(err, errors::EOF_) && !Retryable(err)) {
        Fail(Errorf("%s pull %s failed: %w", what, poll_ ? "scan" : "read", err));
        return;
      }
      if (!poll_ && !got && !Pause(std::chrono::milliseconds(25))) return;
    }
  }

  // One upload of data, tried again per the retry rule on a dropped or refused connection and
  // on answers 408, 429 and 5xx.
  Error Flush(std::span<const uint8_t> data) {
    if (data.empty()) return Error();
    std::string body;
    if (poll_) {
      for (size_t off = 0; off < data.size(); off += kPollPiece)
        body +=
            EncodeBase64(data.subspan(off, std::min(kPollPiece, data.size() - off)), false, true) +
            "\n";
    } else {
      body.assign(reinterpret_cast<const char*>(data.data()), data.size());
    }
    xhttp::ClientRequest req = req_.Make("POST", "/api/v1/upload", {{"token", token_}});
    req.header.Set("Content-Type", poll_ ? "text/plain" : "application/octet-stream");
    req.has_body = true;
    req.body = std::move(body);
    Backoff b;
    for (;;) {
      auto [rctx, cancel] = WithTimeout(ctx_, kPushLimit);
      bool dial_failed = false;
      auto r = req_.Send(rctx, req, &dial_failed);
      Error err;
      bool retry = false;
      if (r.ok()) {
        const int status = r->status;
        DrainAndClose(r->body);
        cancel();
        if (status == 200) return Error();
        err = Errorf("bad status: %s", StatusText(*r));
        retry = status == 408 || status == 429 || status >= 500;
      } else {
        cancel();
        err = r.error();
        retry = dial_failed || Retryable(err);
      }
      if (Closed()) return errors::ClosedPipe;
      if (!retry || !b.Next(*this)) return Closed() ? errors::ClosedPipe : err;
    }
  }

  void PushLoop() {
    const Duration batch_time = poll_ ? kPollBatch : kStreamBatch;
    std::vector<uint8_t> batch(kMaxBatch);
    size_t len = 0;
    TimePoint due = kNoDeadline, last = TimePoint{};
    const char* what = poll_ ? "poll" : "stream";
    for (;;) {
      tx_->SetReadDeadline(len == 0 ? kNoDeadline : due);
      IoResult r = tx_->Read(std::span(batch).subspan(len));
      // After a quiet spell the first bytes go at once; then at most one upload a batch time.
      if (r.n > 0 && len == 0) due = std::max(Now(), last + batch_time);
      len += r.n;
      if (len == batch.size() || (len > 0 && Now() >= due) || (r.err && r.err.Timeout())) {
        last = Now();
        if (Error e = Flush(std::span(batch.data(), len))) {
          if (!Closed()) Fail(Errorf("%s push flush failed: %w", what, e));
          return;
        }
        len = 0;
        continue;
      }
      if (Is(r.err, errors::EOF_)) {
        // Everything written before the half-close goes up, then the fin request.
        Error e = Flush(std::span(batch.data(), len));
        if (e && !Closed()) {
          Fail(Errorf("%s push flush failed: %w", what, e));
          return;
        }
        req_.BestEffort(token_, "fin");
        return;
      }
      if (r.err) {
        // Closed: what was batched goes up once, its failure ignored.
        if (len > 0 && !ctx_->Err()) Flush(std::span(batch.data(), len));
        return;
      }
    }
  }

  Requests req_;
  const std::string token_;
  const bool poll_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<http2::Body> rx_ = std::make_shared<http2::Body>(kQueueBytes);
  std::shared_ptr<http2::Body> tx_ = std::make_shared<http2::Body>(kQueueBytes);
  std::mutex mu_;
  bool closed_ = false, write_closed_ = false;
  Error fail_;
  httputils::NetAddr addr_;
};

// The tunnel's connection: its close ends the tasks, which hold the tunnel itself.
class SplitTunnelConn final : public net::Conn {
 public:
  explicit SplitTunnelConn(std::shared_ptr<SplitTunnel> t) : t_(std::move(t)) {}
  ~SplitTunnelConn() override { t_->Close(); }
  IoResult Read(std::span<uint8_t> p) override { return t_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return t_->Write(p); }
  Error Close() override { return t_->Close(); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return t_->CloseWrite(); }
  net::Addr LocalAddr() const override { return t_->Addr().LocalAddr(); }
  net::Addr RemoteAddr() const override { return t_->Addr().RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return t_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return t_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return t_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<SplitTunnel> t_;
};

Result<tls::TLSClientConfigPtr> TLSFor(const HTTPDialTarget& t, std::vector<std::string> alpn) {
  tls::TLSClientOptions to;
  to.ServerName = t.server_name;
  to.NextProtos = std::move(alpn);
  return tls::NewTLSClientConfig(to);
}

Result<std::shared_ptr<Transport>> NewTransportFor(const HTTPDialTarget& t, const DialFunc& dial,
                                                   size_t max_idle) {
  if (!dial) return Error::New("httpmask: DialContext is nil");
  tls::TLSClientConfigPtr h2, h1;
  if (t.scheme == "https") {
    auto a = TLSFor(t, {"h2", "http/1.1"});
    if (!a.ok()) return a.error();
    auto b = TLSFor(t, {"http/1.1"});
    if (!b.ok()) return b.error();
    h2 = *a;
    h1 = *b;
  }
  return std::make_shared<Transport>(t, dial, h2, h1, max_idle);
}

// The session of the stream or poll form: the authorise request (up to three attempts, a 5xx
// answer or a dropped connection tried again after 25 ms), then the tunnel connection.
Result<net::ConnPtr> DialSplit(const std::shared_ptr<Transport>& transport, const ContextPtr& ctx,
                               const TunnelDialOptions& o, const std::string& mode) {
  Requests req{transport, mode, o.path_root, TunnelAuth::New(o.auth_key)};
  std::map<std::string, std::string> query;
  if (o.early && !o.early->request_payload.empty())
    query["ed"] = EncodeBase64(o.early->request_payload, true, false);
  std::string body;
  int status = 0;
  std::string status_text;
  auto pause = [&] {
    transport->CloseIdleConnections();
    return !ctx->Done()->WaitFor(std::chrono::milliseconds(25));
  };
  for (int attempt = 0; attempt < 3; attempt++) {
    bool dial_failed = false;
    auto r = req.Send(ctx, req.Make("GET", "/session", query), &dial_failed);
    if (!r.ok()) {
      if (attempt < 2 && (dial_failed || Retryable(r.error())) && pause()) continue;
      return r.error();
    }
    status = r->status;
    status_text = r->status_text;
    auto b = ReadSmallBody(r->body, 4096);
    if (!b.ok()) {
      if (attempt < 2 && Retryable(b.error()) && pause()) continue;
      return b.error();
    }
    body = std::move(*b);
    if (status >= 500 && attempt < 2 && pause()) continue;
    break;
  }
  if (status != 200)
    return Errorf("%s authorize bad status: %s (%s)", mode, status_text, utils::TrimSpace(body));
  auto ans = ParseAuthorizeResponse(body);
  if (!ans.ok()) return Errorf("%s authorize failed: %q", mode, utils::TrimSpace(body));
  if (ans->token.empty()) return Errorf("%s authorize empty token", mode);
  if (!ans->early_payload.empty() && o.early && o.early->handle_response)
    if (Error e = o.early->handle_response(ans->early_payload)) return e;
  auto tunnel = std::make_shared<SplitTunnel>(std::move(req), ans->token);
  tunnel->Start();
  net::ConnPtr conn = std::make_shared<SplitTunnelConn>(tunnel);
  auto out = ApplyEarlyHandshakeOrUpgrade(conn, o);
  if (!out.ok()) conn->Close();
  return out;
}

// The split forms over a transport: "stream", "poll", or "auto" (the stream form given 3 s,
// then the poll form under the caller's own context).
Result<net::ConnPtr> DialSplitMode(const std::shared_ptr<Transport>& transport,
                                   const TunnelDialOptions& o, const std::string& mode) {
  ContextPtr ctx = o.ctx ? o.ctx : Background();
  if (mode != "auto") {
    auto [c, cancel] = o.ctx ? WithCancel(ctx) : WithTimeout(ctx, kAuthorizeLimit);
    auto out = DialSplit(transport, c, o, mode);
    cancel();
    return out;
  }
  Result<net::ConnPtr> stream = Error();
  {
    auto [c, cancel] = WithTimeout(ctx, kAutoStreamTry);
    stream = DialSplit(transport, c, o, "stream");
    cancel();
  }
  if (stream.ok()) return stream;
  auto [c, cancel] = o.ctx ? WithCancel(ctx) : WithTimeout(ctx, kAuthorizeLimit);
  auto poll = DialSplit(transport, c, o, "poll");
  cancel();
  if (poll.ok()) return poll;
  return Errorf("auto tunnel failed: stream: %v; poll: %w", stream.error(), poll.error());
}

// The WebSocket form: GET "/ws" upgraded, the early bytes in "ed" and the server's answer in
// "X-Sudoku-Early".
Result<net::ConnPtr> DialWS(const std::string& server_address, const TunnelDialOptions& o) {
  if (!o.dial) return Error::New("httpmask: DialContext is nil");
  std::string addr(utils::TrimSpace(server_address));
  bool tls = o.tls_enabled;
  if (auto pos = addr.find("://"); pos != std::string::npos) {
    std::string scheme = AsciiLower(addr.substr(0, pos));
    if (scheme == "ws" || scheme == "wss") {
      tls = scheme == "wss";
      addr = addr.substr(pos + 3);
      addr = addr.substr(0, addr.find('/'));
    }
  }
  std::string host, port;
  if (auto split = net::SplitHostPort(addr); split.ok()) {
    host = split->first;
    port = split->second;
  } else if (addr.find(':') != std::string::npos) {
    return Errorf("invalid server address %q: %w", addr, split.error());
  } else {
    host = addr;
    port = tls ? "443" : "80";
  }
  auto target = NormalizeHTTPDialTarget(JoinHost(host, port), tls, o.host_override);
  if (!target.ok()) return target.error();
  const ContextPtr ctx = o.ctx ? o.ctx : Background();
  auto raw = o.dial(ctx, target->dial_address);
  if (!raw.ok()) return raw.error();

  websocket::WebsocketConfig wc;
  auto hp = net::SplitHostPort(target->header_host);
  wc.Host = target->server_name;
  wc.Port = hp.ok() ? hp->second : port;
  wc.Headers["Host"] = {target->header_host};
  BrowserHeaderValues v = PickBrowserHeaders();
  wc.Headers["User-Agent"] = {std::string(v.user_agent)};
  wc.Headers["Accept"] = {std::string(v.accept)};
  wc.Headers["Accept-Language"] = {std::string(v.accept_language)};
  wc.Headers["Accept-Encoding"] = {std::string(v.accept_encoding)};
  wc.Headers["Cache-Control"] = {"no-cache"};
  wc.Headers["Pragma"] = {"no-cache"};
  wc.Headers["X-Sudoku-Tunnel"] = {"ws"};
  wc.Headers["X-Sudoku-Version"] = {"1"};
  std::string query;
  if (auto auth = TunnelAuth::New(o.auth_key)) {
    const std::string token = auth->Token("ws", "GET", "/ws", UnixNow());
    wc.Headers["Authorization"] = {"Bearer " + token};
    query = "auth=" + token;
  }
  if (o.early && !o.early->request_payload.empty())
    query += (query.empty() ? "ed=" : "&ed=") + EncodeBase64(o.early->request_payload, true, false);
  wc.Path = JoinPathRoot(o.path_root, "/ws") + (query.empty() ? "" : "?" + query);
  auto early = o.early;
  wc.OnResponse = [early](const httputils::ResponseHead& h) -> Error {
    std::string value(utils::TrimSpace(h.Get("X-Sudoku-Early")));
    if (value.empty() || !early || !early->handle_response) return Error();
    auto bytes = DecodeBase64(value, true, false);
    if (!bytes.ok()) return bytes.error();
    return early->handle_response(*bytes);
  };
  wc.TLS = tls;
  if (tls) {
    tls::TLSClientOptions to;
    to.ServerName = target->server_name;
    to.NextProtos = {"http/1.1"};
    auto made = tls::NewTLSClientConfig(to);
    if (!made.ok()) {
      (*raw)->Close();
      return made.error();
    }
    wc.TLSConfig = *made;
  }
  auto ws = websocket::StreamWebsocketConn(ctx, *raw, wc);
  if (!ws.ok()) {
    (*raw)->Close();
    return ws.error();
  }
  auto out = ApplyEarlyHandshakeOrUpgrade(*ws, o);
  if (!out.ok()) (*ws)->Close();
  return out;
}

}  // namespace

Result<HTTPDialTarget> NormalizeHTTPDialTarget(const std::string& server_address, bool tls,
                                               const std::string& host_override) {
  auto split = net::SplitHostPort(server_address);
  if (!split.ok()) return Errorf("invalid server address %q: %w", server_address, split.error());
  std::string host = split->first, port = split->second;
  std::string url_host_name = host;
  if (!host_override.empty()) {
    if (auto o = net::SplitHostPort(host_override); o.ok()) {
      url_host_name = o->first.empty() ? host : o->first;
      if (!o->second.empty()) port = o->second;
    } else {
      url_host_name = host_override;
    }
  }
  HTTPDialTarget t;
  t.scheme = tls ? "https" : "http";
  t.url_host = JoinHost(url_host_name, port);
  t.header_host = CanonicalHeaderHost(t.url_host, t.scheme);
  t.dial_address = JoinHost(host, port);
  t.server_name = url_host_name;
  if (auto s = net::SplitHostPort(t.server_name); s.ok()) t.server_name = s->first;
  return t;
}

Result<net::ConnPtr> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, const TunnelDialOptions& o) {
  auto apply = [&](const UpgradeFunc& f) -> Result<net::ConnPtr> {
    auto r = f(c);
    if (!r.ok()) return r.error();
    return *r ? *r : c;
  };
  if (o.early && o.early->wrap_conn && (!o.early->ready || o.early->ready()))
    return apply(o.early->wrap_conn);
  if (o.upgrade) return apply(o.upgrade);
  return c;
}

Result<net::ConnPtr> DialTunnel(const std::string& server_address, const TunnelDialOptions& o) {
  if (!o.dial) return Error::New("httpmask: DialContext is nil");
  const std::string mode = NormalizeTunnelMode(o.mode);
  if (mode == "ws") return DialWS(server_address, o);
  if (mode == "legacy") return Error::New("legacy mode does not use http tunnel");
  auto client = TunnelClient::New(server_address, o.tls_enabled, o.host_override, o.dial, kMaxIdle);
  if (!client.ok()) return client.error();
  return (*client)->DialTunnel(o);
}

struct TunnelClient::Impl {
  std::shared_ptr<Transport> transport;
};

Result<std::shared_ptr<TunnelClient>> TunnelClient::New(const std::string& server_address,
                                                        bool tls_enabled,
                                                        const std::string& host_override,
                                                        DialFunc dial, int max_idle) {
  auto target = NormalizeHTTPDialTarget(server_address, tls_enabled, host_override);
  if (!target.ok()) return target.error();
  auto transport = NewTransportFor(*target, dial, max_idle <= 0 ? kMaxIdle : max_idle);
  if (!transport.ok()) return transport.error();
  auto c = std::shared_ptr<TunnelClient>(new TunnelClient());
  c->impl_ = std::make_shared<Impl>(Impl{*transport});
  return c;
}

Result<net::ConnPtr> TunnelClient::DialTunnel(const TunnelDialOptions& o) {
  if (!impl_ || !impl_->transport) return Error::New("nil tunnel client");
  const std::string mode = NormalizeTunnelMode(o.mode);
  if (mode == "legacy") return Error::New("legacy mode does not use http tunnel");
  if (mode == "ws") return Error::New("ws mode does not support TunnelClient reuse");
  return DialSplitMode(impl_->transport, o, mode);
}

void TunnelClient::CloseIdleConnections() {
  if (impl_ && impl_->transport) impl_->transport->CloseIdleConnections();
}

std::string TunnelClient::Protocol() const {
  return impl_ && impl_->transport ? impl_->transport->Protocol() : std::string();
}

void SetTransportLimitsForTesting(Duration idle_conn, Duration response_header) {
  idle_conn_override_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_conn).count();
  response_header_override_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(response_header).count();
}

}  // namespace torvane::transport::sudoku::httpmask
