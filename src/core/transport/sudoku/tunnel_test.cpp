// Our HTTP tunnel client to our tunnel server front in every mode (stream, poll, auto, ws),
// with the early handshake answered (no request of its own: counted) and with a server that
// ignores it (the ordinary handshake inside the tunnel); and the early exchange's own rules.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "core/common/encoding/format.h"
#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/net/socket.h"
#include "core/common/net/wrapper.h"
#include "core/transport/sudoku/handshake.h"
#include "core/transport/sudoku/httpmask/client.h"
#include "core/transport/sudoku/httpmask/server.h"
#include "testing/bytes.h"
#include "testing/conn.h"
#include "testing/server.h"

namespace torvane::transport::sudoku {
namespace {

namespace t = torvane::testing;

// Counts the requests a client sends: connections whose first bytes are a POST, and writes.
struct Counts {
  std::atomic<int> posts{0}, writes{0}, conns{0};
};
class CountingConn final : public net::PassThroughWrapper {
 public:
  CountingConn(net::ConnPtr c, std::shared_ptr<Counts> n)
      : PassThroughWrapper(std::move(c)), n_(std::move(n)) {}
  IoResult Write(std::span<const uint8_t> p) override {
    n_->writes++;
    if (first_ && p.size() >= 5 &&
        std::string_view(reinterpret_cast<const char*>(p.data()), 5) == "POST ")
      n_->posts++;
    first_ = false;
    return inner_->Write(p);
  }

 private:
  std::shared_ptr<Counts> n_;
  bool first_ = true;
};

ProtocolConfig Config(bool server) {
  ProtocolConfig c;
  c.key = "tunnel-test-key";
  c.aead_method = "aes-128-gcm";
  c.tables = *NewTablesWithCustomPatterns(server ? ServerAEADSeed(c.key) : ClientAEADSeed(c.key),
                                          "prefer_entropy", "", {"xppvvvvx"});
  c.padding_min = 5;
  c.padding_max = 15;
  c.enable_pure_downlink = false;
  c.server_address = "127.0.0.1:1";
  c.target_address = "example.com:80";
  c.handshake_timeout_seconds = 15;
  c.disable_http_mask = true;
  return c;
}

// A tunnel-mode server: the front, then the Sudoku handshake and an echo of the session.
struct TunnelPeer {
  TunnelPeer(const std::string& mode, bool early, std::string root = "")
      : conf(Config(true)),
        front(httpmask::TunnelServer::New(
            {.mode = mode,
             .path_root = std::move(root),
             .auth_key = ServerAEADSeed(conf.key),
             .early = early ? NewHTTPMaskServerEarlyHandshake(conf, replay) : nullptr})),
        server([this](net::ConnPtr c) { Serve(std::move(c)); }) {}

  void Serve(net::ConnPtr c) {
    auto h = front->HandleConn(c);
    if (h.result != httpmask::HandleResult::kStartTunnel) {
      if (h.conn) h.conn->Close();
      return;
    }
    auto hs = ServerHandshake(h.conn, conf, replay);
    if (!hs.ok()) {
      h.conn->Close();
      return;
    }
    auto sess = ReadServerSession(hs->conn, hs->meta);
    if (!sess.ok()) {
      hs->conn->Close();
      return;
    }
    tunnels++;
    std::vector<uint8_t> buf(16 << 10);
    for (;;) {
      auto r = sess->conn->Read(buf);
      if (r.n > 0 && WriteFull(*sess->conn, std::span(buf.data(), r.n))) break;
      if (r.err) break;
    }
    sess->conn->Close();
  }

  ReplayProtector replay;
  ProtocolConfig conf;
  std::shared_ptr<httpmask::TunnelServer> front;
  std::atomic<int> tunnels{0};
  t::Server server;
};

struct Dialled {
  Result<net::ConnPtr> conn = Error();
  int upgrades = 0;
  int posts = 0, writes = 0, conns = 0;  // at the dial's return
};

Dialled Dial(TunnelPeer& peer, const std::string& mode, bool early, std::string root = "") {
  Dialled out;
  ProtocolConfig conf = Config(false);
  auto counts = std::make_shared<Counts>();
  httpmask::TunnelDialOptions o;
  o.mode = mode;
  o.path_root = std::move(root);
  o.auth_key = ClientAEADSeed(conf.key);
  o.dial = [counts](const ContextPtr& ctx, const std::string& addr) -> Result<net::ConnPtr> {
    auto c = net::Dial(ctx, "tcp", addr);
    if (!c.ok()) return c;
    counts->conns++;
    return net::ConnPtr(std::make_shared<CountingConn>(*c, counts));
  };
  auto upgrades = std::make_shared<std::atomic<int>>(0);
  o.upgrade = [conf, upgrades](net::ConnPtr c) {
    (*upgrades)++;
    return ClientHandshake(std::move(c), conf);
  };
  if (early) o.early = *NewHTTPMaskClientEarlyHandshake(conf);
  out.conn = httpmask::DialTunnel(peer.server.Address(), o);
  out.upgrades = upgrades->load();
  out.posts = counts->posts.load();
  out.writes = counts->writes.load();
  out.conns = counts->conns.load();
  if (out.conn.ok()) {
    auto target = EncodeAddress(conf.target_address);
    EXPECT_FALSE(WriteKIPMessage(**out.conn, kKIPOpenTCP, *target));
  }
  return out;
}

void ExpectEcho(net::Conn& c, size_t size) {
  std::vector<uint8_t> sent(size), got(size);
  uint32_t x = 88172645u;
  for (auto& b : sent) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  std::thread writer([&] { EXPECT_FALSE(WriteFull(c, sent)); });
  c.SetReadDeadline(After(std::chrono::seconds(60)));
  EXPECT_FALSE(net::ReadFull(c, got).err);
  writer.join();
  EXPECT_TRUE(sent == got);
}

TEST(SudokuTunnel, EveryModeOursToOursWithAndWithoutTheEarlyHandshake) {
  struct Case {
    const char* client_mode;
    const char* server_mode;
    bool server_early;
    const char* root = "";
  } cases[] = {
      {"stream", "stream", true, "edge"},
      {"stream", "stream", false},
      {"poll", "poll", true},
      {"poll", "auto", false, "edge"},
      {"ws", "ws", true, "edge"},
      {"ws", "auto", false},
      // The stream form refused by a poll-only server: auto falls back to poll.
      {"auto", "poll", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client_mode) + " to " + c.server_mode +
                 (c.server_early ? " answering" : " ignoring") + " the early handshake");
    TunnelPeer peer(c.server_mode, c.server_early, c.root);
    auto d = Dial(peer, c.client_mode, true, c.root);
    ASSERT_TRUE(d.conn.ok()) << d.conn.error().Text();
    ExpectEcho(**d.conn, 300000);
    if (c.server_early) {
      // The hellos travelled with the opening request: nothing else was sent before the dial
      // returned (a WebSocket dial wrote its upgrade request only).
      EXPECT_EQ(d.upgrades, 0);
      if (std::string_view(c.client_mode) == "ws")
        EXPECT_EQ(d.writes, 1);
      else
        EXPECT_EQ(d.posts, 0);
    } else {
      // The server ignored "ed": the ordinary hello went up inside the tunnel.
      EXPECT_EQ(d.upgrades, 1);
      if (std::string_view(c.client_mode) == "ws")
        EXPECT_GE(d.writes, 2);
      else
        EXPECT_GE(d.posts, 1);
    }
    // The end of the upload reaches the server, whose close then ends the client's reads (a
    // finished download is answered 410 rather than asked for again and again).
    {
      EXPECT_FALSE((*d.conn)->CloseWrite());
      (*d.conn)->SetReadDeadline(After(std::chrono::seconds(60)));
      uint8_t b[16];
      auto r = (*d.conn)->Read(b);
      EXPECT_EQ(r.n, 0u);
      EXPECT_TRUE(r.err) << "the read did not end";
      EXPECT_FALSE(r.err.Timeout()) << r.err.Text();
    }
    (*d.conn)->Close();
    EXPECT_EQ(peer.tunnels.load(), 1);
  }
}

TEST(SudokuTunnel, DialErrorsAndTheWebSocketFront) {
  TunnelPeer peer("stream", true);
  auto d = Dial(peer, "poll", true);
  ASSERT_FALSE(d.conn.ok());
  EXPECT_EQ(d.conn.error().Text(), "poll authorize bad status: 404 Not Found (not found)");
  auto ws = Dial(peer, "ws", true);
  ASSERT_FALSE(ws.conn.ok());
  EXPECT_EQ(ws.conn.error().Text(), "unexpected status: 404 Not Found");
  httpmask::TunnelDialOptions o;
  o.mode = "legacy";
  o.dial = [](const ContextPtr& ctx, const std::string& a) { return net::Dial(ctx, "tcp", a); };
  EXPECT_EQ(httpmask::DialTunnel("127.0.0.1:1", o).error().Text(),
            "legacy mode does not use http tunnel");
  o.mode = " STREAM ";
  EXPECT_TRUE(httpmask::DialTunnel("nohost", o)
                  .error()
                  .Text()
                  .starts_with("invalid server address \"nohost\""));
}

// A front that takes the opening request and never answers it: each of the three attempts
// ends at the response-head limit (shortened here from 20 s) and the dial fails with that
// timeout, long before the dial's own 30 s.
TEST(SudokuTunnel, SilentFrontTimesOutAwaitingTheAnswer) {
  httpmask::SetTransportLimitsForTesting(std::chrono::milliseconds(300),
                                         std::chrono::milliseconds(300));
  std::atomic<int> heads{0};
  t::Server silent([&](net::ConnPtr c) {
    std::string pending;
    while (!t::ReadUntil(*c, "\r\n\r\n", pending, std::chrono::seconds(60)).empty()) heads++;
    c->Close();
  });
  for (const char* mode : {"stream", "poll"}) {
    SCOPED_TRACE(mode);
    heads = 0;
    httpmask::TunnelDialOptions o;
    o.mode = mode;
    o.dial = [](const ContextPtr& ctx, const std::string& a) { return net::Dial(ctx, "tcp", a); };
    const TimePoint start = Now();
    auto c = httpmask::DialTunnel(silent.Address(), o);
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Text().find("timeout awaiting response headers"), std::string::npos)
        << c.error().Text();
    EXPECT_LT(Now() - start, std::chrono::seconds(25));
    for (TimePoint until = Now() + std::chrono::seconds(10); Now() < until && heads.load() < 3;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(heads.load(), 3);
  }
  httpmask::SetTransportLimitsForTesting(Duration::zero(), Duration::zero());
}

// A proxy in front that fails the close request once (502): the close goes again, so that the
// session's server end is not left open until the server reaps it.
TEST(SudokuTunnel, CloseRequestOutlastsAFailingFront) {
  std::atomic<int> closes{0};
  t::Server front([&](net::ConnPtr c) {
    std::string pending;
    const std::string head = t::ReadUntil(*c, "\r\n\r\n", pending, std::chrono::seconds(30));
    auto answer = [&](std::string_view status, std::string_view body) {
      c->Write(t::Bytes(Format("HTTP/1.1 %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                               status, body.size(), body)));
    };
    if (head.starts_with("GET ") && head.find("/session") != std::string::npos) {
      answer("200 OK", "token=AAAAAAAAAAAAAAAAAAAAAA");
    } else if (head.starts_with("GET ")) {
      // A download that stays open until the client leaves.
      c->Write(t::Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
      t::ReadUntil(*c, "never", pending, std::chrono::seconds(60));
    } else if (head.find("close=1") != std::string::npos) {
      answer(++closes == 1 ? "502 Bad Gateway" : "200 OK", "");
    } else {
      answer("200 OK", "");
    }
    c->Close();
  });
  httpmask::TunnelDialOptions o;
  o.mode = "stream";
  o.dial = [](const ContextPtr& ctx, const std::string& a) { return net::Dial(ctx, "tcp", a); };
  auto c = httpmask::DialTunnel(front.Address(), o);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  (*c)->Close();
  for (TimePoint until = Now() + std::chrono::seconds(10); Now() < until && closes.load() < 2;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(closes.load(), 2);
}

TEST(SudokuTunnel, DialTargetsAndHostHeaders) {
  auto t1 = httpmask::NormalizeHTTPDialTarget("10.0.0.1:443", true, "cdn.example.com:8443");
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(t1->url_host, "cdn.example.com:8443");
  EXPECT_EQ(t1->header_host, "cdn.example.com:8443");
  EXPECT_EQ(t1->server_name, "cdn.example.com");
  EXPECT_EQ(t1->dial_address, "10.0.0.1:8443");
  auto t2 = httpmask::NormalizeHTTPDialTarget("[::1]:443", true, "");
  EXPECT_EQ(t2->header_host, "[::1]");
  EXPECT_EQ(t2->url_host, "[::1]:443");
  auto t3 = httpmask::NormalizeHTTPDialTarget("example.com:80", false, "front.example");
  EXPECT_EQ(t3->header_host, "front.example");
  EXPECT_EQ(t3->dial_address, "example.com:80");
}

TEST(SudokuEarlyHandshake, ReplayTablesAndOrder) {
  ProtocolConfig sc = Config(true), cc = Config(false);
  EarlyCodecConfig sec{ServerAEADSeed(sc.key), sc.aead_method, sc.enable_pure_downlink,
                       sc.padding_min, sc.padding_max};
  // The client hello made with the second table is found by trying each in turn.
  cc.table = cc.tables.back();
  cc.tables.clear();
  auto client = NewHTTPMaskClientEarlyHandshake(cc);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ReplayProtector replay;
  auto check = [&](const std::string& u, const std::array<uint8_t, 16>& n) {
    return replay.Allow(u, Now(), n);
  };
  auto st = ProcessEarlyClientPayload(sec, check, sc.tables, (*client)->request_payload);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(st->table, sc.tables.back());
  EXPECT_EQ(st->user_hash, UserHashHex(KIPUserHashFromKey(sc.key)));
  EXPECT_FALSE((*client)->ready());
  EXPECT_EQ((*client)->wrap_conn(nullptr).error().Text(), "early handshake not completed");
  EXPECT_FALSE((*client)->handle_response(st->response_payload));
  EXPECT_TRUE((*client)->ready());
  // The same hello again within the window.
  EXPECT_EQ(
      ProcessEarlyClientPayload(sec, check, sc.tables, (*client)->request_payload).error().Text(),
      "replay detected");
  EXPECT_EQ(ProcessEarlyClientPayload(sec, check, sc.tables, {}).error().Text(),
            "empty early payload");
  EXPECT_EQ(ProcessEarlyClientPayload(sec, check, {}, (*client)->request_payload).error().Text(),
            "no tables configured");
  // A hello 61 s old is refused.
  auto old = NewHTTPMaskClientEarlyHandshake(cc, [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() -
           61;
  });
  EXPECT_EQ(
      ProcessEarlyClientPayload(sec, check, sc.tables, (*old)->request_payload).error().Text(),
      "time skew/replay");
  // An answer to another hello does not complete this one.
  auto other = NewHTTPMaskClientEarlyHandshake(cc);
  EXPECT_EQ((*other)->handle_response(st->response_payload).Text(),
            "early handshake nonce mismatch");
}

// A tunnel front whose tunnel ends are handed to the conformance pairs, one per authorise
// request. The fronts live until the process ends: their request handlers outlast each case.
struct ConformanceFront {
  explicit ConformanceFront(const std::string& mode)
      : front(httpmask::TunnelServer::New({.mode = mode, .auth_key = "conformance-key"})),
        server([this](net::ConnPtr c) {
          auto h = front->HandleConn(c);
          if (h.result != httpmask::HandleResult::kStartTunnel) return;
          std::lock_guard lk(mu);
          if (!waiting.empty()) {
            waiting.front().set_value(h.conn);
            waiting.erase(waiting.begin());
          } else {
            h.conn->Close();
          }
        }) {}
  std::shared_ptr<httpmask::TunnelServer> front;
  std::mutex mu;
  std::vector<std::promise<net::ConnPtr>> waiting;
  t::Server server;
};

net::conntest::ConnPair TunnelPair(const std::string& client_mode, const std::string& server_mode) {
  static std::mutex mu;
  static std::map<std::string, ConformanceFront*> fronts;
  ConformanceFront* f;
  {
    std::lock_guard lk(mu);
    auto& slot = fronts[server_mode];
    if (!slot) slot = new ConformanceFront(server_mode);
    f = slot;
  }
  std::future<net::ConnPtr> server_end;
  {
    std::lock_guard lk(f->mu);
    f->waiting.emplace_back();
    server_end = f->waiting.back().get_future();
  }
  httpmask::TunnelDialOptions o;
  o.mode = client_mode;
  o.auth_key = "conformance-key";
  o.dial = [](const ContextPtr& ctx, const std::string& a) { return net::Dial(ctx, "tcp", a); };
  auto c = httpmask::DialTunnel(f->server.Address(), o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  if (!c.ok() || server_end.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return {};
  return {*c, server_end.get()};
}

CONN_CONFORMANCE(SudokuTunnelStream, {.make = [] { return TunnelPair("stream", "stream"); }});
CONN_CONFORMANCE(SudokuTunnelPoll, {.make = [] { return TunnelPair("poll", "poll"); }});
// The stream form refused by a poll-only front: the connection is the poll form's.
CONN_CONFORMANCE(SudokuTunnelAuto, {.make = [] { return TunnelPair("auto", "poll"); }});
CONN_CONFORMANCE(SudokuTunnelWebSocket, {.make = [] { return TunnelPair("ws", "ws"); }});

}  // namespace
}  // namespace torvane::transport::sudoku
