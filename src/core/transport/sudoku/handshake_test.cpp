// The Sudoku handshake between our client and our server over loopback TCP: every codec and
// method, the legacy header, several tables with hints, the clock and replay checks, the
// session start, and the bytes a failed handshake hands to a fallback.
#include "core/transport/sudoku/handshake.h"

#include <gtest/gtest.h>

#include <future>

#include "core/common/net/conntest/conntest.h"
#include "core/common/net/readfull.h"
#include "core/common/net/wrapper.h"
#include "core/transport/sudoku/httpmask/legacy.h"
#include "testing/conn.h"

namespace torvane::transport::sudoku {
namespace {

// Keeps a copy of every byte written through it.
class Tap final : public net::PassThroughWrapper {
 public:
  using PassThroughWrapper::PassThroughWrapper;
  IoResult Write(std::span<const uint8_t> p) override {
    auto r = inner_->Write(p);
    std::lock_guard lock(mu);
    sent.insert(sent.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(r.n));
    return r;
  }
  std::mutex mu;
  std::vector<uint8_t> sent;
};

struct Peers {
  const char* name;
  const char* table_type = "prefer_entropy";
  std::vector<std::string> patterns;
  bool pure = false;
  int pad_min = 10, pad_max = 30;
  const char* method = "chacha20-poly1305";
  const char* mask_mode = "";
  bool disable_mask = false;
  std::string key = "handshake-key";
};

ProtocolConfig ClientConfig(const Peers& s) {
  ProtocolConfig c;
  c.key = s.key;
  c.aead_method = s.method;
  c.tables = *NewTablesWithCustomPatterns(s.key, s.table_type, "", s.patterns);
  c.padding_min = s.pad_min;
  c.padding_max = s.pad_max;
  c.enable_pure_downlink = s.pure;
  c.http_mask_mode = s.mask_mode;
  c.disable_http_mask = s.disable_mask;
  c.server_address = "cdn.example.com:443";
  c.target_address = "example.com:80";
  return c;
}
ProtocolConfig ServerConfig(const Peers& s, const std::string& server_key = "") {
  ProtocolConfig c = ClientConfig(s);
  c.key = server_key.empty() ? s.key : server_key;
  c.tables = *NewServerTablesWithCustomPatterns(s.key, s.table_type, "", s.patterns);
  return c;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

TEST(SudokuHandshake, EverySetupCarriesASession) {
  const Peers setups[] = {
      {.name = "packed entropy"},
      {.name = "pure entropy", .pure = true},
      {.name = "ascii packed aes", .table_type = "prefer_ascii", .method = "aes-128-gcm"},
      {.name = "asymmetric pure", .table_type = "up_ascii_down_entropy", .pure = true},
      {.name = "asymmetric packed", .table_type = "up_entropy_down_ascii"},
      {.name = "no padding none", .pad_min = 0, .pad_max = 0, .method = "none"},
      {.name = "full padding", .pad_min = 100, .pad_max = 100},
      {.name = "legacy off", .disable_mask = true},
      {.name = "custom beside plain", .patterns = {"xppvvvvx", "vxpvxvvp"}},
      {.name = "stream mode (no legacy head)", .mask_mode = "stream"},
  };
  for (const auto& s : setups) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < 3; round++) {  // several rounds: the client draws its table
      auto [c, srv] = testing::TcpPair();
      ASSERT_TRUE(c && srv);
      auto tap = std::make_shared<Tap>(c);
      auto client = std::async(std::launch::async, [&, tap] {
        auto conn = ClientHandshake(tap, ClientConfig(s));
        if (!conn.ok()) return conn.error().Text();
        auto target = *EncodeAddress("example.com:80");
        if (Error e = WriteKIPMessage(**conn, kKIPOpenTCP, target)) return e.Text();
        auto up = Bytes(100000, 1);
        if (auto r = (*conn)->Write(up); r.err) return r.err.Text();
        std::vector<uint8_t> down(70000);
        if (auto r = net::ReadFull(**conn, down); r.err) return r.err.Text();
        (*conn)->Close();
        return down == Bytes(70000, 2) ? std::string() : std::string("downlink differs");
      });
      ReplayProtector replay;
      auto hs = ServerHandshake(srv, ServerConfig(s), replay);
      ASSERT_TRUE(hs.ok()) << hs.error().Text();
      auto sess = ReadServerSession(hs->conn, hs->meta);
      ASSERT_TRUE(sess.ok()) << sess.error().Text();
      EXPECT_EQ(sess->type, SessionType::kTCP);
      EXPECT_EQ(sess->target, "example.com:80");
      EXPECT_EQ(sess->user_hash, UserHashHex(KIPUserHashFromKey(s.key)));
      std::vector<uint8_t> up(100000);
      ASSERT_FALSE(net::ReadFull(*sess->conn, up).err);
      EXPECT_EQ(up, Bytes(100000, 1));
      ASSERT_FALSE(sess->conn->Write(Bytes(70000, 2)).err);
      EXPECT_EQ(client.get(), "");
      sess->conn->Close();
      std::string head;
      {
        std::lock_guard lock(tap->mu);
        head.assign(tap->sent.begin(), tap->sent.begin() + 5);
      }
      const bool legacy = !s.disable_mask && std::string(s.mask_mode).empty();
      EXPECT_EQ(head.starts_with("POST ") || head.starts_with("GET /"), legacy) << head;
    }
  }
}

// The server records what it had read when it gave up: the client's bytes from the first on,
// however many of its writes had arrived by then (the fallback reads the rest from the socket).
::testing::AssertionResult RecordedFromTheStart(const std::vector<uint8_t>& recorded,
                                                const std::vector<uint8_t>& sent) {
  if (recorded.empty()) return ::testing::AssertionFailure() << "nothing recorded";
  if (recorded.size() > sent.size() || !std::equal(recorded.begin(), recorded.end(), sent.begin()))
    return ::testing::AssertionFailure()
           << recorded.size() << " recorded bytes are not the first of the " << sent.size()
           << " the client sent";
  return ::testing::AssertionSuccess();
}

// One client attempt against a server: the server's result.
struct Attempt {
  Result<ServerHandshakeResult> server = Error();
  std::vector<uint8_t> client_sent;
};
Attempt Attempt1(const Peers& s, ReplayProtector& replay, const UnixClock& client_clock,
                 const std::vector<uint8_t>* replay_bytes = nullptr,
                 const std::string& server_key = "", const UnixClock& server_clock = nullptr) {
  Attempt a;
  auto [c, srv] = testing::TcpPair();
  auto tap = std::make_shared<Tap>(c);
  auto client = std::async(std::launch::async, [&, tap] {
    if (replay_bytes) {
      tap->Write(*replay_bytes);
      tap->CloseWrite();
      return;
    }
    auto conn = ClientHandshake(tap, ClientConfig(s), client_clock);
    if (conn.ok()) (*conn)->Close();
  });
  a.server = ServerHandshake(srv, ServerConfig(s, server_key), replay, server_clock);
  srv->Close();
  client.get();
  std::lock_guard lock(tap->mu);
  a.client_sent = tap->sent;
  return a;
}

int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(SudokuHandshake, ClockSkewAndReplay) {
  const Peers s{.name = "policy"};
  ReplayProtector replay;
  // Both clocks read one fixed second, so the skew is exact whenever the sides read them.
  const int64_t base = WallNow();
  const UnixClock server = [base] { return base; };
  for (int skew : {-61, 61}) {
    auto a = Attempt1(
        s, replay, [base, skew] { return base + skew; }, nullptr, "", server);
    ASSERT_FALSE(a.server.ok());
    EXPECT_EQ(a.server.error().Text(), "time skew/replay");
    ASSERT_TRUE(Suspicious(a.server.error()));
    EXPECT_TRUE(RecordedFromTheStart(Suspicious(a.server.error())->recorded, a.client_sent));
  }
  // 59 s behind the server's fixed second: inside the window however long each attempt takes
  // on a loaded machine, so the hello sent again is refused for the replay, not the skew.
  auto ok = Attempt1(
      s, replay, [base] { return base - 59; }, nullptr, "", server);
  EXPECT_TRUE(ok.server.ok()) << ok.server.error().Text();
  // The same hello again: refused, and the fallback would get exactly what the peer sent.
  auto again = Attempt1(s, replay, nullptr, &ok.client_sent, "", server);
  ASSERT_FALSE(again.server.ok());
  EXPECT_EQ(again.server.error().Text(), "replay");
  EXPECT_EQ(Suspicious(again.server.error())->recorded, ok.client_sent);
}

TEST(SudokuHandshake, SixtySecondsOfSkewPass) {
  const Peers s{.name = "edge"};
  ReplayProtector replay;
  const int64_t base = WallNow();
  const UnixClock server = [base] { return base; };
  for (int skew : {-60, 60}) {
    auto a = Attempt1(
        s, replay, [base, skew] { return base + skew; }, nullptr, "", server);
    EXPECT_TRUE(a.server.ok()) << skew << " " << a.server.error().Text();
  }
}

TEST(SudokuHandshake, WrongKeyAndGarbageGoToTheFallback) {
  const Peers s{.name = "fallback"};
  ReplayProtector replay;
  auto wrong = Attempt1(s, replay, nullptr, nullptr, "another-key");
  ASSERT_FALSE(wrong.server.ok());
  ASSERT_TRUE(Suspicious(wrong.server.error())) << wrong.server.error().Text();
  EXPECT_TRUE(RecordedFromTheStart(Suspicious(wrong.server.error())->recorded, wrong.client_sent));

  // A legacy head followed by garbage: the recorded bytes start with the whole head.
  std::string head = httpmask::RandomRequestHeader("h:1", "");
  std::vector<uint8_t> bytes(head.begin(), head.end());
  for (int i = 0; i < 3000; i++) bytes.push_back(static_cast<uint8_t>(i * 13));
  auto garbage = Attempt1(s, replay, nullptr, &bytes);
  ASSERT_FALSE(garbage.server.ok());
  auto* d = Suspicious(garbage.server.error());
  ASSERT_TRUE(d) << garbage.server.error().Text();
  ASSERT_GE(d->recorded.size(), head.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), d->recorded.begin()));

  // A line longer than the read buffer: the bytes taken, the cut line included, are kept (the
  // rest still waits on the connection for the relay).
  std::string longhead = "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n\r\n";
  std::vector<uint8_t> lb(longhead.begin(), longhead.end());
  auto cut = Attempt1(s, replay, nullptr, &lb);
  ASSERT_FALSE(cut.server.ok());
  EXPECT_TRUE(cut.server.error().Text().starts_with("invalid http header: "))
      << cut.server.error().Text();
  EXPECT_EQ(Suspicious(cut.server.error())->recorded,
            std::vector<uint8_t>(lb.begin(), lb.begin() + 4096));
}

TEST(SudokuHandshake, SilenceEndsAfterTheTimeout) {
  const Peers s{.name = "silent"};
  auto [c, srv] = testing::TcpPair();
  ReplayProtector replay;
  auto start = Now();
  auto hs = ServerHandshake(srv, ServerConfig(s), replay);
  auto took = Now() - start;
  ASSERT_FALSE(hs.ok());
  EXPECT_TRUE(hs.error().Timeout()) << hs.error().Text();
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST(SudokuHandshake, SessionStartMessages) {
  const Peers s{.name = "session"};
  struct Case {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> msgs;
    SessionType type;
    std::string err;
  };
  const Case cases[] = {
      {{{kKIPSkipped, {1, 2}}, {kKIPSkipped, {}}, {kKIPStartMux, {}}}, SessionType::kMultiplex, ""},
      {{{kKIPStartUoT, {}}}, SessionType::kUoT, ""},
      {{{5, {}}}, SessionType::kTCP, "unknown kip message: 5"},
      {{{kKIPOpenTCP, {7}}},
       SessionType::kTCP,
       "decode target address failed: unknown address type: 7"},
  };
  for (const auto& c : cases) {
    auto [cl, srv] = testing::TcpPair();
    auto client = std::async(std::launch::async, [&, cl = cl] {
      auto conn = ClientHandshake(cl, ClientConfig(s));
      if (!conn.ok()) return conn.error();
      for (const auto& [type, payload] : c.msgs)
        if (Error e = WriteKIPMessage(**conn, type, payload)) return e;
      uint8_t b;
      (*conn)->Read({&b, 1});  // until the server closes
      return Error();
    });
    ReplayProtector replay;
    auto hs = ServerHandshake(srv, ServerConfig(s), replay);
    ASSERT_TRUE(hs.ok()) << hs.error().Text();
    auto sess = ReadServerSession(hs->conn, hs->meta);
    if (c.err.empty()) {
      ASSERT_TRUE(sess.ok()) << sess.error().Text();
      EXPECT_EQ(sess->type, c.type);
    } else {
      EXPECT_EQ(sess.error().Text(), c.err);
    }
    hs->conn->Close();
    EXPECT_FALSE(client.get());
  }
}

// The handshaken channel (record layer over the codecs over TCP) in the conformance suite, with
// the packed and the pure downlink.
net::conntest::ConnPair ChannelPair(bool pure) {
  auto [c, srv] = testing::TcpPair();
  if (!c || !srv) return {};
  Peers s{.name = "conformance", .pure = pure};
  auto client =
      std::async(std::launch::async, [&s, c = c] { return ClientHandshake(c, ClientConfig(s)); });
  ReplayProtector replay;
  auto hs = ServerHandshake(srv, ServerConfig(s), replay);
  auto cl = client.get();
  if (!hs.ok() || !cl.ok()) return {};
  hs->conn->SetReadDeadline(kNoDeadline);
  return {*cl, hs->conn};
}

CONN_CONFORMANCE(SudokuChannelPacked, {.make = [] { return ChannelPair(false); }});
CONN_CONFORMANCE(SudokuChannelPure, {.make = [] { return ChannelPair(true); }});

}  // namespace
}  // namespace torvane::transport::sudoku
