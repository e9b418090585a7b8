/*
 * Tests the HTTP CONNECT adapter at three depths: against a scripted in-process proxy, as a table
 * of response heads given straight to the parser, and against a real tinyproxy, partly with
 * stunnel4 in front for TLS. The scripted proxy records what the adapter sent, so those tests can
 * check the request as well as the result. The Tinyproxy fixture writes a configuration, starts
 * the program and then offers its port through Node, so Start has to come before Node. Tests that
 * need an external program skip themselves when it is not installed.
 */
#include "core/adapter/outbound/http.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>

#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/proxy.h"
#include "core/common/http/utils/response_head.h"
#include "core/common/net/readfull.h"
#include "testing/command.h"
#include "testing/skip.h"

namespace torvane::adapter::outbound::http_test {
namespace {

using testing::Bytes;

HttpOption Option(uint16_t port) {
  HttpOption o;
  o.Name = "http-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

// Builds the metadata a dial takes as its destination; an address that SetRemoteAddress rejects is
// recorded as a test failure here, not in the dial.
constant::MetadataPtr Target(std::string_view hostport) {
  auto m = std::make_shared<constant::Metadata>();
  EXPECT_FALSE(m->SetRemoteAddress(hostport));
  return m;
}

// A scripted proxy: records the request head, answers with `reply`, then echoes.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string reply)
      : reply_(std::move(reply)), server_([this](net::ConnPtr c) {
          // The head is stored before the reply is written, so once a dial has returned with the
          // proxy's answer, Head and Lines show the request of that dial and not of an earlier
          // one.
          std::string head = testing::ReadUntil(*c, "\r\n\r\n");
          {
            std::lock_guard lk(mu_);
            head_ = head;
          }
          c->Write(Bytes(reply_));
          // Behind the scripted reply the connection acts as the tunnel's far end, which lets a
          // test send bytes and read them back.
          testing::ServeEcho(c);
        }) {}
  uint16_t Port() const { return server_.Port(); }
  std::string Head() {
    std::lock_guard lk(mu_);
    return head_;
  }
  // The header lines of the request, in order.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    std::string h = Head();
    // Skips the request line. With no head recorded yet, npos + 2 wraps to 1, the search from
    // there finds nothing and the list stays empty.
    size_t pos = h.find("\r\n") + 2;
    // An end equal to pos is the blank line behind the last header, so the loop stops there
    // without adding an empty entry.
    for (size_t end; (end = h.find("\r\n", pos)) != std::string::npos && end != pos; pos = end + 2)
      out.push_back(h.substr(pos, end - pos));
    return out;
  }

 private:
  std::string reply_;
  std::mutex mu_;
  std::string head_;
  // Declared last on purpose: its handler uses reply_, mu_ and head_ from another thread, so they
  // must be constructed before the server starts and outlive it at destruction.
  testing::Server server_;
};

// Makes a fresh adapter for each call and reduces the outcome to one string, "ok" or the error
// text, so that a test can compare both with a single EXPECT_EQ.
std::string Dial(HttpOption o, std::string_view target = "example.com:443") {
  auto h = NewHttp(o);
  EXPECT_TRUE(h.ok());
  auto c = (*h)->DialContext(Background(), Target(target));
  if (!c.ok()) return c.error().Text();
  (*c)->Close();
  return "ok";
}

// Matches prefixes with regard to case, which lets RequestHeaders tell a "Host" line from a "host"
// line.
size_t Count(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// One option object is changed step by step, so each block builds on the settings left by the
// blocks before it. Each Dial makes a new adapter and a new request, and the proxy keeps only the
// latest head.
TEST(HttpAdapter, RequestHeaders) {
  ScriptedProxy proxy("HTTP/1.1 200 Connection established\r\n\r\n");
  HttpOption o = Option(proxy.Port());

  ASSERT_EQ(Dial(o), "ok");
  EXPECT_TRUE(proxy.Head().starts_with("CONNECT example.com:443 HTTP/1.1\r\n")) << proxy.Head();
  auto lines = proxy.Lines();
  EXPECT_EQ(Count(lines, "Host: example.com:443"), 1u);
  EXPECT_EQ(Count(lines, "Proxy-Connection: Keep-Alive"), 1u);
  EXPECT_EQ(Count(lines, "User-Agent: "), 1u);
  EXPECT_EQ(Count(lines, "Proxy-Authorization"), 0u);

  o.UserName = "user";  // a user without a password sends no credentials
  ASSERT_EQ(Dial(o), "ok");
  EXPECT_EQ(Count(proxy.Lines(), "Proxy-Authorization"), 0u);
  o.UserName.clear();
  // The opposite half: a password without a user must send no credentials either. This password
  // stays set and is completed by the user name further down.
  o.Password = "pass";
  ASSERT_EQ(Dial(o), "ok");
  EXPECT_EQ(Count(proxy.Lines(), "Proxy-Authorization"), 0u);

  // A configured Host takes the place of the default one, while the second key, differing only in
  // case, goes out as a line of its own.
  o.Headers = {{"Host", "override.example"},
               {"host", "second.example"},
               {"Proxy-Authorization", "Bearer x"}};
  ASSERT_EQ(Dial(o), "ok");
  lines = proxy.Lines();
  EXPECT_EQ(Count(lines, "Host: override.example"), 1u);
  EXPECT_EQ(Count(lines, "Host: example.com"), 0u);
  EXPECT_EQ(Count(lines, "host: second.example"), 1u);
  EXPECT_EQ(Count(lines, "Proxy-Authorization: Bearer x"), 1u);  // no credentials: sent unchanged

  // Now both user and password are set, so the computed Basic line must replace the configured
  // Bearer line and not stand beside it.
  o.UserName = "user";
  ASSERT_EQ(Dial(o), "ok");
  lines = proxy.Lines();
  EXPECT_EQ(Count(lines, "Proxy-Authorization: Basic dXNlcjpwYXNz"), 1u);
  EXPECT_EQ(Count(lines, "Proxy-Authorization: Bearer"), 0u);

  // An IPv6 target has to keep its brackets in the request line, or the port could not be told
  // from the address.
  ASSERT_EQ(Dial(Option(proxy.Port()), "[2001:db8::1]:443"), "ok");
  EXPECT_TRUE(proxy.Head().starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"));

  auto injected = std::make_shared<constant::Metadata>();
  // The metadata is filled by hand because the point is a host holding CR LF. Written into the
  // request as it is, it would begin a header line of its own, so the dial must fail instead.
  injected->Host = "bad\r\nX-Injected: 1";
  injected->DstPort = 443;
  auto h = NewHttp(Option(proxy.Port()));
  EXPECT_EQ((*h)->DialContext(Background(), injected).error().Text(), "http: invalid Host header");
}

// Pins the error text for each kind of refusal: 407 and 405 have texts of their own, 503 shows the
// proxy's status text, and other codes are given by number. The 201 case shows that a 2xx code is
// not enough to count as a tunnel.
TEST(HttpAdapter, StatusCodes) {
  struct Case {
    const char* reply;
    const char* result;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP need auth"},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", "CONNECT method not allowed by proxy"},
      {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", "503 Service Unavailable"},
      {"HTTP/1.1 201 Created\r\n\r\n", "can not connect remote err code: 201"},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "can not connect remote err code: 302"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
  };
  for (const auto& c : cases) {
    // A new proxy for each case, since the reply is fixed at construction.
    ScriptedProxy proxy(c.reply);
    EXPECT_EQ(Dial(Option(proxy.Port())), c.result);
  }
}

// Response heads as upstream proxies and test servers send them, sound and broken.
TEST(HttpResponseHead, ParsesWhatServersSendAndNamesWhatIsBroken) {
  struct Case {
    std::string head;
    std::string result;  // "status_text|Header=value" on success, else the error
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\nVia: up\r\n\r\n",
       "200 Connection established|Via=up"},
      {"HTTP/1.0 200\r\n\r\n", "200|"},  // no reason phrase
      {"HTTP/1.1 204 No Content\nX-A:  padded  \n\n", "204 No Content|X-A=padded"},  // bare LF
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "malformed MIME header line: no colon here"},
      {"HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", "malformed MIME header line: : empty name"},
  };
  for (const auto& c : cases) {
    auto r = httputils::ParseResponseHead(c.head);
    std::string got;
    if (r.ok()) {
      got = r->status_text + "|";
      // Pairs are joined without a separator, which stays unambiguous because no case here has
      // more than one header.
      for (const auto& [k, v] : r->headers) got += k + "=" + v;
    } else {
      got = r.error().Text();
    }
    EXPECT_EQ(got, c.result) << c.head;
  }
}

TEST(HttpAdapter, BytesBehindTheReplyBelongToTheTunnel) {
  // The reply and the first tunnel bytes go out in one write, so the adapter may receive "early"
  // in the same read as the head. It must keep those bytes and deliver them before anything newer.
  ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\nearly");
  auto h = NewHttp(Option(proxy.Port()));
  auto c = (*h)->DialContext(Background(), Target("example.com:80"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  uint8_t buf[5];
  // ReadFull waits for all five bytes, because a single read could return fewer. "early" and
  // "later" have the same length, so the buffer serves both.
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "early");
  ASSERT_FALSE((*c)->Write(Bytes("later")).err);
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "later");
  EXPECT_EQ((*c)->Chains(), constant::Chain{"http-node"});
  (*c)->Close();
}

// A refused TCP connection must name the proxy's address and not the target's, so that the user
// sees which hop failed. The same adapter must also refuse UDP, both when asked and when used.
TEST(HttpAdapter, ConnectErrorNamesTheServer) {
  testing::ClosedPort closed;
  const uint16_t port = closed.Port();
  auto h = NewHttp(Option(port));
  auto c = (*h)->DialContext(Background(), Target("example.com:80"));
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(
      c.error().Text().starts_with("127.0.0.1:" + std::to_string(port) + " connect error: "))
      << c.error().Text();
  EXPECT_TRUE(
      Is((*h)->ListenPacketContext(Background(), Target("example.com:53")).error(), ErrNoSupport));
  EXPECT_FALSE((*h)->SupportUDP());
}

// tinyproxy on loopback, allowing CONNECT only to the ports of the test's own servers.
class Tinyproxy : public ::testing::Test {
 protected:
  void Start(const std::vector<uint16_t>& connect_ports, std::string_view basic_auth = "") {
    // The skip returns from Start only, not from the test that called it, so each test asks
    // IsSkipped right after Start.
    if (!testing::HaveProgram("tinyproxy"))
      TORVANE_SKIP_WITHOUT_PEER() << "tinyproxy is not installed";
    // The configuration is built in a callback because the port is known only once the peer hands
    // it over.
    ASSERT_TRUE(peer_.Start([&](uint16_t port) {
      std::string conf =
          "Port " + std::to_string(port) +
          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Critical\nAllow 127.0.0.1\n"
          "DisableViaHeader Yes\nPidFile \"" +
          (peer_.Dir() / "tinyproxy.pid") + "\"\n";
      // Run as root, tinyproxy is told to change to an unprivileged user and group; for any other
      // user the two lines are left out.
      if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
      // Once a ConnectPort line is present, tinyproxy refuses CONNECT to ports that are not
      // listed. RefusedPortIs403 depends on this, and each other test must list the ports it
      // dials.
      for (uint16_t p : connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
      if (!basic_auth.empty()) conf += "BasicAuth " + std::string(basic_auth) + "\n";
      return std::vector<std::string>{"tinyproxy", "-d", "-c",
                                      peer_.Dir().Write("tinyproxy.conf", conf)};
    })) << "tinyproxy did not start: "
        << peer_.Output();
  }
  HttpOption Node() { return Option(peer_.Port()); }

  testing::Peer peer_{"tinyproxy"};
};

TEST_F(Tinyproxy, ConnectAndUrlTest) {
  testing::Server echo(testing::ServeEcho);
  testing::Server http(testing::ServeStatus("204 No Content"));
  // Both ports are listed: the first for the direct echo, the second because the URL test also
  // passes through the proxy.
  Start({echo.Port(), http.Port()});
  if (IsSkipped()) return;
  auto h = NewHttp(Node());
  ASSERT_TRUE(h.ok());
  auto c = (*h)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("through tinyproxy")).err);
  // Sized to the message: "through tinyproxy" is 17 bytes, and ReadFull would wait for more if the
  // buffer were larger.
  uint8_t buf[17];
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "through tinyproxy");
  (*c)->Close();

  auto proxy = NewProxy(*h);
  const std::string url = "http://" + http.Address() + "/generate_204";
  // Only status 204 counts as success, which is what the test server sends. The result must then
  // also be readable through the proxy's state for that same URL.
  auto delay = proxy->URLTest(Background(), url, *utils::NewUnsignedRanges<uint16_t>("204"));
  ASSERT_TRUE(delay.ok()) << delay.error().Text();
  EXPECT_GE(*delay, 1);
  EXPECT_TRUE(proxy->AliveForTestUrl(url));
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), *delay);
}

// The adapter with "tls" (standard TLS, the plain hello) to stunnel4 in front of tinyproxy,
// pinned by the fingerprint as `openssl x509 -fingerprint -sha256` prints it.
TEST_F(Tinyproxy, BehindStunnelWithTLSAndAPinnedCertificate) {
  if (!testing::HaveProgram("stunnel4")) TORVANE_SKIP_WITHOUT_PEER() << "stunnel4 is not installed";
  testing::Server echo(testing::ServeEcho);
  Start({echo.Port()});
  if (IsSkipped()) return;
  testing::Peer stunnel("stunnel");
  const std::string d = stunnel.Dir().Path();
  // A throwaway self-signed certificate is made in the peer's directory; ordinary verification has
  // no authority to trust it by, so the pin alone must make the dial succeed.
  ASSERT_EQ(testing::Run("cd " + d +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                         "-nodes -subj /CN=127.0.0.1 -keyout key.pem -out cert.pem -days 2 "
                         "2>/dev/null")
                .status,
            0);
  const std::string printed =
      testing::Run("openssl x509 -in " + d + "/cert.pem -noout -fingerprint -sha256").out;
  ASSERT_NE(printed.find('='), std::string::npos) << printed;
  ASSERT_TRUE(stunnel.Start([&](uint16_t port) {
    const std::string conf =
        "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" + std::to_string(port) +
        "\nconnect = 127.0.0.1:" + std::to_string(peer_.Port()) + "\ncert = " + d +
        "/cert.pem\nkey = " + d + "/key.pem\n";
    return std::vector<std::string>{"stunnel4", stunnel.Dir().Write("stunnel.conf", conf)};
  })) << stunnel.Output();
  HttpOption o = Option(stunnel.Port());
  o.TLS = true;
  // The text behind '=' is passed on as openssl printed it, so the option has to accept that form
  // without any editing.
  o.Fingerprint = printed.substr(printed.find('=') + 1);
  auto h = NewHttp(o);
  ASSERT_TRUE(h.ok()) << h.error().Text();
  // Both rounds use one adapter, so the pin has to hold for a later connection as well as for the
  // first.
  for (int round = 0; round < 2; ++round) {  // the second connection resumes the first's session
    auto c = (*h)->DialContext(Background(), Target(echo.Address()));
    ASSERT_TRUE(c.ok()) << c.error().Text() << "\n" << stunnel.Output();
    ASSERT_FALSE((*c)->Write(Bytes("through stunnel")).err);
    uint8_t buf[15];
    ASSERT_FALSE(net::ReadFull(**c, buf).err);
    EXPECT_EQ(testing::Text(buf), "through stunnel");
    (*c)->Close();
  }
  // Another certificate's pin is refused with the pinning text.
  o.Fingerprint = std::string(64, 'a');
  auto wrong = NewHttp(o);
  ASSERT_TRUE(wrong.ok());
  auto c = (*wrong)->DialContext(Background(), Target(echo.Address()));
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().Text().find("certificate fingerprints do not match"), std::string::npos)
      << c.error().Text();
}

TEST_F(Tinyproxy, RefusedPortIs403) {
  testing::Server echo(testing::ServeEcho);
  Start({echo.Port()});
  if (IsSkipped()) return;
  auto h = NewHttp(Node());
  testing::ClosedPort closed;
  // This port is not on the ConnectPort list, so tinyproxy answers 403, which the adapter reports
  // with its general text for unexpected codes.
  auto c = (*h)->DialContext(Background(), Target("127.0.0.1:" + std::to_string(closed.Port())));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "can not connect remote err code: 403");

  auto proxy = NewProxy(*h);
  // A failed URL test must also leave the proxy marked as not alive for that URL.
  EXPECT_FALSE(proxy->URLTest(Background(), "http://127.0.0.1:1/", {}).ok());
  EXPECT_FALSE(proxy->AliveForTestUrl("http://127.0.0.1:1/"));
}

TEST_F(Tinyproxy, BasicAuthentication) {
  testing::Server echo(testing::ServeEcho);
  Start({echo.Port()}, "tester s3cret");
  if (IsSkipped()) return;
  HttpOption o = Node();
  // The echo server's address replaces Dial's default target, because its port is the one that
  // tinyproxy allows here.
  EXPECT_EQ(Dial(o, echo.Address()), "HTTP need auth");  // 407: credentials wanted
  o.UserName = "tester";
  o.Password = "wrong";
  // tinyproxy refuses wrong credentials with 401, which is not the need-auth answer.
  EXPECT_EQ(Dial(o, echo.Address()), "can not connect remote err code: 401");
  o.Password = "s3cret";
  EXPECT_EQ(Dial(o, echo.Address()), "ok");
}

// The TLS HTTP adapter toward tinyproxy behind stunnel4 with a self-signed certificate: the
// pinning texts, and the fingerprint as `openssl x509 -fingerprint` prints it (colon pairs in
// upper case) pinning the same certificate as the plain lower-case form.
TEST_F(Tinyproxy, PinnedTlsThroughStunnel) {
  if (!testing::HaveProgram("stunnel4") || !testing::HaveProgram("openssl"))
    TORVANE_SKIP_WITHOUT_PEER() << "stunnel4 or openssl is not installed";
  testing::Server echo(testing::ServeEcho);
  Start({echo.Port()});
  if (IsSkipped()) return;
  testing::Peer stunnel("stunnel");
  const std::string d = stunnel.Dir().Path();
  ASSERT_EQ(testing::Run("cd " + d +
                         " && openssl req -x509 -newkey rsa:2048 -nodes -keyout srv.key -out "
                         "srv.pem -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                         "2>/dev/null")
                .status,
            0);
  const uint16_t tiny = Node().Port;
  ASSERT_TRUE(stunnel.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "stunnel4", stunnel.Dir().Write(
                        "stunnel.conf",
                        "foreground = yes\npid =\n[https]\naccept = 127.0.0.1:" +
                            std::to_string(port) + "\nconnect = 127.0.0.1:" + std::to_string(tiny) +
                            "\ncert = " + d + "/srv.pem\nkey = " + d + "/srv.key\n")};
  })) << stunnel.Output();
  const std::string printed =
      testing::RunOutput("openssl x509 -noout -fingerprint -sha256 -in " + d + "/srv.pem");
  ASSERT_NE(printed.find('='), std::string::npos) << printed;
  const std::string colon = printed.substr(printed.find('=') + 1);  // "AB:CD:...\n"
  std::string plain;
  // Keeps only the hex digits, in lower case, which drops the colons and the line end: "AB:CD"
  // becomes "abcd". A SHA-256 value must leave 64 digits.
  for (char c : colon)
    if (std::isxdigit(static_cast<unsigned char>(c)))
      plain += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(plain.size(), 64u) << printed;

  struct Case {
    std::string fingerprint;
    std::string want;  // "ok" or a part of the error text
  };
  const Case cases[] = {
      {colon, "ok"},
      {plain, "ok"},
      {std::string(64, '0'), "certificate fingerprints do not match"},
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the "
       "browser fingerprint, use `client-fingerprint`"},
      {plain.substr(0, 62), "fingerprint string length error,need sha256 fingerprint"},
      {"zz" + plain.substr(2), "fingerprint string decode error"},
      {"", "failed to verify certificate"},
  };
  for (const auto& c : cases) {
    HttpOption o = Node();
    o.Port = stunnel.Port();
    o.TLS = true;
    o.Fingerprint = c.fingerprint;
    auto h = NewHttp(o);
    std::string got;
    // A bad fingerprint may be refused when the adapter is made or when it dials. Both errors end
    // in got, so the table does not depend on the stage.
    if (!h.ok()) {
      got = h.error().Text();
    } else {
      auto conn = (*h)->DialContext(Background(), Target(echo.Address()));
      if (conn.ok()) {
        ASSERT_FALSE((*conn)->Write(Bytes("pinned")).err);
        uint8_t buf[6];
        ASSERT_FALSE(net::ReadFull(**conn, buf).err);
        got = testing::Text(buf) == "pinned" ? "ok" : "wrong echo";
        (*conn)->Close();
      } else {
        got = conn.error().Text();
      }
    }
    EXPECT_NE(got.find(c.want), std::string::npos) << c.fingerprint << ": " << got;
  }
}

}  // namespace
}  // namespace torvane::adapter::outbound::http_test
