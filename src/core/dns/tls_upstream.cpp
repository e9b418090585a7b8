// DNS over TLS: length-framed DNS over TLS connections, one query at a time per connection,
// with a pool of up to 8 idle connections (the most recent reused first).
#include <deque>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/tls_client.h"
#include "core/dns/client.h"

namespace torvane::dns {
namespace {

constexpr size_t kPoolSize = 8;
constexpr Duration kTLSTimeout = std::chrono::seconds(5);

// Hands the close to a task, so that a finished query or the destructor, through ResetConnection,
// need not do it itself. The task's copy of the pointer keeps the connection alive until then.
void CloseLater(net::ConnPtr c) {
  StartTask("dns tls close", [c] { c->Close(); });
}

class TLSUpstream final : public Client, public std::enable_shared_from_this<TLSUpstream> {
 public:
  TLSUpstream(std::string host, std::string port, bool skip_verify, bool disable_reuse,
              constant::DialerPtr dialer)
      : host_(std::move(host)),
        port_(std::move(port)),
        skip_verify_(skip_verify),
        disable_reuse_(disable_reuse),
        dialer_(std::move(dialer)) {}
  ~TLSUpstream() override { ResetConnection(); }

  std::string Address() const override {
    return Format("tls://%s", net::JoinHostPort(host_, port_));
  }

  Result<Message> Exchange(const ContextPtr& ctx, const Message& query) override {
    auto q = std::make_shared<Message>(query.Copy());
    // The task owns a copy of the query and a shared reference to the client, so neither depends
    // on the caller keeping it. shared_from_this needs an object owned by a shared_ptr, as
    // NewTLSClient creates it.
    return ExchangeOnTask(ctx, "dns tls exchange",
                          [self = shared_from_this(), ctx, q] { return self->Run(ctx, *q); });
  }

  void ResetConnection() override {
    if (disable_reuse_) return;
    std::deque<net::ConnPtr> idle;
    {
      std::lock_guard lk(mu_);
      // Only idle connections are here: one that Run is using has left the pool, is not closed by
      // a reset, and may be pooled afterwards.
      idle.swap(pool_);
    }
    for (auto& c : idle) CloseLater(std::move(c));
  }

 private:
  Result<Message> Run(const ContextPtr& ctx, const Message& q) {
    for (;;) {
      if (ctx->Err()) return ctx->Err();
      net::ConnPtr conn;
      bool pooled = false;
      if (!disable_reuse_) {
        std::lock_guard lk(mu_);
        if (!pool_.empty()) {
          // Taking the connection out of the pool gives this query sole use of it.
          conn = std::move(pool_.back());
          pool_.pop_back();
          pooled = true;
        }
      }
      if (!conn) {
        auto d = Dial(ctx);
        if (!d.ok()) return d.error();
        conn = *d;
      }
      // The five seconds start anew with each attempt and do not include the dial.
      auto reply = ExchangeConn(*conn, q, true, Now() + kTLSTimeout);
      if (!reply.ok()) {
        conn->Close();
        // A pooled connection the server has dropped costs one attempt; the next one or a
        // fresh dial carries the query.
        if (pooled) continue;
        // Only a pooled connection earns a retry. With three dead ones idle and none added
        // meanwhile, three attempts fail and the fourth dials; if that one fails too, its error is
        // returned.
        return reply.error();
      }
      // Clears this exchange's deadline, so that it does not stay on a connection waiting in the
      // pool.
      conn->SetDeadline(kNoDeadline);
      if (disable_reuse_) {
        conn->Close();
      } else {
        net::ConnPtr evicted;
        {
          std::lock_guard lk(mu_);
          // At 8 idle connections the front one, idle the longest, makes room, so the size stays
          // at 8.
          if (pool_.size() >= kPoolSize) {
            evicted = std::move(pool_.front());
            pool_.pop_front();
          }
          pool_.push_back(std::move(conn));
        }
        if (evicted) CloseLater(std::move(evicted));
      }
      return reply;
    }
  }

  Result<net::ConnPtr> Dial(const ContextPtr& ctx) {
    auto raw = dialer_->DialContext(ctx, "tcp", net::JoinHostPort(host_, port_));
    if (!raw.ok()) return raw.error();
    auto config = Config();
    if (!config.ok()) {
      (*raw)->Close();
      return config.error();
    }
    // Until the handshake succeeds, the raw connection is this method's to close on each failure
    // path.
    auto tls = tls::TLSClientHandshake(ctx, *raw, *config);
    if (!tls.ok()) {
      (*raw)->Close();
      return tls.error();
    }
    return tls;
  }

  // Built on first use, so that the roots are loaded once per client.
  Result<tls::TLSClientConfigPtr> Config() {
    // Concurrent first dials wait here and share one configuration. A failure is not stored, so
    // the next dial tries again. The mutex is not recursive: callers must not hold it, and Run
    // releases it before dialing.
    std::lock_guard lk(mu_);
    if (config_) return config_;
    tls::TLSClientOptions o;
    o.ServerName = host_;
    o.InsecureSkipVerify = skip_verify_;
    auto c = tls::NewTLSClientConfig(o);
    if (!c.ok()) return c.error();
    config_ = *c;
    return config_;
  }

  std::string host_;
  std::string port_;
  bool skip_verify_;
  bool disable_reuse_;
  constant::DialerPtr dialer_;
  std::mutex mu_;  // the pool and the configuration; never held across I/O
  std::deque<net::ConnPtr> pool_;
  tls::TLSClientConfigPtr config_;
};

}  // namespace

ClientPtr NewTLSClient(std::string_view addr, const Params& params, constant::DialerPtr dialer) {
  std::string host(addr), port("853");
  if (auto hp = net::SplitHostPort(addr); hp.ok()) {
    host = hp->first;
    port = hp->second;
  }
  // Only the exact text "true" sets a flag; a missing key or "1" leaves it off.
  auto flag = [&](const char* k) {
    auto it = params.find(k);
    return it != params.end() && it->second == "true";
  };
  return std::make_shared<TLSUpstream>(host, port, flag("skip-cert-verify"), flag("disable-reuse"),
                                       std::move(dialer));
}

}  // namespace torvane::dns
