/*
 * Opens proxied streams as CONNECT requests on a shared HTTP/2 or HTTP/3 connection, and spreads
 * them over several clients in a pool. A request returns its stream at once, while a task obtains
 * the connection, sends the request, waits for the answer and hands the outcome to the stream.
 * Requests that need a connection at the same time share one dial. Each client counts its open
 * streams, which is what the pool balances on, and a background task that holds only a weak
 * reference checks the connection's health.
 */
#include "core/transport/trusttunnel/client.h"

#include <algorithm>

#include "core/common/encoding/format.h"
#include "core/common/http2/body.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/task.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/controller.h"

namespace torvane::transport::trusttunnel {

Error UnexpectedStatus(int status) { return Errorf("unexpected status code: %d", status); }

namespace {

// The client's end of one CONNECT stream. Writes go straight into the request body (held
// there until the request is sent); reads wait for the answer and then read the response
// body. A failed request fails both directions with its error.
class ClientStream final : public net::Conn {
 public:
  // The upload body exists from the start, so the caller can write before a connection has even
  // been dialled.
  explicit ClientStream(std::function<void()> on_close)
      : upload_(std::make_shared<http2::Body>()), on_close_(std::move(on_close)) {}
  // Dropping the last reference closes the stream, which cancels its request and lowers the
  // client's stream count.
  ~ClientStream() override { Close(); }

  const std::shared_ptr<http2::Body>& Upload() const { return upload_; }
  void SetCancel(CancelFunc cancel) {
    std::lock_guard lk(mu_);
    cancel_ = std::move(cancel);
  }

  // The first call decides; a stream closed before its answer drops the answer it gets later.
  void Setup(http2::ClientStreamPtr stream, Error err, net::Addr local, net::Addr remote) {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      if (!set_) {
        set_ = true;
        first = true;
        err_ = err;
        if (!err) {
          stream_ = stream;
          download_ = stream->ResponseBody();
          // Hands over a deadline that was set before there was a body to carry it.
          download_->SetReadDeadline(read_deadline_);
          local_ = std::move(local);
          remote_ = std::move(remote);
        }
      }
    }
    // Fails the upload before readers are woken, and outside mu_, so that writers held in the body
    // learn of the failure too.
    if (first && err) upload_->Fail(err);
    if (first) created_.Fire();
    // The result was already decided, usually by Close, so nobody will use this stream. A repeated
    // call without a stream changes nothing.
    if (!first && stream) stream->Cancel();
  }

  net::IoResult Read(std::span<uint8_t> p) override {
    TimePoint deadline;
    {
      std::lock_guard lk(mu_);
      deadline = read_deadline_;
    }
    // Blocks until Setup has run, whether it brought an answer or an error.
    if (!created_.WaitUntil(deadline)) return {0, errors::Timeout};
    std::shared_ptr<http2::Body> body;
    {
      std::lock_guard lk(mu_);
      if (err_) return {0, err_};
      // The body is copied under the lock but read outside it, so Close and SetReadDeadline can
      // get in while a read is blocked.
      body = download_;
    }
    return body->Read(p);
  }
  // A failed request fails every write with its own error, whatever the session did to the
  // request body when it gave the stream up.
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (Error e = SetupError()) return {0, e};
    net::IoResult r = upload_->Write(p);
    // The request may have failed while this write was in progress, so the setup error is looked
    // up again and preferred.
    if (r.err)
      if (Error e = SetupError()) r.err = e;
    return r;
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    upload_->CloseWrite();
    return Error();
  }
  Error Close() override {
    // Runs the teardown once, even when an explicit Close is followed by the destructor.
    if (closed_.exchange(true)) return Error();
    // If no answer has come yet, this settles the result as closed and wakes waiting readers;
    // otherwise it has no effect.
    Setup(nullptr, errors::NetClosing, {}, {});
    upload_->CloseWrite();
    http2::ClientStreamPtr stream;
    CancelFunc cancel;
    {
      // Taken out under the lock and called after it is released, so that no callback runs while
      // mu_ is held.
      std::lock_guard lk(mu_);
      stream = stream_;
      cancel = std::move(cancel_);
      if (download_) download_->Fail(errors::NetClosing);
    }
    if (stream) stream->Finish();
    if (cancel) cancel();
    if (on_close_) on_close_();
    return Error();
  }
  // Returns no error while the request is still pending, which lets early writes through.
  Error SetupError() const {
    std::lock_guard lk(mu_);
    return set_ ? err_ : Error();
  }
  net::Addr LocalAddr() const override {
    std::lock_guard lk(mu_);
    return local_;
  }
  net::Addr RemoteAddr() const override {
    std::lock_guard lk(mu_);
    return remote_;
  }
  Error SetDeadline(TimePoint t) override {
    SetReadDeadline(t);
    return SetWriteDeadline(t);
  }
  Error SetReadDeadline(TimePoint t) override {
    std::lock_guard lk(mu_);
    read_deadline_ = t;
    if (download_) download_->SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    upload_->SetWriteDeadline(t);
    return Error();
  }

 private:
  const std::shared_ptr<http2::Body> upload_;
  const std::function<void()> on_close_;
  Signal created_;
  std::atomic<bool> closed_{false};
  // Guards the fields below; upload_ and on_close_ are const, and closed_ is atomic.
  mutable std::mutex mu_;
  bool set_ = false;
  Error err_;
  http2::ClientStreamPtr stream_;
  std::shared_ptr<http2::Body> download_;
  CancelFunc cancel_;
  net::Addr local_, remote_;
  TimePoint read_deadline_ = kNoDeadline;
};

http2::RequestHead ConnectHead(const std::string& authority, StreamKind kind,
                               const std::string& auth) {
  http2::RequestHead head;
  head.method = "CONNECT";
  head.scheme.clear();  // the classic CONNECT: method and authority only
  head.path.clear();
  head.authority = authority;
  head.fields = {{"user-agent", UserAgent(kind)}, {"proxy-authorization", auth}};
  return head;
}

}  // namespace

// One dial shared by several requests. err and conn are written before done fires and read by
// waiters only after it, so they need no lock.
struct Client::Dialing {
  Signal done;
  Error err;
  http2::ClientConnectionPtr conn;
};

Result<std::shared_ptr<Client>> Client::New(const ContextPtr& ctx, ClientOptions options) {
  if (!options.TLS) options.TLS = std::make_shared<tls::TLSClientOptions>();
  // A reference into the shared TLS options: an empty list is filled in place with the one
  // protocol needed. A list that lacks it is refused, for instance {"h2"} together with QUIC.
  auto& alpn = options.TLS->NextProtos;
  const std::string want = options.QUIC ? "h3" : "h2";
  if (alpn.empty())
    alpn = {want};
  else if (std::find(alpn.begin(), alpn.end(), want) == alpn.end())
    return Error::New("require alpn " + want);
  if (options.QUIC && !options.DialQUIC) return Error::New("trusttunnel: no QUIC dialer");
  auto tls = tls::NewTLSClientConfig(*options.TLS);
  if (!tls.ok()) return tls.error();
  return std::shared_ptr<Client>(new Client(ctx, std::move(options), *tls));
}

Client::Client(const ContextPtr& ctx, ClientOptions options, tls::TLSClientConfigPtr tls)
    : options_(std::move(options)),
      tls_(std::move(tls)),
      auth_(BuildAuth(options_.Username, options_.Password)) {
  // Derived from the caller's context, so requests and the health check end with either the caller
  // or Close.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

Client::~Client() { Close(); }

void Client::Close() {
  http2::ClientConnectionPtr conn;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // Moved out under the lock and closed after it; a second Close finds nothing left to close.
    conn = std::move(conn_);
  }
  cancel_();
  if (conn) conn->Close();
}

// Unlike Close, leaves closed_ unset, so the next request dials again. A dial already in progress
// is not touched.
void Client::ResetConnections() {
  http2::ClientConnectionPtr conn;
  {
    std::lock_guard lk(mu_);
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
  RearmHealthCheck();
}

// Returns the current connection, joins a dial under way, or dials itself. mu_ is held only to
// choose between these and to store the result, not during the dial.
Result<http2::ClientConnectionPtr> Client::Connection(const ContextPtr& ctx) {
  std::shared_ptr<Dialing> d;
  bool mine = false;
  http2::ClientConnectionPtr stale;
  {
    std::lock_guard lk(mu_);
    if (closed_) return errors::NetClosing;
    const Duration idle = options_.QUIC ? kQUICIdleTimeout : kH2IdleTimeout;
    // A connection without streams is given up once it has been unused for longer than the idle
    // limit; one with active streams is kept whatever its age, unless broken.
    if (conn_ && !conn_->Broken() && !(conn_->Active() == 0 && Now() - last_used_ > idle)) {
      last_used_ = Now();
      return conn_;
    }
    stale = std::move(conn_);
    if (dialing_) {
      d = dialing_;
    } else {
      // Registered under the same lock that found no dial, so two requests cannot both start one.
      d = dialing_ = std::make_shared<Dialing>();
      mine = true;
    }
  }
  if (stale) stale->Close();
  if (!mine) {
    // Wait for the dial another request started, or for the end of this request.
    bool dialed = false;
    // The request's own context can end the wait early without disturbing the dial.
    Select().Done(d->done, [&] { dialed = true; }).Done(ctx->Done()).Run();
    if (!dialed) return ctx->Err();
    // Waiters get the outcome of the shared dial, its error included; they do not retry.
    if (d->err) return d->err;
    return d->conn;
  }
  Error err;
  http2::ClientConnectionPtr conn;
  if (options_.QUIC) {
    transport::quic::Config qc;
    // The same limit as in the idle test above, so a connection is not reused past the timeout it
    // was configured with.
    qc.MaxIdleTimeout = kQUICIdleTimeout;
    qc.InitialStreamReceiveWindow = kQUICStreamWindow;
    auto q = options_.DialQUIC(ctx, qc, tls_);
    if (!q.ok()) {
      err = q.error();
    } else {
      // Before the first request: every stream of the connection runs under this controller.
      transport::quic::SetCongestionController(**q, options_.QUICCongestionControl,
                                               options_.QUICCwnd, options_.QUICBBRProfile);
      // Requests may go in 0-RTT: the server's SETTINGS are not waited for.
      http3::Options ho;
      ho.skip_settings_wait = true;
      auto c = http3::NewClientConnection(ctx, *q, ho);
      if (!c.ok())
        err = c.error();
      else
        conn = *c;
    }
  } else if (auto raw = options_.Dial(ctx); !raw.ok()) {
    err = raw.error();
  } else {
    auto t = tls::TLSClientHandshake(ctx, *raw, tls_);
    // The raw connection is still owned here after a failed handshake, so it has to be closed by
    // hand.
    if (!t.ok()) {
      (*raw)->Close();
      err = t.error();
    } else {
      http2::DuplexOptions o;
      o.idle_ping = std::chrono::seconds(30);
      auto c = http2::NewClientConnection(*t, o);
      if (!c.ok())
        err = c.error();
      else
        conn = *c;
    }
  }
  {
    std::lock_guard lk(mu_);
    // Cleared in the same critical section that stores the connection, so a new caller sees either
    // the dial or its result.
    dialing_.reset();
    if (conn && !closed_) {
      conn_ = conn;
      last_used_ = Now();
    } else if (conn) {
      // Close ran during the dial and could not see this connection, so it is closed here and the
      // request fails as closed.
      conn->Close();
      conn = nullptr;
      err = errors::NetClosing;
    }
  }
  d->err = err;
  d->conn = conn;
  // Fires last: waiters read err and conn without a lock as soon as they wake.
  d->done.Fire();
  if (err) return err;
  return conn;
}

// Returns before the request is sent; its failure appears later as an error from the stream's Read
// or Write.
net::ConnPtr Client::RoundTrip(std::string authority, StreamKind kind) {
  // Done here and not in the constructor, because Start needs weak_from_this, which works only
  // once a shared_ptr owns the client.
  std::call_once(start_once_, [this] { Start(); });
  count_.fetch_add(1);
  // Weak, so an open stream does not keep the client alive just to lower its count.
  std::weak_ptr<Client> weak = weak_from_this();
  auto lowered = std::make_shared<std::atomic<bool>>(false);
  auto stream = std::make_shared<ClientStream>([weak, lowered] {
    if (lowered->exchange(true)) return;
    if (auto c = weak.lock()) c->count_.fetch_sub(1);
  });
  ContextPtr ctx;
  CancelFunc cancel;
  // A child of the client's context: closing the client ends every request, closing the stream
  // ends only this one.
  std::tie(ctx, cancel) = WithCancel(ctx_);
  stream->SetCancel(cancel);
  // The task must not keep the stream alive: if the caller drops it, its destructor cancels ctx
  // and a late answer is cancelled below. The client, in contrast, is held until the task ends.
  std::weak_ptr<ClientStream> weak_stream = stream;
  auto self = shared_from_this();
  auto run = [self, weak_stream, ctx, authority = std::move(authority), kind,
              upload = stream->Upload()] {
    auto finish = [&](http2::ClientStreamPtr st, Error err, net::Addr local, net::Addr remote) {
      if (auto s = weak_stream.lock())
        s->Setup(std::move(st), err, std::move(local), std::move(remote));
      else if (st)
        st->Cancel();
    };
    ContextPtr wait_ctx;
    CancelFunc stop;
    // One time limit covers dialling and waiting for the answer together; it does not apply to the
    // stream once it is open.
    std::tie(wait_ctx, stop) = WithTimeout(ctx, self->options_.ResponseTimeout);
    auto conn = self->Connection(wait_ctx);
    if (!conn.ok()) {
      stop();
      return finish(nullptr, conn.error(), {}, {});
    }
    // Passes the stream's own upload body, so bytes written so far go out with the request.
    auto st = (*conn)->Open(ConnectHead(authority, kind, self->auth_), upload);
    if (!st.ok()) {
      stop();
      return finish(nullptr, st.error(), {}, {});
    }
    auto res = (*st)->WaitResponse(wait_ctx);
    stop();
    if (!res.ok()) {
      (*st)->Cancel();
      return finish(nullptr, res.error(), {}, {});
    }
    // Only 200 opens the stream; any other status cancels it and becomes the error both directions
    // report.
    if (res->status != 200) {
      (*st)->Cancel();
      return finish(nullptr, UnexpectedStatus(res->status), {}, {});
    }
    // A successful opening proves the connection works, so the next check is put off by a full
    // interval.
    self->RearmHealthCheck();
    finish(*st, Error(), (*conn)->LocalAddr(), (*conn)->RemoteAddr());
  };
  // Without a task nobody would settle the stream and its readers would wait in vain, so it is
  // failed here.
  if (Error e = TryStartTask("trusttunnel request", std::move(run)))
    stream->Setup(nullptr, e, {}, {});
  return stream;
}

net::ConnPtr Client::Dial(const std::string& address) {
  return RoundTrip(address, StreamKind::TCP);
}

std::shared_ptr<DatagramConn> Client::ListenPacket() {
  // A fixed host takes the place of a target address; the resulting stream is wrapped to carry
  // datagrams.
  return std::make_shared<DatagramConn>(RoundTrip(std::string(kUDPHost), StreamKind::UDP),
                                        DatagramConn::Side::Client);
}

std::shared_ptr<IcmpConn> Client::ListenICMP() {
  return std::make_shared<IcmpConn>(RoundTrip(std::string(kICMPHost), StreamKind::ICMP));
}

Error Client::HealthCheck(const ContextPtr& ctx) {
  // Its destructor moves the next check forward on each return path, so a failed check is not
  // repeated at once.
  struct Rearm {
    Client& c;
    ~Rearm() { c.RearmHealthCheck(); }
  } rearm{*this};
  health_checks_.fetch_add(1);
  auto conn = Connection(ctx);
  if (!conn.ok()) return conn.error();
  // Passes no upload body, since the check only needs the status.
  auto st = (*conn)->Open(
      ConnectHead(std::string(kHealthCheckHost), StreamKind::HealthCheck, auth_), nullptr);
  if (!st.ok()) return st.error();
  auto res = (*st)->WaitResponse(ctx);
  (*st)->Finish();
  if (!res.ok()) return res.error();
  if (res->status != 200) return UnexpectedStatus(res->status);
  return Error();
}

void Client::RearmHealthCheck() {
  if (!options_.HealthCheck) return;
  // Stored as a plain tick count so that it can be atomic; the task reads it without taking mu_.
  next_check_ns_.store((Now() + options_.HealthCheckInterval).time_since_epoch().count());
}

void Client::Start() {
  if (!options_.HealthCheck) return;
  RearmHealthCheck();
  std::weak_ptr<Client> weak = weak_from_this();
  ContextPtr ctx = ctx_;
  (void)TryStartTask("trusttunnel health check", [weak, ctx] {
    for (;;) {
      TimePoint due;
      {
        // The strong reference ends with this block, so the client can be destroyed while the task
        // waits.
        auto c = weak.lock();
        if (!c) return;
        due = TimePoint(Duration(c->next_check_ns_.load()));
      }
      // The check is due 7 s after the last successful opening or check; a move of that time
      // is seen when this wait ends.
      if (ctx->Done()->WaitUntil(due)) return;
      auto c = weak.lock();
      if (!c) return;
      // An opening may have moved the time during the wait. With an interval of 7 s, a check due
      // at second 7 and an opening at second 5 give a new time of 12, so the loop waits again.
      if (Now() < TimePoint(Duration(c->next_check_ns_.load()))) continue;
      auto [check_ctx, cancel] = WithTimeout(ctx, kHealthCheckTimeout);
      (void)c->HealthCheck(check_ctx);
      cancel();
    }
  });
}

// --- pool ---

Result<std::unique_ptr<PoolClient>> PoolClient::New(const ContextPtr& ctx, ClientOptions options) {
  std::unique_ptr<PoolClient> p(new PoolClient(ctx, std::move(options)));
  std::lock_guard lk(p->mu_);
  // Creating a client does not dial, but it does check the TLS and ALPN options, so bad ones fail
  // here and not at the first request.
  auto first = p->NewClientLocked();
  if (!first.ok()) return first.error();
  return p;
}

PoolClient::PoolClient(const ContextPtr& ctx, ClientOptions options)
    : max_connections_(options.MaxConnections),
      min_streams_(options.MinStreams),
      max_streams_(options.MaxStreams),
      ctx_(ctx),
      options_(std::move(options)) {
  // With no limit set, the pool uses up to 8 clients and adds one once the least loaded has 5
  // streams.
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) {
    max_connections_ = 8;
    min_streams_ = 5;
  }
}

// The caller must hold mu_, as this appends to clients_.
Result<ClientPtr> PoolClient::NewClientLocked() {
  auto c = Client::New(ctx_, options_);
  if (!c.ok()) return c.error();
  clients_.push_back(*c);
  return *c;
}

// Picks the least loaded client, then decides whether it is free enough or a further one is
// needed.
Result<ClientPtr> PoolClient::GetClient() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  for (const auto& c : clients_)
    if (!best || c->Count() < best->Count()) best = c;
  if (!best) return NewClientLocked();
  const int64_t count = best->Count();
  // An idle client is reused whatever the limits say.
  if (count == 0) return best;
  if (max_connections_ > 0) {
    // With limits 8 and 5, a lowest count of 4 reuses that client and 5 adds one; once there are 8
    // clients, the least loaded is taken however busy it is.
    if (int64_t(clients_.size()) >= max_connections_ || count < min_streams_) return best;
    return NewClientLocked();
  }
  // Reached only without a connection limit. With max_streams_ = 3, counts 1 and 2 reuse the
  // client and 3 adds one; with 0, any busy client leads to a new one.
  if (max_streams_ > 0 && count < max_streams_) return best;
  return NewClientLocked();
}

std::vector<ClientPtr> PoolClient::Clients() {
  // Returns a copy, so the caller can go through it without the lock.
  std::lock_guard lk(mu_);
  return clients_;
}

Result<net::ConnPtr> PoolClient::Dial(const std::string& address) {
  auto c = GetClient();
  if (!c.ok()) return c.error();
  return (*c)->Dial(address);
}

Result<std::shared_ptr<DatagramConn>> PoolClient::ListenPacket() {
  auto c = GetClient();
  if (!c.ok()) return c.error();
  return (*c)->ListenPacket();
}

Result<std::shared_ptr<IcmpConn>> PoolClient::ListenICMP() {
  auto c = GetClient();
  if (!c.ok()) return c.error();
  return (*c)->ListenICMP();
}

Error PoolClient::Close() {
  std::vector<ClientPtr> clients;
  {
    std::lock_guard lk(mu_);
    // Emptied under the lock and closed outside it, so other pool calls are not held up while
    // connections shut down.
    clients.swap(clients_);
  }
  for (auto& c : clients) c->Close();
  return Error();
}

}  // namespace torvane::transport::trusttunnel
