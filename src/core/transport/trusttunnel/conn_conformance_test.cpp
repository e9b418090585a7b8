// TrustTunnel streams in the connection conformance suite: the client's end of a CONNECT stream
// (what Dial returns) and the server's end the handler gets, over HTTP/2 on the engine's TLS on
// loopback TCP, over HTTP/3 on the QUIC stack, and the HTTP/1.1 form, where the connection itself
// is the stream after the 200.
#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/signal.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/server.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/transport/quic/endpoint.h"
#include "core/transport/trusttunnel/client.h"
#include "core/transport/trusttunnel/service.h"
#include "testing/conn.h"
#include "testing/pem.h"
#include "testing/server.h"

namespace torvane::transport::trusttunnel::conn_conformance_test {
namespace {

using namespace std::chrono_literals;

// The server's end, which tells the handler when the suite lets it go.
class Held final : public net::PassThroughWrapper {
 public:
  // The signal is shared with NewConnection, which waits on it, so it stays alive for whichever
  // side finishes last.
  Held(net::ConnPtr c, std::shared_ptr<Signal> done)
      : PassThroughWrapper(std::move(c)), done_(done) {}
  Error Close() override {
    // The stream closes before the signal fires, so the handler is still inside NewConnection
    // while the close runs. The close's own error is what the caller gets.
    Error e = PassThroughWrapper::Close();
    done_->Fire();
    return e;
  }
  bool CanCloseWrite() const override { return Upstream()->CanCloseWrite(); }
  Error CloseWrite() override { return Upstream()->CloseWrite(); }

 private:
  std::shared_ptr<Signal> done_;
};

// Turns the service's callback into something a pair maker can wait for: Next queues a promise,
// and NewConnection fulfils the oldest one with the wrapped stream.
class HandOver final : public Handler {
 public:
  Error NewConnection(const ContextPtr&, net::ConnPtr conn, const Metadata&) override {
    auto done = std::make_shared<Signal>();
    auto held = std::make_shared<Held>(conn, done);
    {
      // The lock is dropped before the long wait below; otherwise a later Next or NewConnection
      // would block until this stream was closed.
      std::lock_guard lk(mu_);
      // A stream that nobody has asked for is not handed over, and the handler returns at once.
      if (waiting_.empty()) return Error();
      waiting_.front().set_value(held);
      waiting_.erase(waiting_.begin());
    }
    // Stays in the handler while the suite uses the stream. Held::Close ends the wait, and after
    // 120 s the handler returns even without a close.
    done->WaitFor(120s);
    return Error();
  }
  Error NewPacketConnection(const ContextPtr&, net::PacketConnPtr, const Metadata&) override {
    return Error();
  }
  // Call this before the dial whose stream is wanted. Streams are matched to promises by order of
  // arrival, not by target, so pairs have to be made one after another.
  std::future<net::ConnPtr> Next() {
    std::lock_guard lk(mu_);
    waiting_.emplace_back();
    return waiting_.back().get_future();
  }

 private:
  std::mutex mu_;
  std::vector<std::promise<net::ConnPtr>> waiting_;
};

// Server and client for the HTTP/2 and HTTP/1.1 pairs. Members are initialized in declaration
// order: the service needs the handler, and the server's callback copies the service.
struct Env {
  Env()
      : handler(std::make_shared<HandOver>()),
        service(std::make_shared<Service>(
            ServiceOptions{Background(), UserMap{{"u", "p"}}, handler, nullptr})),
        server([svc = service](net::ConnPtr raw) {
          auto cfg = std::make_shared<tls::ServerConfig>();
          cfg->chain = {torvane::testing::CertDer(tls::testpki::SharedLeaf().cert)};
          cfg->key = torvane::testing::PrivateKeyOf(tls::testpki::SharedLeaf().key);
          // One listener serves both forms: the client's empty ALPN list becomes "h2", while
          // H1Pair offers "http/1.1" alone.
          cfg->next_protos = {"h2", "http/1.1"};
          auto t = tls::Server(Background(), raw, cfg);
          if (t.ok()) svc->ServeConn(*t);
        }) {
    ClientOptions o;
    const std::string addr = server.Address();
    // The address is captured by value because the dialer is called long after this constructor's
    // locals are gone.
    o.Dial = [addr](const ContextPtr& ctx) { return net::Dial(ctx, "tcp", addr); };
    o.Username = "u";
    o.Password = "p";
    o.TLS = std::make_shared<tls::TLSClientOptions>();
    o.TLS->InsecureSkipVerify = true;
    client = *Client::New(Background(), o);
  }
  std::shared_ptr<HandOver> handler;
  std::shared_ptr<Service> service;
  torvane::testing::Server server;
  ClientPtr client;
};

// The same over HTTP/3 on the QUIC stack.
struct QuicEnv {
  QuicEnv()
      : handler(std::make_shared<HandOver>()),
        service(std::make_shared<Service>(
            ServiceOptions{Background(), UserMap{{"u", "p"}}, handler, nullptr})) {
    auto cfg = std::make_shared<tls::ServerConfig>();
    cfg->chain = {torvane::testing::CertDer(tls::testpki::SharedLeaf().cert)};
    cfg->key = torvane::testing::PrivateKeyOf(tls::testpki::SharedLeaf().key);
    cfg->next_protos = {"h3"};
    // Port 0 lets the system pick a free port, so the real address has to be read back from the
    // listener before the dialer can capture it.
    auto pc = net::ListenPacket("udp", "127.0.0.1:0");
    auto ln = quic::Listen(*pc, cfg, ServerQUICConfig(), true);
    const net::Addr to = (*ln)->Addr();
    (void)service->ServeQUIC(*ln);
    ClientOptions o;
    o.QUIC = true;
    o.Username = "u";
    o.Password = "p";
    o.TLS = std::make_shared<tls::TLSClientOptions>();
    o.TLS->InsecureSkipVerify = true;
    // Opens a fresh local UDP socket per QUIC connection. Errors are returned to the client, whose
    // Dial has already returned by then.
    o.DialQUIC = [to](const ContextPtr& ctx, const quic::Config& config,
                      const tls::TLSClientConfigPtr& t) -> Result<quic::ConnectionPtr> {
      auto qc = tls::QUICClientConfig(ctx, t);
      if (!qc.ok()) return qc.error();
      auto upc = net::ListenPacket("udp", "127.0.0.1:0");
      if (!upc.ok()) return upc.error();
      return quic::Dial(ctx, *upc, to, *qc, config, true);
    };
    client = *Client::New(Background(), o);
  }
  std::shared_ptr<HandOver> handler;
  std::shared_ptr<Service> service;
  ClientPtr client;
};

net::conntest::ConnPair H3Pair() {
  static QuicEnv* env = new QuicEnv();
  // The promise is queued before Dial, because the request runs in its own task and could reach
  // the handler first.
  auto next = env->handler->Next();
  net::ConnPtr c = env->client->Dial("127.0.0.1:1");
  // Dial reports no failure itself, so a failed connection shows here as a 20 s timeout and gives
  // an empty pair.
  if (next.wait_for(20s) != std::future_status::ready) return {};
  return {c, next.get()};
}

Env& Shared() {
  static Env* env = new Env();  // lives as long as the process: the suite's pairs share it
  return *env;
}

// Calls share one client, so successive pairs can be streams of the same HTTP/2 connection.
net::conntest::ConnPair H2Pair() {
  Env& env = Shared();
  auto next = env.handler->Next();
  net::ConnPtr c = env.client->Dial("127.0.0.1:1");
  if (next.wait_for(20s) != std::future_status::ready) return {};
  return {c, next.get()};
}

// HTTP/1.1: a CONNECT over TLS, then the connection is the stream.
net::conntest::ConnPair H1Pair() {
  Env& env = Shared();
  auto next = env.handler->Next();
  auto raw = net::Dial(Background(), "tcp", env.server.Address());
  if (!raw.ok()) return {};
  tls::TLSClientOptions o;
  o.InsecureSkipVerify = true;
  o.NextProtos = {"http/1.1"};
  auto t = tls::TLSClientHandshake(Background(), *raw, *tls::NewTLSClientConfig(o));
  if (!t.ok()) return {};
  const std::string req =
      "CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
      "Proxy-Authorization: " +
      BuildAuth("u", "p") + "\r\n\r\n";
  (*t)->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  // Searching backwards from position 0 makes this a prefix test: "HTTP/1.1 200 OK" passes,
  // "HTTP/1.1 407" gives an empty pair.
  if (torvane::testing::ReadUntil(**t, "\r\n\r\n").rfind("HTTP/1.1 200", 0) != 0) return {};
  if (next.wait_for(20s) != std::future_status::ready) return {};
  return {*t, next.get()};
}

CONN_CONFORMANCE(TrustTunnelH2Stream, {.make = H2Pair, .buffered_at_most = 8 << 20});
CONN_CONFORMANCE(TrustTunnelH3Stream, {.make = H3Pair, .buffered_at_most = 8 << 20});
CONN_CONFORMANCE(TrustTunnelH1Connect, {.make = H1Pair, .buffered_at_most = 16 << 20});

}  // namespace
}  // namespace torvane::transport::trusttunnel::conn_conformance_test
