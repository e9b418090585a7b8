/*
 * Keeps one live connection in State: Connect, DialTCP and ListenUDP all go through State::Get,
 * which returns the cached connection or has Dial open QUIC, authenticate over HTTP/3 and pick the
 * congestion controller. TCP requests then open streams on the QUIC connection itself, past the
 * HTTP/3 layer. If the server allows UDP, one reader task per connection hands incoming datagrams
 * to the sessions by id. Closing is final, and is checked under the mutex that guards the cached
 * connection.
 */
#include "core/transport/hysteria2/client.h"

#include <map>
#include <mutex>

#include "core/common/net/conn_helpers.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/log/log.h"
#include "core/transport/http3/conn.h"
#include "core/transport/hysteria2/congestion.h"
#include "core/transport/hysteria2/udp.h"

namespace torvane::transport::hysteria2 {

namespace {

// How long a TCP request may wait for the server's answer when the caller set no deadline.
constexpr Duration kResponseTimeout = std::chrono::seconds(30);

// One authenticated QUIC connection and its UDP sessions.
struct Connection {
  quic::ConnectionPtr quic;
  http3::ClientConnectionPtr h3;
  AuthInfo info;
  size_t mtu = kDefaultUDPMTU;
  // Guards sessions and next_id. The sessions are held weakly, so the table never keeps one alive
  // after its user let go of it.
  std::mutex mu;
  std::map<uint32_t, std::weak_ptr<UDPSession>> sessions;
  uint32_t next_id = 1;

  bool Alive() const { return !quic->Err(); }

  // Runs until the QUIC connection's end makes ReceiveDatagram fail. Malformed messages and those
  // for unknown or expired sessions are dropped without ending the loop.
  void ReadDatagrams() {
    const ContextPtr ctx = quic->Context();
    for (;;) {
      auto d = quic->ReceiveDatagram(ctx);
      if (!d.ok()) break;
      auto m = ParseUDPMessage(*d);
      if (!m.ok()) continue;
      std::shared_ptr<UDPSession> s;
      {
        std::lock_guard lk(mu);
        auto it = sessions.find(m->session_id);
        if (it != sessions.end()) s = it->second.lock();
      }
      // Called after mu is released: a session's close callback takes the same mutex, so it must
      // not be held while calling into a session.
      if (s) s->Push(std::move(*m));
    }
    Error why = quic->Err() ? quic->Err() : Error::New("hysteria2: connection closed");
    std::map<uint32_t, std::weak_ptr<UDPSession>> left;
    {
      // The table is emptied under the lock and the sessions are failed outside it, for the same
      // reason as with Push.
      std::lock_guard lk(mu);
      left.swap(sessions);
    }
    for (auto& [id, w] : left)
      if (auto s = w.lock()) s->Fail(why);
  }
};
using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace

struct Client::State {
  ClientConfig config;
  Mutex dial_mu;  // one dial at a time; held across it
  std::mutex mu;  // conn and closed
  ConnectionPtr conn;
  bool closed = false;

  // Returns the live connection or dials a new one. The state is checked again once dial_mu is
  // held, because a caller that waited there usually finds the connection the previous holder made
  // and must not dial a second.
  Result<ConnectionPtr> Get(const ContextPtr& ctx) {
    {
      std::lock_guard lk(mu);
      if (closed) return Error::New("hysteria2: client closed");
      if (conn && conn->Alive()) return conn;
    }
    std::lock_guard dial(dial_mu);
    {
      std::lock_guard lk(mu);
      if (closed) return Error::New("hysteria2: client closed");
      if (conn && conn->Alive()) return conn;
    }
    auto c = Dial(ctx);
    if (!c.ok()) return c.error();
    std::lock_guard lk(mu);
    // Close can run while the dial is under way, as it takes only mu. It saw no new connection to
    // end then, so the fresh one is ended here instead of being stored.
    if (closed) {
      (*c)->quic->CloseWithError(0, "client closed");
      return Error::New("hysteria2: client closed");
    }
    conn = *c;
    return conn;
  }

  // Opens and authenticates a connection without touching conn or closed; Get stores the result.
  // Datagrams are forced on whatever the configured settings say, since UDP sessions depend on
  // them.
  Result<ConnectionPtr> Dial(const ContextPtr& ctx) {
    quic::Config qc = config.Quic;
    qc.EnableDatagrams = true;
    auto q = config.DialQuic(ctx, qc);
    if (!q.ok()) return q.error();
    auto h3 = http3::NewClientConnection(ctx, *q);
    if (!h3.ok()) return h3.error();
    http2::RequestHead head;
    head.method = "POST";
    head.scheme = "https";
    head.authority = std::string(kAuthAuthority);
    head.path = std::string(kAuthPath);
    head.fields = {{std::string(kHeaderAuth), config.Password},
                   {std::string(kHeaderCCRX), std::to_string(config.ReceiveBPS)},
                   {std::string(kHeaderPadding), RandomPadding(256, 2048)}};
    auto stream = (*h3)->Open(head, nullptr);
    if (!stream.ok()) {
      (*h3)->Close();
      return stream.error();
    }
    auto resp = (*stream)->WaitResponse(ctx);
    (*stream)->Finish();
    if (!resp.ok()) {
      (*h3)->Close();
      return resp.error();
    }
    if (resp->status != kStatusAuthOK) {
      (*q)->CloseWithError(0, "");
      (*h3)->Close();
      return Errorf("hysteria2: authentication failed, status code: %d", resp->status);
    }
    auto c = std::make_shared<Connection>();
    c->quic = *q;
    c->h3 = *h3;
    c->mtu = config.UDPMTU == 0 ? kDefaultUDPMTU : config.UDPMTU;
    c->info.udp = http2::FieldValue(resp->fields, kHeaderUDP) == "true";
    const std::string rx = http2::FieldValue(resp->fields, kHeaderCCRX);
    // With SendBPS 1,000,000, a server rate of 500,000 gives 500,000, and a rate that parses as 0
    // sets no limit and gives 1,000,000. The answer "auto", or a SendBPS of 0, leads to BBR.
    if (config.SendBPS > 0 && rx != "auto") {
      const uint64_t server_rx = ParseRate(rx);
      c->info.brutal = true;
      c->info.send_bps = server_rx == 0 ? config.SendBPS : std::min(config.SendBPS, server_rx);
      UseBrutal(*c->quic, c->info.send_bps);
      log::Debugln("[Hysteria2] %s congestion control: brutal at %d bytes/s",
                   c->quic->RemoteAddr().String(), c->info.send_bps);
    } else {
      if (config.InstallBBR)
        config.InstallBBR(*c->quic);
      else
        UseBBR(*c->quic, 0, "");
      log::Debugln("[Hysteria2] %s congestion control: bbr", c->quic->RemoteAddr().String());
    }
    if (c->info.udp) {
      // The task holds c strongly, so the Connection lives until its QUIC connection ends, even
      // after State has dropped it.
      if (Error e = TryStartTask("hysteria2-client-udp", [c] { c->ReadDatagrams(); })) {
        c->quic->CloseWithError(0, "");
        return e;
      }
    }
    return c;
  }
};

Client::Client(ClientConfig config) : s_(std::make_shared<State>()) {
  s_->config = std::move(config);
}

Client::~Client() { Close("client closed"); }

Result<AuthInfo> Client::Connect(const ContextPtr& ctx) {
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.error();
  return (*c)->info;
}

Result<net::ConnPtr> Client::DialTCP(const ContextPtr& ctx, const std::string& address) {
  if (address.empty() || address.size() > kMaxAddressLength)
    return Error::New("hysteria2: invalid address");
  auto c = s_->Get(ctx);
  if (!c.ok()) return c.error();
  auto stream = (*c)->quic->OpenStreamSync(ctx);
  if (!stream.ok()) return stream.error();
  net::ConnPtr conn = *stream;
  auto finish = net::SetupContextForConn(ctx, conn);
  // Applies only when ctx has no deadline of its own, so that a silent server cannot block the
  // dial forever.
  if (!ctx->Deadline()) conn->SetDeadline(After(kResponseTimeout));
  Error err;
  Bytes req = EncodeTCPRequest(address);
  if (auto w = conn->Write(req); w.err) err = w.err;
  Result<TCPResponse> resp = err ? Result<TCPResponse>(err) : ReadTCPResponse(*conn);
  if (!resp.ok()) err = resp.error();
  // Runs before err is tested, on success and failure alike, because it gets err by pointer and
  // may change it.
  finish(&err);
  if (err) {
    conn->Close();
    return err;
  }
  // Lifts the limit set for the request; otherwise it would cut off the caller's later reads and
  // writes.
  conn->SetDeadline(kNoDeadline);
  if (!resp->ok) {
    conn->Close();
    return Errorf("hysteria2: %s", resp->message);
  }
  return conn;
}

Result<net::PacketConnPtr> Client::ListenUDP(const ContextPtr& ctx) {
  auto got = s_->Get(ctx);
  if (!got.ok()) return got.error();
  ConnectionPtr c = *got;
  if (!c->info.udp) return Error::New("UDP is not enabled by the server");
  uint32_t id;
  {
    std::lock_guard lk(c->mu);
    id = c->next_id++;
  }
  // The close callback holds the Connection weakly, so a session that outlives it just skips the
  // erase.
  std::weak_ptr<Connection> weak = c;
  quic::ConnectionPtr q = c->quic;
  auto s = std::make_shared<UDPSession>(
      id, c->mtu, [q](ByteView d) { return q->SendDatagram(d); },
      [weak](uint32_t sid) {
        if (auto conn = weak.lock()) {
          std::lock_guard lk(conn->mu);
          conn->sessions.erase(sid);
        }
      },
      q->LocalAddr());
  std::lock_guard lk(c->mu);
  c->sessions[id] = s;
  return net::PacketConnPtr(s);
}

// Marks the client closed before ending anything, so no later Get can dial. The connection is
// moved out under the lock, and a second call finds none and does nothing.
Error Client::Close(std::string_view reason) {
  ConnectionPtr c;
  {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    c = std::move(s_->conn);
  }
  if (c) {
    c->quic->CloseWithError(0, reason);
    c->h3->Close();
  }
  return Error();
}

}  // namespace torvane::transport::hysteria2
