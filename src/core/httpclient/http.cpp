/*
 * Makes HTTP/1.1 requests over connections opened through a custom dialer, the inner tunnel or a
 * direct dial, and hands the response body to the caller as a stream. A request is parsed into a
 * target, dialed, wrapped in TLS for https, written out, and its head is read; redirects repeat
 * this on a new connection. The returned response owns the connection and the hook that closes it
 * when the context ends, so the body must be read while the response lives. The default TLS
 * configuration and the global User-Agent are shared between threads and guarded by their own
 * mutexes.
 */
#include "core/httpclient/http.h"

#include <openssl/evp.h>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <mutex>

#include "core/adapter/outbound/tls_client.h"
#include "core/common/encoding/format.h"
#include "core/common/encoding/http_feed.h"
#include "core/component/dialer/dialer.h"
#include "core/listener/inner/inner.h"

namespace torvane::component::http {

namespace bhttp = boost::beast::http;

// Wrapped with %w when the redirect limit is hit, so it stays the cause inside the error that
// names the method and URL.
const Error ErrTooManyRedirects = Error::Sentinel("stopped after 10 redirects");

namespace {

// Bound on the response head, 1 MiB; a longer one fails in ReadHead.
constexpr size_t kMaxHead = 1 << 20;

std::string SV(boost::core::string_view s) { return std::string(s.data(), s.size()); }

// Four output characters per started group of three bytes, plus one for the NUL that
// EVP_EncodeBlock appends. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8 and the resize
// drops the NUL.
std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// What one hop needs from the URL.
struct Target {
  std::string scheme;     // "http" or "https"
  std::string host;       // without brackets
  std::string address;    // host:port for dialing
  std::string authority;  // the Host header
  std::string request_target;
  std::string user, password;
  bool has_userinfo = false;
};

Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
  if (!u.has_value()) return Errorf("parse %q: invalid URL", resource::RedactURL(url));
  Target t;
  t.scheme = SV(u->scheme());
  for (auto& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme != "http" && t.scheme != "https")
    return Errorf("unsupported protocol scheme %q", t.scheme);
  t.host = SV(u->host_address());
  if (t.host.empty()) return Errorf("parse %q: no host in URL", resource::RedactURL(url));
  std::string port = SV(u->port());
  // The default port goes into the dial address but not into the Host header, which names a port
  // just when the URL does.
  if (port.empty()) port = t.scheme == "https" ? "443" : "80";
  const bool v6 = u->host_type() == boost::urls::host_type::ipv6;
  const std::string host_part = v6 ? "[" + t.host + "]" : t.host;
  t.address = host_part + ":" + port;
  t.authority = u->has_port() ? host_part + ":" + SV(u->port()) : host_part;
  // Path and query stay percent-encoded because they are copied into the request line as they are.
  t.request_target = SV(u->encoded_path());
  if (t.request_target.empty()) t.request_target = "/";
  if (u->has_query()) t.request_target += "?" + SV(u->encoded_query());
  if (u->has_userinfo()) {
    t.has_userinfo = true;
    t.user = SV(u->user());
    t.password = SV(u->password());
  }
  return t;
}

// A response whose body is read from the connection as the caller asks.
class ConnResponse final : public Response {
 public:
  ConnResponse(net::ConnPtr conn, std::function<bool()> stop_cancel)
      : conn_(std::move(conn)), stop_cancel_(std::move(stop_cancel)) {
    parser_.header_limit(static_cast<uint32_t>(kMaxHead));
    // Beast's response parser has a body limit by default; it is lifted because bodies are
    // streamed and may be large.
    parser_.body_limit(boost::none);
  }
  ~ConnResponse() override {
    if (stop_cancel_) stop_cancel_();
    conn_->Close();
  }

  // Feeds the parser until the head is complete, then fills status and header. Body bytes that
  // arrived with the head stay in buf_ from start_ on, where Read picks them up. A connection that
  // ends before that is an unexpected EOF.
  Error ReadHead(bool head_request) {
    // A HEAD response may announce a Content-Length with no body after it; without this the parser
    // would wait for those bytes.
    if (head_request) parser_.skip(true);
    for (;;) {
      if (start_ < buf_.size()) {
        boost::beast::error_code ec;
        size_t n =
            parser_.put(boost::asio::const_buffer(buf_.data() + start_, buf_.size() - start_), ec);
        start_ += n;
        if (parser_.is_header_done()) break;
        if (ec == bhttp::error::header_limit) return Error::New("HTTP response header too large");
        if (ec && ec != bhttp::error::need_more) return Error::New("malformed HTTP response");
        if (n > 0) continue;
      }
      if (Error e = Fill()) return Is(e, errors::EOF_) ? errors::UnexpectedEOF : e;
    }
    auto& msg = parser_.get();
    status = static_cast<int>(msg.result_int());
    status_line = std::to_string(status);
    if (!msg.reason().empty()) status_line += " " + SV(msg.reason());
    for (const auto& f : msg)
      header[CanonicalHeaderKey(SV(f.name_string()))].push_back(SV(f.value()));
    return Error();
  }

  // Returns the next body bytes, or 0 at the end of the body; an empty `out` also gives 0 without
  // touching the connection. The parser writes straight into `out`, and a pass that yields no
  // bytes loops for more input.
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    for (;;) {
      if (parser_.is_done()) return size_t{0};
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      size_t n = 0;
      boost::beast::error_code ec;
      if (httpfeed::ParserMayTake(
              parser_, std::span<const uint8_t>(buf_.data() + start_, buf_.size() - start_))) {
        n = parser_.put(boost::asio::const_buffer(buf_.data() + start_, buf_.size() - start_), ec);
        start_ += n;
      }
      // The parser lowers body.size by what it wrote: with a 4096-byte `out` and 4000 left, 96
      // bytes were produced.
      const size_t produced = out.size() - parser_.get().body().size;
      parser_.get().body().data = nullptr;
      // need_buffer means that `out` is full, which is the normal end of a pass here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return Error::New("malformed HTTP response body");
      if (produced > 0) return produced;
      if (parser_.is_done()) return size_t{0};
      // Input was consumed but gave no body bytes, as with chunk framing. What is left in buf_ is
      // tried before blocking on the connection.
      if (n > 0 && !ec) continue;
      if (Error e = Fill()) {
        // A body with neither a length nor chunked coding ends when the peer closes, so EOF
        // finishes it. In the other framings EOF here means a truncated body.
        if (Is(e, errors::EOF_) && parser_.need_eof()) {
          boost::beast::error_code eof_ec;
          parser_.put_eof(eof_ec);
          if (eof_ec) return errors::UnexpectedEOF;
          return size_t{0};
        }
        return Is(e, errors::EOF_) ? Error(errors::UnexpectedEOF) : e;
      }
    }
  }

 private:
  // Appends up to 32 KiB behind the unparsed bytes, which must survive because the parser may need
  // them again with more data. Storage is reused from the front once all of it is consumed.
  Error Fill() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    uint8_t tmp[32 * 1024];
    auto r = conn_->Read(tmp);
    if (r.n > 0) {
      buf_.insert(buf_.end(), tmp, tmp + r.n);
      return Error();
    }
    // A read of zero bytes without an error counts as the end of the stream.
    return r.err ? r.err : errors::EOF_;
  }

  net::ConnPtr conn_;
  std::function<bool()> stop_cancel_;
  bhttp::response_parser<bhttp::buffer_body> parser_;
  std::vector<uint8_t> buf_;
  // Index of the first byte in buf_ that the parser has not consumed; an index stays valid when
  // buf_ reallocates.
  size_t start_ = 0;
};

}  // namespace

// Cache for the TLS configuration of requests with default options; `mu` guards `config`, which is
// null until the first successful build.
struct PlainTLS {
  std::mutex mu;
  adapter::outbound::TLSClientConfigPtr config;
};

std::shared_ptr<PlainTLS> NewPlainTLS() { return std::make_shared<PlainTLS>(); }

utils::CurrentSlot<PlainTLS>& PlainTLSSlot() {
  // Never destroyed: a download may still run while the process ends.
  static auto* slot = new utils::CurrentSlot<PlainTLS>(NewPlainTLS);
  return *slot;
}

namespace {

// Options with a fingerprint or without certificate checks get a new configuration per call; the
// default ones share the cached one. A failed build is not cached, so the next request tries
// again.
Result<adapter::outbound::TLSClientConfigPtr> TLSConfig(const TLSOptions& o) {
  const bool is_plain = o.Fingerprint.empty() && !o.InsecureSkipVerify;
  std::shared_ptr<PlainTLS> plain;
  if (is_plain) {
    plain = PlainTLSSlot().Get();
    std::lock_guard lk(plain->mu);
    if (plain->config) return plain->config;
  }
  adapter::outbound::TLSClientOptions t;
  // RoundTrip writes and parses HTTP/1.1, so no other protocol is offered.
  t.NextProtos = {"http/1.1"};
  t.Fingerprint = o.Fingerprint;
  t.InsecureSkipVerify = o.InsecureSkipVerify;
  auto config = adapter::outbound::NewTLSClientConfig(t);
  if (!config.ok()) return config.error();
  if (plain) {
    std::lock_guard lk(plain->mu);
    // The lock is not held while building, so two threads may both build one. The first stored
    // wins and both return it.
    if (!plain->config) plain->config = *config;
    return plain->config;
  }
  return *config;
}

// A dialer in the options takes precedence, then the inner tunnel. A tunnel failure falls through
// to the direct dial when no proxy was named.
Result<net::ConnPtr> Dial(const ContextPtr& ctx, const Target& t, const Options& options) {
  if (options.Dialer) return options.Dialer(ctx, t.address);
  if (auto tunnel = listener::inner::Tunnel()) {
    auto conn = listener::inner::HandleTcp(tunnel, t.address, options.SpecialProxy);
    // A named proxy that is missing fails the download: going direct instead would bypass the
    // road the configuration asked for.
    if (conn.ok() || !options.SpecialProxy.empty()) return conn;
  }
  return dialer::DialContext(ctx, "tcp", t.address);
}

// One exchange without following redirects.
Result<ResponsePtr> RoundTrip(const ContextPtr& ctx, const Target& t, const std::string& method,
                              const Header& header, const std::optional<std::string>& body,
                              bool send_credentials, const Options& options) {
  if (Error e = ctx->Err()) return e;
  auto dialed = Dial(ctx, t, options);
  if (!dialed.ok()) return dialed.error();
  net::ConnPtr conn = *dialed;
  // The context governs the exchange: its deadline bounds every read and write, its end closes
  // the connection.
  if (auto d = ctx->Deadline()) (void)conn->SetDeadline(*d);
  // The lambda holds its own reference to the connection. Closing it wakes a blocked read or
  // write, and `stop` removes the hook.
  auto stop = AfterFunc(ctx, [conn] { conn->Close(); });
  if (t.scheme == "https") {
    auto config = TLSConfig(options.TLS);
    if (!config.ok()) {
      stop();
      conn->Close();
      return config.error();
    }
    auto tls = adapter::outbound::TLSClientHandshake(ctx, conn, *config, t.host);
    if (!tls.ok()) {
      stop();
      conn->Close();
      return tls.error();
    }
    // The hook moves from the raw connection to the TLS one, so that the end of the context closes
    // the layer now in use.
    stop();
    conn = *tls;
    stop = AfterFunc(ctx, [conn] { conn->Close(); });
  }

  std::string req = method + " " + t.request_target + " HTTP/1.1\r\nHost: " + t.authority + "\r\n";
  bool has_ua = false;
  for (const auto& [name, values] : header) {
    const std::string key = CanonicalHeaderKey(name);
    // These are written below from the target and the body; a caller's copy would duplicate or
    // contradict them.
    if (key == "Host" || key == "Content-Length" || key == "Connection" ||
        key == "Transfer-Encoding")
      continue;
    if (!send_credentials &&
        (key == "Authorization" || key == "Cookie" || key == "Proxy-Authorization"))
      continue;
    for (const auto& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos ||
          key.find_first_of("\r\n: ") != std::string::npos)
        continue;
      if (key == "User-Agent" && !v.empty()) has_ua = true;
      // An empty User-Agent is dropped and leaves has_ua false, so the global one is used instead.
      if (key == "User-Agent" && v.empty()) continue;
      req += key + ": " + v + "\r\n";
    }
  }
  if (!has_ua) {
    const std::string ua = GlobalUA();
    if (!ua.empty()) req += "User-Agent: " + ua + "\r\n";
  }
  if (send_credentials && t.has_userinfo)
    req += "Authorization: Basic " + Base64(t.user + ":" + t.password) + "\r\n";
  // An empty but present body still sends "Content-Length: 0"; an absent one sends no length.
  if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  if (body) req += *body;

  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(req.data()), req.size());
  while (!out.empty()) {
    auto w = conn->Write(out);
    if (w.err) {
      stop();
      conn->Close();
      // When the context closed the connection, the write error is just a consequence, so the
      // context's own error is reported.
      return ctx->Err() ? ctx->Err() : w.err;
    }
    out = out.subspan(w.n);
  }
  // From here the response owns the hook and the connection; if ReadHead fails, its destructor
  // releases both.
  auto response = std::make_unique<ConnResponse>(conn, std::move(stop));
  if (Error e = response->ReadHead(method == "HEAD")) return ctx->Err() ? ctx->Err() : e;
  return ResponsePtr(std::move(response));
}

}  // namespace

struct UserAgent {
  std::mutex mu;
  std::string ua;
};

std::shared_ptr<UserAgent> NewUserAgent() { return std::make_shared<UserAgent>(); }

utils::CurrentSlot<UserAgent>& UserAgentSlot() {
  // Never destroyed: a download may still run while the process ends.
  static auto* slot = new utils::CurrentSlot<UserAgent>(NewUserAgent);
  return *slot;
}

// Returns a copy made under the lock, so a later SetGlobalUA does not affect it.
std::string GlobalUA() {
  const std::shared_ptr<UserAgent> u = UserAgentSlot().Get();
  std::lock_guard lk(u->mu);
  return u->ua;
}

void SetGlobalUA(std::string ua) {
  const std::shared_ptr<UserAgent> u = UserAgentSlot().Get();
  std::lock_guard lk(u->mu);
  u->ua = std::move(ua);
}

// Upper-cases the first letter and each one after a hyphen, and lower-cases the rest:
// "content-LENGTH" becomes "Content-Length". A key with a space or tab comes back unchanged.
// Request filtering and response storage both rely on this one spelling.
std::string CanonicalHeaderKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (auto& c : out) {
    if (c == ' ' || c == '\t') return std::string(key);
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Runs the exchange and follows redirects until a response is not a redirect or has no Location.
// Other statuses, 404 included, are returned as responses and not as errors.
Result<ResponsePtr> HttpRequest(const ContextPtr& ctx, std::string_view url_view,
                                std::string_view method_view, const Header& header,
                                std::optional<std::string> body, const Options& options) {
  std::string method(method_view);
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty()) method = "GET";
  for (char c : method)
    if (!std::isalpha(static_cast<unsigned char>(c)))
      return Errorf("net/http: invalid method %q", method);

  std::string url(url_view);
  auto first = ParseTarget(url);
  if (!first.ok()) return first.error();
  // Copied before `first` is moved from; later hops are compared with this first host, not with
  // the previous hop.
  const std::string origin_host = first->host;
  const bool origin_userinfo = first->has_userinfo;
  const std::string origin_user = first->user, origin_password = first->password;
  Target t = std::move(*first);
  Header h = header;
  for (int hop = 0;; ++hop) {
    const bool same_host = IEquals(t.host, origin_host);
    // A redirect back to the first host usually lacks the user information, so it is filled in
    // again. On another host same_host is false and RoundTrip leaves credentials out.
    if (same_host && !t.has_userinfo && origin_userinfo) {
      t.has_userinfo = true;
      t.user = origin_user;
      t.password = origin_password;
    }
    auto r = RoundTrip(ctx, t, method, h, body, same_host, options);
    if (!r.ok())
      return Errorf("%s %q: %w", method == "GET" ? "Get" : method, resource::RedactURL(url),
                    r.error());
    Response& resp = **r;
    const int s = resp.status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    const std::string location = resp.Get("Location");
    if (!redirect || location.empty()) return r;
    // `hop` counts the redirects already followed, so the limit itself is still allowed and the
    // next redirect fails.
    if (hop + 1 > kMaxRedirects)
      return Errorf("%s %q: %w", method == "GET" ? "Get" : method, resource::RedactURL(location),
                    ErrTooManyRedirects);
    // Resolve the location against the current URL.
    auto base = boost::urls::parse_uri(boost::core::string_view(url.data(), url.size()));
    auto ref = boost::urls::parse_uri_reference(
        boost::core::string_view(location.data(), location.size()));
    if (!base.has_value() || !ref.has_value())
      return Errorf("%s %q: bad redirect location", method, resource::RedactURL(url));
    boost::urls::url next;
    if (auto rr = boost::urls::resolve(*base, *ref, next); !rr.has_value())
      return Errorf("%s %q: bad redirect location", method, resource::RedactURL(url));
    next.remove_fragment();
    // User information of the first URL is not carried; a location may bring its own.
    url = SV(next.buffer());
    auto nt = ParseTarget(url);
    if (!nt.ok()) return nt.error();
    t = std::move(*nt);
    // 303 turns any method but HEAD into GET, while 301 and 302 do so for POST alone. A PUT
    // answered with 302, or a POST with 307 or 308, is repeated with its method and body.
    if ((s == 303 || ((s == 301 || s == 302) && method == "POST")) && method != "HEAD") {
      method = "GET";
      body.reset();
    }
  }
}

// Routes the resource component's requests through HttpRequest, with no body and default TLS
// options; the proxy name selects the outbound used in the tunnel.
void Install() {
  resource::SetRequester([](const ContextPtr& ctx, std::string_view url, std::string_view method,
                            const Header& header, std::string_view proxy) {
    Options o;
    o.SpecialProxy = std::string(proxy);
    return HttpRequest(ctx, url, method, header, std::nullopt, o);
  });
}

}  // namespace torvane::component::http
