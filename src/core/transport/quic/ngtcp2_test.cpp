// The stack against ngtcp2's example client and server (gtlsclient, gtlsserver, on GnuTLS),
// both directions: HTTP/3 GETs checked by hash with each TLS 1.3 suite forced, with loss both
// ways, Retry, key updates, migration, a peer without connection IDs, and a small path.
// Under CI=true a missing peer fails the test instead of skipping it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/component/tls/ticket.h"
#include "core/transport/quic/errors.h"
#include "core/transport/quic/fixture_test.h"
#include "core/transport/quic/h3lite_test.h"
#include "core/transport/quic/udp_batch.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::transport::quic::ngtcp2_test {
namespace {

bool Ci() {
  const char* v = std::getenv("CI");
  return v && std::string(v) == "true";
}

std::string Missing() {
  for (const char* p : {"gtlsclient", "gtlsserver"})
    if (!torvane::testing::HaveProgram(p))
      return std::string(p) + " is not installed (Debian packages ngtcp2-client, ngtcp2-server)";
  return "";
}

#define REQUIRE_NGTCP2()               \
  do {                                 \
    const std::string why = Missing(); \
    if (!why.empty()) {                \
      if (Ci()) FAIL() << why;         \
      GTEST_SKIP() << why;             \
    }                                  \
  } while (0)

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

std::string Sha256(ByteView b) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (uint8_t c : md) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

const char* const kCiphers[] = {"AES-128-GCM", "AES-256-GCM", "CHACHA20-POLY1305"};

std::string Priority(const std::string& cipher) {
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + cipher;
}

uint16_t CipherId(const std::string& cipher) {
  return cipher == "AES-128-GCM" ? 0x1301 : cipher == "AES-256-GCM" ? 0x1302 : 0x1303;
}

[[maybe_unused]] ContextPtr Timeout(Duration d = seconds(30)) {
  static std::vector<CancelFunc>* keep = new std::vector<CancelFunc>;
  auto [ctx, cancel] = WithTimeout(Background(), d);
  keep->push_back(cancel);
  return ctx;
}

// gtlsserver serving one file from its folder.
struct NgServer {
  explicit NgServer(const Bytes& body, std::vector<std::string> extra = {}) : peer("gtlsserver") {
    const auto& dir = peer.Dir();
    key = dir.Write("key.pem", fixture::Leaf().key);
    cert = dir.Write("cert.pem", fixture::Leaf().cert);
    dir.Write("file", std::string(body.begin(), body.end()));
    ok = peer.Start(
        [&](uint16_t port) {
          std::vector<std::string> argv = {"gtlsserver",     "-q", "--no-quic-dump",
                                           "--no-http-dump", "-d", dir.Path()};
          argv.insert(argv.end(), extra.begin(), extra.end());
          argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), key, cert});
          return argv;
        },
        torvane::testing::Proto::UDP);
  }
  net::Addr Addr() const {
    return net::Addr::UDP(net::AddrPort(net::IP::V4(127, 0, 0, 1), peer.Port()));
  }
  torvane::testing::Peer peer;
  std::string key, cert;
  bool ok = false;
};

// Our client: one GET over a fresh connection (in 0-RTT with early); the body, and the
// connection's state and statistics once it arrived.
Result<Bytes> OurGet(const NgServer& s, Config cfg = {}, ConnectionState* state = nullptr,
                     ConnectionStats* stats = nullptr,
                     std::shared_ptr<tls::ClientConfig> tls = fixture::ClientTls({"h3"}),
                     bool early = false, bool wait_handshake = false,
                     std::optional<net::Addr> via = std::nullopt) {
  auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
  auto c = Dial(ctx, fixture::Udp(), via ? *via : s.Addr(), tls, cfg, early);
  cancel();
  if (!c.ok()) return c.error();
  if (wait_handshake && !(*c)->HandshakeComplete()->WaitFor(seconds(20)))
    return (*c)->Err() ? (*c)->Err() : Error::New("no handshake");
  if (wait_handshake && (*c)->Err()) return (*c)->Err();
  auto control = h3lite::OpenControl(**c);
  if (!control.ok()) return control.error();
  auto body = h3lite::Get(**c, "localhost:" + std::to_string(s.peer.Port()), "/file");
  if (state) *state = (*c)->State();
  if (stats) *stats = (*c)->Stats();
  (*c)->CloseWithError(0x100, "");  // H3_NO_ERROR
  return body;
}

TEST(QuicNgtcp2, OurClientGetsFromGtlsserverWithEachSuite) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(1 << 20, 1);
  for (const char* cipher : kCiphers) {
    SCOPED_TRACE(cipher);
    NgServer s(body, {"--ciphers=" + Priority(cipher)});
    ASSERT_TRUE(s.ok) << s.peer.Output();
    ConnectionState st;
    auto got = OurGet(s, {}, &st);
    ASSERT_TRUE(got.ok()) << got.error().Text() << "\n" << s.peer.Output();
    EXPECT_EQ(Sha256(*got), Sha256(body));
    EXPECT_EQ(st.cipher_suite, CipherId(cipher));
    EXPECT_EQ(st.alpn, "h3");
  }
}

// Our listener answering every request stream with the body; the connections it accepted.
struct OurServer {
  explicit OurServer(Bytes b, Config cfg = {},
                     std::shared_ptr<tls::ServerConfig> tls = fixture::ServerTls({"h3"}))
      : body(std::move(b)), server(cfg, std::move(tls)) {
    loop = std::async(std::launch::async, [this] {
      for (;;) {
        auto c = server.ln->Accept(Background());
        if (!c.ok()) return;
        {
          std::lock_guard lk(mu);
          states.push_back((*c)->State());
          conns.push_back(*c);
        }
        ++accepted;
        serving.push_back(std::async(std::launch::async, [this, c = *c] {
          auto control = h3lite::OpenControl(*c);
          std::vector<std::future<void>> streams;
          for (;;) {
            auto s = c->AcceptStream(Background());
            if (!s.ok()) break;
            streams.push_back(std::async(std::launch::async, [this, s = *s] {
              if (Error e = h3lite::Respond(*s, body)) {
                std::lock_guard lk(mu);
                failures.push_back(e.Text());
              }
            }));
          }
        }));
      }
    });
  }
  ~OurServer() {
    server.ln->Close();
    loop.wait();
  }
  uint16_t Port() const { return server.addr.AddrPort().Port(); }
  std::vector<ConnectionState> States() {
    std::lock_guard lk(mu);
    return states;
  }
  std::vector<ConnectionPtr> Conns() {
    std::lock_guard lk(mu);
    return conns;
  }
  Bytes body;
  fixture::Server server;
  std::atomic<int> accepted{0};
  std::mutex mu;
  std::vector<ConnectionState> states;  // of each connection accepted, at its handshake's end
  std::vector<ConnectionPtr> conns;
  std::vector<std::string> failures;  // of responses that did not go out whole
  std::vector<std::future<void>> serving;
  std::future<void> loop;
};

// gtlsclient fetching /file from our server; its exit status and the file it saved.
struct ClientRun {
  int status = -1;
  Bytes got;
  std::string out;
};

ClientRun NgGet(uint16_t port, const std::string& extra = "", bool quiet = true) {
  torvane::testing::TempDir dir("gtlsclient");
  ClientRun r;
  const std::string cmd = std::string("timeout 180 gtlsclient ") + (quiet ? "-q " : "") +
                          "--exit-on-all-streams-close --no-quic-dump "
                          "--no-http-dump --download=" +
                          dir.Path() + " " + extra + " 127.0.0.1 " + std::to_string(port) +
                          " https://localhost:" + std::to_string(port) + "/file 2>&1";
  auto res = torvane::testing::Run(cmd);
  r.status = res.status;
  r.out = res.out;
  const std::string file = dir.Read("file");
  r.got.assign(file.begin(), file.end());
  return r;
}

TEST(QuicNgtcp2, GtlsclientGetsFromOurServerWithEachSuite) {
  REQUIRE_NGTCP2();
  OurServer s(Pattern(1 << 20, 2));
  for (const char* cipher : kCiphers) {
    SCOPED_TRACE(cipher);
    ClientRun r = NgGet(s.Port(), std::string("--ciphers=") + Priority(cipher));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Sha256(r.got), Sha256(s.body)) << r.out;
  }
}

// Their options, each a download of 4 MiB from our server. The client's moves to a new
// address come while it uploads a body: its path changes only when it sends (ngtcp2's client
// drops what reaches its old address), so a download alone would leave it silent on the new one.
TEST(QuicNgtcp2, GtlsclientOptionsAgainstOurServer) {
  REQUIRE_NGTCP2();
  torvane::testing::TempDir upload("upload");
  const Bytes up = Pattern(32 << 20, 9);
  const std::string post =
      " -m POST --data=" + upload.Write("body", std::string(up.begin(), up.end())) + " ";
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"10% loss both ways", "--tx-loss=0.1 --rx-loss=0.1"},
      {"key update", "--key-update=100ms"},
      {"new local address", "--change-local-addr=100ms" + post},
      {"NAT rebinding", "--change-local-addr=100ms --nat-rebinding" + post},
      {"zero-length connection ID", "--scid=\"\""},
      {"small packets, no PMTUD", "--max-udp-payload-size=1200 --no-pmtud"},
      {"an unknown version first", "-v 0x1a2a3a4a --preferred-versions=v1"},
  };
  OurServer s(Pattern(4 << 20, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = NgGet(s.Port(), c.args);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Sha256(r.got), Sha256(s.body)) << r.got.size() << " bytes\n" << r.out.substr(0, 4000);
  }
}

TEST(QuicNgtcp2, OurAddressValidationWithRetry) {
  REQUIRE_NGTCP2();
  Config cfg;
  cfg.RequireAddressValidation = true;
  OurServer s(Pattern(100000, 4), cfg);
  ClientRun r = NgGet(s.Port());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Sha256(r.got), Sha256(s.body));
}

TEST(QuicNgtcp2, OurClientWithLossRetryAndKeyUpdates) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(4 << 20, 5);
  {
    SCOPED_TRACE("10% loss both ways");
    NgServer s(body, {"--tx-loss=0.1", "--rx-loss=0.1"});
    ASSERT_TRUE(s.ok) << s.peer.Output();
    auto got = OurGet(s);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Sha256(*got), Sha256(body));
  }
  {
    SCOPED_TRACE("Retry");
    NgServer s(body, {"-V"});
    ASSERT_TRUE(s.ok) << s.peer.Output();
    auto got = OurGet(s);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Sha256(*got), Sha256(body));
  }
  {
    SCOPED_TRACE("our key updates");
    NgServer s(body);
    ASSERT_TRUE(s.ok) << s.peer.Output();
    Config cfg;
    cfg.KeyUpdateInterval = 8;  // every 8 packets sealed (a download acknowledges once a batch)
    ConnectionStats stats;
    auto got = OurGet(s, cfg, nullptr, &stats);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Sha256(*got), Sha256(body));
    EXPECT_GE(stats.key_updates, 3u);
  }
}

// 0-RTT with gtlsserver: a resumed connection sends its GET as early data and the server takes
// it; a restarted server (a new ticket key) refuses it, the connection ends with "0-RTT
// rejected" (a relay holds the server's answers until the GET went in 0-RTT), and a new one gets
// the file. An early dial with the same ticket that waits for the handshake before its GET sent
// nothing in 0-RTT: the refusal does not end it.
TEST(QuicNgtcp2, OurClientZeroRttWithGtlsserver) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(200000, 6);
  auto tls = fixture::ClientTls({"h3"});
  tls->sessions = std::make_shared<tls::SessionCache>();
  {
    NgServer s(body);
    ASSERT_TRUE(s.ok) << s.peer.Output();
    ConnectionState st;
    auto got = OurGet(s, {}, &st, nullptr, tls);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_FALSE(st.resumed);
    ASSERT_TRUE(tls->sessions->Get("localhost").has_value()) << "no ticket from gtlsserver";

    got = OurGet(s, {}, &st, nullptr, tls, true);
    ASSERT_TRUE(got.ok()) << got.error().Text() << "\n" << s.peer.Output();
    EXPECT_EQ(Sha256(*got), Sha256(body));
    EXPECT_TRUE(st.resumed);
    EXPECT_TRUE(st.used_0rtt);
  }
  NgServer restarted(body);
  ASSERT_TRUE(restarted.ok) << restarted.peer.Output();
  auto waiting = std::make_shared<tls::ClientConfig>(*tls);
  waiting->sessions = std::make_shared<tls::SessionCache>();
  waiting->sessions->Put("localhost", *tls->sessions->Get("localhost"));
  {
    std::atomic<bool> zero_rtt{false};
    fixture::HoldingRelay relay(restarted.Addr(), [&](bool from_client, ByteView dg) {
      if (from_client && fixture::HasZeroRtt(dg)) zero_rtt = true;
      return !from_client;
    });
    auto get = std::async(std::launch::async, [&] {
      return OurGet(restarted, {}, nullptr, nullptr, tls, true, false, relay.Addr());
    });
    EXPECT_TRUE(torvane::testing::Eventually([&] { return zero_rtt.load(); }));
    relay.Release();
    auto refused = get.get();
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), ErrZeroRTTRejected)) << refused.error().Text();
    EXPECT_TRUE(IsQUICRetryError(refused.error()));
  }
  {
    ConnectionState st;
    auto waited = OurGet(restarted, {}, &st, nullptr, waiting, true, true);
    ASSERT_TRUE(waited.ok()) << waited.error().Text() << "\n" << restarted.peer.Output();
    EXPECT_EQ(Sha256(*waited), Sha256(body));
    EXPECT_TRUE(st.handshake_complete);
    EXPECT_FALSE(st.used_0rtt);
  }
  ConnectionState st;
  auto again = OurGet(restarted, {}, &st, nullptr, tls);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(Sha256(*again), Sha256(body));
  EXPECT_FALSE(st.used_0rtt);
}

// 0-RTT with gtlsclient: its second run resumes from --session-file and --tp-file and sends
// the request as early data, which our server takes; a server with a new ticket key refuses
// it and the request still arrives (in 1-RTT).
TEST(QuicNgtcp2, GtlsclientZeroRttWithOurServer) {
  REQUIRE_NGTCP2();
  torvane::testing::TempDir dir("gtlsclient-0rtt");
  const std::string resume =
      "--session-file=" + (dir / "session") + " --tp-file=" + (dir / "tp") + " ";
  auto tls = [] {
    auto c = fixture::ServerTls({"h3"});
    c->session_tickets = std::make_shared<tls::TicketSealer>();
    return c;
  };
  Config cfg;
  cfg.Allow0RTT = true;
  {
    OurServer s(Pattern(300000, 7), cfg, tls());
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      ClientRun r = NgGet(s.Port(), resume);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(Sha256(r.got), Sha256(s.body)) << r.out;
    }
    const auto states = s.States();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_FALSE(states[0].resumed);
    EXPECT_TRUE(states[1].resumed);
    EXPECT_TRUE(states[1].used_0rtt);
  }
  OurServer restarted(Pattern(300000, 8), cfg, tls());
  ClientRun r = NgGet(restarted.Port(), resume);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Sha256(r.got), Sha256(restarted.body)) << r.out;
  const auto states = restarted.States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_FALSE(states[0].used_0rtt);
}

// Key updates, Retry and moves to new addresses while 64 MiB come down, both directions. The
// client's moves come while it also uploads: ngtcp2's client sends from its new address only
// what it has to send (with NAT rebinding it starts no path validation, and it drops what
// reaches its old address unacknowledged), so a bare download would leave it silent there.
constexpr size_t kLong = 64 << 20;

TEST(QuicNgtcp2, GtlsclientLongDownloadFromOurServer) {
  REQUIRE_NGTCP2();
  torvane::testing::TempDir upload("upload");
  const Bytes up = Pattern(16 << 20, 12);
  const std::string post =
      " -m POST --data=" + upload.Write("body", std::string(up.begin(), up.end())) + " ";
  Config cfg;
  cfg.RequireAddressValidation = true;
  OurServer s(Pattern(kLong, 10), cfg);
  const struct {
    const char* name;
    std::string args;
  } cases[] = {
      {"Retry, then their key update", "--key-update=300ms"},
      {"new local address", "--change-local-addr=300ms" + post},
      {"NAT rebinding", "--change-local-addr=300ms --nat-rebinding" + post},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun r = NgGet(s.Port(), c.args);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
    EXPECT_EQ(Sha256(r.got), Sha256(s.body)) << r.got.size() << " bytes";
  }
  std::lock_guard lk(s.mu);
  EXPECT_TRUE(s.failures.empty()) << s.failures.front();
}

TEST(QuicNgtcp2, OurClientLongDownloadFromGtlsserver) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(kLong, 11);
  NgServer s(body, {"-V"});
  ASSERT_TRUE(s.ok) << s.peer.Output();
  Config cfg;
  // Every 20 packets sealed: a download's own packets are its ACKs, one for each batch of
  // datagrams read, and a loaded machine reads larger batches.
  cfg.KeyUpdateInterval = 20;
  ConnectionStats stats;
  auto got = OurGet(s, cfg, nullptr, &stats);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Sha256(*got), Sha256(body));
  EXPECT_GE(stats.key_updates, 3u);
}

// 64 MiB both ways with our sends batched into GSO trains and with GSO off: gtlsclient
// downloads from our server, our client downloads from gtlsserver (our side then sends ACKs
// and receives in batches).
TEST(QuicNgtcp2, LongTransfersWithGsoOnAndOff) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(kLong, 13);
  for (const bool gso : {true, false}) {
    SCOPED_TRACE(gso ? "GSO on" : "GSO off");
    Config cfg;
    cfg.DisableGSO = !gso;
    {
      OurServer s(body, cfg);
      ClientRun r = NgGet(s.Port());
      EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
      EXPECT_EQ(Sha256(r.got), Sha256(body)) << r.got.size() << " bytes";
      const uint64_t trains = detail::GsoTrainsSentFrom(s.server.addr);
      if (gso)
        EXPECT_GT(trains, 0u);
      else
        EXPECT_EQ(trains, 0u);
    }
    NgServer s(body);
    ASSERT_TRUE(s.ok) << s.peer.Output();
    auto got = OurGet(s, cfg);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Sha256(*got), Sha256(body));
  }
}

// A device that cannot segment fails a GSO send with EIO: the socket sends the train one
// datagram at a time, keeps GSO off, and the download arrives whole.
TEST(QuicNgtcp2, GsoFailureFallsBackToPlainSends) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(8 << 20, 14);
  OurServer s(body);
  const uint64_t fallbacks = detail::Counters().gso_fallbacks.load();
  detail::FailGsoForTesting(1);
  ClientRun r = NgGet(s.Port());
  detail::FailGsoForTesting(0);
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
  EXPECT_EQ(Sha256(r.got), Sha256(body));
  EXPECT_EQ(detail::Counters().gso_fallbacks.load(), fallbacks + 1);
}

// ECN both ways: ngtcp2 marks its packets ECT(0) and validates the counts our ACK_ECN frames
// report ("path is ECN capable" in its log); we validate the counts of its ACK_ECN frames.
// With ECN off neither side sees counts of ours.
TEST(QuicNgtcp2, EcnCountsReachThePeer) {
  REQUIRE_NGTCP2();
  const Bytes body = Pattern(256 << 10, 15);
  Config on;
  on.DisableECN = false;
  {
    SCOPED_TRACE("gtlsclient from our server");
    OurServer s(body, on);
    ClientRun r = NgGet(s.Port(), "", false);
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
    EXPECT_EQ(Sha256(r.got), Sha256(body));
    EXPECT_NE(r.out.find("path is ECN capable"), std::string::npos) << r.out.substr(0, 4000);
    const auto conns = s.Conns();
    ASSERT_EQ(conns.size(), 1u);
    const ConnectionStats st = conns[0]->Stats();
    EXPECT_GT(st.ecn_ect0_received, 0u);
    EXPECT_GT(st.ecn_ect0_acked, 0u);
    EXPECT_TRUE(st.ecn_capable);
    EXPECT_FALSE(st.ecn_failed);
  }
  {
    SCOPED_TRACE("our client from gtlsserver");
    torvane::testing::Peer peer("gtlsserver");
    const auto& dir = peer.Dir();
    const std::string key = dir.Write("key.pem", fixture::Leaf().key);
    const std::string cert = dir.Write("cert.pem", fixture::Leaf().cert);
    dir.Write("file", std::string(body.begin(), body.end()));
    ASSERT_TRUE(peer.Start(
        [&](uint16_t port) {
          return std::vector<std::string>{
              "gtlsserver", "--no-quic-dump", "--no-http-dump",     "-d",
              dir.Path(),   "127.0.0.1",      std::to_string(port), key,
              cert};
        },
        torvane::testing::Proto::UDP))
        << peer.Output();
    auto [ctx, cancel] = WithTimeout(Background(), seconds(20));
    auto c = Dial(ctx, fixture::Udp(),
                  net::Addr::UDP(net::AddrPort(net::IP::V4(127, 0, 0, 1), peer.Port())),
                  fixture::ClientTls({"h3"}), on);
    cancel();
    ASSERT_TRUE(c.ok()) << c.error().Text();
    auto control = h3lite::OpenControl(**c);  // kept open: it is a critical stream
    ASSERT_TRUE(control.ok());
    auto got = h3lite::Get(**c, "localhost:" + std::to_string(peer.Port()), "/file");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(Sha256(*got), Sha256(body));
    const ConnectionStats st = (*c)->Stats();
    (*c)->CloseWithError(0x100, "");
    EXPECT_GT(st.ecn_ect0_received, 0u);
    EXPECT_TRUE(st.ecn_capable);
    EXPECT_TRUE(torvane::testing::Eventually([&] {
      return peer.Output().find("path is ECN capable") != std::string::npos;
    })) << peer.Output().substr(0, 4000);
  }
  {
    SCOPED_TRACE("ECN off");
    OurServer s(body);
    ClientRun r = NgGet(s.Port(), "", false);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("path is ECN capable"), std::string::npos);
    const auto conns = s.Conns();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0]->Stats().ecn_ect0_received, 0u);
    EXPECT_EQ(conns[0]->Stats().ecn_ect0_acked, 0u);
  }
}

}  // namespace
}  // namespace torvane::transport::quic::ngtcp2_test
