/*
 * Accepts QUIC connections and turns authenticated ones into TCP streams and UDP sessions for the
 * configured handlers. Start listens and runs an accept task; each connection gets a task of its
 * own, where Serve builds a Served and hands its Auth and Stream methods to HTTP/3 as callbacks.
 * Auth has to succeed first: it sets authed, without which Stream resets TCP requests, and starts
 * the task that reads datagrams. That task sorts datagrams by session id, and each new session
 * runs its handler in a further task. Service::State is shared by these tasks, while Served holds
 * what belongs to one connection.
 */
#include "core/transport/hysteria2/server.h"

#include <atomic>
#include <map>
#include <mutex>

#include "core/common/net/cached_conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/http3/conn.h"
#include "core/transport/hysteria2/congestion.h"
#include "core/transport/hysteria2/salamander.h"
#include "core/transport/hysteria2/udp.h"
#include "core/transport/quic/endpoint.h"

namespace torvane::transport::hysteria2 {

namespace {

// A client has this long to send its TCP request once the stream is open.
constexpr Duration kRequestTimeout = std::chrono::seconds(10);
// The UDP sessions one connection may hold at once; datagrams opening more are dropped.
constexpr size_t kMaxSessionsPerConn = 1024;
// The H3_REQUEST_REJECTED code a stream of an unauthenticated client is reset with.
constexpr uint64_t kRejected = 0x10b;

// The stream of an accepted TCP request: the answer goes out before the first byte either way
// (the tunnel reads or writes only once it has its connection); a stream closed unused answers
// with a refusal.
class AnsweredStream final : public net::ConnWrapper {
 public:
  // Both arguments lead to the same QUIC stream. The reader may first replay bytes taken from it
  // earlier, so reads go through the reader, while writes and closes go straight to the stream.
  AnsweredStream(net::ConnPtr reader, quic::StreamPtr stream)
      : net::ConnWrapper(std::move(reader)), stream_(std::move(stream)) {}
  ~AnsweredStream() override { Close(); }

  net::IoResult Read(std::span<uint8_t> p) override {
    if (Error e = Answer(true)) return {0, e};
    return inner_->Read(p);
  }
  net::IoResult Write(std::span<const uint8_t> p) override {
    if (Error e = Answer(true)) return {0, e};
    return stream_->Write(p);
  }
  // After an OK answer this is a plain close, since Answer sends one response only. The destructor
  // comes here too, so a handler may refuse a request by just dropping the stream.
  Error Close() override {
    (void)Answer(false);
    return stream_->Close();
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    if (Error e = Answer(true)) return e;
    return stream_->CloseWrite();
  }
  std::optional<bool> NeedHandshake() const override { return std::nullopt; }

 private:
  // The first call decides between OK and refusal. Later calls send nothing and return the first
  // call's write error, so a failed answer also fails later reads and writes.
  Error Answer(bool ok) {
    once_.Do([&] {
      Bytes b = EncodeTCPResponse(ok, ok ? "" : "connect failed");
      // A refusal is written while closing; the deadline keeps a client that takes no data from
      // blocking this write for longer than 5 seconds.
      if (!ok) stream_->SetWriteDeadline(After(std::chrono::seconds(5)));
      if (auto w = stream_->Write(b); w.err) err_ = w.err;
    });
    return err_;
  }
  const quic::StreamPtr stream_;
  Once once_;
  Error err_;
};

}  // namespace

// Tasks hold this by shared_ptr, so the config and its handlers stay valid for them after the
// Service is destroyed. mu guards ln and closed.
struct Service::State {
  ServerConfig config;
  std::mutex mu;
  quic::ListenerPtr ln;
  bool closed = false;
};

namespace {

// One QUIC connection served.
struct Served : std::enable_shared_from_this<Served> {
  std::shared_ptr<Service::State> svc;
  quic::ConnectionPtr quic;
  // Guards user, udp_started and sessions; authed is atomic, so Stream can test it without the
  // lock.
  std::mutex mu;
  std::string user;
  std::atomic<bool> authed{false};
  bool udp_started = false;
  // Weak, so the map keeps no session alive: the session's task and handler own it, and closing it
  // erases the entry.
  std::map<uint32_t, std::weak_ptr<UDPSession>> sessions;

  const ServerConfig& Config() const { return svc->config; }

  void Auth(http2::ServerStream& s) {
    const auto& r = s.Request();
    if (r.method == "POST" && r.path == kAuthPath && r.authority == kAuthAuthority &&
        Config().Authenticate) {
      if (auto who = Config().Authenticate(http2::FieldValue(r.fields, kHeaderAuth))) {
        Accept(s, *who);
        return;
      }
    }
    if (Config().Masquerade) {
      Config().Masquerade(s);
      return;
    }
    s.Respond(404, {});
  }

  void Accept(http2::ServerStream& s, const std::string& who) {
    const ServerConfig& c = Config();
    const uint64_t client_rx = ParseRate(http2::FieldValue(s.Request().fields, kHeaderCCRX));
    bool first = false;
    {
      std::lock_guard lk(mu);
      // A request on a connection already authenticated gets the OK answer again, but changes
      // neither the user nor the congestion control.
      if (!authed.load()) {
        user = who;
        first = true;
      }
    }
    http2::Fields fields = {
        {std::string(kHeaderUDP), c.DisableUDP ? "false" : "true"},
        {std::string(kHeaderCCRX),
         c.IgnoreClientBandwidth ? std::string("auto") : std::to_string(c.ReceiveBPS)},
        {std::string(kHeaderPadding), RandomPadding(256, 2048)}};
    if (first) {
      const std::string remote = quic->RemoteAddr().String();
      if (!c.IgnoreClientBandwidth && client_rx > 0) {
        // The lower of the two rates wins, and a SendBPS of 0 sets no cap: with 10000000 here and
        // 25000000 from the client the rate is 10000000, with 0 here it is 25000000.
        const uint64_t rate = c.SendBPS == 0 ? client_rx : std::min(c.SendBPS, client_rx);
        UseBrutal(*quic, rate);
        log::Debugln("[Hysteria2] %s congestion control: brutal at %d bytes/s", remote, rate);
      } else {
        if (c.InstallBBR)
          c.InstallBBR(*quic);
        else
          UseBBR(*quic, 0, "");
        log::Debugln("[Hysteria2] %s congestion control: bbr", remote);
      }
      // Set before the response goes out: a client may open streams as soon as it reads the
      // answer, and Stream would reset them if authed were still false.
      authed.store(true);
      if (!c.DisableUDP) StartUDP();
    }
    s.Respond(kStatusAuthOK, fields);
  }

  void StartUDP() {
    {
      std::lock_guard lk(mu);
      if (udp_started) return;
      udp_started = true;
    }
    auto self = shared_from_this();
    // Without a reader the announced UDP relay would stay silent, so the connection is closed
    // instead.
    if (TryStartTask("hysteria2-server-udp", [self] { self->ReadDatagrams(); }))
      quic->CloseWithError(0, "");
  }

  void ReadDatagrams() {
    const ContextPtr ctx = quic->Context();
    for (;;) {
      auto d = quic->ReceiveDatagram(ctx);
      if (!d.ok()) break;
      auto m = ParseUDPMessage(*d);
      if (!m.ok()) continue;
      auto s = SessionFor(m->session_id);
      if (s) s->Push(std::move(*m));
    }
    Error why = quic->Err() ? quic->Err() : Error::New("hysteria2: connection closed");
    std::map<uint32_t, std::weak_ptr<UDPSession>> left;
    {
      // The sessions are taken out under the lock but failed after it is released: dropping the
      // last reference to one runs its close callback, which locks mu itself.
      std::lock_guard lk(mu);
      left.swap(sessions);
    }
    for (auto& [id, w] : left)
      if (auto s = w.lock()) s->Fail(why);
  }

  std::shared_ptr<UDPSession> SessionFor(uint32_t id) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(id); it != sessions.end()) {
      if (auto s = it->second.lock()) return s;
      sessions.erase(it);
    }
    // Sessions already open still get their datagrams at the limit; only an unknown id is turned
    // away.
    if (sessions.size() >= kMaxSessionsPerConn) return nullptr;
    const ServerConfig& c = Config();
    quic::ConnectionPtr q = quic;
    // The close callback holds the connection's state weakly, so a session that a handler keeps
    // for long does not keep Served alive.
    std::weak_ptr<Served> weak = weak_from_this();
    auto s = std::make_shared<UDPSession>(
        id, c.UDPMTU == 0 ? kDefaultUDPMTU : c.UDPMTU,
        [q](ByteView d) { return q->SendDatagram(d); },
        [weak](uint32_t sid) {
          if (auto self = weak.lock()) {
            std::lock_guard lk(self->mu);
            self->sessions.erase(sid);
          }
        },
        quic->LocalAddr(), c.UDPIdleTimeout);
    sessions[id] = s;
    auto svc_state = svc;
    const std::string who = user;
    const net::Addr source = quic->RemoteAddr();
    // The task's copy of s keeps the session alive while the handler runs; the Close after it
    // removes the id from the map, so a later datagram with that id opens a new session.
    Error e = TryStartTask("hysteria2-udp-session", [svc_state, s, who, source] {
      if (svc_state->config.HandleUDP) svc_state->config.HandleUDP(who, s, source);
      s->Close();
    });
    if (e) {
      sessions.erase(id);
      return nullptr;
    }
    return s;
  }

  // False leaves the stream to HTTP/3; true means it was dealt with here, even if only by a reset.
  bool Stream(const quic::StreamPtr& stream, uint64_t type, Bytes head) {
    if (type != kFrameTypeTCPRequest) return false;
    if (!authed.load()) {
      stream->CancelRead(kRejected);
      stream->CancelWrite(kRejected);
      return true;
    }
    net::ConnPtr reader = stream;
    // head holds bytes already read from the stream, which must come before the rest when the
    // request is parsed.
    if (!head.empty()) reader = net::NewCachedConn(stream, std::move(head));
    reader->SetReadDeadline(After(kRequestTimeout));
    auto address = ReadTCPRequest(*reader);
    if (!address.ok()) {
      stream->CancelRead(kRejected);
      stream->CancelWrite(kRejected);
      return true;
    }
    // The deadline covers the request only; left in place, it would cut off the tunnel's reads.
    reader->SetReadDeadline(kNoDeadline);
    std::string who;
    {
      std::lock_guard lk(mu);
      who = user;
    }
    auto answered = std::make_shared<AnsweredStream>(reader, stream);
    if (Config().HandleTCP)
      Config().HandleTCP(who, answered, *address, quic->RemoteAddr());
    else
      answered->Close();
    return true;
  }
};

void Serve(const std::shared_ptr<Service::State>& svc, quic::ConnectionPtr conn) {
  auto served = std::make_shared<Served>();
  served->svc = svc;
  served->quic = conn;
  http3::Options options;
  // The callbacks hold Served weakly; once it is gone, streams are declined and requests get a
  // 404.
  std::weak_ptr<Served> weak = served;
  options.unknown_bidi_stream = [weak](quic::StreamPtr stream, uint64_t type, Bytes head) {
    auto self = weak.lock();
    if (!self) return false;
    return self->Stream(stream, type, std::move(head));
  };
  http3::ServeConn(
      conn,
      [weak](http2::ServerStream& s) {
        if (auto self = weak.lock())
          self->Auth(s);
        else
          s.Respond(404, {});
      },
      std::move(options));
}

}  // namespace

Service::Service(ServerConfig config) : s_(std::make_shared<State>()) {
  s_->config = std::move(config);
}

Service::~Service() { Close(); }

Error Service::Start(net::PacketConnPtr pc) {
  if (!s_->config.SalamanderPassword.empty())
    pc = NewSalamanderConn(std::move(pc), s_->config.SalamanderPassword);
  quic::Config qc = s_->config.Quic;
  // Forced on in the copy whatever the caller's config says, because UDP relaying runs over QUIC
  // datagrams.
  qc.EnableDatagrams = true;
  auto ln = quic::Listen(std::move(pc), s_->config.TLS, qc);
  if (!ln.ok()) return ln.error();
  {
    std::lock_guard lk(s_->mu);
    // Close may have run while Listen was at work and found no listener to close, so the new one
    // is closed here.
    if (s_->closed) {
      (*ln)->Close();
      return Error::New("hysteria2: service closed");
    }
    s_->ln = *ln;
  }
  auto s = s_;
  quic::ListenerPtr l = *ln;
  // The task holds the state and the listener itself, not the Service. The loop ends when Accept
  // fails, as it does once the listener is closed.
  return TryStartTask("hysteria2-accept", [s, l] {
    for (;;) {
      auto c = l->Accept(Background());
      if (!c.ok()) return;
      if (TryStartTask("hysteria2-conn", [s, c = *c] { Serve(s, c); })) (*c)->CloseWithError(0, "");
    }
  });
}

Error Service::Close() {
  quic::ListenerPtr ln;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    // Moving the listener out makes a second Close do nothing, and lets the listener be closed
    // without holding mu.
    ln = std::move(s_->ln);
  }
  return ln ? ln->Close() : Error();
}

net::Addr Service::Addr() const {
  std::lock_guard lk(s_->mu);
  return s_->ln ? s_->ln->Addr() : net::Addr();
}

}  // namespace torvane::transport::hysteria2
