// The connection conformance suite of the carriers' test binary: both ends of the gRPC carrier,
// the HTTP/2 tunnel and the HTTP/1.1 disguise, and a multiplexed session's sub-stream, each over
// loopback TCP in the clear.
#include <future>
#include <mutex>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/transport/gun/gun.h"
#include "core/transport/h2tunnel/h2.h"
#include "core/transport/httpdisguise/http_conn.h"
#include "core/transport/vless/encryption/pair_test.h"
#include "core/transport/vmessmux/mux_pair_test.h"
#include "core/transport/xhttp/harness_test.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/server.h"
#include "testing/tasks_at_exit.h"

namespace torvane::transport::gun::conformance_test {
namespace {

using net::conntest::ConnPair;

using torvane::testing::TcpPair;

// A server end handed out to the test; the handler that serves it waits for its Close.
class HeldConn final : public net::PassThroughWrapper {
 public:
  explicit HeldConn(net::ConnPtr inner) : PassThroughWrapper(std::move(inner)) {}
  Error Close() override {
    Error e = PassThroughWrapper::Close();
    closed->Fire();
    return e;
  }
  std::shared_ptr<Signal> closed = std::make_shared<Signal>();
};

// Server ends in the order their requests arrived.
struct Handed {
  std::mutex mu;
  std::vector<std::promise<net::ConnPtr>> waiting;
  std::promise<net::ConnPtr>& Next() {
    std::lock_guard lk(mu);
    waiting.emplace_back();
    return waiting.back();
  }
};

// Our HTTP/2 server in the clear: gRPC calls on /GunService/Tun, and any other request as an
// HTTP/2 tunnel (answered 200, its bodies the stream).
class Server {
 public:
  Server()
      : server_([this](net::ConnPtr c) {
          auto gun = NewServerHandler(
              "GunService", [this](net::ConnPtr s) { Hand(std::move(s)); },
              [this](http2::ServerStream& s) { Tunnel(s); });
          http2::ServeConn(c, std::move(gun));
        }) {}
  uint16_t Port() const { return server_.Port(); }
  std::future<net::ConnPtr> Expect() {
    std::lock_guard lk(mu_);
    next_ = std::promise<net::ConnPtr>();
    return next_.get_future();
  }

 private:
  // The two bodies of a tunnel request as a stream.
  class BodyConn final : public net::Conn {
   public:
    BodyConn(std::shared_ptr<http2::Body> in, std::shared_ptr<http2::Body> out)
        : in_(std::move(in)), out_(std::move(out)) {}
    net::IoResult Read(std::span<uint8_t> p) override { return in_->Read(p); }
    net::IoResult Write(std::span<const uint8_t> p) override { return out_->Write(p); }
    Error Close() override {
      out_->CloseWrite();
      in_->Fail(errors::NetClosing);
      return {};
    }
    bool CanCloseWrite() const override { return true; }
    Error CloseWrite() override {
      out_->CloseWrite();
      return {};
    }
    net::Addr LocalAddr() const override { return {}; }
    net::Addr RemoteAddr() const override { return {}; }
    Error SetDeadline(TimePoint t) override {
      SetReadDeadline(t);
      return SetWriteDeadline(t);
    }
    Error SetReadDeadline(TimePoint t) override {
      in_->SetReadDeadline(t);
      return {};
    }
    Error SetWriteDeadline(TimePoint t) override {
      out_->SetWriteDeadline(t);
      return {};
    }

   private:
    std::shared_ptr<http2::Body> in_, out_;
  };

  void Hand(net::ConnPtr c) {
    auto held = std::make_shared<HeldConn>(std::move(c));
    {
      std::lock_guard lk(mu_);
      next_.set_value(held);
    }
    held->closed->Wait();
  }
  void Tunnel(http2::ServerStream& s) {
    if (s.Respond(200, {})) return;
    Hand(std::make_shared<BodyConn>(s.RequestBody(), s.ResponseBody()));
  }

  std::mutex mu_;
  std::promise<net::ConnPtr> next_;
  torvane::testing::Server server_;
};

Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

DialFunc DialServer() {
  return [](const ContextPtr& ctx, std::string_view, std::string_view) {
    return net::Dial(ctx, "tcp", "127.0.0.1:" + std::to_string(TheServer().Port()));
  };
}

// The client end keeps its transport (one HTTP/2 connection per pair).
class OwnedConn final : public net::PassThroughWrapper {
 public:
  OwnedConn(net::ConnPtr inner, TransportPtr t)
      : PassThroughWrapper(std::move(inner)), t_(std::move(t)) {}
  ~OwnedConn() override { t_->Close(); }
  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override { return Inner()->CloseWrite(); }

 private:
  TransportPtr t_;
};

ConnPair GunPair() {
  auto server_end = TheServer().Expect();
  Config cfg;
  cfg.Host = "127.0.0.1";
  auto t = Transport::New(DialServer(), nullptr, cfg);
  auto c = t->Dial();
  if (!c.ok() || server_end.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    return {};
  return {std::make_shared<OwnedConn>(*c, t), server_end.get()};
}

ConnPair GunServerPair() {
  auto [client, server] = GunPair();
  return {server, client};
}

ConnPair H2TunnelPair() {
  auto server_end = TheServer().Expect();
  auto tcp = net::Dial(Background(), "tcp", "127.0.0.1:" + std::to_string(TheServer().Port()));
  if (!tcp.ok()) return {};
  auto c = h2tunnel::StreamH2Conn(Background(), *tcp, {{"tunnel.test"}, "/tunnel"});
  if (!c.ok()) return {};
  // The first write opens the request (an empty one sends nothing else).
  if ((*c)->Write({}).err) return {};
  if (server_end.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return {*c, server_end.get()};
}

ConnPair HttpDisguisePair() {
  auto [a, b] = TcpPair();
  if (!a) return {};
  auto c = httpdisguise::StreamHTTPConn(a, {"GET", "cdn.test", {"/"}, {}});
  if (c->Write({}).err) return {};
  torvane::testing::ReadUntil(*b, "\r\n\r\n");
  b->Write(torvane::testing::Bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"));
  return {c, b};
}

}  // namespace

// A TCP sub-stream of a multiplexed session over loopback, opening end and serving end.
ConnPair MuxPair() {
  auto [c, s] = TcpPair();
  return vmessmux::testing::SubStreamPair(c, s);
}

// An XHTTP stream in one mode over one HTTP version: the client's connection and the server's.
ConnPair XhttpPair(const char* mode, bool h2) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<xhttp::testing::Harness>> servers;
  static std::vector<xhttp::ClientPtr> clients;  // a client ends its streams when it goes
  xhttp::Config scfg;
  scfg.Path = "/c";
  // Small posts keep what a blocked packet-up writer has in flight within the suite's bound.
  scfg.ScMaxEachPostBytes = "65536";
  auto h = std::make_shared<xhttp::testing::Harness>(scfg);
  {
    std::lock_guard lk(mu);
    servers.push_back(h);
  }
  xhttp::Config ccfg;
  ccfg.Mode = mode;
  ccfg.ScMaxEachPostBytes = "65536";
  ccfg.ScMinPostsIntervalMs = "1";
  auto client = h->NewClient(ccfg, h2);
  {
    std::lock_guard lk(mu);
    clients.push_back(client);
  }
  auto server_end = h->Next();
  auto c = client->Dial(Background());
  if (!c.ok()) return {};
  if (server_end.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {};
  return {*c, server_end.get()};
}

// An XHTTP client ending its upload ends its request body, never the whole stream: the server
// reads the end (in the modes whose upload is one body) and what it sends afterwards arrives
// whole. packet-up has no end of the upload: its last bytes still go out and the download goes
// on. (The server's end is the end of its reply, after which it reads no more, so the suite's
// half-close case, which has each end go on reading, is left out for XHTTP.)
TEST(XhttpHalfClose, TheClientEndsItsUploadOnly) {
  struct Case {
    const char* mode;
    bool h2;
    bool server_reads_end;
  } cases[] = {{"stream-one", true, true},
               {"stream-up", true, true},
               {"stream-one", false, true},
               {"packet-up", true, false},
               {"packet-up", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.h2 ? " over h2" : " over HTTP/1.1"));
    auto [client, server] = XhttpPair(c.mode, c.h2);
    ASSERT_TRUE(client && server);
    const auto data = net::conntest::detail::Pattern(100000, 1);
    const auto answer = net::conntest::detail::Pattern(300000, 2);
    ASSERT_FALSE(client->Write(data).err);
    ASSERT_FALSE(net::CloseWrite(client));
    server->SetReadDeadline(After(std::chrono::seconds(10)));
    EXPECT_TRUE(net::conntest::detail::ReadN(*server, data.size()) == data);
    if (c.server_reads_end) {
      uint8_t b;
      EXPECT_TRUE(Is(server->Read(std::span(&b, 1)).err, errors::EOF_));
    }
    auto sent = std::async(std::launch::async, [&, s = server] { return s->Write(answer).err; });
    client->SetReadDeadline(After(std::chrono::seconds(10)));
    EXPECT_TRUE(net::conntest::detail::ReadN(*client, answer.size()) == answer);
    EXPECT_FALSE(sent.get());
    client->Close();
    server->Close();
  }
}

CONN_CONFORMANCE(GunClient, {.make = GunPair});
CONN_CONFORMANCE(XhttpStreamOneH2,
                 {.make = [] { return XhttpPair("stream-one", true); }, .half_close = false});
CONN_CONFORMANCE(XhttpStreamUpH2,
                 {.make = [] { return XhttpPair("stream-up", true); }, .half_close = false});
CONN_CONFORMANCE(XhttpPacketUpH2, {.make = [] { return XhttpPair("packet-up", true); },
                                   .half_close = false,
                                   .buffered_at_most = 8 << 20});
CONN_CONFORMANCE(XhttpStreamOneHttp11,
                 {.make = [] { return XhttpPair("stream-one", false); }, .half_close = false});
CONN_CONFORMANCE(XhttpPacketUpHttp11, {.make = [] { return XhttpPair("packet-up", false); },
                                       .half_close = false,
                                       .buffered_at_most = 8 << 20});
CONN_CONFORMANCE(MuxSubStream, {.make = MuxPair, .buffered_at_most = 8 << 20});
CONN_CONFORMANCE(GunServer, {.make = GunServerPair});
CONN_CONFORMANCE(H2Tunnel, {.make = H2TunnelPair});
CONN_CONFORMANCE(HttpDisguise, {.make = HttpDisguisePair});
CONN_CONFORMANCE(VlessEncryptionNative,
                 {.make = [] { return vless::encryption::testpair::RecordPair("native"); }});
CONN_CONFORMANCE(VlessEncryptionRandom,
                 {.make = [] { return vless::encryption::testpair::RecordPair("random"); }});

}  // namespace torvane::transport::gun::conformance_test
