/*
 * Drives the control API from the outside: real servers on loopback, with curl, a small Python
 * WebSocket client, dnsmasq and bssl-tool as the other side, and compares status, headers and body
 * bytes. The fixture tests build an ApiServer directly over a router with fake statistics and
 * in-memory storage, so one request runs from a shell command through the router to the fake and
 * back into a Reply. The slot tests go through ReCreateServer instead, which starts servers on
 * background tasks, so they wait for an address or retry until a request succeeds. Those slots and
 * the DNS resolver are process-wide state, so a test that sets them puts back the empty
 * configuration at its end.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/direct.h"
#include "core/common/net/socket.h"
#include "core/dns/dnsmasq_test.h"
#include "core/dns/resolver.h"
#include "core/hub/route/auth.h"
#include "core/hub/route/server.h"
#include "core/hub/route/statistics.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/ech_key.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::hub::route::route_test {
namespace {

// Statistics with fixed numbers, so that replies can be compared byte for byte. The connection ids
// are the only part that changes: tests fill the list directly and the DELETE routes shrink it
// through Close and CloseAll.
class FakeStatistics final : public StatisticsSource {
 public:
  Json Snapshot() override {
    std::lock_guard lk(mu);
    Json j = Json::object();
    j["downloadTotal"] = 20;
    j["uploadTotal"] = 10;
    // An empty list is reported as null and not as [], which ConnectionsListStreamAndClose expects
    // in the body.
    if (ids.empty()) {
      j["connections"] = nullptr;
    } else {
      // The first push_back turns the still missing "connections" value into an array; ids {"a-1"}
      // gives [{"id":"a-1"}].
      for (const auto& id : ids) j["connections"].push_back(Json{{"id", id}});
    }
    j["memory"] = 0;
    ++snapshots;
    return j;
  }
  void CloseAll() override {
    std::lock_guard lk(mu);
    ids.clear();
  }
  void Close(const std::string& id) override {
    std::lock_guard lk(mu);
    // An unknown id removes nothing and raises no error, so a DELETE for it can be seen to leave
    // the list as it was.
    std::erase(ids, id);
  }
  // The order is up, down, upTotal, downTotal: these four values come back in the traffic frame as
  // 1, 2, 10 and 20.
  TrafficNow Traffic() override { return {1, 2, 10, 20}; }
  uint64_t Memory() override { return 4096; }

  std::mutex mu;
  std::vector<std::string> ids;
  int snapshots = 0;
};

// One parsed HTTP reply. A status of 0 means that no status line was found, as when curl could not
// connect and printed nothing.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

using torvane::testing::RunOutput;

// Splits the output of curl -i or of the WebSocket client into head and body. Interim 100 replies,
// which curl prints ahead of the real one, are cut off first, otherwise their status would be
// taken for the answer. The status is the three characters after the first space: in "HTTP/1.1 200
// OK" the space is at index 8, so characters 9 to 11 give 200.
Reply ParseReply(std::string raw) {
  Reply r;
  while (raw.starts_with("HTTP/1.1 100 ")) raw.erase(0, raw.find("\r\n\r\n") + 4);
  size_t end = raw.find("\r\n\r\n");
  // Without a blank line end is npos, so substr takes the whole text as the head and the body
  // stays empty.
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // "HTTP/1.1 200 OK" or, over HTTP/2, "HTTP/2 200".
  if (const size_t sp = raw.find(' '); sp != std::string::npos && raw.size() > sp + 3)
    r.status = std::atoi(raw.substr(sp + 1, 3).c_str());
  return r;
}

// A WebSocket client from the standard library: prints the reply head and then the payload of
// the first frame, if any.
constexpr const char* kWsClient = R"PY(
import socket, sys
host, port, path, key, version = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
extra = sys.argv[6:] 
s = socket.create_connection((host, port), timeout=5)
req = "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" % (path, host, port)
req += "Sec-WebSocket-Key: %s\r\n" % key
if version != "-":
    req += "Sec-WebSocket-Version: %s\r\n" % version
for h in extra:
    req += h + "\r\n"
s.sendall((req + "\r\n").encode())
data = b""
while b"\r\n\r\n" not in data:
    chunk = s.recv(4096)
    if not chunk:
        break
    data += chunk
head, _, rest = data.partition(b"\r\n\r\n")
sys.stdout.write(head.decode() + "\r\n\r\n")
if head.startswith(b"HTTP/1.1 101"):
    while len(rest) < 2:
        rest += s.recv(4096)
    n = rest[1] & 0x7F
    off = 2
    if n == 126:
        while len(rest) < 4: rest += s.recv(4096)
        n = int.from_bytes(rest[2:4], "big"); off = 4
    while len(rest) < off + n:
        rest += s.recv(4096)
    sys.stdout.write("opcode=%d " % (rest[0] & 0x0F) + rest[off:off + n].decode())
    # a close frame from the client ends the stream and the server's socket
    s.sendall(bytes([0x88, 0x80, 1, 2, 3, 4]))
    tail = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        tail += chunk
    sys.stdout.write("|closed")
else:
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(4096)
        if not chunk:
            break
        rest += chunk
    sys.stdout.write(rest.decode(errors="replace"))
)PY";

// Runs one plain HTTP server per test on a loopback port, and offers Curl and Ws to send requests
// to it. Start must come first, since it fills base_, port_ and script_, from which both helpers
// build their commands.
class ApiFixture : public ::testing::Test {
 protected:
  // An empty secret makes NewRouter install the origin and host guards; a non-empty one installs
  // bearer authentication in their place. Returns void because gtest's ASSERT macros can be used
  // only in functions that do.
  void Start(std::string secret) {
    RouterOptions o;
    o.secret = std::move(secret);
    // The router shares stats_ with the test, so a test can change the ids and see what a request
    // did to them. The storage is new for each Start, so documents do not carry over to a second
    // server.
    o.services = {stats_, std::make_shared<MemoryStorage>()};
    // Port 0 lets the system pick a free port, so the real one has to be read back from the server
    // below.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    server_ = std::make_unique<ApiServer>(*l, NewRouter(o).AsHandler(), "");
    port_ = std::to_string(server_->Address().AddrPort().Port());
    base_ = "http://127.0.0.1:" + port_;
    script_ = ::testing::TempDir() + "/ws_client.py";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python is asked to run it.
    std::ofstream(script_) << kWsClient;
  }
  // Destroying the server closes it and waits until its serve task has ended, so nothing is
  // serving when the next test begins.
  void TearDown() override { server_.reset(); }

  // The path is put in single quotes, so "?" and "&" reach curl unchanged, while args is raw shell
  // text whose quoting is up to the caller. As args follows the time limit of 5 seconds, a
  // --max-time in it takes precedence.
  Reply Curl(const std::string& args, const std::string& path) {
    return ParseReply(RunOutput("curl -s -i --max-time 5 " + args + " '" + base_ + path + "'"));
  }
  // Makes one handshake and returns its reply. After a 101 the body reads "opcode=N
  // payload|closed", where "|closed" appears once the server has ended the connection; after other
  // replies it is the plain HTTP body. A version of "-" leaves the version header out, and each
  // shell word in extra becomes one more header line.
  Reply Ws(const std::string& path,
           const std::string& key = "dGhlIHNhbXBsZSBub25jZQ==", const std::string& version = "13",
           const std::string& extra = "") {
    return ParseReply(RunOutput("python3 " + script_ + " 127.0.0.1 " + port_ + " '" + path + "' '" +
                                key + "' " + version + " " + extra));
  }

  std::shared_ptr<FakeStatistics> stats_ = std::make_shared<FakeStatistics>();
  std::unique_ptr<ApiServer> server_;
  std::string port_, base_, script_;
};

TEST_F(ApiFixture, HelloAndVersion) {
  Start("");
  Reply r = Curl("", "/");
  EXPECT_EQ(r.status, 200);
  // WriteJson ends the document with a newline, so the newline is part of the expected body here
  // and in the other JSON replies.
  EXPECT_EQ(r.body, "{\"hello\":\"vostrel\"}\n");
  EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
  r = Curl("", "/version");
  EXPECT_EQ(r.body, "{\"selvane\":true,\"version\":\"1.10.0\"}\n");
  EXPECT_EQ(Curl("", "/no/such").status, 404);
}

// The header must match as a whole: the scheme is case-sensitive, the space is required, and a
// prefix of the secret such as "s3cre" is not enough. The -G case sends the token as a query
// parameter of an ordinary GET.
TEST_F(ApiFixture, BearerSecretTable) {
  Start("s3cret");
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"", 401},
      {"-H 'Authorization: bearer s3cret'", 401},
      {"-H 'Authorization: Bearer wrong'", 401},
      {"-H 'Authorization: Bearer s3cre'", 401},
      {"-H 'Authorization: Bearers3cret'", 401},
      {"-H 'Authorization: Bearer s3cret'", 200},
      // A token counts only on WebSocket requests.
      {"-G -d token=s3cret", 401},
  };
  for (const auto& c : cases) {
    Reply r = Curl(c.args, "/");
    EXPECT_EQ(r.status, c.status) << c.args;
    // The refusals share one body, so a reply does not tell a missing header from a wrong secret.
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"message\":\"Unauthorized\"}\n") << c.args;
    }
  }
  // WebSocket requests: the token decides when given, else the header.
  EXPECT_TRUE(Ws("/traffic?token=s3cret").head.starts_with("HTTP/1.1 101"));
  // The bad token is judged even though the header is right: a token in the query is not backed up
  // by the header.
  EXPECT_EQ(
      Ws("/traffic?token=bad", "dGhlIHNhbXBsZSBub25jZQ==", "13", "'Authorization: Bearer s3cret'")
          .status,
      401);
  EXPECT_TRUE(Ws("/traffic", "dGhlIHNhbXBsZSBub25jZQ==", "13", "'Authorization: Bearer s3cret'")
                  .head.starts_with("HTTP/1.1 101"));
  // With neither token nor header the upgrade is refused with an ordinary 401 before any switch of
  // protocols.
  EXPECT_EQ(Ws("/traffic").status, 401);
}

TEST(ApiAuth, SafeEqualAndHostHeaders) {
  EXPECT_TRUE(SafeEqual("abc", "abc"));
  EXPECT_FALSE(SafeEqual("abc", "abd"));
  EXPECT_FALSE(SafeEqual("abc", "abcd"));
  EXPECT_TRUE(SafeEqual("", ""));
  for (const char* ok : {"127.0.0.1", "127.0.0.1:9090", "[::1]:9090", "[::1]", "localhost",
                         "LocalHost:80", "10.1.2.3"}) {
    EXPECT_TRUE(IsLocalHostHeader(ok)) << ok;
  }
  // Names that merely begin with a local name or address are refused, so a prefix comparison would
  // fail here. The empty header and the unclosed bracket cover malformed input.
  for (const char* bad : {"", "evil.example", "evil.example:9090", "localhost.evil.example", "[::1",
                          "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(IsLocalHostHeader(bad)) << bad;
  }
}

// The connection reaches loopback in all three requests; what differs is the Host header, which
// HostGuard judges. The port in it is not compared with the server's: "localhost:1" passes on
// whatever port was picked.
TEST_F(ApiFixture, WithoutSecretOnlyLocalHostNamesPass) {
  Start("");
  EXPECT_EQ(Curl("", "/").status, 200);
  EXPECT_EQ(Curl("-H 'Host: localhost:1'", "/").status, 200);
  Reply r = Curl("-H 'Host: rebind.example:9090'", "/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "{\"message\":\"Forbidden\"}\n");
}

// The request carries no Authorization header. It still gets 204 because CorsMiddleware wraps the
// root router while Authentication sits on the inner group, so the preflight is answered before
// the secret is looked at. A browser sends no credentials with a preflight, so the other order
// would shut out every web page.
TEST_F(ApiFixture, CorsPreflightIsAnsweredBeforeAuthentication) {
  Start("s3cret");
  Reply r = Curl(
      "-X OPTIONS -H 'Origin: http://ui.example' -H 'Access-Control-Request-Method: PUT' "
      "-H 'Access-Control-Request-Headers: authorization, content-type'",
      "/configs");
  EXPECT_EQ(r.status, 204);
  EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Access-Control-Allow-Methods: PUT"), std::string::npos) << r.head;
  EXPECT_NE(r.head.find("Access-Control-Max-Age: 300"), std::string::npos) << r.head;
  // Private network access has to be switched on in the options, which Start does not do;
  // PrivateNetworkAndOriginList covers the other setting.
  EXPECT_EQ(r.head.find("Access-Control-Allow-Private-Network"), std::string::npos) << r.head;
  r = Curl("-H 'Origin: http://ui.example' -H 'Authorization: Bearer s3cret'", "/");
  EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << r.head;
}

// Without a secret a page from elsewhere must not steer the core: its requests and preflights
// are refused; loopback pages, the application's own page and programs (no Origin) pass. With a
// secret every origin gets the cross-origin answers.
TEST_F(ApiFixture, WithoutSecretForeignOriginsAreRefused) {
  Start("");
  // A PUT to /configs with a JSON body is the kind of request for which a browser asks first; this
  // is that question without its Origin, which each case adds.
  const std::string preflight = "-X OPTIONS -H 'Access-Control-Request-Method: PUT' ";
  struct Case {
    const char* origin;
    bool allowed;
  } cases[] = {
      {"http://evil.example", false},
      {"https://127.0.0.1", false},
      {"null", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example:80", false},
      {"http://127.0.0.1:9090", true},
      {"http://[::1]:8080", true},
      {"http://localhost:3000", true},
      {"http://localhost", true},
      {"tarnwell://app", true},
  };
  for (const Case& c : cases) {
    const std::string origin = std::string("-H 'Origin: ") + c.origin + "' ";
    Reply pre = Curl(preflight + origin, "/configs");
    // The write itself is tried as well as its preflight, because a client may send it without
    // asking first; the guard has to stop both.
    Reply put = Curl("-X PUT --data 1 " + origin, "/storage/k");
    if (c.allowed) {
      EXPECT_EQ(pre.status, 204) << c.origin;
      EXPECT_NE(pre.head.find("Access-Control-Allow-Origin"), std::string::npos) << c.origin;
      EXPECT_EQ(put.status, 204) << c.origin;
    } else {
      EXPECT_EQ(pre.status, 403) << c.origin;
      // OriginGuard lies outside the cross-origin layer, so its 403 goes out without cross-origin
      // headers.
      EXPECT_EQ(pre.head.find("Access-Control-Allow-Origin"), std::string::npos) << c.origin;
      EXPECT_EQ(put.status, 403) << c.origin;
      EXPECT_EQ(put.body, "{\"message\":\"Forbidden\"}\n") << c.origin;
    }
  }
  EXPECT_EQ(Curl("", "/version").status, 200);  // a program sends no Origin

  // The next Start listens on a new port and rewrites base_, so Curl follows the second server
  // without further changes.
  server_.reset();
  Start("s3cret");
  Reply pre = Curl(preflight + "-H 'Origin: http://evil.example'", "/configs");
  EXPECT_EQ(pre.status, 204);
  EXPECT_NE(pre.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << pre.head;
  // With a secret no OriginGuard is installed: the bearer header alone decides, whatever the
  // Origin is.
  EXPECT_EQ(
      Curl("-H 'Origin: http://evil.example' -H 'Authorization: Bearer s3cret'", "/version").status,
      200);
}

// Builds its own router because Start offers no way to set cross-origin options.
TEST(ApiCors, PrivateNetworkAndOriginList) {
  RouterOptions o;
  // The secret keeps OriginGuard out of the router. Without it the preflight from an origin that
  // is not listed would end in a 403 and never reach the cross-origin layer tested here.
  o.secret = "s3cret";
  o.cors.AllowOrigins = {"http://ok.example"};
  o.cors.AllowPrivateNetwork = true;
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ApiServer server(*l, NewRouter(o).AsHandler(), "");
  std::string base = "http://" + server.Address().String();
  std::string pre =
      "curl -s -i --max-time 5 -X OPTIONS -H 'Access-Control-Request-Method: GET' "
      "-H 'Access-Control-Request-Private-Network: true' ";
  Reply ok = ParseReply(RunOutput(pre + "-H 'Origin: http://ok.example' " + base + "/"));
  // With a list of origins the reply names the matching origin instead of "*".
  EXPECT_NE(ok.head.find("Access-Control-Allow-Origin: http://ok.example"), std::string::npos)
      << ok.head;
  EXPECT_NE(ok.head.find("Access-Control-Allow-Private-Network: true"), std::string::npos)
      << ok.head;
  Reply other = ParseReply(RunOutput(pre + "-H 'Origin: http://other.example' " + base + "/"));
  // An origin off the list still gets 204. The refusal lies in the missing
  // Access-Control-Allow-Origin header, on which the browser then blocks the page.
  EXPECT_EQ(other.status, 204);
  EXPECT_EQ(other.head.find("Access-Control-Allow-Origin"), std::string::npos) << other.head;
}

// Covers a good handshake, then one with a wrong version, one without a version and one with a bad
// key, each refused as plain HTTP with its own status.
TEST_F(ApiFixture, WebSocketHandshakeChecksAndFirstTrafficFrame) {
  Start("");
  Reply ok = Ws("/traffic");
  EXPECT_TRUE(ok.head.starts_with("HTTP/1.1 101 Switching Protocols")) << ok.head;
  // The accept value is computed from the key sent, here the default key of Ws, so the two must be
  // changed together. The comparison also fixes the letter case in which the server writes the
  // header name.
  EXPECT_NE(ok.head.find("Sec-Websocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos)
      << ok.head;
  // Opcode 1 is a text frame. The whole body is compared, so the frame must hold exactly the
  // fake's four numbers and a newline, and the server must close after the client's close frame.
  EXPECT_EQ(ok.body, "opcode=1 {\"up\":1,\"down\":2,\"upTotal\":10,\"downTotal\":20}\n|closed");

  // A version other than 13 gets 426 along with the version the server does speak, so a client can
  // try again.
  Reply v8 = Ws("/traffic", "dGhlIHNhbXBsZSBub25jZQ==", "8");
  EXPECT_EQ(v8.status, 426);
  EXPECT_NE(v8.head.find("Sec-Websocket-Version: 13"), std::string::npos) << v8.head;
  EXPECT_EQ(v8.body, "handshake error: bad Sec-WebSocket-Version header");
  // The "-" makes the client leave the version header out, which is a malformed request and not an
  // upgrade problem, hence 400 and not 426.
  EXPECT_EQ(Ws("/traffic", "dGhlIHNhbXBsZSBub25jZQ==", "-").status, 400);

  Reply bad_key = Ws("/traffic", "short");
  EXPECT_EQ(bad_key.status, 400);
  EXPECT_EQ(bad_key.body, "handshake error: bad Sec-WebSocket-Key header");

  Reply mem = Ws("/memory");
  // The fake reports 4096 bytes, yet the first frame says 0: the opening memory frame does not
  // carry the measured value.
  EXPECT_EQ(mem.body, "opcode=1 {\"inuse\":0,\"oslimit\":0}\n|closed");
}

TEST_F(ApiFixture, PlainStreamsEndWhenTheClientLeaves) {
  Start("");
  // "WebSocket" in other letter case is a plain stream.
  Reply r = Curl("-N --max-time 1.5 -H 'Upgrade: WebSocket'", "/traffic");
  // curl is cut off by its own limit of 1.5 seconds, but it has printed the head and the lines
  // received by then, so the reply can still be parsed.
  EXPECT_EQ(r.status, 200);
  // Searched for and not compared as a whole, because more than one tick may fit into the time.
  EXPECT_NE(r.body.find("{\"up\":1,\"down\":2,\"upTotal\":10,\"downTotal\":20}\n"),
            std::string::npos)
      << r.body;

  // A client that shuts its side gets the connection closed by the server long before the
  // next tick would be written into a dead socket forever.
  auto c = net::Dial(Background(), "tcp", server_->Address().String());
  ASSERT_TRUE(c.ok());
  (*c)->SetDeadline(After(seconds(5)));
  std::string req = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  (*c)->Write(torvane::testing::Bytes(req));
  // Shuts down only the sending half. The client can still read, which is how it notices that the
  // server has closed its side.
  std::static_pointer_cast<net::TCPConn>(*c)->CloseWrite();
  uint8_t buf[4096];
  // Reads past the reply head and any data until the first error. Only EOF passes: if the server
  // kept the connection open, the deadline of 5 seconds would end the loop with a different error.
  Error end;
  while (!end) end = (*c)->Read(buf).err;
  EXPECT_TRUE(Is(end, errors::EOF_)) << end.Text();
}

TEST_F(ApiFixture, LogStreamLevelsAndForms) {
  Start("");
  // An unknown level is refused with an ordinary reply before the stream starts, so curl returns
  // at once.
  EXPECT_EQ(Curl("", "/logs?level=verbose").body, "{\"message\":\"Body invalid\"}\n");
  // A WebSocket log stream at warning level gets the warning but not the info line. The lines
  // keep coming until both clients are done: on a loaded machine a client can take seconds to
  // start and subscribe.
  std::atomic<bool> done{false};
  // Logs an info and a warning line every 50 ms. The 1200 rounds bound the thread to about 60
  // seconds even if done is never set.
  std::thread logger([&done] {
    for (int i = 0; i < 1200 && !done; ++i) {
      // The info line goes first in each round, so a stream that let it through could show it as
      // its first frame and fail the comparison below.
      log::Infoln("route test info");
      log::Warnln("route test warning");
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  Reply plain = Ws("/logs?level=warning");
  Reply structured = Ws("/logs?level=warning&format=structured");
  // Has to be set before the join, which would otherwise last until all the rounds are over.
  done = true;
  logger.join();
  EXPECT_EQ(plain.body,
            "opcode=1 {\"type\":\"warning\",\"payload\":\"route test warning\"}\n|closed");
  // Only the end of the structured line is compared. This form names the level "warn" while the
  // plain form says "warning".
  EXPECT_TRUE(structured.body.find(
                  "\"level\":\"warn\",\"message\":\"route test warning\",\"fields\":[]}") !=
              std::string::npos)
      << structured.body;
}

TEST_F(ApiFixture, ConnectionsListStreamAndClose) {
  Start("");
  EXPECT_EQ(Curl("", "/connections").body,
            "{\"downloadTotal\":20,\"uploadTotal\":10,\"connections\":null,\"memory\":0}\n");
  stats_->ids = {"a-1", "b-2"};
  // "Websocket" with a capital letter does not count as an upgrade, so this is answered with a
  // single snapshot and not a stream.
  EXPECT_EQ(Curl("-H 'Upgrade: Websocket'", "/connections").body,
            "{\"downloadTotal\":20,\"uploadTotal\":10,\"connections\":[{\"id\":\"a-1\"},{\"id\":"
            "\"b-2\"}],\"memory\":0}\n");
  // The interval has to be a positive number; text, zero and negative values are refused before
  // the handshake completes.
  for (const char* bad : {"abc", "0", "-5"}) {
    EXPECT_EQ(Ws(std::string("/connections?interval=") + bad).status, 400) << bad;
  }
  Reply ws = Ws("/connections?interval=250");
  EXPECT_NE(ws.body.find("opcode=1 {\"downloadTotal\":20"), std::string::npos) << ws.body;

  // Closing an unknown id also answers 204, so the reply does not tell whether something was
  // closed; the size check below does.
  EXPECT_EQ(Curl("-X DELETE", "/connections/unknown").status, 204);
  EXPECT_EQ(stats_->ids.size(), 2u);
  EXPECT_EQ(Curl("-X DELETE", "/connections/a-1").status, 204);
  EXPECT_EQ(stats_->ids, std::vector<std::string>{"b-2"});
  EXPECT_EQ(Curl("-X DELETE", "/connections").status, 204);
  EXPECT_TRUE(stats_->ids.empty());
}

// Uses the real statistics manager with a real tracked socket in place of the fake, and follows
// one connection from its listing to its closing by id.
TEST(ApiConnections, TrackedConnectionListedWithMetadataAndClosedById) {
  // Declared before the server and the tracker, so it is destroyed after both, which hold on to
  // it.
  tunnel::statistic::Manager manager;
  RouterOptions o;
  o.services.statistics = NewManagerStatistics(manager);
  auto l = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  ApiServer server(*l, NewRouter(o).AsHandler(), "");
  std::string base = "http://" + server.Address().String();

  // A real socket pair as the outbound connection.
  auto target = net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(target.ok());
  // The dial can finish before Accept is called, because the system completes the TCP handshake
  // for a listening socket by itself. That lets one thread do both ends.
  auto client = net::Dial(Background(), "tcp", (*target)->Address().String());
  ASSERT_TRUE(client.ok());
  auto peer = (*target)->Accept();
  ASSERT_TRUE(peer.ok());
  auto direct = adapter::outbound::NewDirect();
  auto meta = std::make_shared<constant::Metadata>();
  meta->Host = "example.com";
  meta->DstPort = 443;
  // The tracker wraps the client end of the pair and registers itself with the manager, which is
  // why the list below has one entry. The 5 passed here is what the reply shows as uploadTotal.
  auto tracker = tunnel::statistic::NewTCPTracker(adapter::outbound::NewConn(*client, *direct),
                                                  manager, meta, nullptr, 5, 7, true);

  Reply list = ParseReply(RunOutput("curl -s -i --max-time 5 " + base + "/connections"));
  auto j = nlohmann::json::parse(list.body);
  ASSERT_EQ(j["connections"].size(), 1u) << list.body;
  EXPECT_EQ(j["connections"][0]["id"], tracker->ID());
  EXPECT_EQ(j["connections"][0]["metadata"]["host"], "example.com");
  // The chain holds the name of the direct outbound through which the connection was made.
  EXPECT_EQ(j["connections"][0]["chains"], nlohmann::json::array({"DIRECT"}));
  EXPECT_EQ(j["uploadTotal"], 5);

  EXPECT_EQ(ParseReply(RunOutput("curl -s -i --max-time 5 -X DELETE " + base + "/connections/" +
                                 tracker->ID()))
                .status,
            204);
  (*peer)->SetDeadline(After(seconds(5)));
  uint8_t buf[16];
  EXPECT_TRUE(Is((*peer)->Read(buf).err, errors::EOF_));  // the outbound socket was closed
  // The tracker object is still held here, but closing took it out of the manager, so the list is
  // back to null.
  EXPECT_EQ(nlohmann::json::parse(
                ParseReply(RunOutput("curl -s -i --max-time 5 " + base + "/connections"))
                    .body)["connections"],
            nullptr);
}

// Documents are stored and returned as raw bytes: "42" comes back without the newline that
// WriteJson would add, and a key that was never set reads as null with status 200 or not checked
// here.
TEST_F(ApiFixture, StorageDocuments) {
  Start("");
  EXPECT_EQ(Curl("", "/storage/never-set").body, "null");
  EXPECT_EQ(Curl("-X PUT --data-binary 42", "/storage/k").status, 204);
  Reply got = Curl("", "/storage/k");
  EXPECT_EQ(got.body, "42");
  EXPECT_NE(got.head.find("Content-Type: application/json"), std::string::npos);
  // The escaped slash stays part of the key. Were it decoded before routing, the path would have
  // one segment too many.
  EXPECT_EQ(Curl("-X PUT --data-binary '{\"a\":[1,2]}'", "/storage/a%2Fb").status, 204);
  EXPECT_EQ(Curl("", "/storage/a%2Fb").body, "{\"a\":[1,2]}");
  Reply bad = Curl("-X PUT --data-binary abc", "/storage/k");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"Body invalid\"}\n");
  // The refused body left the earlier document in place, so the check comes before the store.
  EXPECT_EQ(Curl("", "/storage/k").body, "42");

  // Over 1 MiB: refused after reading just past the limit, JSON or not.
  std::string big = ::testing::TempDir() + "/big.json";
  {
    std::ofstream f(big);
    // 2 << 20 is 2,097,152 characters, twice the limit, and the quotes make it a valid JSON
    // string, so the refusal can be due only to its size.
    f << '"' << std::string(2 << 20, 'x') << '"';
  }
  Reply over = Curl("-X PUT --data-binary @" + big, "/storage/k");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "{\"message\":\"payload exceeds 1MB limit\"}\n");
  EXPECT_EQ(Curl("-X DELETE", "/storage/k").status, 204);
  // A deleted key reads just like one that was never set.
  EXPECT_EQ(Curl("", "/storage/k").body, "null");
}

// Relies on no resolver being set in the process. A query then fails with 500, while both flushes
// succeed because there is nothing to clear.
TEST_F(ApiFixture, DnsAndCacheWithoutResolver) {
  Start("");
  Reply q = Curl("", "/dns/query?name=example.com");
  EXPECT_EQ(q.status, 500);
  EXPECT_EQ(q.body, "{\"message\":\"DNS section is disabled\"}\n");
  EXPECT_EQ(Curl("-X POST", "/cache/fakeip/flush").status, 204);
  EXPECT_EQ(Curl("-X POST", "/cache/dns/flush").status, 204);
}

// Queries a real dnsmasq through the API and counts what reaches it, which shows both that replies
// are cached and that the flush empties the cache.
TEST_F(ApiFixture, DnsQueryAndFlushWithResolver) {
  if (!torvane::testing::HaveProgram("dnsmasq"))
    TORVANE_SKIP_WITHOUT_PEER() << "dnsmasq is not installed";
  torvane::testing::Peer dnsmasq("dnsmasq");
  ASSERT_TRUE(dnsmasq.Start(dns::testing::Dnsmasq(dnsmasq))) << dnsmasq.Output();
  dns::Config c;
  c.Main = {dns::NameServer{"udp", "127.0.0.1:" + std::to_string(dnsmasq.Port())}};
  // The resolver is global and not part of the router, so it has to be removed again at the end of
  // the test.
  dns::SetResolvers(dns::NewResolver(c));
  Start("");
  Reply q = Curl("", "/dns/query?name=a.test&type=AAAA");
  EXPECT_EQ(q.status, 200);
  // The question is echoed with its name made absolute by a final dot, and AAAA appears as its
  // number 28.
  EXPECT_EQ(
      q.body,
      "{\"Status\":0,\"Question\":[{\"Name\":\"a.test.\",\"Qtype\":28,\"Qclass\":1}],\"TC\":false,"
      "\"RD\":true,\"RA\":true,\"AD\":false,\"CD\":false,\"Answer\":[{\"name\":\"a.test.\","
      "\"type\":28,"
      "\"TTL\":60,\"data\":\"2001:db8::5\"}]}\n");
  // Type names are case-sensitive: "aaaa" is refused, and so adds nothing to the query count
  // below.
  Reply bad = Curl("", "/dns/query?name=a.test&type=aaaa");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"invalid query type\"}\n");
  EXPECT_EQ(Curl("", "/dns/query?name=a.test").status, 200);
  EXPECT_EQ(Curl("-X POST", "/cache/dns/flush").status, 204);
  // The flush forces this one upstream again. The count for a.test is then 3: one AAAA question,
  // and one A question on each side of the flush.
  EXPECT_EQ(Curl("", "/dns/query?name=a.test").status, 200);
  // Two A questions around the flush: two upstream queries.
  EXPECT_TRUE(torvane::testing::Eventually(
      [&] { return dns::testing::QueriesFor(dnsmasq, "a.test") == 3; }));
  // Leaves the process without a resolver, as DnsAndCacheWithoutResolver needs it.
  dns::SetResolvers({});
}

TEST(ApiServerSlots, ReCreateServerStartsAndStops) {
  Config c;
  c.Addr = "127.0.0.1:0";
  ReCreateServer(c);
  // ReCreateServer returns before the server exists. This waits up to 5 seconds for the start
  // task's signal and then reads the address, which is invalid if nothing is listening.
  net::Addr a = PlainServerAddress(seconds(5));
  ASSERT_TRUE(a.IsValid());
  Reply r = ParseReply(RunOutput("curl -s -i --max-time 5 http://" + a.String() + "/"));
  EXPECT_EQ(r.status, 200);
  // An empty configuration stops the servers: each start task closes what its slot holds and,
  // finding no address, opens nothing.
  ReCreateServer(Config{});
  EXPECT_FALSE(PlainServerAddress(seconds(5)).IsValid());
}

// Quick successive calls take effect in call order: the last one's settings win, whichever of
// their start tasks runs first.
TEST(ApiServerSlots, TheLastOfQuickCallsWins) {
  Config on;
  on.Addr = "127.0.0.1:0";
  // Each round asks for a server and then for none, so the very last request is for none. If the
  // task of call 40 runs before that of call 39, the slot already carries generation 40 and Claim
  // turns 39 away.
  for (int i = 0; i < 20; ++i) {
    ReCreateServer(on);
    ReCreateServer(Config{});
  }
  // Wait for the last call's start, then give any stray older task time to run.
  EXPECT_FALSE(PlainServerAddress(seconds(5)).IsValid());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(PlainServerAddress(seconds(5)).IsValid());
  // The same race the other way round: now the last call asks for a server, and a late task for an
  // empty configuration must not close it.
  for (int i = 0; i < 20; ++i) {
    ReCreateServer(Config{});
    ReCreateServer(on);
  }
  net::Addr a = PlainServerAddress(seconds(5));
  ASSERT_TRUE(a.IsValid());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Each start on port 0 gets a port from the system, so an unchanged address shows that no older
  // task replaced the server in the meantime.
  EXPECT_EQ(PlainServerAddress(seconds(5)).String(), a.String());
  ReCreateServer(Config{});
  EXPECT_FALSE(PlainServerAddress(seconds(5)).IsValid());
}

}  // namespace
}  // namespace torvane::hub::route::route_test

namespace torvane::hub::route::route_test {
namespace {

// Returns the whole file as text, since the certificate fields of Config are filled with PEM
// contents here. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The HTTPS control API with a test CA and require-and-verify: curl with a client certificate
// of that CA is served, curl without one is refused.
TEST(ApiServerSlots, HttpsWithRequireAndVerify) {
  torvane::testing::TempDir d("api-tls");
  const std::string p = d.Path();
  const std::string make = "cd " + p +
                           " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out "
                           "ca.pem -days 2 -subj /CN=api-ca "
                           "2>/dev/null && for n in srv cli; do openssl req -newkey rsa:2048 "
                           "-nodes -keyout $n.key -out $n.csr "
                           "-subj /CN=127.0.0.1 2>/dev/null && printf "
                           "'subjectAltName=IP:127.0.0.1\\n' > $n.ext && openssl x509 -req "
                           "-in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $n.pem -days "
                           "1 -extfile $n.ext 2>/dev/null; done";
  ASSERT_EQ(torvane::testing::Run(make).status, 0);
  // The TLS slot has no counterpart to PlainServerAddress, so the port has to be known before the
  // server starts.
  const uint16_t port = torvane::testing::ReservePort();
  Config c;
  c.TLSAddr = "127.0.0.1:" + std::to_string(port);
  c.Certificate = Slurp(p + "/srv.pem");
  c.PrivateKey = Slurp(p + "/srv.key");
  c.ClientAuthType = "require-and-verify";
  c.ClientAuthCert = Slurp(p + "/ca.pem");
  ReCreateServer(c);
  const std::string base = "curl -s -i --max-time 5 --cacert " + p + "/ca.pem ";
  const std::string url = " https://127.0.0.1:" + std::to_string(port) + "/version";
  Reply ok;
  // StartTLS gives no signal when it is done, so the request is repeated until the server answers.
  ASSERT_TRUE(torvane::testing::Eventually([&] {
    ok = ParseReply(RunOutput(base + "--cert " + p + "/cli.pem --key " + p + "/cli.key" + url));
    return ok.status == 200;
  }));
  EXPECT_NE(ok.body.find("version"), std::string::npos);
  // Runs after the successful request, so a failure here comes from the missing client certificate
  // and not from a server that is not up yet. A broken handshake leaves the status at 0.
  Reply refused = ParseReply(RunOutput(base + url));
  EXPECT_NE(refused.status, 200);
  ReCreateServer(Config{});
}

// The HTTPS control API speaks HTTP/2 to a client that chooses "h2" (and HTTP/1.1 to one that
// does not): authentication, request bodies, buffered and streamed replies.
TEST(ApiServerSlots, HttpsServesHTTP2) {
  torvane::testing::TempDir d("api-h2");
  const std::string p = d.Path();
  // The certificate is self-signed, so the same file serves as the server's certificate and as the
  // CA that curl trusts.
  ASSERT_EQ(
      torvane::testing::Run("cd " + p +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -keyout srv.key -out srv.pem -days 2 -subj /CN=127.0.0.1 "
                            "-addext subjectAltName=IP:127.0.0.1 2>/dev/null")
          .status,
      0);
  const uint16_t port = torvane::testing::ReservePort();
  Config c;
  c.TLSAddr = "127.0.0.1:" + std::to_string(port);
  c.Certificate = Slurp(p + "/srv.pem");
  c.PrivateKey = Slurp(p + "/srv.key");
  c.Secret = "h2s";
  ReCreateServer(c);
  // Body, then status and HTTP version on the last line.
  auto curl = [&](const std::string& args, const std::string& path) {
    std::string out = RunOutput("curl -s --max-time 5 --cacert " + p + "/srv.pem " + args +
                                " -w '\n%{http_code} %{http_version}' 'https://127.0.0.1:" +
                                std::to_string(port) + path + "'");
    // The body may contain newlines of its own, so the split is at the last one: "42\n200 2" gives
    // "42" and "200 2", meaning status 200 over HTTP/2.
    const size_t nl = out.rfind('\n');
    return std::make_pair(nl == std::string::npos ? out : out.substr(0, nl),
                          nl == std::string::npos ? std::string() : out.substr(nl + 1));
  };
  const std::string auth = "--http2 -H 'Authorization: Bearer h2s' ";
  std::pair<std::string, std::string> r;
  ASSERT_TRUE(torvane::testing::Eventually([&] {
    r = curl(auth, "/version");
    return r.second == "200 2";
  })) << r.first
      << " " << r.second;
  EXPECT_NE(r.first.find("\"version\""), std::string::npos);
  // The secret is checked over HTTP/2 as well, because both protocols are given the same handler.
  EXPECT_EQ(curl("--http2", "/version").second, "401 2");
  EXPECT_EQ(curl(auth + "-X PUT --data-binary 42", "/storage/h2").second, "204 2");
  r = curl(auth, "/storage/h2");
  EXPECT_EQ(r, std::make_pair(std::string("42"), std::string("200 2")));
  EXPECT_EQ(curl(auth, "/no-such-route").second, "404 2");
  // A streamed reply: the traffic lines keep coming until the client leaves.
  r = curl(auth + "--max-time 3", "/traffic");
  // The later --max-time of 3 ends the endless reply; curl still prints the lines it has received.
  EXPECT_NE(r.first.find("\"up\""), std::string::npos) << r.first;
  // A client that does not choose h2 is passed on by TLSListener to the HTTP/1.1 server on the
  // same port.
  EXPECT_EQ(curl("--http1.1 -H 'Authorization: Bearer h2s'", "/version").second, "200 1.1");

  // Hostile HTTP/2 clients: 300 connections that chose h2, a third silent, a third sending
  // garbage in place of the preface, a third a preface and then a frame header that lies about
  // its length. The API goes on answering while they are all open.
  const std::string hostile = d.Write("hostile.py", R"PY(
import socket, ssl, subprocess, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(["h2"])
conns = []
for i in range(300):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", int(sys.argv[1]))), server_hostname="127.0.0.1")
    if s.selected_alpn_protocol() != "h2":
        sys.exit("no h2")
    if i % 3 == 1:
        s.sendall(b"\xff" * 100)
    elif i % 3 == 2:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\xff\xff\xff\x01\x04\x00\x00\x00\x01")
    conns.append(s)
print(subprocess.run(sys.argv[3], shell=True, capture_output=True, text=True).stdout)
)PY");
  // This command is run by the Python script itself, while it still holds its 300 connections
  // open; run afterwards, it would show nothing about them.
  const std::string version = "curl -s --max-time 5 --http2 --cacert " + p + "/srv.pem " +
                              "-H 'Authorization: Bearer h2s' -w ' %{http_version}' " +
                              "https://127.0.0.1:" + std::to_string(port) + "/version";
  // The command is passed as one double-quoted argument, which works because it contains single
  // quotes but no double quotes. The limit of 60 seconds keeps a stuck script from hanging the
  // test.
  const std::string out = RunOutput("timeout 60 python3 " + hostile + " " + std::to_string(port) +
                                    " " + p + "/srv.pem \"" + version + "\"");
  EXPECT_NE(out.find("\"version\""), std::string::npos) << out;
  EXPECT_NE(out.find(" 2"), std::string::npos) << out;
  ReCreateServer(Config{});
}

// The HTTPS control API with "ech-key": bssl-tool's client with the matching config list
// reaches it with its hello encrypted.
TEST(ApiServerSlots, HttpsWithECHKey) {
  if (!torvane::testing::HaveProgram("bssl-tool"))
    TORVANE_SKIP_WITHOUT_PEER() << "bssl-tool (android-boringssl) missing";
  torvane::testing::TempDir d("api-ech");
  const std::string p = d.Path();
  ASSERT_EQ(
      torvane::testing::Run("cd " + p +
                            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                            "-nodes -keyout srv.key -out srv.pem -days 2 -subj /CN=api "
                            "-addext subjectAltName=DNS:api.test 2>/dev/null")
          .status,
      0);
  // Makes a matching pair: the pem part goes into the server's configuration and the list part to
  // the client, which needs it to encrypt its hello.
  const torvane::testing::EchKey ech = torvane::testing::MakeEchKey(d, "ech", "api.test", 5);
  ASSERT_TRUE(ech.ok);

  const uint16_t port = torvane::testing::ReservePort();
  Config c;
  c.TLSAddr = "127.0.0.1:" + std::to_string(port);
  c.Certificate = Slurp(p + "/srv.pem");
  c.PrivateKey = Slurp(p + "/srv.key");
  c.EchKey = ech.pem;
  ReCreateServer(c);
  std::string out;
  ASSERT_TRUE(torvane::testing::Eventually([&] {
    // The request is piped in as raw HTTP/1.1. Standard error is merged into the output so that
    // the client's report on the handshake is searched along with the reply.
    out = RunOutput(
        "printf 'GET /version HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' | "
        "timeout 5 bssl-tool client -connect 127.0.0.1:" +
        std::to_string(port) + " -root-certs " + p +
        "/srv.pem -server-name api.test -ech-config-list " + ech.list + " 2>&1");
    // Waits for the client's own report that the hello was encrypted; a connection that merely
    // succeeds does not end the loop.
    return out.find("Encrypted ClientHello: yes") != std::string::npos;
  })) << out;
  EXPECT_NE(out.find("version"), std::string::npos) << out;
  ReCreateServer(Config{});
}

}  // namespace
}  // namespace torvane::hub::route::route_test
