/*
 * Authenticates tunnel requests arriving over HTTP/1.1, HTTP/2 and HTTP/3 and hands their streams
 * to the configured handlers. ServeConn picks the protocol of a connection and ServeQUIC starts an
 * HTTP/3 server; each path fills an IncomingRequest and a Responder and ends in ServeRequest,
 * which knows nothing of the HTTP version. There the authority decides between echo, health check,
 * datagrams and a TCP target, and a handler owns its stream only until it returns. The mutex mu_
 * guards the open connections, the HTTP/3 server and the closed flag, while the user map is
 * swapped atomically as a whole.
 */
#include "core/transport/trusttunnel/service.h"

#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/http/server/server.h"
#include "core/common/http2/preface.h"
#include "core/common/http2/stream_conn.h"
#include "core/common/net/cached_conn.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/tls/tls_client.h"
#include "core/log/log.h"
#include "core/transport/http3/conn.h"
#include "core/transport/quic/controller.h"
#include "core/transport/quic/errors.h"
#include "core/transport/trusttunnel/protocol.h"

namespace torvane::transport::trusttunnel {

namespace {

// The connection handed to the handler for a TCP target: once the request is over, writes are
// refused, so relay tasks still running get the closed-connection error instead of writing
// into a finished response.
class GuardedConn final : public net::Conn {
 public:
  explicit GuardedConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override {
    // The flag is tested with the lock held, so a write either finishes before CloseWrapper
    // returns or sees the flag and never touches the inner connection.
    std::lock_guard lk(access_);
    if (closed_.load()) return {0, errors::NetClosing};
    return inner_->Write(p);
  }
  // Ends the stream (a write blocked on the peer returns), then waits for a write in flight.
  void CloseWrapper() {
    closed_.store(true);
    // Closing comes before taking the lock because a blocked write holds that lock; waiting for it
    // first could hang for as long as the peer does not read.
    inner_->Close();
    std::lock_guard lk(access_);
  }
  Error Close() override { return inner_->Close(); }
  bool CanCloseWrite() const override { return inner_->CanCloseWrite(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }

 private:
  const net::ConnPtr inner_;
  Mutex access_;
  std::atomic<bool> closed_{false};
};

// A server datagram flow that gives the datagram read to learn the destination first.
class FirstPacketConn final : public net::PacketConn {
 public:
  FirstPacketConn(std::shared_ptr<DatagramConn> inner, std::vector<uint8_t> first, net::Addr to)
      : inner_(std::move(inner)), first_(std::move(first)), first_to_(std::move(to)) {}
  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    {
      std::lock_guard lk(mu_);
      if (!first_taken_) {
        // Marked as taken before the size check, so a buffer that is too small consumes the
        // datagram and the next call reads from the stream.
        first_taken_ = true;
        if (first_.size() > p.size()) return {0, errors::ShortBuffer};
        std::copy(first_.begin(), first_.end(), p.begin());
        // On this side the address reported by a read is the destination the client named,
        // matching what ServeRequest learned from the first datagram.
        from = first_to_;
        return {first_.size(), Error()};
      }
    }
    // Read outside the lock, which covers only the hand-over of the first datagram, so a read
    // waiting for data does not hold it.
    return inner_->ReadFrom(p, from);
  }
  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    return inner_->WriteTo(p, to);
  }
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }

 private:
  const std::shared_ptr<DatagramConn> inner_;
  std::mutex mu_;
  bool first_taken_ = false;
  std::vector<uint8_t> first_;
  net::Addr first_to_;
};

// Answers one HTTP/2 or HTTP/3 request. It borrows the server's stream, so it must not outlive the
// handler call that created it.
class H2Responder final : public Responder {
 public:
  explicit H2Responder(http2::ServerStream& s) : s_(s) {}
  Error Respond(int status) override {
    Error e = s_.Respond(status, {});
    // A refusal has no body, so the response ends at once; after a 200 the body stays open to
    // carry the tunnel.
    if (status != 200) s_.ResponseBody()->CloseWrite();
    return e;
  }
  Result<net::ConnPtr> Stream() override {
    return net::ConnPtr(std::make_shared<http2::StreamConn>(s_.RequestBody(), s_.ResponseBody(),
                                                            s_.LocalAddr(), s_.RemoteAddr()));
  }

 private:
  http2::ServerStream& s_;
};

// Over HTTP/1.1 a CONNECT takes the connection over after its 200.
class H1Responder final : public Responder {
 public:
  explicit H1Responder(httpserver::ResponseWriter& w) : w_(w) {}
  ~H1Responder() override {
    // The hijacked connection is closed here when the request ends, including when writing the 200
    // failed or no stream was asked for.
    if (conn_) conn_->Close();
  }
  Error Respond(int status) override {
    if (status != 200) {
      w_.WriteHeader(status);
      return Error();
    }
    auto h = w_.Hijack();
    if (!h.ok()) return h.error();
    // Lifts the request-head deadline set in ServeConn, which would otherwise cut off a long-lived
    // tunnel.
    h->conn->SetDeadline(kNoDeadline);
    static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n\r\n";
    net::IoResult r =
        h->conn->Write(std::span(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
    // A client may send tunnel data right behind its request head. Those bytes already sit in the
    // HTTP server's buffer and must be read before the rest of the socket.
    conn_ = h->buffered.empty() ? h->conn : net::NewCachedConn(h->conn, std::move(h->buffered));
    return r.err;
  }
  Result<net::ConnPtr> Stream() override {
    // There is no connection to give until Respond(200) has taken it over.
    if (!conn_) return errors::NetClosing;
    return conn_;
  }

 private:
  httpserver::ResponseWriter& w_;
  net::ConnPtr conn_;
};

net::AddrPort SourceOf(const net::Addr& remote) {
  const net::AddrPort& ap = remote.AddrPort();
  return {ap.Addr().Unmap(), ap.Port()};
}

// Installs the configured congestion controller on each accepted connection before the HTTP/3
// server sees it, so no stream is served under another one.
class ControlledListener final : public quic::Listener {
 public:
  ControlledListener(quic::ListenerPtr inner, std::string name, int64_t cwnd, std::string profile)
      : inner_(std::move(inner)),
        name_(std::move(name)),
        cwnd_(cwnd),
        profile_(std::move(profile)) {}
  Result<quic::ConnectionPtr> Accept(const ContextPtr& ctx) override {
    auto conn = inner_->Accept(ctx);
    if (conn.ok()) quic::SetCongestionController(**conn, name_, cwnd_, profile_);
    return conn;
  }
  Error Close() override { return inner_->Close(); }
  net::Addr Addr() const override { return inner_->Addr(); }

 private:
  const quic::ListenerPtr inner_;
  const std::string name_;
  const int64_t cwnd_;
  const std::string profile_;
};

}  // namespace

quic::Config ServerQUICConfig() {
  quic::Config c;
  c.MaxIdleTimeout = std::chrono::seconds(74);
  // The largest stream count QUIC allows, so in practice the number of tunnels on one connection
  // is not limited here.
  c.MaxIncomingStreams = int64_t(1) << 60;
  c.Allow0RTT = true;
  return c;
}

Service::Service(ServiceOptions options)
    : options_(std::move(options)),
      users_(std::make_shared<const UserMap>(std::move(options_.Users))) {
  h1_ = std::make_unique<httpserver::Server>(
      [this](httpserver::Request& r, httpserver::ResponseWriter& w) {
        IncomingRequest req;
        req.method = r.method;
        req.authority = r.target;
        req.authorization = r.header.Get("Proxy-Authorization");
        req.remote = r.remote_addr;
        req.local = r.local_addr;
        H1Responder res(w);
        ServeRequest(req, res);
      });
}

Service::~Service() = default;

std::optional<std::string> Service::Verify(std::string_view authorization) const {
  auto creds = ParseBasicAuth(authorization);
  if (!creds) return std::nullopt;
  // Works on a snapshot: a concurrent UpdateUsers publishes a new map while this lookup keeps the
  // old one alive.
  std::shared_ptr<const UserMap> users = std::atomic_load(&users_);
  auto it = users->find(creds->user);
  if (it == users->end() || !ConstantTimeEqual(it->second, creds->password)) return std::nullopt;
  return creds->user;
}

// Replaces the whole map rather than merging into it. Credentials are checked once at the start of
// a request, so streams already running are not affected by the change.
void Service::UpdateUsers(UserMap users) {
  std::atomic_store(
      &users_, std::shared_ptr<const UserMap>(std::make_shared<const UserMap>(std::move(users))));
}

// Only logs; the caller has already sent the status.
void Service::BadRequest(const IncomingRequest& req, const Error& err) const {
  log::Errorln("process connection from %s: %s", req.remote.String(), err.Text());
}

// The handler holds the service weakly, so an HTTP server that keeps it does not keep the service
// alive. The lock then holds the service for the length of one request. The service must be owned
// by a shared_ptr, or the weak pointer is empty and each request gets a 503.
http2::ServerHandler Service::H2Handler() {
  return [weak = weak_from_this()](http2::ServerStream& s) {
    H2Responder res(s);
    const std::shared_ptr<Service> self = weak.lock();
    if (!self) {
      res.Respond(503);
      return;
    }
    const http2::RequestHead& head = s.Request();
    IncomingRequest req;
    req.method = head.method;
    req.authority = head.authority;
    req.authorization = http2::FieldValue(head.fields, "proxy-authorization");
    req.remote = s.RemoteAddr();
    req.local = s.LocalAddr();
    self->ServeRequest(req, res);
  };
}

void Service::ServeConn(const net::ConnPtr& conn) {
  {
    // The closed check and the insertion share one lock, so a connection is either found by Close
    // or turned away here.
    std::lock_guard lk(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    conns_.insert(conn);
  }
  // Removes the connection on every return path below. After Close has emptied the set, the erase
  // simply finds nothing.
  struct Forget {
    Service& s;
    const net::ConnPtr& c;
    ~Forget() {
      std::lock_guard lk(s.mu_);
      s.conns_.erase(c);
    }
  } forget{*this, conn};
  http2::DuplexOptions h2;
  h2.idle_timeout = kServerIdleTimeout;
  if (tls::NegotiatedProtocol(*conn) == "h2") {
    http2::ServeConn(conn, H2Handler(), h2);
    return;
  }
  // No protocol chosen (or "http/1.1"): HTTP/2 with prior knowledge is told by its preface.
  // A client has kRequestHeadTimeout for the preface or its HTTP/1.1 request head, so a silent
  // one cannot hold the socket; a CONNECT lifts it once it owns the connection.
  conn->SetDeadline(After(kRequestHeadTimeout));
  // Sniffing consumes bytes from the socket, so sniffed.head is passed on to whichever server
  // takes over; without it that server would miss the start of the stream.
  http2::Sniffed sniffed = http2::SniffPreface(*conn);
  if (sniffed.err) {
    conn->Close();
    return;
  }
  if (sniffed.h2) {
    conn->SetDeadline(kNoDeadline);  // the HTTP/2 server ends idle connections itself
    http2::ServeConn(conn, H2Handler(), h2, sniffed.head);
    return;
  }
  h1_->ServeConn(net::NewCachedConn(conn, std::move(sniffed.head)));
}

Error Service::ServeQUIC(quic::ListenerPtr listener) {
  listener =
      std::make_shared<ControlledListener>(std::move(listener), options_.QUICCongestionControl,
                                           options_.QUICCwnd, options_.QUICBBRProfile);
  auto server = std::make_shared<http3::Server>(H2Handler());
  {
    // Storing the server under the lock that checks closed_ means Close either finds it or this
    // call refuses to start.
    std::lock_guard lk(mu_);
    if (closed_) {
      listener->Close();
      return errors::NetClosing;
    }
    h3_ = server;
  }
  // The task shares ownership of the server and the listener, so both live until Serve returns.
  // The returned error tells only whether the task could be started.
  return TryStartTask("trusttunnel http3", [server, listener] {
    Error e = server->Serve(listener);
    if (e && !Is(e, quic::ErrServerClosed)) log::Errorln("HTTP3 server close: %s", e.Text());
  });
}

void Service::ServeRequest(const IncomingRequest& req, Responder& res) {
  // Credentials are checked before the method, so an unauthenticated client gets 407 whatever it
  // asks for.
  auto user = Verify(req.authorization);
  if (!user) {
    res.Respond(407);
    BadRequest(req, Error::New("authorization failed"));
    return;
  }
  if (req.method != "CONNECT") {
    res.Respond(405);
    BadRequest(req, Error::New("unexpected HTTP method " + req.method));
    return;
  }
  log::Debugln("[%s] request from %s", *user, req.remote.String());
  log::Debugln("[%s] request to %s", *user, req.authority);
  ContextPtr ctx = options_.Ctx;
  Metadata m;
  m.User = *user;
  m.Source = SourceOf(req.remote);

  if (req.authority == kICMPHost) {
    if (!options_.ICMPHandler) {
      res.Respond(501);
      return;
    }
    // A true error means the 200 could not be sent, so there is no stream to hand over.
    if (res.Respond(200)) return;
    auto stream = res.Stream();
    if (!stream.ok()) return;
    auto icmp = std::make_shared<IcmpConn>(*stream);
    options_.ICMPHandler->NewICMPConnection(ctx, icmp, m);
    // Closed as soon as the handler returns, so a handler has to stay in the call for as long as
    // it uses the stream.
    icmp->Close();
    return;
  }
  if (req.authority == kHealthCheckHost) {
    health_checks_.fetch_add(1);
    res.Respond(200);
    return;
  }
  if (req.authority == kUDPHost) {
    if (res.Respond(200)) return;
    auto stream = res.Stream();
    if (!stream.ok()) return;
    auto pc = std::make_shared<DatagramConn>(*stream, DatagramConn::Side::Server);
    std::vector<uint8_t> first(16384);
    net::Addr to;
    // The CONNECT names no destination for datagrams, so this waits for the first one and takes
    // the address from it. The handler gets that datagram again through FirstPacketConn.
    net::IoResult r = pc->ReadFrom(first, to);
    if (r.err) {
      pc->Close();
      log::Errorln("read first packet of %s: %s", req.remote.String(), r.err.Text());
      return;
    }
    first.resize(r.n);
    net::AddrPort dest{to.AddrPort().Addr().Unmap(), to.AddrPort().Port()};
    // The metadata is filled before dest is moved into the flow's address below.
    m.DestinationIP = dest.Addr();
    m.DestinationPort = dest.Port();
    auto flow =
        std::make_shared<FirstPacketConn>(pc, std::move(first), net::Addr::UDP(std::move(dest)));
    (void)options_.Handler->NewPacketConnection(ctx, flow, m);
    flow->Close();
    return;
  }
  // A host:port target.
  auto hp = net::SplitHostPort(req.authority);
  uint32_t port = 0;
  // At most five digits keep the sum in the loop below far from overflow. "443" builds up as 4,
  // 44, 443, while "70000" passes here and is refused by the range check.
  bool port_ok = hp.ok() && !hp->second.empty() && hp->second.size() <= 5;
  if (port_ok)
    for (char c : hp->second) {
      if (c < '0' || c > '9') port_ok = false;
      port = port * 10 + uint32_t(c - '0');
    }
  if (!port_ok || port > 65535 || hp->first.empty()) {
    res.Respond(400);
    BadRequest(req, Error::New("bad target " + req.authority));
    return;
  }
  if (auto ip = net::IP::Parse(hp->first); ip.ok())
    m.DestinationIP = ip->Unmap();
  else
    m.DestinationHost = hp->first;
  m.DestinationPort = uint16_t(port);
  // Answered before anything is dialled: a target that cannot be reached ends the stream.
  if (res.Respond(200)) return;
  auto stream = res.Stream();
  if (!stream.ok()) return;
  auto conn = std::make_shared<GuardedConn>(*stream);
  (void)options_.Handler->NewConnection(ctx, conn, m);
  // Relay tasks may still hold the connection after the handler returns, so it is shut before the
  // responder goes out of scope.
  conn->CloseWrapper();
}

Error Service::Close() {
  std::set<net::ConnPtr> conns;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // The set is emptied under the lock but closed outside it, because closing a connection can
    // let its ServeConn return, and that needs the same lock to remove its entry.
    conns.swap(conns_);
  }
  for (const auto& c : conns) c->Close();
  h1_->Close();
  std::shared_ptr<http3::Server> h3;
  {
    std::lock_guard lk(mu_);
    // closed_ is already set, so no ServeQUIC call can store another server after this read.
    h3 = h3_;
  }
  if (h3) h3->Close();
  return Error();
}

}  // namespace torvane::transport::trusttunnel
