// DNS over QUIC (RFC 9250): one cached QUIC connection per upstream (ALPN "doq"), one
// bidirectional stream per query carrying a 2-byte length and the message with id 0 each way.
// A retryable QUIC failure on a connection that existed before the query opens a new one and asks
// again, at most twice; every final failure closes the connection (code 1).
#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/common/net/readfull.h"
#include "core/common/runtime/sync.h"
#include "core/dns/client.h"
#include "core/dns/quic_dial.h"
#include "core/log/log.h"
#include "core/transport/quic/dial_through.h"
#include "core/transport/quic/errors.h"

namespace torvane::dns {

namespace quic = transport::quic;

UpstreamQuicConfig::UpstreamQuicConfig() {
  config_.KeepAlivePeriod = seconds(20);
  config_.Tokens = std::make_shared<quic::TokenStore>(1, 10);
}

quic::Config UpstreamQuicConfig::Get() const {
  std::lock_guard lk(mu_);
  return config_;
}

void UpstreamQuicConfig::Reset() {
  std::lock_guard lk(mu_);
  config_.Tokens = std::make_shared<quic::TokenStore>(1, 10);
}

namespace {

constexpr size_t kMaxDoQMessage = 65535;

// An upstream whose settings could not be made: every exchange fails with why.
class FailedClient final : public Client {
 public:
  FailedClient(std::string addr, Error why) : addr_(std::move(addr)), why_(std::move(why)) {}
  std::string Address() const override { return addr_; }
  Result<Message> Exchange(const ContextPtr&, const Message&) override { return why_; }

 private:
  std::string addr_;
  Error why_;
};

class QUICUpstream final : public Client {
 public:
  QUICUpstream(std::string addr, std::string host, tls::TLSClientConfigPtr tls,
               constant::DialerPtr dialer)
      : addr_(std::move(addr)),
        host_(std::move(host)),
        tls_(std::move(tls)),
        dialer_(std::move(dialer)) {}
  ~QUICUpstream() override { CloseConn(nullptr, Error()); }

  std::string Address() const override { return addr_; }

  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    Message q = query.Copy();
    q.SetId(0);
    bool had_connection;
    {
      std::lock_guard lk(mu_);
      had_connection = conn_ != nullptr;
    }
    quic::ConnectionPtr used;
    auto r = ExchangeQUIC(ctx, q, used);
    for (int retries = 0; !r.ok() && had_connection && quic::IsQUICRetryError(r.error()) &&
                          !ctx->Err() && retries < 2;
         ++retries) {
      log::Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
      CloseConn(used, r.error());
      r = ExchangeQUIC(ctx, q, used);
    }
    if (!r.ok()) {
      CloseConn(used, r.error());
      return r.error();
    }
    r->SetId(query.Id());
    return r;
  }

  void ResetConnection() override { CloseConn(nullptr, Error()); }

  // For tests: how many connections this upstream opened.
  size_t Opened() const { return opened_.load(); }

 private:
  Result<Message> ExchangeQUIC(const ContextPtr& ctx, const Message& q, quic::ConnectionPtr& used) {
    auto packed = q.Pack();
    if (!packed.ok()) return Errorf("failed to pack DNS message for DoQ: %w", packed.error());
    if (packed->size() > kMaxDoQMessage)
      return Errorf("DNS message is too large: %d > %d", packed->size(), kMaxDoQMessage);
    std::vector<uint8_t> buf(2 + kMaxDoQMessage);
    buf[0] = static_cast<uint8_t>(packed->size() >> 8);
    buf[1] = static_cast<uint8_t>(packed->size());
    std::copy(packed->begin(), packed->end(), buf.begin() + 2);
    auto conn = GetConnection(ctx, true);
    if (!conn.ok()) return conn.error();
    used = *conn;
    auto stream = OpenStream(ctx, *conn, used);
    if (!stream.ok()) return stream.error();
    quic::StreamPtr s = *stream;
    auto stop = AfterFunc(ctx, [s] { s->SetDeadline(Now()); });
    struct Stop {
      std::function<bool()>& f;
      ~Stop() { f(); }
    } stopper{stop};
    const size_t n = 2 + packed->size();
    for (size_t off = 0; off < n;) {
      auto w = s->Write(std::span<const uint8_t>(buf).subspan(off, n - off));
      if (w.err) return Errorf("failed to write to a QUIC stream: %w", Why(ctx, w.err, used));
      off += w.n;
    }
    s->CloseWrite();
    uint8_t len[2];
    if (auto r = net::ReadFull(*s, len); r.err)
      return Errorf("reading response length from %s: %w", addr_, Why(ctx, r.err, used));
    const size_t size = size_t{len[0]} << 8 | len[1];
    if (size == 0) return Errorf("received empty response from %s", addr_);
    if (auto r = net::ReadFull(*s, std::span<uint8_t>(buf).first(size)); r.err)
      return Errorf("reading response from %s: %w", addr_, Why(ctx, r.err, used));
    s->Close();
    auto m = Message::Parse(std::span<const uint8_t>(buf).first(size));
    if (!m.ok()) return Errorf("unpacking response from %s: %w", addr_, m.error());
    return m;
  }

  // A stream failure caused by the connection's end reports that end (a stateless reset, an
  // idle timeout, the server's close), so that the retry test sees it.
  static Error Why(const ContextPtr& ctx, const Error& err, const quic::ConnectionPtr& c) {
    if (ctx->Err()) return ctx->Err();
    if (c && c->Err()) return c->Err();
    return err;
  }

  Result<quic::ConnectionPtr> GetConnection(const ContextPtr& ctx, bool use_cached) {
    quic::ConnectionPtr stale;
    {
      std::lock_guard lk(mu_);
      if (conn_ && use_cached) return conn_;
    }
    std::lock_guard dl(dial_mu_);
    {
      std::lock_guard lk(mu_);
      // Another exchange may have opened one while this one waited for the dial lock: that one
      // serves (two first queries at once share one connection, none is left open unused).
      if (conn_ && use_cached) return conn_;
      if (conn_ && !use_cached) stale = std::move(conn_);
    }
    if (stale) stale->CloseWithError(0, "");
    auto c = OpenConnection(ctx);
    if (!c.ok()) return c.error();
    std::lock_guard lk(mu_);
    conn_ = *c;
    return *c;
  }

  Result<quic::StreamPtr> OpenStream(const ContextPtr& ctx, const quic::ConnectionPtr& c,
                                     quic::ConnectionPtr& used) {
    {
      auto [child, cancel] = WithCancel(ctx);
      auto s = c->OpenStreamSync(child);
      cancel();
      if (s.ok()) return s;
    }
    auto fresh = GetConnection(ctx, false);
    if (!fresh.ok()) return fresh.error();
    used = *fresh;
    auto [child, cancel] = WithCancel(ctx);
    auto s = (*fresh)->OpenStreamSync(child);
    cancel();
    return s;
  }

  Result<quic::ConnectionPtr> OpenConnection(const ContextPtr& ctx) {
    auto resolved = quic::ResolveUDP(ctx, dialer_, addr_);
    if (!resolved.ok()) return Errorf("failed to open a QUIC connection: %w", resolved.error());
    auto c = quic::DialThrough(ctx, dialer_, *resolved, tls_, host_, config_.Get(), false);
    if (!c.ok()) return Errorf("opening quic connection to %s: %w", addr_, c.error());
    ++opened_;
    return c;
  }

  // Closes the cached connection (only when it is still `which`, unless which is null): code 1
  // with an error, 0 without; "0-RTT rejected" empties the token store.
  void CloseConn(const quic::ConnectionPtr& which, const Error& err) {
    quic::ConnectionPtr c;
    {
      std::lock_guard lk(mu_);
      if (!conn_ || (which && conn_ != which)) return;
      c = std::move(conn_);
    }
    if (err && Is(err, quic::ErrZeroRTTRejected)) config_.Reset();
    if (Error e = c->CloseWithError(err ? 1 : 0, ""))
      log::Errorln("failed to close the conn: %v", e);
  }

  const std::string addr_, host_;
  const tls::TLSClientConfigPtr tls_;
  const constant::DialerPtr dialer_;
  UpstreamQuicConfig config_;
  Mutex dial_mu_;  // opening a connection: one at a time
  std::mutex mu_;  // conn_; never held across I/O
  quic::ConnectionPtr conn_;
  std::atomic<size_t> opened_{0};
};

}  // namespace

ClientPtr NewQUICClient(std::string_view addr, const Params& params, constant::DialerPtr dialer) {
  std::string host(addr);
  if (auto hp = net::SplitHostPort(addr); hp.ok()) host = hp->first;
  tls::TLSClientOptions o;
  o.ServerName = host;
  auto it = params.find("skip-cert-verify");
  o.InsecureSkipVerify = it != params.end() && it->second == "true";
  o.NextProtos = {"doq"};
  auto tls = tls::NewTLSClientConfig(o);
  if (!tls.ok()) return std::make_shared<FailedClient>(std::string(addr), tls.error());
  return std::make_shared<QUICUpstream>(std::string(addr), host, *tls, std::move(dialer));
}

}  // namespace torvane::dns
