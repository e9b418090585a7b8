/*
 * Opens TCP and UDP relays through one shared QUIC connection, which is dialled on first use and
 * replaced when it has failed. Connect exchanges hello messages on a control stream; after that
 * each DialTCP or DialUDP opens a stream of its own, sends a request and, fast open aside, waits
 * for the answer. TCP payload then runs on that stream, while UDP payload travels in QUIC
 * datagrams that a task per connection sorts into sessions by id. State::reconnect serialises
 * connecting and closing, Conn::mu guards the session table and reassembly, and Session::mu_
 * guards one session's queue.
 */
#include "core/transport/hysteria/client.h"

#include <openssl/rand.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/transport/quic/errors.h"

namespace torvane::transport::hysteria {

namespace {

constexpr size_t kQueueCapacity = 1024;

class Session;

// One connection: the QUIC connection, its session table and the reassembly of its datagrams.
struct Conn {
  quic::ConnectionPtr quic;
  std::mutex mu;
  // Weak, because a Session holds its Conn: strong entries would form a cycle and keep both alive.
  std::map<uint32_t, std::weak_ptr<Session>> sessions;
  Defragger defrag;
};
using ConnPtr = std::shared_ptr<Conn>;

// A UDP session: its stream (held open), and the messages for its id.
class Session final : public net::PacketConn {
 public:
  Session(ConnPtr conn, quic::StreamPtr stream, uint32_t id)
      : conn_(std::move(conn)), stream_(std::move(stream)), id_(id) {}
  ~Session() override { Close(); }

  // Never waits for the reader: with the queue full or the session closed, the new message is
  // dropped. One task delivers for all sessions of a connection, so a slow reader must not hold it
  // up.
  void Push(UDPMessage m) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || queue_.size() >= kQueueCapacity) return;
      queue_.push_back(std::move(m));
    }
    cv_.notify_one();
  }

  net::IoResult ReadFrom(std::span<uint8_t> p, net::Addr& from) override {
    std::unique_lock lk(mu_);
    // The order of the checks matters: closing wins over queued messages, and a queued message is
    // still handed out after the deadline has passed. The loop also covers early wake-ups and a
    // deadline changed during the wait.
    for (;;) {
      if (closed_) return {0, Error::New("closed")};
      if (!queue_.empty()) break;
      if (deadline_ != kNoDeadline && Now() >= deadline_) return {0, errors::Timeout};
      cv_.wait_until(lk, deadline_);
    }
    UDPMessage m = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    const std::string text = JoinHostPort(m.host, m.port);
    if (auto ap = net::AddrPort::Parse(text); ap.ok())
      from = net::Addr::UDP(*ap);
    else
      from = net::Addr("udp", text);
    // One call takes one message; what does not fit into p is lost, as with a UDP socket.
    const size_t n = std::min(p.size(), m.data.size());
    if (n) std::memcpy(p.data(), m.data.data(), n);
    return {n, Error()};
  }

  net::IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& to) override {
    auto split = net::SplitHostPort(to.String());
    if (!split.ok()) return {0, split.error()};
    char* end = nullptr;
    const unsigned long port = std::strtoul(split->second.c_str(), &end, 10);
    // strtoul stops at the first non-digit, so "53x" leaves end at the x and is refused, as is
    // 70000.
    if (split->second.empty() || *end != '\0' || port > 65535)
      return {0, Errorf("invalid port: %s", split->second)};
    UDPMessage m;
    m.session_id = id_;
    m.host = split->first;
    m.port = static_cast<uint16_t>(port);
    m.data.assign(p.begin(), p.end());
    auto whole = PackUDPMessage(m);
    if (!whole.ok()) return {0, whole.error()};
    // Tried whole first; just the too-large error leads on to splitting, and it carries the
    // payload size the fragments have to fit.
    Error err = conn_->quic->SendDatagram(*whole);
    if (!err) return {p.size(), Error()};
    auto* big = DetailOf<quic::DatagramTooLargeDetail>(err);
    if (!big) return {0, err};
    uint16_t id = 0;
    while (id == 0) RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id);
    m.msg_id = id;
    auto frags = FragUDPMessage(m, big->max_payload);
    if (!frags.ok()) return {0, frags.error()};
    for (const auto& f : *frags) {
      auto b = PackUDPMessage(f);
      if (!b.ok()) return {0, b.error()};
      if (Error e = conn_->quic->SendDatagram(*b)) return {0, e};
    }
    return {p.size(), Error()};
  }

  Error Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Error();
      closed_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    {
      std::lock_guard lk(conn_->mu);
      auto it = conn_->sessions.find(id_);
      if (it != conn_->sessions.end()) {
        auto current = it->second.lock();
        // The table may already hold a newer session under this id, whose entry must stay. When
        // called from the destructor, lock() yields null, because the last reference is gone.
        if (!current || current.get() == this) conn_->sessions.erase(it);
      }
    }
    // Makes the Read in Hold fail, so that its task ends.
    stream_->CancelRead(0);
    return stream_->Close();
  }
  net::Addr LocalAddr() const override { return conn_->quic->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return SetReadDeadline(t); }
  Error SetReadDeadline(TimePoint t) override {
    {
      std::lock_guard lk(mu_);
      deadline_ = t;
    }
    // A waiting ReadFrom still sleeps on the old deadline and has to wake to see the new one.
    cv_.notify_all();
    return Error();
  }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

  // Reads the stream until the server ends it, then closes the session.
  static void Hold(const std::weak_ptr<Session>& weak, quic::StreamPtr stream) {
    uint8_t buf[1024];
    while (!stream->Read(buf).err) {
    }
    if (auto s = weak.lock()) s->Close();
  }

 private:
  const ConnPtr conn_;
  const quic::StreamPtr stream_;
  const uint32_t id_;
  std::mutex mu_;
  CondVar cv_;
  std::deque<UDPMessage> queue_;
  TimePoint deadline_ = kNoDeadline;
  bool closed_ = false;
};

// The stream of a TCP request; without the answer read yet (fast open), the first Read reads it.
class TCPConn final : public net::ConnWrapper {
 public:
  TCPConn(quic::StreamPtr s, bool established)
      : net::ConnWrapper(s), stream_(std::move(s)), established_(established) {}
  net::IoResult Read(std::span<uint8_t> p) override {
    if (!established_) {
      // With fast open, a refusal by the server shows up here, on the first Read, and not in
      // DialTCP.
      auto r = ReadServerResponse(*stream_);
      if (!r.ok()) {
        Close();
        return {0, r.error()};
      }
      if (!r->ok) {
        Close();
        return {0, Errorf("connection rejected: %s", r->message)};
      }
      established_ = true;
    }
    return stream_->Read(p);
  }
  Error Close() override {
    stream_->CancelRead(0);
    return stream_->Close();
  }
  // Until the answer is read, anyone reading the stream directly would take its bytes for payload.
  bool ReaderReplaceable() const override { return established_; }
  bool WriterReplaceable() const override { return true; }  // writes go straight to the stream
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return stream_->CloseWrite(); }

 private:
  const quic::StreamPtr stream_;
  bool established_;
};

// Runs as a task until ReceiveDatagram fails. Datagrams that do not parse, or whose session is
// unknown, are dropped without ending the loop.
void ReceiveDatagrams(const ConnPtr& c) {
  const ContextPtr ctx = c->quic->Context();
  for (;;) {
    auto d = c->quic->ReceiveDatagram(ctx);
    if (!d.ok()) return;
    auto m = UnpackUDPMessage(*d);
    if (!m.ok()) continue;
    // Declared outside the locked block: if this turns out to be the last reference, ~Session
    // calls Close, which locks c->mu itself and would deadlock inside the block.
    std::shared_ptr<Session> s;
    std::optional<UDPMessage> whole;
    {
      std::lock_guard lk(c->mu);
      whole = c->defrag.Feed(std::move(*m));
      if (!whole) continue;
      auto it = c->sessions.find(whole->session_id);
      if (it != c->sessions.end()) s = it->second.lock();
    }
    if (s) s->Push(std::move(*whole));
  }
}

}  // namespace

struct Client::State {
  ClientConfig config;
  Mutex reconnect;  // connecting, opening streams and closing
  ConnPtr conn;
  bool closed = false;

  // Dials and performs the handshake, and returns a Conn only when the server has accepted. Needs
  // reconnect held, since it appends to control_streams. Each failure after the dial closes the
  // QUIC connection, as the caller never gets to see it.
  Result<ConnPtr> Connect(const ContextPtr& ctx) {
    quic::Config qc = config.Quic;
    qc.EnableDatagrams = true;
    auto q = config.DialQuic(ctx, qc);
    if (!q.ok()) return q.error();
    auto [octx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
    auto control = (*q)->OpenStreamSync(octx);
    cancel();
    auto protocol_error = [&](Error e) -> Error {
      (*q)->CloseWithError(1, "protocol error");
      return e;
    };
    if (!control.ok()) return protocol_error(control.error());
    auto hello = EncodeClientHello({config.SendBPS, config.RecvBPS, config.Auth});
    if (!hello.ok()) return protocol_error(hello.error());
    if (auto w = (*control)->Write(*hello); w.err) return protocol_error(w.err);
    (*control)->SetReadDeadline(After(std::chrono::seconds(10)));
    auto sh = ReadServerHello(**control);
    if (!sh.ok()) return protocol_error(sh.error());
    (*control)->SetReadDeadline(kNoDeadline);
    if (!sh->ok) {
      (*q)->CloseWithError(2, "auth error");
      return Errorf("auth error: %s", sh->message);
    }
    // Comes after the hello because it needs the receive rate the server announced.
    if (config.Congestion) config.Congestion(**q, sh->recv_bps);
    auto c = std::make_shared<Conn>();
    c->quic = *q;
    // The control stream stays open for the connection's life; the connection holds it.
    control_streams.push_back(*control);
    // The task owns a reference to c, so the Conn lives at least until receiving fails.
    if (Error e = TryStartTask("hysteria-client-udp", [c] { ReceiveDatagrams(c); })) {
      (*q)->CloseWithError(1, "protocol error");
      return e;
    }
    return c;
  }

  // Holding the lock through the handshake makes concurrent dials wait and then share the new
  // connection instead of each making one. A connection that turns out broken when the stream is
  // opened is replaced once; a second failure goes to the caller.
  Result<std::pair<ConnPtr, quic::StreamPtr>> OpenStream(const ContextPtr& ctx) {
    std::lock_guard lk(reconnect);
    if (closed) return Error::New("closed");
    if (!conn || conn->quic->Err()) {
      auto c = Connect(ctx);
      if (!c.ok()) return c.error();
      conn = *c;
    }
    auto s = conn->quic->OpenStream();
    if (s.ok()) return std::make_pair(conn, *s);
    // The connection itself still works here, and replacing it would cut off the streams in use.
    if (Is(s.error(), quic::ErrTooManyOpenStreams)) return s.error();
    // The connection is gone: connect again in place, and close the one it replaces.
    if (conn) conn->quic->CloseWithError(0, "");
    auto c = Connect(ctx);
    if (!c.ok()) return c.error();
    conn = *c;
    s = conn->quic->OpenStream();
    if (!s.ok()) return s.error();
    return std::make_pair(conn, *s);
  }

  std::vector<quic::StreamPtr> control_streams;
};

Client::Client(ClientConfig config) : s_(std::make_shared<State>()) {
  s_->config = std::move(config);
}

Client::~Client() { Close(); }

Result<net::ConnPtr> Client::DialTCP(const ContextPtr& ctx, const std::string& host,
                                     uint16_t port) {
  auto opened = s_->OpenStream(ctx);
  if (!opened.ok()) return opened.error();
  quic::StreamPtr s = opened->second;
  auto req = EncodeClientRequest({false, host, port});
  if (!req.ok()) {
    s->Close();
    return req.error();
  }
  if (auto w = s->Write(*req); w.err) {
    s->Close();
    return w.err;
  }
  // Saves a round trip: the caller can write before the server has answered.
  if (s_->config.FastOpen) return net::ConnPtr(std::make_shared<TCPConn>(s, false));
  auto resp = ReadServerResponse(*s);
  if (!resp.ok()) {
    s->Close();
    return resp.error();
  }
  if (!resp->ok) {
    s->CancelRead(0);
    s->Close();
    return Errorf("connection rejected: %s", resp->message);
  }
  return net::ConnPtr(std::make_shared<TCPConn>(s, true));
}

Result<net::PacketConnPtr> Client::DialUDP(const ContextPtr& ctx) {
  auto opened = s_->OpenStream(ctx);
  if (!opened.ok()) return opened.error();
  auto [conn, s] = *opened;
  auto req = EncodeClientRequest({true, "", 0});
  if (auto w = s->Write(*req); w.err) {
    s->Close();
    return w.err;
  }
  auto resp = ReadServerResponse(*s);
  if (!resp.ok()) {
    s->Close();
    return resp.error();
  }
  if (!resp->ok) {
    s->CancelRead(0);
    s->Close();
    return Errorf("connection rejected: %s", resp->message);
  }
  auto session = std::make_shared<Session>(conn, s, resp->udp_session_id);
  {
    // From here on ReceiveDatagrams finds the session; messages for this id that came earlier were
    // dropped.
    std::lock_guard lk(conn->mu);
    conn->sessions[resp->udp_session_id] = session;
  }
  // The task must not own the session: otherwise letting go of it would not run the destructor,
  // which cancels the stream Hold reads.
  std::weak_ptr<Session> weak = session;
  if (Error e =
          TryStartTask("hysteria-udp-hold", [weak, stream = s] { Session::Hold(weak, stream); })) {
    session->Close();
    return e;
  }
  return net::PacketConnPtr(session);
}

// Waits for a dial that is still connecting, then ends the connection and with it the streams and
// sessions on it. Setting closed makes later dials fail instead of reconnecting; a second Close
// finds no conn and returns no error.
Error Client::Close() {
  std::lock_guard lk(s_->reconnect);
  Error err;
  if (s_->conn) err = s_->conn->quic->CloseWithError(0, "");
  s_->conn.reset();
  s_->control_streams.clear();
  s_->closed = true;
  return err;
}

}  // namespace torvane::transport::hysteria
