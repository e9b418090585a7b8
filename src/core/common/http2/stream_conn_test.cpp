// A request's bodies as a stream, both ends over loopback (the conformance suite), and the
// extended CONNECT that opens such streams as tunnels.
#include "core/common/http2/stream_conn.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "core/common/http2/session.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "testing/server.h"
#include "testing/tasks_at_exit.h"

namespace torvane::http2::stream_conn_test {
namespace {

using net::conntest::ConnPair;

// A server end whose handler waits until the test closed it.
class HeldConn final : public net::Conn {
 public:
  explicit HeldConn(std::shared_ptr<StreamConn> inner) : inner_(std::move(inner)) {}
  net::IoResult Read(std::span<uint8_t> p) override { return inner_->Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  // Closes the stream first and only then fires the signal, which lets the waiting handler return
  // and the server finish the request.
  Error Close() override {
    Error e = inner_->Close();
    closed->Fire();
    return e;
  }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<Signal> closed = std::make_shared<Signal>();

 private:
  std::shared_ptr<StreamConn> inner_;
};

// Our HTTP/2 server allowing extended CONNECT; every request with ":protocol" "tunnel" is
// answered 200 and handed out as a stream, any other one gets 400.
class TunnelServer {
 public:
  // The flag goes into the options of each accepted connection, so one instance either allows
  // extended CONNECT for all its clients or for none.
  explicit TunnelServer(bool allow_connect)
      : server_([this, allow_connect](net::ConnPtr c) {
          DuplexOptions o;
          o.enable_connect_protocol = allow_connect;
          ServeConn(
              c, [this](ServerStream& s) { Serve(s); }, o);
        }) {}
  uint16_t Port() const { return server_.Port(); }
  // Arms a fresh promise for the next accepted tunnel. Call it before opening that tunnel: a
  // promise takes one value, so a second tunnel without a new Expect would make set_value throw.
  std::future<net::ConnPtr> Expect() {
    std::lock_guard lk(mu_);
    next_ = std::promise<net::ConnPtr>();
    return next_.get_future();
  }
  std::string LastProtocol() {
    std::lock_guard lk(mu_);
    return last_protocol_;
  }

 private:
  void Serve(ServerStream& s) {
    {
      // Recorded before any answer goes out, so a client that has its response can already read
      // the protocol of its own request.
      std::lock_guard lk(mu_);
      last_protocol_ = s.Request().protocol;
    }
    if (s.Request().method != "CONNECT" || s.Request().protocol != "tunnel") {
      s.Respond(400, {});
      return;
    }
    // A failed response means the client is gone, so nothing is handed to the test.
    if (s.Respond(200, {})) return;
    auto held = std::make_shared<HeldConn>(std::make_shared<StreamConn>(
        s.RequestBody(), s.ResponseBody(), s.LocalAddr(), s.RemoteAddr()));
    {
      std::lock_guard lk(mu_);
      // The client may see its 200 before this runs, which is why the tests wait on the future
      // instead of expecting it to be ready.
      next_.set_value(held);
    }
    // The stream ends when the handler returns, so the task stays here until the test closes its
    // end.
    held->closed->Wait();
  }

  std::mutex mu_;
  std::promise<net::ConnPtr> next_;
  std::string last_protocol_;
  // Declared last, so it is constructed after the mutex, promise and string that its callback
  // uses, and destroyed before them.
  torvane::testing::Server server_;
};

TunnelServer& Allowing() {
  // One server shared by the tests and deliberately never deleted, so no destructor runs for it at
  // process exit.
  static TunnelServer* s = new TunnelServer(true);
  return *s;
}

// The client end owns its connection (one per pair).
class ClientEnd final : public net::Conn {
 public:
  // Mirrors the server's end: reads come from the response body and writes fill the request body.
  // The initializer of conn_ uses session_ and stream_, so both must stay declared before it.
  ClientEnd(ClientConnectionPtr session, ClientStreamPtr stream, std::shared_ptr<Body> up)
      : session_(std::move(session)),
        stream_(std::move(stream)),
        conn_(stream_->ResponseBody(), std::move(up), session_->LocalAddr(),
              session_->RemoteAddr()) {}
  // Close ends only the stream; the connection under it lasts until the object itself goes away.
  ~ClientEnd() override { session_->Close(); }
  net::IoResult Read(std::span<uint8_t> p) override { return conn_.Read(p); }
  net::IoResult Write(std::span<const uint8_t> p) override { return conn_.Write(p); }
  Error Close() override { return conn_.Close(); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return conn_.CloseWrite(); }
  net::Addr LocalAddr() const override { return conn_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_.RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_.SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_.SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_.SetWriteDeadline(t); }

 private:
  ClientConnectionPtr session_;
  ClientStreamPtr stream_;
  StreamConn conn_;
};

// Dials, opens one CONNECT and returns the response head whatever its status, so a 400 is a
// successful result here. With out set, the caller receives the live connection; without it, or on
// failure to get a response, the session is closed before returning.
Result<ResponseHead> OpenTunnel(uint16_t port, const std::string& protocol,
                                std::shared_ptr<ClientEnd>* out = nullptr) {
  auto tcp = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(port));
  if (!tcp.ok()) return tcp.error();
  auto session = NewClientConnection(*tcp);
  // No close of the socket is needed on this path, since NewClientConnection owns it even when it
  // fails.
  if (!session.ok()) return session.error();
  RequestHead head;
  head.method = "CONNECT";
  head.authority = "tunnel.test";
  head.path = "/t";
  head.protocol = protocol;
  // Passing a body that is still open keeps the request from ending with its head, which leaves
  // the client's direction usable as the tunnel.
  auto up = std::make_shared<Body>();
  auto stream = (*session)->Open(head, up);
  if (!stream.ok()) return stream.error();
  auto ctx = WithTimeout(Background(), std::chrono::seconds(10));
  auto res = (*stream)->WaitResponse(ctx.first);
  ctx.second();
  if (res.ok() && out) *out = std::make_shared<ClientEnd>(*session, *stream, up);
  if (!out || !res.ok()) (*session)->Close();
  return res;
}

ConnPair TunnelPair() {
  // Taken before the request goes out, so the handler fulfils this promise and not an earlier one.
  auto server_end = Allowing().Expect();
  std::shared_ptr<ClientEnd> client;
  auto res = OpenTunnel(Allowing().Port(), "tunnel", &client);
  // The checks run in order, and get() is reached only with a ready future, so a tunnel that never
  // arrives gives an empty pair after ten seconds instead of blocking forever.
  if (!res.ok() || res->status != 200 ||
      server_end.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {};
  return {client, server_end.get()};
}

ConnPair TunnelServerPair() {
  // The same tunnel with its ends swapped, so the suite also runs with the server's end in first
  // place.
  auto [c, s] = TunnelPair();
  return {s, c};
}

TEST(ExtendedConnect, ProtocolReachesAServerThatAllowsIt) {
  auto server_end = Allowing().Expect();
  std::shared_ptr<ClientEnd> client;
  auto ok = OpenTunnel(Allowing().Port(), "tunnel", &client);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  ASSERT_EQ(server_end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto server = server_end.get();
  EXPECT_EQ(Allowing().LastProtocol(), "tunnel");
  EXPECT_TRUE(server->LocalAddr().IsValid());
  server->Close();
  client->Close();
  // No Expect is needed here, because the handler answers 400 and returns before it touches the
  // promise.
  auto other = OpenTunnel(Allowing().Port(), "something-else");
  ASSERT_TRUE(other.ok()) << other.error().Text();
  EXPECT_EQ(other->status, 400);
  EXPECT_EQ(Allowing().LastProtocol(), "something-else");
}

TEST(ExtendedConnect, RefusedWithoutTheSetting) {
  // Needs its own server, since the shared one announces the setting.
  TunnelServer plain(false);
  auto res = OpenTunnel(plain.Port(), "tunnel");
  // A request with ":protocol" that the server never allowed is malformed: the stream is reset
  // and no handler sees it.
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Text().find("stream reset"), std::string::npos) << res.error().Text();
  // The handler stores the protocol before anything else, so had it run, this would read "tunnel".
  EXPECT_EQ(plain.LastProtocol(), "");
}

}  // namespace

CONN_CONFORMANCE(Http2StreamClient, {.make = TunnelPair});
CONN_CONFORMANCE(Http2StreamServer, {.make = TunnelServerPair});

}  // namespace torvane::http2::stream_conn_test
