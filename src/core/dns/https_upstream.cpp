// DNS over HTTPS (RFC 8484): GET with the query packed in base64url, id 0 on the wire. TLS
// connections offer "http/1.1" and "h2" (ALPN); when the server picks h2, one connection carries
// every query as its own stream, else kept-alive HTTP/1.1 connections are reused (at most 2
// idle). Plain "http://" URLs speak HTTP/1.1.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/encoding/http_feed.h"
#include "core/common/http2/client_session.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/tls_client.h"
#include "core/dns/client.h"
#include "core/log/log.h"

namespace torvane::dns {
namespace {

namespace http = boost::beast::http;

constexpr size_t kMaxIdle = 2;
// A DNS message is at most 65,535 bytes: a larger body is refused unread.
constexpr size_t kMaxBody = kMaxMessageSize;
constexpr size_t kMaxHead = 8192;
constexpr size_t kLoggedBody = 64;
constexpr Duration kRequestTimeout = std::chrono::seconds(5);

std::string Base64Url(std::span<const uint8_t> in) {
  static const char* const kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = in[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == in.size()) {
    uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

class HTTPSUpstream final : public Client, public std::enable_shared_from_this<HTTPSUpstream> {
 public:
  HTTPSUpstream(std::string url, bool tls, std::string host, std::string port, std::string target,
                bool skip_verify, constant::DialerPtr dialer)
      : url_(std::move(url)),
        tls_(tls),
        host_(std::move(host)),
        port_(std::move(port)),
        target_(std::move(target)),
        skip_verify_(skip_verify),
        dialer_(std::move(dialer)) {}
  ~HTTPSUpstream() override { ResetConnection(); }

  std::string Address() const override { return url_; }

  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    auto q = std::make_shared<Message>(query.Copy());
    q->SetId(0);
    auto r = ExchangeOnTask(ctx, "dns https exchange",
                            [self = shared_from_this(), ctx, q] { return self->Run(ctx, *q); });
    if (r.ok()) r->SetId(query.Id());
    return r;
  }

  void ResetConnection() override {
    std::deque<net::ConnPtr> idle;
    http2::ClientSessionPtr h2;
    net::ConnPtr pending;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
      h2.swap(h2_);
      pending.swap(pending_);
      h1_only_ = false;  // the next connection asks the server again
    }
    for (auto& c : idle) c->Close();
    if (h2) h2->Close();
    if (pending) pending->Close();
  }

 private:
  Result<Message> Run(const ContextPtr& ctx, const Message& q) {
    auto wire = q.Pack();
    if (!wire.ok()) return wire.error();
    const std::string request = "GET " + target_ +
                                (target_.find('?') == std::string::npos ? "?" : "&") +
                                "dns=" + Base64Url(*wire) + " HTTP/1.1\r\nHost: " + HostHeader() +
                                "\r\nAccept: application/dns-message\r\n\r\n";
    const std::string path =
        target_ + (target_.find('?') == std::string::npos ? "?" : "&") + "dns=" + Base64Url(*wire);
    for (int retries = 0;;) {
      if (ctx->Err()) return ctx->Err();
      http2::ClientSessionPtr h2;
      bool cached = true;
      if (tls_) {
        auto got = H2Session(ctx, cached);
        if (!got.ok()) return got.error();
        h2 = *got;
      }
      if (h2) {
        http2::Request req;
        req.authority = HostHeader();
        req.path = path;
        req.headers = {{"accept", "application/dns-message"}};
        req.max_body = kMaxBody;
        req.deadline = Now() + kRequestTimeout;
        auto res = h2->RoundTrip(req);
        if (!res.ok()) {
          // A failed connection, or one that did not answer in time (the server may be gone
          // without a word), is dropped; on a cached session the query is asked again on a
          // fresh one, at most twice.
          const bool dead = h2->Broken() || Is(res.error(), errors::Timeout);
          if (dead) DropH2(h2);
          if (dead && cached && retries++ < 2) continue;
          const bool body = res.error().Text() == "body too large";
          return Errorf(body ? "reading %s: %w" : "requesting %s: %w", url_, res.error());
        }
        return Decode(res->status, res->body);
      }
      net::ConnPtr conn;
      bool pooled = false;
      {
        std::lock_guard lk(mu_);
        if (!idle_.empty()) {
          conn = std::move(idle_.back());
          idle_.pop_back();
          pooled = true;
        }
      }
      if (!conn) {
        {
          std::lock_guard lk(mu_);
          conn = std::move(pending_);  // the HTTP/1.1 connection the version check made
        }
        if (!conn) {
          auto d = Dial(ctx);
          if (!d.ok()) return Errorf("requesting %s: %w", url_, d.error());
          conn = *d;
        }
      }
      bool reusable = false;
      auto r = RoundTrip(*conn, request, reusable);
      if (!r.ok() && r.error().Text().starts_with("requesting ") && pooled) {
        conn->Close();
        continue;  // a kept-alive connection the server closed meanwhile
      }
      if (reusable) {
        conn->SetDeadline(kNoDeadline);
        net::ConnPtr evicted;
        {
          std::lock_guard lk(mu_);
          if (idle_.size() >= kMaxIdle) {
            evicted = std::move(idle_.front());
            idle_.pop_front();
          }
          idle_.push_back(std::move(conn));
        }
        if (evicted) evicted->Close();
      } else {
        conn->Close();
      }
      return r;
    }
  }

  // One request and its response; transport failures are "requesting URL: ..." so that a dead
  // kept-alive connection can be told from an answer the server gave.
  Result<Message> RoundTrip(net::Conn& conn, const std::string& request, bool& reusable) {
    conn.SetDeadline(Now() + kRequestTimeout);
    if (auto w = conn.Write(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        w.err)
      return Errorf("requesting %s: %w", url_, w.err);
    http::response_parser<http::vector_body<uint8_t>> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHead);
    parser.eager(true);
    std::vector<uint8_t> pending;
    uint8_t chunk[4096];
    bool got_any = false;
    while (!parser.is_done()) {
      auto r = conn.Read(chunk);
      if (r.n > 0) {
        got_any = true;
        pending.insert(pending.end(), chunk, chunk + r.n);
      }
      while (httpfeed::ParserMayTake(parser, pending) && !parser.is_done()) {
        boost::system::error_code ec;
        const size_t used =
            parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(used));
        if (ec == http::error::need_more) break;
        if (ec) return Errorf("reading %s: %s", url_, ec.message());
        if (used == 0) break;
      }
      if (r.err && !parser.is_done()) {
        if (!got_any) return Errorf("requesting %s: %w", url_, r.err);
        boost::system::error_code ec;
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return Errorf("reading %s: %w", url_, r.err);
      }
    }
    const auto& res = parser.get();
    reusable = res.keep_alive() && pending.empty();
    return Decode(res.result_int(), res.body());
  }

  // The reply from a response's status and body.
  Result<Message> Decode(int status, const std::vector<uint8_t>& body) const {
    if (status != 200) {
      return Error::New(Format("expected status %d, got %d from %s", 200, status, url_) +
                        " (resErr:<nil>)");
    }
    auto m = Message::Parse(body);
    if (!m.ok()) {
      std::string shown(body.begin(),
                        body.begin() + static_cast<ptrdiff_t>(std::min(body.size(), kLoggedBody)));
      return Errorf("unpacking response from %s: body is %s: %w", url_, Quote(shown), m.error());
    }
    if (m->Id() != 0) return Error::New("id mismatch");
    return m;
  }

  // The shared HTTP/2 session, made on first use while the server offers h2 (cached tells
  // whether it existed before); none when the server speaks HTTP/1.1 only. One dial at a time,
  // so that concurrent first queries share one connection.
  Result<http2::ClientSessionPtr> H2Session(const ContextPtr& ctx, bool& cached) {
    cached = true;
    {
      std::lock_guard lk(mu_);
      if (h1_only_) return http2::ClientSessionPtr();
      if (h2_ && !h2_->Broken()) return h2_;
    }
    std::lock_guard dl(dial_mu_);
    {
      std::lock_guard lk(mu_);
      if (h1_only_) return http2::ClientSessionPtr();
      if (h2_ && !h2_->Broken()) return h2_;
    }
    cached = false;
    auto d = Dial(ctx);
    if (!d.ok()) return Errorf("requesting %s: %w", url_, d.error());
    if (tls::NegotiatedProtocol(**d) != "h2") {
      std::lock_guard lk(mu_);
      h1_only_ = true;
      pending_ = *d;
      return http2::ClientSessionPtr();
    }
    auto s = http2::NewClientSession(*d);
    if (!s.ok()) return Errorf("requesting %s: %w", url_, s.error());
    std::lock_guard lk(mu_);
    h2_ = *s;
    return h2_;
  }

  void DropH2(const http2::ClientSessionPtr& s) {
    {
      std::lock_guard lk(mu_);
      if (h2_ != s) return;
      h2_.reset();
    }
    s->Close();
  }

  std::string HostHeader() const {
    const bool default_port = (tls_ && port_ == "443") || (!tls_ && port_ == "80");
    return default_port ? (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_)
                        : net::JoinHostPort(host_, port_);
  }

  Result<net::ConnPtr> Dial(const ContextPtr& ctx) {
    auto raw = dialer_->DialContext(ctx, "tcp", net::JoinHostPort(host_, port_));
    if (!raw.ok() || !tls_) return raw;
    tls::TLSClientConfigPtr config;
    {
      std::lock_guard lk(mu_);
      config = config_;
    }
    if (!config) {
      tls::TLSClientOptions o;
      o.ServerName = host_;
      o.InsecureSkipVerify = skip_verify_;
      o.NextProtos = {"http/1.1", "h2"};
      auto c = tls::NewTLSClientConfig(o);
      if (!c.ok()) {
        (*raw)->Close();
        return c.error();
      }
      config = *c;
      std::lock_guard lk(mu_);
      config_ = config;
    }
    auto t = tls::TLSClientHandshake(ctx, *raw, config);
    if (!t.ok()) (*raw)->Close();
    return t;
  }

  std::string url_;
  bool tls_;
  std::string host_;
  std::string port_;
  std::string target_;
  bool skip_verify_;
  constant::DialerPtr dialer_;
  std::mutex mu_;  // the idle connections and the TLS configuration; never held across I/O
  std::deque<net::ConnPtr> idle_;
  tls::TLSClientConfigPtr config_;
  Mutex dial_mu_;               // one dial at a time while the server's HTTP version is unknown
  http2::ClientSessionPtr h2_;  // the multiplexed connection, when the server chose h2
  bool h1_only_ = false;        // the server did not choose h2: HTTP/1.1 from here on
  net::ConnPtr pending_;        // the first HTTP/1.1 connection, dialled to learn the version
};

}  // namespace

ClientPtr NewHTTPSClient(std::string_view url, const Params& params, bool prefer_h3,
                         constant::DialerPtr dialer) {
  auto u = boost::urls::parse_uri(url);
  std::string host, port, target = "/";
  bool tls = true;
  if (u) {
    tls = u->scheme() != "http";
    host = std::string(u->host_address());
    port = u->has_port() ? std::string(u->port()) : (tls ? "443" : "80");
    if (!u->encoded_path().empty()) target = std::string(u->encoded_path());
  }
  if (prefer_h3)
    log::Debugln("[%s] using HTTP/2 for this upstream: %v", std::string(url),
                 "HTTP/3 is not available in this build");
  auto it = params.find("skip-cert-verify");
  const bool skip = it != params.end() && it->second == "true";
  return std::make_shared<HTTPSUpstream>(std::string(url), tls, host, port, target, skip,
                                         std::move(dialer));
}

}  // namespace torvane::dns
