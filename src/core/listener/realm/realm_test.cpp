// The rendezvous service against curl: every route with its statuses and bodies, the event
// stream, the 10 s answer of a connect the server never answers, the limits, and our own
// registration client answering a punch; over TLS, HTTP/2 by ALPN (curl --http2, our client,
// and our client against nghttpd). The service listens on loopback ports of its own.
#include "core/listener/realm/realm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/yaml.h"
#include "core/common/net/socket.h"
#include "core/component/tls/testpki_test.h"
#include "core/component/tls/tls_client.h"
#include "core/listener/listener.h"
#include "core/transport/hysteria2/realm.h"
#include "testing/command.h"
#include "testing/peer.h"
#include "testing/require.h"
#include "testing/temp_dir.h"

namespace torvane::listener::realm {
namespace {

namespace hy2 = transport::hysteria2;

const std::string kToken = "realm-secret";
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kObfs = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string version;  // curl's %{http_version}: "1.1", "2"
};

const tls::testpki::Issued& Leaf() {
  static const tls::testpki::PKI pki;
  static const auto leaf = pki.Leaf(tls::testpki::KeyType::ECDSA256);
  return leaf;
}

// Client TLS settings for the tests' certificate (unverified) offering alpn.
tls::TLSClientConfigPtr ClientTLS(std::vector<std::string> alpn) {
  tls::TLSClientOptions o;
  o.ServerName = "localhost";
  o.InsecureSkipVerify = true;
  o.NextProtos = std::move(alpn);
  return *tls::NewTLSClientConfig(o);
}

class RealmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TORVANE_REQUIRE_PROGRAMS("curl");
    Start(Settings());
  }

  static config::Hysteria2RealmServer Settings() {
    config::Hysteria2RealmServer s;
    s.Enable = true;
    s.Listen = "127.0.0.1:0";
    s.Token = kToken;
    s.MaxRealms = 65536;
    s.MaxRealmsPerIP = 4;
    s.RealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
    return s;
  }

  void Start(const config::Hysteria2RealmServer& s) {
    if (l_) l_->Close();
    auto l = New(s, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Text();
    l_ = *l;
    base_ = (s.Certificate.empty() ? "http://" : "https://") + l_->AddrList().front().String();
  }

  // The service under TLS with the tests' certificate, offering alpn.
  void StartTLS(std::vector<std::string> alpn = {"h2", "http/1.1"}) {
    auto s = Settings();
    s.Certificate = Leaf().cert;
    s.PrivateKey = Leaf().key;
    s.ALPN = std::move(alpn);
    Start(s);
  }

  // curl with the method, path, bearer token, body and extra header; the status, body and
  // content type.
  Reply Curl(const std::string& method, const std::string& path, const std::string& bearer = "",
             const std::optional<std::string>& body = std::nullopt,
             const std::string& header = "") {
    std::string cmd = "curl -s -m 30" + curl_opts_ + " -X " + method + " -o " +
                      (dir_.Path() + "/" + "body") +
                      " -w '%{http_code} %{http_version} %{content_type}' '" + base_ + path + "'";
    if (!bearer.empty()) cmd += " -H 'Authorization: Bearer " + bearer + "'";
    if (!header.empty()) cmd += " -H '" + header + "'";
    if (body) {
      const std::string file = (dir_.Path() + "/" + "req-" + std::to_string(++n_));
      std::ofstream(file) << *body;
      cmd += " -H 'Content-Type: application/json' --data-binary @" + file;
    }
    auto r = torvane::testing::Run(cmd);
    Reply out;
    std::istringstream in(r.out);
    in >> out.status >> out.version >> out.content_type;
    std::ifstream f((dir_.Path() + "/" + "body"));
    out.body.assign(std::istreambuf_iterator<char>(f), {});
    return out;
  }

  static std::string Err(const std::string& code, const std::string& msg) {
    return R"({"error":")" + code + R"(","message":")" + msg + "\"}\n";
  }

  // Registers realm with one address; the session token.
  std::string Register(const std::string& realm, const std::string& addr = "192.0.2.1:443",
                       const std::string& header = "") {
    auto r = Curl("POST", "/v1/" + realm, kToken, R"({"addresses":[")" + addr + "\"]}", header);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = ParseJson(r.body);
    if (!j.ok() || !j->contains("session_id")) return "";
    return (*j)["session_id"].get<std::string>();
  }

  void RegisterAndPunch(transport::hysteria2::RealmConfig c);
  void PunchAnswered(const std::string& realm, const std::string& session,
                     const std::string& stream);

  std::string ConnectBody(const std::string& nonce = kNonce) {
    return R"({"addresses":["198.51.100.7:5000"],"nonce":")" + nonce + R"(","obfs":")" + kObfs +
           "\"}";
  }

  torvane::testing::TempDir dir_{"realm"};
  ListenerPtr l_;
  std::string base_;
  std::string curl_opts_;  // e.g. " -k --http2"
  int n_ = 0;
};

TEST_F(RealmTest, RegisterHeartbeatDeregister) {
  auto r = Curl("POST", "/v1/home", kToken, R"({"Addresses":["192.0.2.1:443","[::1]:443"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto j = ParseJson(r.body);
  ASSERT_TRUE(j.ok());
  const std::string token = (*j)["session_id"].get<std::string>();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(r.body, R"({"session_id":")" + token +
                        R"(","ttl":60})"
                        "\n");

  EXPECT_EQ(Curl("POST", "/v1/home", kToken, R"({"addresses":["192.0.2.2:1"]})").body,
            Err("realm_taken", "realm already registered"));
  // A heartbeat renews with or without addresses; an empty list is refused.
  for (std::optional<std::string> body : std::vector<std::optional<std::string>>{
           std::nullopt, "{}", R"({"addresses":null})", R"({"addresses":["192.0.2.9:9"]})"}) {
    auto h = Curl("POST", "/v1/home/heartbeat", token, body);
    EXPECT_EQ(h.status, 200) << body.value_or("(none)");
    EXPECT_EQ(h.body, "{\"ttl\":60}\n");
  }
  EXPECT_EQ(Curl("POST", "/v1/home/heartbeat", token, R"({"addresses":[]})").body,
            Err("bad_request", "at least one address required"));
  // A session token is good on its own realm's paths only.
  std::string other = Register("other");
  EXPECT_EQ(Curl("POST", "/v1/home/heartbeat", other).body,
            Err("invalid_token", "invalid session token"));
  EXPECT_EQ(Curl("DELETE", "/v1/other", token).status, 401);

  auto d = Curl("DELETE", "/v1/home", token);
  EXPECT_EQ(d.status, 204);
  EXPECT_EQ(d.body, "");
  EXPECT_EQ(Curl("POST", "/v1/home/heartbeat", token).status, 401);
  EXPECT_FALSE(Register("home").empty());
}

TEST_F(RealmTest, RefusalsTable) {
  std::string session = Register("taken");
  const std::string nine = R"({"addresses":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4",)"
                           R"("1.1.1.1:5","1.1.1.1:6","1.1.1.1:7","1.1.1.1:8","1.1.1.1:9"]})";
  struct Case {
    std::string method, path, bearer;
    std::optional<std::string> body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/a", "", R"({"addresses":["1.1.1.1:1"]})", 401,
       Err("invalid_token", "invalid realm token")},
      {"POST", "/v1/a", "wrong", R"({"addresses":["1.1.1.1:1"]})", 401,
       Err("invalid_token", "invalid realm token")},
      {"POST", "/v1/-a", kToken, R"({"addresses":["1.1.1.1:1"]})", 400,
       Err("bad_request", "invalid realm name")},
      {"POST", "/v1/a.b", kToken, R"({"addresses":["1.1.1.1:1"]})", 400,
       Err("bad_request", "invalid realm name")},
      {"POST", "/v1/" + std::string(65, 'a'), kToken, R"({"addresses":["1.1.1.1:1"]})", 400,
       Err("bad_request", "invalid realm name")},
      {"POST", "/v1/a", kToken, std::nullopt, 400, Err("bad_request", "invalid json")},
      {"POST", "/v1/a", kToken, "{", 400, Err("bad_request", "invalid json")},
      {"POST", "/v1/a", kToken, R"({"addresses":"1.1.1.1:1"})", 400,
       Err("bad_request", "invalid json")},
      {"POST", "/v1/a", kToken,
       R"({"addresses":["1.1.1.1:1"],"pad":")" + std::string(5000, 'x') + "\"}", 400,
       Err("bad_request", "invalid json")},
      {"POST", "/v1/a", kToken, "{}", 400, Err("bad_request", "at least one address required")},
      {"POST", "/v1/a", kToken, R"({"addresses":[]})", 400,
       Err("bad_request", "at least one address required")},
      {"POST", "/v1/a", kToken, nine, 400, Err("bad_request", "too many addresses (max 8)")},
      {"POST", "/v1/a", kToken, R"({"addresses":["1.2.3.4"]})", 400,
       Err("bad_request", "invalid address: 1.2.3.4")},
      {"POST", "/v1/a", kToken, R"({"addresses":["example.com:80"]})", 400,
       Err("bad_request", "invalid address: example.com:80")},
      {"GET", "/v1/a", kToken, std::nullopt, 405, Err("bad_request", "method not allowed")},
      {"PUT", "/v1/a/connect", kToken, std::nullopt, 405, Err("bad_request", "method not allowed")},
      {"POST", "/v1/a/other", kToken, std::nullopt, 404, Err("not_found", "unknown path")},
      {"GET", "/v2", kToken, std::nullopt, 404, Err("not_found", "unknown path")},
      // Connect: tokens, the hexadecimal fields, an unknown realm.
      {"POST", "/v1/taken/connect", "", ConnectBody(), 401,
       Err("invalid_token", "invalid realm token")},
      {"POST", "/v1/taken/connect", session, ConnectBody(), 401,
       Err("invalid_token", "invalid realm token")},
      {"POST", "/v1/taken/connect", kToken, ConnectBody(kNonce.substr(1)), 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"POST", "/v1/taken/connect", kToken, ConnectBody(kNonce.substr(1) + "g"), 400,
       Err("bad_request", "nonce must be valid hex")},
      {"POST", "/v1/taken/connect", kToken,
       R"({"addresses":["1.1.1.1:1"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs.substr(1) +
           "\"}",
       400, Err("bad_request", "obfs must be 64 hex characters")},
      {"POST", "/v1/nobody/connect", kToken, ConnectBody(), 404,
       Err("realm_not_found", "realm not registered")},
      // Connect responses: the nonce first, then the session, then the body.
      {"POST", "/v1/taken/connects/xyz", session, R"({"addresses":["1.1.1.1:1"]})", 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"POST", "/v1/taken/connects/" + kNonce, kToken, R"({"addresses":["1.1.1.1:1"]})", 401,
       Err("invalid_token", "invalid session token")},
      {"POST", "/v1/taken/connects/" + kNonce, session, std::nullopt, 400,
       Err("bad_request", "invalid json")},
      {"POST", "/v1/taken/connects/" + kNonce, session, R"({"addresses":["1.1.1.1:1"]})", 404,
       Err("attempt_not_found", "no pending attempt for nonce")},
      // "bearer" in lower case is no token.
      {"GET", "/v1/taken/events", "", std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
  };
  for (const Case& c : cases) {
    auto r = Curl(c.method, c.path, c.bearer, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path.substr(0, 80);
    EXPECT_EQ(r.body, c.answer) << c.method << " " << c.path.substr(0, 80);
  }
  auto lower =
      Curl("GET", "/v1/taken/events", "", std::nullopt, "Authorization: bearer " + session);
  EXPECT_EQ(lower.status, 401);
}

TEST_F(RealmTest, EmptyTokenAndEmptyPattern) {
  auto s = Settings();
  s.Token = "";
  s.RealmNamePattern = "";
  Start(s);
  EXPECT_EQ(Curl("POST", "/v1/a.b", "", R"({"addresses":["1.1.1.1:1"]})").body,
            Err("invalid_token", "invalid realm token"));
  EXPECT_EQ(Curl("POST", "/v1/a.b/connect", "", ConnectBody()).status, 401);
  s.Token = kToken;
  Start(s);
  EXPECT_FALSE(Register("a.b").empty());  // the empty pattern takes every name
  EXPECT_FALSE(Register("-x").empty());

  s.RealmNamePattern = "([a-";
  auto bad = New(s, nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("invalid realm name pattern \"([a-\": ", 0), 0u)
      << bad.error().Text();
}

TEST_F(RealmTest, LimitsAndClientAddress) {
  auto s = Settings();
  s.MaxRealmsPerIP = 1;
  s.TrustedProxyHeader = "X-Forwarded-For";
  Start(s);
  // Behind a proxy: the first address of the header is the client's.
  EXPECT_FALSE(Register("p1", "1.1.1.1:1", "X-Forwarded-For: 10.0.0.1, 10.0.0.2").empty());
  EXPECT_EQ(
      Curl("POST", "/v1/p2", kToken, R"({"addresses":["1.1.1.1:1"]})", "X-Forwarded-For: 10.0.0.1")
          .body,
      Err("ip_limit_reached", "per-ip realm limit reached"));
  EXPECT_FALSE(Register("p3", "1.1.1.1:1", "X-Forwarded-For: [::ffff:10.0.0.2]:99").empty());
  // A value that is no address falls back to the peer (127.0.0.1), whose one realm this is.
  std::string mine = Register("p4", "1.1.1.1:1", "X-Forwarded-For: not-an-ip");
  EXPECT_EQ(Curl("POST", "/v1/p5", kToken, R"({"addresses":["1.1.1.1:1"]})").status, 429);
  // A deregistration frees the count.
  EXPECT_EQ(Curl("DELETE", "/v1/p4", mine).status, 204);
  EXPECT_FALSE(Register("p5").empty());

  s = Settings();
  s.MaxRealms = 2;
  Start(s);
  Register("g1");
  Register("g2");
  EXPECT_EQ(Curl("POST", "/v1/g3", kToken, R"({"addresses":["1.1.1.1:1"]})").body,
            Err("realm_limit_reached", "global realm limit reached"));
}

// Runs curl for a long request on a thread of its own.
struct LongCurl {
  std::thread t;
  torvane::testing::CommandResult r;
  explicit LongCurl(std::string cmd)
      : t([this, cmd = std::move(cmd)] { r = torvane::testing::Run(cmd); }) {}
  ~LongCurl() {
    if (t.joinable()) t.join();
  }
  void Join() { t.join(); }
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits (generously) until the file holds n copies of what.
bool WaitFor(const std::string& path, const std::string& what, size_t n) {
  for (int i = 0; i < 1500; ++i) {
    if (Count(ReadFile(path), what) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The client's connect reaches the server's event stream (written to the file stream) as the
// first punch; the server answers at connects/{nonce} with fresh addresses, which the client
// gets.
void RealmTest::PunchAnswered(const std::string& realm, const std::string& session,
                              const std::string& stream) {
  LongCurl connect("curl -s" + curl_opts_ + " -m 30 -H 'Authorization: Bearer " + kToken +
                   "' -d '" + ConnectBody() + "' " + base_ + "/v1/" + realm + "/connect");
  ASSERT_TRUE(WaitFor(stream, "event: punch", 1));
  EXPECT_EQ(Curl("POST", "/v1/" + realm + "/connects/" + kNonce, session,
                 R"({"addresses":["203.0.113.5:7000"]})")
                .status,
            204);
  connect.Join();
  EXPECT_EQ(connect.r.out, R"({"addresses":["203.0.113.5:7000"],"nonce":")" + kNonce +
                               R"(","obfs":")" + kObfs + "\"}\n");
}

TEST_F(RealmTest, EventStreamPunchAndFreshAddresses) {
  std::string session = Register("srv", "192.0.2.1:443");
  const std::string stream = (dir_.Path() + "/" + "events");
  LongCurl events("curl -sN -m 60 -o " + stream + " -H 'Authorization: Bearer " + session + "' " +
                  base_ + "/v1/srv/events");
  EXPECT_EQ(Curl("POST", "/v1/srv/heartbeat", session).status, 200);
  ASSERT_TRUE(WaitFor(stream, "heartbeat_ack", 1));

  // The "server" answers the punch with fresh addresses while the client waits.
  PunchAnswered("srv", session, stream);

  // A second connect that repeats a pending nonce is refused while the first waits.
  LongCurl waiting("curl -s -m 30 -H 'Authorization: Bearer " + kToken + "' -d '" + ConnectBody() +
                   "' " + base_ + "/v1/srv/connect");
  ASSERT_TRUE(WaitFor(stream, "event: punch", 2));
  EXPECT_EQ(Curl("POST", "/v1/srv/connect", kToken, ConnectBody()).body,
            Err("rate_limited", "too many in-flight connect attempts"));
  // Deregistering answers the waiting connect and ends the event stream.
  EXPECT_EQ(Curl("DELETE", "/v1/srv", session).status, 204);
  waiting.Join();
  EXPECT_EQ(waiting.r.out, Err("realm_not_found", "realm not registered"));
  events.Join();
  EXPECT_EQ(events.r.status, 0);
  const std::string punch =
      "event: punch\ndata: {\"addresses\":[\"198.51.100.7:5000\"],\"nonce\":\"" + kNonce +
      "\",\"obfs\":\"" + kObfs + "\"}\n\n";
  EXPECT_EQ(ReadFile(stream), "event: heartbeat_ack\ndata: {\"ttl\":60}\n\n" + punch + punch);
}

TEST_F(RealmTest, FullQueuesAndTheTenSecondAnswer) {
  std::string session = Register("busy", "192.0.2.1:443");
  // No event stream: 16 acknowledgements fill the queue, the 17th heartbeat still succeeds.
  for (int i = 0; i < 17; ++i) EXPECT_EQ(Curl("POST", "/v1/busy/heartbeat", session).status, 200);
  EXPECT_EQ(Curl("POST", "/v1/busy/connect", kToken, ConnectBody()).body,
            Err("rate_limited", "server event buffer full"));
  // A stream takes the queued events (and ends with the deregistration below).
  const std::string stream = (dir_.Path() + "/" + "events");
  LongCurl events("curl -sN -m 60 -o " + stream + " -H 'Authorization: Bearer " + session + "' " +
                  base_ + "/v1/busy/events");
  ASSERT_TRUE(WaitFor(stream, "heartbeat_ack", 16));

  // Sixteen attempts wait at once; the seventeenth is refused; the server never answers, so
  // each gets the registered addresses after 10 s.
  std::string script = "for i in $(seq 10 25); do curl -s -m 40 -o " + (dir_.Path() + "/" + "c") +
                       "$i -H 'Authorization: Bearer " + kToken +
                       "' -d '{\"addresses\":[\"198.51.100.7:5000\"],\"nonce\":\"0123456789abcdef"
                       "0123456789abcd'$i'\",\"obfs\":\"" +
                       kObfs + "\"}' " + base_ + "/v1/busy/connect & done; wait";
  const auto start = std::chrono::steady_clock::now();
  LongCurl sixteen(script);
  ASSERT_TRUE(WaitFor(stream, "event: punch", 16));
  EXPECT_EQ(Curl("POST", "/v1/busy/connect", kToken, ConnectBody()).body,
            Err("rate_limited", "too many in-flight connect attempts"));
  sixteen.Join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int i = 10; i <= 25; ++i) {
    const std::string body = ReadFile((dir_.Path() + "/" + "c" + std::to_string(i)));
    EXPECT_EQ(body, R"({"addresses":["192.0.2.1:443"],"nonce":"0123456789abcdef0123456789abcd)" +
                        std::to_string(i) + R"(","obfs":")" + kObfs + "\"}\n");
  }
  // The attempts have ended: a late answer finds none.
  EXPECT_EQ(Curl("POST", "/v1/busy/connects/0123456789abcdef0123456789abcd10", session,
                 R"({"addresses":["1.1.1.1:1"]})")
                .body,
            Err("attempt_not_found", "no pending attempt for nonce"));
  EXPECT_EQ(Curl("DELETE", "/v1/busy", session).status, 204);
}

// Our registration client against the service: it registers with its STUN address, holds the
// event stream, and answers a connect with fresh addresses and punches toward the client.
// Our registration client registers at the service (c's URL and TLS) with the address a STUN
// server of the test's own reports, and answers a connect's punch: the client side learns the
// server's address and receives its punch datagrams; closing deregisters.
void RealmTest::RegisterAndPunch(hy2::RealmConfig c) {
  // A STUN server of the test's own on loopback, answering with the sender's address.
  auto stun_pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(stun_pc.ok());
  net::PacketConnPtr stun = *stun_pc;
  std::thread stun_thread([stun] {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      net::Addr from;
      auto r = stun->ReadFrom(buf, from);
      if (r.err) return;
      if (r.n < 20) continue;
      std::vector<uint8_t> out(buf.begin(), buf.begin() + 20);
      out[0] = 0x01;
      out[1] = 0x01;
      const auto ap = from.AddrPort();
      const auto ip = ap.Addr().Unmap().As4();
      std::vector<uint8_t> attr = {0x00,
                                   0x20,
                                   0x00,
                                   0x08,
                                   0x00,
                                   0x01,
                                   static_cast<uint8_t>((ap.Port() >> 8) ^ 0x21),
                                   static_cast<uint8_t>((ap.Port() & 0xff) ^ 0x12)};
      for (int i = 0; i < 4; ++i) attr.push_back(ip[i] ^ out[4 + i]);
      out[3] = static_cast<uint8_t>(attr.size());
      out.insert(out.end(), attr.begin(), attr.end());
      (void)stun->WriteTo(out, from);
    }
  });

  auto server_pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(server_pc.ok());
  auto demux = std::make_shared<hy2::StunDemuxConn>(*server_pc);
  std::thread reader([demux] {  // QUIC's place: reads everything that is not a STUN answer
    std::vector<uint8_t> buf(2048);
    net::Addr from;
    while (!demux->ReadFrom(buf, from).err) {
    }
  });
  c.ServerURL = base_;
  c.Token = kToken;
  c.RealmID = "nat";
  c.STUNServers = {stun->LocalAddr().String()};
  c.Dial = [](const ContextPtr& ctx, const std::string& address) {
    return net::Dial(ctx, "tcp", address);
  };
  auto reg = std::make_unique<hy2::RealmRegistration>(c, demux);
  reg->Start();
  for (int i = 0; i < 400 && !reg->Registered(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(reg->Registered());

  // The client's side on a socket of its own.
  auto client_pc = net::ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(client_pc.ok());
  auto server = hy2::RealmConnect(Background(), c, **client_pc);
  ASSERT_TRUE(server.ok()) << server.error().Text();
  EXPECT_EQ(server->String(), (*server_pc)->LocalAddr().String());
  // The server's punches reach the client's socket.
  std::vector<uint8_t> buf(2048);
  net::Addr from;
  (*client_pc)->SetReadDeadline(After(std::chrono::seconds(10)));
  auto got = (*client_pc)->ReadFrom(buf, from);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(from.String(), (*server_pc)->LocalAddr().String());

  reg->Close();
  EXPECT_EQ(Curl("POST", "/v1/nat/connect", kToken, ConnectBody()).body,
            Err("realm_not_found", "realm not registered"));
  (*client_pc)->Close();
  demux->Close();
  reader.join();
  stun->Close();
  stun_thread.join();
}

TEST_F(RealmTest, RegistrationClientAnswersPunches) { RegisterAndPunch({}); }

// The service offers only "h2" and the client asks only for it: every exchange of the
// registration, the event stream and the connect goes over HTTP/2.
TEST_F(RealmTest, RegistrationClientOverHTTP2) {
  StartTLS({"h2"});
  curl_opts_ = " -k";
  hy2::RealmConfig c;
  c.TLS = ClientTLS({"h2"});
  RegisterAndPunch(c);
}

// curl over HTTP/2 (and HTTP/1.1 beside it on the same service): the answers are those of
// HTTP/1.1; an event stream whose client left frees its place, so that the next stream gets
// the punch.
TEST_F(RealmTest, CurlOverHTTP2) {
  StartTLS();
  curl_opts_ = " -k --http1.1";
  auto r1 = Curl("POST", "/v1/other", kToken, R"({"addresses":["192.0.2.9:443"]})");
  EXPECT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(r1.version, "1.1");
  curl_opts_ = " -k --http2";
  auto r = Curl("POST", "/v1/h2", kToken, R"({"addresses":["192.0.2.1:443"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.version, "2");
  EXPECT_EQ(r.content_type, "application/json");
  auto j = ParseJson(r.body);
  ASSERT_TRUE(j.ok() && j->contains("session_id")) << r.body;
  const std::string session = (*j)["session_id"].get<std::string>();
  EXPECT_EQ(Curl("POST", "/v1/h2", kToken, R"({"addresses":["192.0.2.2:1"]})").body,
            Err("realm_taken", "realm already registered"));
  EXPECT_EQ(Curl("GET", "/v1/h2/heartbeat", session).status, 405);
  EXPECT_EQ(Curl("POST", "/v1/h2/heartbeat", "wrong").status, 401);

  // A stream that its client leaves after the first event.
  const std::string first = dir_.Path() + "/first";
  {
    LongCurl events("curl -sNk --http2 -m 3 -o " + first + " -H 'Authorization: Bearer " + session +
                    "' " + base_ + "/v1/h2/events");
    EXPECT_EQ(Curl("POST", "/v1/h2/heartbeat", session).status, 200);
    ASSERT_TRUE(WaitFor(first, "heartbeat_ack", 1));
  }
  const std::string stream = dir_.Path() + "/events";
  LongCurl events("curl -sNk --http2 -m 60 -o " + stream + " -H 'Authorization: Bearer " + session +
                  "' " + base_ + "/v1/h2/events");
  EXPECT_EQ(Curl("POST", "/v1/h2/heartbeat", session).status, 200);
  ASSERT_TRUE(WaitFor(stream, "heartbeat_ack", 1));
  PunchAnswered("h2", session, stream);
  EXPECT_EQ(Curl("DELETE", "/v1/h2", session).status, 204);
  events.Join();
  EXPECT_EQ(Count(ReadFile(stream), "event: punch"), 1u);
  EXPECT_EQ(Count(ReadFile(first), "event: punch"), 0u);
}

// Our client's HTTP/2 against a real server: nghttpd answers GETs from a folder, so an exchange
// there proves the client's framing (nghttpd speaks nothing but HTTP/2 under TLS).
TEST(RealmClient, HTTP2AgainstNghttpd) {
  TORVANE_REQUIRE_PROGRAMS("nghttpd");
  torvane::testing::TempDir root("realm-h2");
  root.Write("key.pem", Leaf().key);
  root.Write("cert.pem", Leaf().cert);
  ASSERT_TRUE(std::filesystem::create_directories(root.Path() + "/www/api/v1"));
  root.Write("www/api/v1/home", R"({"ttl":60})");
  torvane::testing::Peer h2("nghttpd");
  ASSERT_TRUE(h2.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "nghttpd",        "-d", root.Path() + "/www", std::to_string(port), root / "key.pem",
        root / "cert.pem"};
  })) << h2.Output();
  hy2::RealmConfig c;
  c.ServerURL = "https://127.0.0.1:" + std::to_string(h2.Port()) + "/api/";
  c.TLS = ClientTLS({"h2"});
  c.Dial = [](const ContextPtr& ctx, const std::string& address) {
    return net::Dial(ctx, "tcp", address);
  };
  auto r = hy2::RealmRequest(Background(), c, "GET", "/v1/home", "token", std::nullopt);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ttl":60})");
  auto missing = hy2::RealmRequest(Background(), c, "GET", "/v1/none", "", std::nullopt);
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_EQ(missing->status, 404);
}

TEST_F(RealmTest, AddressesAndConfigAfterClose) {
  auto s = Settings();
  s.Listen = "127.0.0.1:0,127.0.0.1:0";
  Start(s);
  auto addrs = l_->AddrList();
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_NE(addrs[0].String(), addrs[1].String());
  EXPECT_EQ(Curl("GET", "/v2", kToken).status, 404);
  l_->Close();
  EXPECT_EQ(l_->AddrList().size(), 2u);
  EXPECT_NE(l_->Config().find("\"realm-name-pattern\""), std::string::npos);
  EXPECT_EQ(Curl("GET", "/v2", kToken).status, 0);  // nothing listens any more
}

// The "hysteria2-realm" kind: name and token suffice, the defaults fill the rest; two entries
// that differ in a key are not equal; the service answers where Address says.
TEST_F(RealmTest, ListenerKind) {
  auto parse = [](std::string text) { return ParseListener(*yaml::Parse(text)); };
  EXPECT_FALSE(parse("{type: hysteria2-realm, name: r, port: 0}").ok());  // no token
  auto a = parse("{type: hysteria2-realm, name: r, listen: 127.0.0.1, port: 0, token: tk}");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = parse(
      "{type: hysteria2-realm, name: r, listen: 127.0.0.1, port: 0, token: tk, max-realms: 5}");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*a)->Config()->Equal(*(*b)->Config()));
  ASSERT_FALSE((*a)->Listen(nullptr));
  base_ = "http://" + (*a)->Address();
  auto r = Curl("POST", "/v1/a-b_c", "tk", R"({"addresses":["1.1.1.1:1"]})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Curl("POST", "/v1/a.b", "tk", R"({"addresses":["1.1.1.1:1"]})").status, 400);
  // Four realms from one address, then the per-address limit.
  for (const char* n : {"b", "c", "d"})
    EXPECT_EQ(Curl("POST", std::string("/v1/") + n, "tk", R"({"addresses":["1.1.1.1:1"]})").status,
              200);
  EXPECT_EQ(Curl("POST", "/v1/e", "tk", R"({"addresses":["1.1.1.1:1"]})").body,
            Err("ip_limit_reached", "per-ip realm limit reached"));
  EXPECT_FALSE((*a)->Close());
}

}  // namespace
}  // namespace torvane::listener::realm
