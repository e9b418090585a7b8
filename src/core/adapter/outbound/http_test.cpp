#include "core/adapter/outbound/http.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/adapter/outbound/http_response.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/adapter/proxy.h"
#include "core/common/net/readfull.h"

namespace torvane::adapter::outbound {
namespace {

using testing::Bytes;

HttpOption Option(uint16_t port) {
  HttpOption o;
  o.Name = "http-node";
  o.Server = "127.0.0.1";
  o.Port = port;
  return o;
}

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
          std::string head = testing::ReadUntil(*c, "\r\n\r\n");
          {
            std::lock_guard lk(mu_);
            head_ = head;
          }
          c->Write(Bytes(reply_));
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
    size_t pos = h.find("\r\n") + 2;
    for (size_t end; (end = h.find("\r\n", pos)) != std::string::npos && end != pos; pos = end + 2)
      out.push_back(h.substr(pos, end - pos));
    return out;
  }

 private:
  std::string reply_;
  std::mutex mu_;
  std::string head_;
  testing::Server server_;
};

std::string Dial(HttpOption o, std::string_view target = "example.com:443") {
  auto h = NewHttp(o);
  EXPECT_TRUE(h.ok());
  auto c = (*h)->DialContext(Background(), Target(target));
  if (!c.ok()) return c.error().Text();
  (*c)->Close();
  return "ok";
}

size_t Count(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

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
  o.Password = "pass";
  ASSERT_EQ(Dial(o), "ok");
  EXPECT_EQ(Count(proxy.Lines(), "Proxy-Authorization"), 0u);

  o.Headers = {{"Host", "override.example"},
               {"host", "second.example"},
               {"Proxy-Authorization", "Bearer x"}};
  ASSERT_EQ(Dial(o), "ok");
  lines = proxy.Lines();
  EXPECT_EQ(Count(lines, "Host: override.example"), 1u);
  EXPECT_EQ(Count(lines, "Host: example.com"), 0u);
  EXPECT_EQ(Count(lines, "host: second.example"), 1u);
  EXPECT_EQ(Count(lines, "Proxy-Authorization: Bearer x"), 1u);  // no credentials: sent unchanged

  o.UserName = "user";
  ASSERT_EQ(Dial(o), "ok");
  lines = proxy.Lines();
  EXPECT_EQ(Count(lines, "Proxy-Authorization: Basic dXNlcjpwYXNz"), 1u);
  EXPECT_EQ(Count(lines, "Proxy-Authorization: Bearer"), 0u);

  ASSERT_EQ(Dial(Option(proxy.Port()), "[2001:db8::1]:443"), "ok");
  EXPECT_TRUE(proxy.Head().starts_with("CONNECT [2001:db8::1]:443 HTTP/1.1\r\n"));

  auto injected = std::make_shared<constant::Metadata>();
  injected->Host = "bad\r\nX-Injected: 1";
  injected->DstPort = 443;
  auto h = NewHttp(Option(proxy.Port()));
  EXPECT_EQ((*h)->DialContext(Background(), injected).error().Text(), "http: invalid Host header");
}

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
    auto r = ParseResponseHead(c.head);
    std::string got;
    if (r.ok()) {
      got = r->status_text + "|";
      for (const auto& [k, v] : r->headers) got += k + "=" + v;
    } else {
      got = r.error().Text();
    }
    EXPECT_EQ(got, c.result) << c.head;
  }
}

TEST(HttpAdapter, BytesBehindTheReplyBelongToTheTunnel) {
  ScriptedProxy proxy("HTTP/1.1 200 OK\r\n\r\nearly");
  auto h = NewHttp(Option(proxy.Port()));
  auto c = (*h)->DialContext(Background(), Target("example.com:80"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  uint8_t buf[5];
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "early");
  ASSERT_FALSE((*c)->Write(Bytes("later")).err);
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "later");
  EXPECT_EQ((*c)->Chains(), constant::Chain{"http-node"});
  (*c)->Close();
}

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
    if (!testing::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
    ASSERT_TRUE(peer_.Start([&](uint16_t port) {
      std::string conf =
          "Port " + std::to_string(port) +
          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Critical\nAllow 127.0.0.1\n"
          "DisableViaHeader Yes\nPidFile \"" +
          (peer_.Dir() / "tinyproxy.pid") + "\"\n";
      if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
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
  Start({echo.Port(), http.Port()});
  if (IsSkipped()) return;
  auto h = NewHttp(Node());
  ASSERT_TRUE(h.ok());
  auto c = (*h)->DialContext(Background(), Target(echo.Address()));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_FALSE((*c)->Write(Bytes("through tinyproxy")).err);
  uint8_t buf[17];
  ASSERT_FALSE(net::ReadFull(**c, buf).err);
  EXPECT_EQ(testing::Text(buf), "through tinyproxy");
  (*c)->Close();

  auto proxy = NewProxy(*h);
  const std::string url = "http://" + http.Address() + "/generate_204";
  auto delay = proxy->URLTest(Background(), url, *utils::NewUnsignedRanges<uint16_t>("204"));
  ASSERT_TRUE(delay.ok()) << delay.error().Text();
  EXPECT_GE(*delay, 1);
  EXPECT_TRUE(proxy->AliveForTestUrl(url));
  EXPECT_EQ(proxy->LastDelayForTestUrl(url), *delay);
}

TEST_F(Tinyproxy, RefusedPortIs403) {
  testing::Server echo(testing::ServeEcho);
  Start({echo.Port()});
  if (IsSkipped()) return;
  auto h = NewHttp(Node());
  testing::ClosedPort closed;
  auto c = (*h)->DialContext(Background(), Target("127.0.0.1:" + std::to_string(closed.Port())));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Text(), "can not connect remote err code: 403");

  auto proxy = NewProxy(*h);
  EXPECT_FALSE(proxy->URLTest(Background(), "http://127.0.0.1:1/", {}).ok());
  EXPECT_FALSE(proxy->AliveForTestUrl("http://127.0.0.1:1/"));
}

TEST_F(Tinyproxy, BasicAuthentication) {
  testing::Server echo(testing::ServeEcho);
  Start({echo.Port()}, "tester s3cret");
  if (IsSkipped()) return;
  HttpOption o = Node();
  EXPECT_EQ(Dial(o, echo.Address()), "HTTP need auth");  // 407: credentials wanted
  o.UserName = "tester";
  o.Password = "wrong";
  // tinyproxy refuses wrong credentials with 401, which is not the need-auth answer.
  EXPECT_EQ(Dial(o, echo.Address()), "can not connect remote err code: 401");
  o.Password = "s3cret";
  EXPECT_EQ(Dial(o, echo.Address()), "ok");
}

}  // namespace
}  // namespace torvane::adapter::outbound
