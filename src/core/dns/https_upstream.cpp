// DNS over HTTPS (RFC 8484): GET with the query packed in base64url, id 0 on the wire. TLS
// connections offer "http/1.1" and "h2" (ALPN); when the server picks h2, one connection carries
// every query as its own stream, else kept-alive HTTP/1.1 connections are reused (at most 2
// idle). Plain "http://" URLs speak HTTP/1.1. HTTP/3 ("h3=true": alone; prefer-h3: when a QUIC
// handshake beats a TLS one) runs over one cached QUIC connection dialed allowing 0-RTT, so a
// resumed connection sends its GET as early data.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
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
#include "core/dns/quic_dial.h"
#include "core/log/log.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/dial_through.h"
#include "core/transport/quic/errors.h"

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
                bool skip_verify, constant::DialerPtr dialer, bool h3_only, bool prefer_h3)
      : url_(std::move(url)),
        tls_(tls),
        host_(std::move(host)),
        port_(std::move(port)),
        target_(std::move(target)),
        skip_verify_(skip_verify),
        dialer_(std::move(dialer)),
        h3_only_(h3_only),
        prefer_h3_(prefer_h3 || h3_only) {}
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
    std::shared_ptr<transport::http3::RoundTripper> h3;
    {
      std::lock_guard lk(mu_);
      idle.swap(idle_);
      h2.swap(h2_);
      pending.swap(pending_);
      h1_only_ = false;  // the next connection asks the server again
      h3.swap(h3_);
      h3_state_ = H3State::kUnknown;  // and the next client probes again
    }
    for (auto& c : idle) c->Close();
    if (h2) h2->Close();
    if (pending) pending->Close();
    if (h3) h3->Close();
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
    if (tls_ && prefer_h3_) {
      for (int retries = 0;;) {
        if (ctx->Err()) return ctx->Err();
        bool cached = true;
        auto rt = H3Client(ctx, cached);
        if (!rt.ok()) return Errorf("failed to init http client: %w", rt.error());
        if (!*rt) break;  // HTTP/2 or HTTP/1.1 for this client
        transport::http3::Response res;
        Error err;
        {
          auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
          http2::RequestHead head;
          head.authority = HostHeader();
          head.path = path;
          head.fields = {{"accept", "application/dns-message"}};
          auto r = (*rt)->RoundTrip(rctx, head, {}, kMaxBody);
          if (r.ok()) {
            res = std::move(*r);
          } else {
            err = rctx->Err() && !ctx->Err() ? errors::Timeout : r.error();
          }
          cancel();
        }
        if (!err) return Decode(res.status, res.body);
        if (ctx->Err()) return ctx->Err();
        const bool retry = Is(err, errors::Timeout) || transport::quic::IsQUICRetryError(err);
        ResetH3(err);
        if (cached && retry && retries++ < 2) continue;
        return Errorf("%w (resErr:%v)", Errorf("requesting %s: %w", url_, err), "<nil>");
      }
    }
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

  // The HTTP/3 client of this upstream, made on first use (cached tells whether it existed
  // before); none when HTTP/2 or HTTP/1.1 serve. With prefer-h3 a QUIC handshake races a TLS
  // one to the server: QUIC must win (or TLS fail) for HTTP/3 to be used.
  Result<std::shared_ptr<transport::http3::RoundTripper>> H3Client(const ContextPtr& ctx,
                                                                   bool& cached) {
    cached = true;
    {
      std::lock_guard lk(mu_);
      if (h3_state_ == H3State::kH3) return h3_;
      if (h3_state_ == H3State::kTcp) return std::shared_ptr<transport::http3::RoundTripper>();
    }
    std::lock_guard dl(dial_mu_);
    {
      std::lock_guard lk(mu_);
      if (h3_state_ == H3State::kH3) return h3_;
      if (h3_state_ == H3State::kTcp) return std::shared_ptr<transport::http3::RoundTripper>();
    }
    cached = false;
    log::Debugln("creating a new http client");
    auto tcp = [&](const Error& why) {
      log::Debugln("[%s] using HTTP/2 for this upstream: %v", url_, why);
      std::lock_guard lk(mu_);
      h3_state_ = H3State::kTcp;
      return std::shared_ptr<transport::http3::RoundTripper>();
    };
    auto resolved = transport::quic::ResolveUDP(ctx, dialer_, net::JoinHostPort(host_, port_));
    if (!resolved.ok()) {
      const Error dial = Errorf("failed to dial: %w", resolved.error());
      if (h3_only_)
        return Errorf("[%s] initializing http transport: %w", url_,
                      Error::New("HTTP1/1 and HTTP2 are not supported by this upstream"));
      return tcp(dial);
    }
    auto quic_tls = QuicTls(false);
    if (!quic_tls.ok())
      return Errorf("[%s] initializing http transport: %w", url_, quic_tls.error());
    if (!h3_only_) {
      if (Error e = ProbeH3(ctx, *resolved)) return tcp(e);
    }
    log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", url_);
    std::weak_ptr<HTTPSUpstream> weak = weak_from_this();
    transport::http3::Options options;
    options.skip_settings_wait = true;  // the GET goes in 0-RTT when the connection resumes
    auto rt = std::make_shared<transport::http3::RoundTripper>(
        [weak, resolved = *resolved, tls = *quic_tls](
            const ContextPtr& c, const std::string&) -> Result<transport::quic::ConnectionPtr> {
          auto self = weak.lock();
          if (!self) return errors::NetClosing;
          // After a refusal of early data the next dial makes a full handshake: the ticket that
          // was refused (a restarted server) would be refused again.
          bool early = true;
          {
            std::lock_guard lk(self->mu_);
            if (auto last = self->last_early_;
                last && Is(last->Err(), transport::quic::ErrZeroRTTRejected)) {
              early = false;
              self->quic_config_.Reset();
            }
            self->last_early_.reset();
          }
          auto q = transport::quic::DialThrough(c, self->dialer_, resolved, tls, self->host_,
                                                self->quic_config_.Get(), early);
          if (!q.ok() && early && Is(q.error(), transport::quic::ErrZeroRTTRejected)) {
            // The early data was refused before the dial returned (its keys were not ready
            // at once, so the dial waited for the handshake): nothing was sent in it, and a
            // full handshake follows at once.
            self->quic_config_.Reset();
            early = false;
            q = transport::quic::DialThrough(c, self->dialer_, resolved, tls, self->host_,
                                             self->quic_config_.Get(), false);
          }
          if (q.ok() && early) {
            std::lock_guard lk(self->mu_);
            self->last_early_ = *q;
          }
          return q;
        },
        options);
    std::lock_guard lk(mu_);
    h3_ = rt;
    h3_state_ = H3State::kH3;
    return rt;
  }

  // The race of a QUIC handshake against a TLS one; no error when QUIC won or TLS failed.
  Error ProbeH3(const ContextPtr& ctx, const std::string& resolved) {
    auto quic_tls = QuicTls(true);
    if (!quic_tls.ok()) return quic_tls.error();
    auto quic_done = std::make_shared<Chan<Error>>(1);
    auto tls_done = std::make_shared<Chan<Error>>(1);
    auto self = shared_from_this();
    const auto config = quic_config_.Get();
    Error e = TryStartTask(
        "dns h3 probe quic", [self, ctx, resolved, tls = *quic_tls, config, quic_done] {
          const TimePoint start = Now();
          auto c = transport::quic::DialThrough(ctx, self->dialer_, resolved, tls, self->host_,
                                                config, false);
          if (!c.ok()) {
            quic_done->TrySend(Errorf("opening QUIC connection to %s: %w", self->url_, c.error()));
            return;
          }
          (*c)->CloseWithError(0, "");
          quic_done->TrySend(Error());
          log::Debugln(
              "elapsed on establishing a QUIC connection: %s",
              FormatDuration(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - start).count()));
        });
    if (e) return e;
    if (Error te = TryStartTask("dns h3 probe tls", [self, ctx, tls_done] {
          const TimePoint start = Now();
          auto [hctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
          auto c = self->Dial(hctx, self->ProbeTls());
          cancel();
          if (!c.ok()) {
            tls_done->TrySend(Errorf("opening TLS connection: %w", c.error()));
            return;
          }
          (*c)->Close();
          tls_done->TrySend(Error());
          log::Debugln(
              "elapsed on establishing a TLS connection: %s",
              FormatDuration(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - start).count()));
        })) {
      return Error();  // no TLS probe: QUIC decides alone
    }
    Error result;
    Select()
        .Recv(*quic_done, [&](std::optional<Error> r) { result = r ? *r : Error(); })
        .Recv(*tls_done,
              [&](std::optional<Error> r) {
                if (r && *r) {
                  log::Debugln("probing TLS: %v", *r);
                } else {
                  result = Error::New("TLS was faster than QUIC, prefer it");
                }
              })
        .Run();
    return result;
  }

  // The TLS settings of QUIC connections (probe: a configuration of their own, so that probe
  // handshakes neither use nor disturb the sessions of real ones).
  Result<tls::TLSClientConfigPtr> QuicTls(bool probe) {
    std::lock_guard lk(mu_);
    auto& slot = probe ? quic_probe_tls_ : quic_tls_;
    if (slot) return slot;
    tls::TLSClientOptions o;
    o.ServerName = host_;
    o.InsecureSkipVerify = skip_verify_;
    o.NextProtos = h3_only_ ? std::vector<std::string>{"h3"}
                            : std::vector<std::string>{"http/1.1", "h2", "h3"};
    auto c = tls::NewTLSClientConfig(o);
    if (!c.ok()) return c.error();
    slot = *c;
    return slot;
  }

  tls::TLSClientConfigPtr ProbeTls() {
    std::lock_guard lk(mu_);
    if (!tcp_probe_tls_) {
      tls::TLSClientOptions o;
      o.ServerName = host_;
      o.InsecureSkipVerify = skip_verify_;
      o.NextProtos = {"http/1.1", "h2", "h3"};
      auto c = tls::NewTLSClientConfig(o);
      if (c.ok()) tcp_probe_tls_ = *c;
    }
    return tcp_probe_tls_;
  }

  // Drops the HTTP/3 client after a failure; "0-RTT rejected" also empties the token store.
  void ResetH3(const Error& why) {
    std::shared_ptr<transport::http3::RoundTripper> old;
    {
      std::lock_guard lk(mu_);
      if (Is(why, transport::quic::ErrZeroRTTRejected)) quic_config_.Reset();
      old.swap(h3_);
      h3_state_ = H3State::kUnknown;
    }
    log::Debugln("re-creating the http client due to %v", why);
    if (old) old->Close();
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

  Result<net::ConnPtr> Dial(const ContextPtr& ctx, tls::TLSClientConfigPtr config = nullptr) {
    auto raw = dialer_->DialContext(ctx, "tcp", net::JoinHostPort(host_, port_));
    if (!raw.ok() || !tls_) return raw;
    if (!config) {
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
  const bool h3_only_;          // "h3=true": HTTP/3 alone, no probe
  const bool prefer_h3_;        // HTTP/3 when QUIC is faster (or h3_only_)
  enum class H3State { kUnknown, kH3, kTcp };
  H3State h3_state_ = H3State::kUnknown;
  std::shared_ptr<transport::http3::RoundTripper> h3_;
  tls::TLSClientConfigPtr quic_tls_, quic_probe_tls_, tcp_probe_tls_;
  UpstreamQuicConfig quic_config_;
  transport::quic::ConnectionPtr last_early_;  // the last dial with early data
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
  auto it = params.find("skip-cert-verify");
  const bool skip = it != params.end() && it->second == "true";
  auto h3 = params.find("h3");
  const bool h3_only = h3 != params.end() && h3->second == "true";
  return std::make_shared<HTTPSUpstream>(std::string(url), tls, host, port, target, skip,
                                         std::move(dialer), h3_only, prefer_h3);
}

}  // namespace torvane::dns
