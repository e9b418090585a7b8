#include "core/transport/sudoku/httpmask/client.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"
#include "core/common/net/deadline/pipe.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/task.h"
#include "core/common/utils/strings.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/sudoku/bytes.h"
#include "core/transport/sudoku/codec.h"
#include "core/transport/sudoku/httpmask/auth.h"
#include "core/transport/sudoku/httpmask/legacy.h"
#include "core/transport/websocket/websocket.h"

namespace torvane::transport::sudoku::httpmask {

namespace {

constexpr size_t kMaxUploadPiece = 512 << 10;
constexpr size_t kPollPiece = 16384;
constexpr size_t kMaxPollBody = 1 << 20;
constexpr Duration kClientRequestTimeout = std::chrono::seconds(30);
constexpr Duration kAutoStreamTry = std::chrono::seconds(3);
constexpr int kMaxRetries = 12;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view BodyText(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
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

// One response being read: its status, its head's framing, and a reader over the connection.
struct TunnelResponse {
  net::ConnPtr conn;
  std::unique_ptr<HeadReader> r;
  int status = 0;
  std::string status_text;
  bool chunked = false;
  std::optional<uint64_t> length;
};

// Sends requests of one tunnel, each on a connection of its own.
class Client {
 public:
  Client(TunnelDialOptions o, HTTPDialTarget target, std::string mode, tls::TLSClientConfigPtr tls)
      : o_(std::move(o)),
        t_(std::move(target)),
        mode_(std::move(mode)),
        tls_(std::move(tls)),
        auth_(TunnelAuth::New(o_.auth_key)),
        ctx_(o_.ctx ? o_.ctx : Background()) {}

  // The tunnel is open: its requests no longer belong to the dial.
  void Detach() { ctx_ = Background(); }

  // Sends one request; the response head is read.
  Result<TunnelResponse> Do(std::string_view method, std::string_view path, std::string query,
                            std::string_view body, TimePoint deadline,
                            std::string_view content_type = "application/octet-stream") {
    auto c = o_.dial(ctx_, t_.dial_address);
    if (!c.ok()) return c.error();
    net::ConnPtr conn = *c;
    conn->SetDeadline(deadline);
    if (tls_) {
      auto t = tls::TLSClientHandshake(ctx_, conn, tls_);
      if (!t.ok()) {
        conn->Close();
        return t.error();
      }
      conn = *t;
      conn->SetDeadline(deadline);
    }
    if (auth_) {
      if (!query.empty()) query += "&";
      query += "auth=" + auth_->Token(mode_, method, path, UnixNow());
    }
    std::string req = Format("%s %s%s%s HTTP/1.1\r\n", method, JoinPathRoot(o_.path_root, path),
                             query.empty() ? "" : "?", query);
    AppendCommonHeaders(req, t_.header_host);
    if (auth_)
      req += "Authorization: Bearer " + auth_->Token(mode_, method, path, UnixNow()) + "\r\n";
    req += "X-Sudoku-Tunnel: " + mode_ + "\r\nX-Sudoku-Version: 1\r\n";
    if (method == "POST")
      req += Format("Content-Type: %s\r\nContent-Length: %d\r\n", content_type, body.size());
    req += "\r\n";
    req += body;
    if (Error e = WriteFull(*conn, AsBytes(req))) {
      conn->Close();
      return e;
    }
    TunnelResponse resp{conn, std::make_unique<HeadReader>(*conn, 4096)};
    auto [status, err] = resp.r->ReadLine();
    if (err) {
      conn->Close();
      return Errorf("read response failed: %w", err);
    }
    std::string_view sl = TrimLineEnd(BodyText(status));
    if (sl.size() < 12 || !sl.starts_with("HTTP/1.")) {
      conn->Close();
      return Errorf("malformed response: %q", sl);
    }
    resp.status = std::atoi(std::string(sl.substr(9, 3)).c_str());
    resp.status_text = std::string(sl.substr(9));
    for (;;) {
      auto [l, e] = resp.r->ReadLine();
      if (e) {
        conn->Close();
        return Errorf("read response failed: %w", e);
      }
      std::string_view line = TrimLineEnd(BodyText(l));
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name = AsciiLower(utils::TrimSpace(line.substr(0, colon)));
      std::string_view v = utils::TrimSpace(line.substr(colon + 1));
      if (name == "transfer-encoding" && AsciiLower(v).find("chunked") != std::string::npos)
        resp.chunked = true;
      if (name == "content-length")
        resp.length = std::strtoull(std::string(v).c_str(), nullptr, 10);
    }
    return resp;
  }

  const std::string& Mode() const { return mode_; }

 private:
  TunnelDialOptions o_;
  HTTPDialTarget t_;
  std::string mode_;
  tls::TLSClientConfigPtr tls_;
  TunnelAuthPtr auth_;
  ContextPtr ctx_;
};

// Reads a whole (small) body.
Result<std::string> ReadSmallBody(TunnelResponse& r, size_t limit) {
  std::string out;
  if (r.chunked) {
    for (;;) {
      auto [l, e] = r.r->ReadLine();
      if (e) return e;
      uint64_t n = std::strtoull(std::string(TrimLineEnd(BodyText(l))).c_str(), nullptr, 16);
      if (n == 0) return out;
      if (out.size() + n > limit) return Error::New("response too large");
      while (n > 0) {
        auto [b, re] = r.r->ReadSome(n);
        out.append(BodyText(b));
        n -= b.size();
        if (re) return re;
      }
      (void)r.r->ReadLine();
    }
  }
  for (;;) {
    if (r.length && out.size() >= *r.length) break;
    size_t want = r.length ? std::min<uint64_t>(*r.length - out.size(), 4096) : 4096;
    auto [b, e] = r.r->ReadSome(want);
    out.append(BodyText(b));
    if (out.size() > limit) return Error::New("response too large");
    if (e) {
      if (Is(e, errors::EOF_) && !r.length) break;
      return e;
    }
  }
  return out;
}

// Failures worth another try: the server or a proxy dropped the connection, or it timed out.
bool Retryable(const Error& e) {
  if (!e) return false;
  if (Is(e, errors::Canceled) || Is(e, errors::DeadlineExceeded)) return false;
  if (Is(e, errors::EOF_) || Is(e, errors::UnexpectedEOF) || Is(e, errors::ClosedPipe) ||
      Is(e, errors::NetClosing) || e.Timeout())
    return true;
  const std::string t = AsciiLower(e.Text());
  for (std::string_view s : {"connection reset by peer", "broken pipe", "connection refused",
                             "server closed idle connection"})
    if (t.find(s) != std::string::npos) return true;
  return false;
}

// The connection of the stream and poll modes: a download task feeds a pipe that the tunnel's
// reads drain; each write goes up as uploads.
class SplitTunnelConn final : public net::Conn {
 public:
  SplitTunnelConn(std::shared_ptr<Client> c, std::string token, bool poll)
      : client_(std::move(c)), token_(std::move(token)), poll_(poll) {
    auto [a, b] = net::deadline::Pipe();
    feed_ = a;
    read_ = b;
  }
  ~SplitTunnelConn() override { Close(); }

  void Start() {
    auto feed = feed_;
    auto client = client_;
    std::string token = token_;
    auto closed = closed_;
    auto current = current_;
    const bool poll = poll_;
    StartTask("sudoku tunnel download", [feed, client, token, closed, current, poll] {
      Download(*feed, *client, token, *closed, *current, poll);
      feed->Close();
    });
  }

  IoResult Read(std::span<uint8_t> p) override { return read_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      if (closed_->load()) return {done, errors::ClosedPipe};
      size_t n = 0;
      std::string body;
      if (poll_) {
        // Base64 lines of at most 16384 raw bytes, up to 512 KiB raw or 1 MiB of text.
        while (done + n < p.size() && n < kMaxUploadPiece) {
          size_t piece = std::min({kPollPiece, p.size() - done - n, kMaxUploadPiece - n});
          std::string line = EncodeBase64(p.subspan(done + n, piece), false, true) + "\n";
          if (!body.empty() && body.size() + line.size() > kMaxPollBody) break;
          body += line;
          n += piece;
        }
      } else {
        n = std::min(kMaxUploadPiece, p.size() - done);
        body.assign(reinterpret_cast<const char*>(p.data() + done), n);
      }
      if (Error e = Upload(body)) return {done, e};
      done += n;
    }
    return {done, Error()};
  }
  Error Close() override {
    if (closed_->exchange(true)) return Error();
    read_->Close();
    feed_->Close();
    {
      std::lock_guard lk(current_->mu);
      if (current_->conn) current_->conn->Close();
    }
    // Best effort: tell the server the session is over.
    auto r = client_->Do("POST", "/api/v1/upload", "close=1&token=" + token_, "",
                         After(std::chrono::seconds(5)));
    if (r.ok()) r->conn->Close();
    return Error();
  }
  bool CanCloseWrite() const override { return true; }
  // The fin request: the server's reads of this tunnel end while downloads go on.
  Error CloseWrite() override {
    if (write_closed_.exchange(true)) return Error();
    auto r = client_->Do("POST", "/api/v1/upload", "fin=1&token=" + token_, "",
                         After(std::chrono::seconds(5)));
    if (r.ok()) r->conn->Close();
    return Error();
  }
  net::Addr LocalAddr() const override { return read_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return read_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override {
    write_deadline_ = t;
    return read_->SetReadDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override { return read_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override {
    write_deadline_ = t;
    return Error();
  }

 private:
  struct Current {
    std::mutex mu;
    net::ConnPtr conn;
  };

  // One upload; connections the server or a proxy dropped are tried again (12 times at most,
  // waiting 10 ms doubling to 250 ms), as are answers 408, 429 and 5xx.
  Error Upload(const std::string& body) {
    if (write_closed_.load()) return errors::ClosedPipe;
    Duration wait = std::chrono::milliseconds(10);
    for (int attempt = 0;; attempt++) {
      TimePoint d = write_deadline_.load();
      if (d == kNoDeadline) d = After(kClientRequestTimeout);
      auto r = client_->Do("POST", "/api/v1/upload", "token=" + token_, body, d,
                           poll_ ? "text/plain" : "application/octet-stream");
      Error err;
      bool retry = false;
      if (!r.ok()) {
        err = Errorf("upload failed: %w", r.error());
        retry = Retryable(r.error());
      } else {
        const int status = r->status;
        const std::string text = r->status_text;
        r->conn->Close();
        if (status == 200) return Error();
        err = Errorf("upload failed: bad status: %s", text);
        retry = status == 408 || status == 429 || status >= 500;
      }
      if (!retry || attempt >= kMaxRetries || closed_->load()) return err;
      runtime::SleepFor(wait);
      wait = std::min<Duration>(wait * 2, std::chrono::milliseconds(250));
    }
  }

  // The download loop: GET "/stream" again and again, each body's bytes (raw, or base64 lines
  // in poll mode) fed to the pipe, until the tunnel closes or the server refuses.
  static void Download(net::Conn& feed, Client& client, const std::string& token,
                       const std::atomic<bool>& closed, Current& current, bool poll) {
    std::vector<uint8_t> buf(32 << 10);
    std::string line;
    int failures = 0;
    Duration wait = std::chrono::milliseconds(10);
    auto pause = [&](Duration d) {
      for (Duration slept{}; slept < d && !closed.load(); slept += std::chrono::milliseconds(5))
        runtime::SleepFor(std::chrono::milliseconds(5));
      return !closed.load();
    };
    while (!closed.load()) {
      auto r = client.Do("GET", "/stream", "token=" + token, "",
                         After(poll ? std::chrono::seconds(30) : std::chrono::seconds(120)));
      if (!r.ok()) {
        if (!Retryable(r.error()) || ++failures > kMaxRetries || !pause(wait)) return;
        wait = std::min<Duration>(wait * 2, std::chrono::milliseconds(250));
        continue;
      }
      failures = 0;
      wait = std::chrono::milliseconds(10);
      if (r->status != 200) {
        r->conn->Close();
        if (r->status == 408 || r->status == 429 || r->status >= 500) {
          if (!pause(wait)) return;
          continue;
        }
        return;
      }
      if (!r->chunked) {
        r->conn->Close();
        return;
      }
      {
        std::lock_guard lk(current.mu);
        current.conn = r->conn;
      }
      if (closed.load()) {
        r->conn->Close();
        return;
      }
      bool ok = true, got = false;
      auto deliver = [&](std::span<const uint8_t> b) {
        got = true;
        if (!poll) return !WriteFull(feed, b);
        line.append(reinterpret_cast<const char*>(b.data()), b.size());
        for (size_t nl; (nl = line.find('\n')) != std::string::npos;) {
          std::string_view l = utils::TrimSpace(std::string_view(line).substr(0, nl));
          if (!l.empty()) {
            auto d = DecodeBase64(l, false, true);
            if (!d.ok() || WriteFull(feed, *d)) return false;
          }
          line.erase(0, nl + 1);
        }
        return line.size() <= (64 << 10);
      };
      bool failed = false;
      for (;;) {
        auto [l, e] = r->r->ReadLine();
        if (e) {
          ok = Retryable(e);
          break;
        }
        uint64_t n = std::strtoull(std::string(TrimLineEnd(BodyText(l))).c_str(), nullptr, 16);
        if (n == 0) break;
        while (n > 0) {
          auto [b, re] = r->r->ReadSome(std::min<uint64_t>(n, buf.size()));
          n -= b.size();
          if (!b.empty() && !deliver(b)) {
            failed = true;
            break;
          }
          if (re) {
            ok = Retryable(re);
            break;
          }
        }
        if (failed || n > 0) break;
        (void)r->r->ReadLine();  // the chunk's line end
      }
      {
        std::lock_guard lk(current.mu);
        current.conn = nullptr;
      }
      r->conn->Close();
      if (failed || !ok) return;
      line.clear();
      // An empty stream download is asked for again after a pause; poll downloads at once.
      if (!poll && !got && !pause(std::chrono::milliseconds(25))) return;
    }
  }

  std::shared_ptr<Client> client_;
  std::string token_;
  const bool poll_;
  net::ConnPtr feed_, read_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> write_closed_{false};
  std::shared_ptr<Current> current_ = std::make_shared<Current>();
  std::atomic<TimePoint> write_deadline_{kNoDeadline};
};

Result<tls::TLSClientConfigPtr> TLSFor(const HTTPDialTarget& t) {
  tls::TLSClientOptions to;
  to.ServerName = t.server_name;
  to.NextProtos = {"http/1.1"};
  return tls::NewTLSClientConfig(to);
}

// The session of the stream or poll form: the authorise request (up to three attempts, a 5xx
// answer or a dropped connection tried again after 25 ms), then the tunnel connection.
Result<net::ConnPtr> DialSplit(const HTTPDialTarget& target, const TunnelDialOptions& o,
                               const std::string& mode, Duration authorise_limit) {
  tls::TLSClientConfigPtr tls;
  if (o.tls_enabled) {
    auto made = TLSFor(target);
    if (!made.ok()) return made.error();
    tls = *made;
  }
  auto client = std::make_shared<Client>(o, target, mode, tls);
  std::string query;
  if (o.early && !o.early->request_payload.empty())
    query = "ed=" + EncodeBase64(o.early->request_payload, true, false);
  const TimePoint deadline = After(authorise_limit);
  std::string body;
  int status = 0;
  std::string status_text;
  for (int attempt = 0; attempt < 3; attempt++) {
    auto r = client->Do("GET", "/session", query, "", deadline);
    if (!r.ok()) {
      if (attempt < 2 && Retryable(r.error()) && Now() < deadline) {
        runtime::SleepFor(std::chrono::milliseconds(25));
        continue;
      }
      return r.error();
    }
    auto b = ReadSmallBody(*r, 4096);
    r->conn->Close();
    status = r->status;
    status_text = r->status_text;
    if (!b.ok()) {
      if (attempt < 2 && Retryable(b.error())) {
        runtime::SleepFor(std::chrono::milliseconds(25));
        continue;
      }
      return b.error();
    }
    body = std::move(*b);
    if (status >= 500 && attempt < 2) {
      runtime::SleepFor(std::chrono::milliseconds(25));
      continue;
    }
    break;
  }
  if (status != 200)
    return Errorf("%s authorize bad status: %s (%s)", mode, status_text, utils::TrimSpace(body));
  auto ans = ParseAuthorizeResponse(body);
  if (!ans.ok()) return Errorf("%s authorize failed: %q", mode, utils::TrimSpace(body));
  if (ans->token.empty()) return Errorf("%s authorize empty token", mode);
  if (!ans->early_payload.empty() && o.early && o.early->handle_response)
    if (Error e = o.early->handle_response(ans->early_payload)) return e;
  client->Detach();
  auto conn = std::make_shared<SplitTunnelConn>(client, ans->token, mode == "poll");
  conn->Start();
  auto out = ApplyEarlyHandshakeOrUpgrade(conn, o);
  if (!out.ok()) conn->Close();
  return out;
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
  const std::string mode = AsciiLower(utils::TrimSpace(o.mode));
  if (mode == "ws") return DialWS(server_address, o);
  if (mode != "stream" && mode != "poll" && mode != "auto")
    return Error::New("legacy mode does not use http tunnel");
  auto target = NormalizeHTTPDialTarget(server_address, o.tls_enabled, o.host_override);
  if (!target.ok()) return target.error();
  if (mode != "auto") return DialSplit(*target, o, mode, kClientRequestTimeout);
  auto stream = DialSplit(*target, o, "stream", kAutoStreamTry);
  if (stream.ok()) return stream;
  auto poll = DialSplit(*target, o, "poll", kClientRequestTimeout);
  if (poll.ok()) return poll;
  return Errorf("auto tunnel failed: stream: %v; poll: %w", stream.error(), poll.error());
}

}  // namespace torvane::transport::sudoku::httpmask
