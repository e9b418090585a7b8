/*
 * Drives the Requests, Download and Upload calls end to end against live peers: a Python fixture
 * server on the loopback address, plus tinyproxy, danted and nghttpd where they are installed.
 * SetUp starts the fixture server anew for each test; a test then sends a call by name with a JSON
 * argument array and checks the returned flag, status, headers and body, and in some cases files
 * on disk or events recorded by the window. One test goes below that layer and counts the share
 * handles of an HttpClient directly. A missing python3, tinyproxy, danted or nghttpd skips a test
 * instead of failing it.
 */
#include "app/bridge/http.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/bridge/fixture_test.h"
#include "testing/command.h"
#include "testing/danted.h"
#include "testing/peer.h"
#include "testing/skip.h"
#include "testing/wait.h"

namespace torvane::app::bridge::http_test {
namespace {

const std::string kFixture =
    std::string(TARNWELL_SOURCE_DIR) + "/src/app/bridge/testdata/http_fixture.py";

class HttpTest : public testutil::AppTest {
 protected:
  void SetUp() override {
    if (!torvane::testing::HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 missing";
    // The peer supplies the port to the command builder, and Url() later asks the same peer for
    // it, so no port number is fixed in the tests.
    ASSERT_TRUE(server_.Start([](uint16_t port) {
      return std::vector<std::string>{"python3", kFixture, std::to_string(port)};
    })) << server_.Output();
    app_->SetPageReady();
  }
  std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + path;
  }
  // value() demands that the call itself was accepted. An exchange that fails is still a value:
  // its answer carries flag false, which the tests check themselves.
  Json Do(const std::string& method, Json args) { return app_->Call(method, args).value(); }
  // Collects the payloads of one named event in the order they were recorded; for transfers each
  // payload is a pair of bytes done and total.
  std::vector<Json> Progress(const std::string& name) {
    std::vector<Json> out;
    for (const auto& e : window_->events())
      if (e["name"] == name) out.push_back(e["data"]);
    return out;
  }

  torvane::testing::Peer server_{"http-fixture"};
};

TEST_F(HttpTest, RequestsSendsHeadersInCanonicalFormAndReturnsTheAnswer) {
  // The positions are method, URL, headers, body and options; null stands for no options.
  Json r = Do("Requests", Json::array({"POST", Url("/echo"),
                                       Json{{"x-custom-name", "v"}, {"accept", "text/plain"}},
                                       "payload", nullptr}));
  ASSERT_EQ(r["flag"], true) << r.dump();
  EXPECT_EQ(r["status"], 200);
  // A header sent twice keeps both values in order. Single headers are lists too, as Location
  // shows in the redirect test.
  EXPECT_EQ(r["headers"]["X-Multi"], Json::array({"a", "b"}));
  // The body of /echo is itself JSON text describing the request the server saw, hence the second
  // parse.
  Json echo = *ParseJson(r["body"].get<std::string>());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "payload");
  EXPECT_EQ(echo["headers"]["X-Custom-Name"], "v");
  EXPECT_EQ(echo["headers"]["Accept"], "text/plain");
  // Pins that no default User-Agent is added when the caller gave none.
  EXPECT_FALSE(echo["headers"].contains("User-Agent"));
  // An empty body is sent as an empty body.
  r = Do("Requests", Json::array({"PUT", Url("/echo"), Json::object(), "", nullptr}));
  EXPECT_EQ(ParseJson(r["body"].get<std::string>())->at("headers")["Content-Length"], "0");
}

TEST_F(HttpTest, RedirectsAndErrorStatuses) {
  Json r = Do("Requests",
              Json::array({"GET", Url("/redirect"), nullptr, "", Json{{"Redirect", false}}}));
  // With redirects off, the 302 is the answer: flag is true, and its own headers and body are
  // passed on.
  EXPECT_EQ(r["flag"], true);
  EXPECT_EQ(r["status"], 302);
  EXPECT_EQ(r["headers"]["Location"], Json::array({"/size/10"}));
  EXPECT_EQ(r["body"], "moved");
  // The option key is in lower case here, unlike "Redirect" above. The followed redirect ends at
  // /size/10, so the body is ten x characters.
  r = Do("Requests", Json::array({"GET", Url("/redirect"), nullptr, "", Json{{"redirect", true}}}));
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"], "xxxxxxxxxx");
  r = Do("Download",
         Json::array({"GET", Url("/missing"), "dl/missing.html", nullptr, "", nullptr}));
  // An error status is still a completed exchange: flag is true, the 404 page lands in the file,
  // and body holds a fixed text. The headers are compared with themselves, so this line doesn't
  // check them.
  EXPECT_EQ(
      r, (Json{{"flag", true}, {"status", 404}, {"headers", r["headers"]}, {"body", "Success"}}));
  EXPECT_EQ(dir_.Read("dl/missing.html"), "not here");
}

TEST_F(HttpTest, FailuresAndRefusedInput) {
  Json r = Do("Requests",
              Json::array({"GET", "http://127.0.0.1:1/", nullptr, "", Json{{"Timeout", 2}}}));
  EXPECT_EQ(r["flag"], false);
  EXPECT_EQ(r["status"], 500);
  EXPECT_TRUE(r["headers"].is_null());
  // rfind with position 0 is a prefix test; the text after the prefix depends on the failure and
  // is left open.
  EXPECT_EQ(r["body"].get<std::string>().rfind("Get \"http://127.0.0.1:1/\": ", 0), 0u) << r.dump();
  Put("secret.txt", "s");
  // libcurl can read file URLs itself, so the client has to restrict the schemes for this call to
  // fail.
  r = Do("Requests",
         Json::array({"GET", "file://" + dir_.Path() + "/secret.txt", nullptr, "", nullptr}));
  EXPECT_EQ(r["flag"], false) << "only http and https";
  r = Do("Requests", Json::array({"BAD METHOD", Url("/echo"), nullptr, "", nullptr}));
  EXPECT_EQ(r["body"], "net/http: invalid method \"BAD METHOD\"");
  // A line break inside a value would start a second header on the wire, so the whole request must
  // be refused.
  r = Do("Requests",
         Json::array({"GET", Url("/echo"), Json{{"X-A", "1\r\nX-Injected: 2"}}, "", nullptr}));
  EXPECT_EQ(r["flag"], false);
  // A proxy text that is no URL means the environment's proxy (none here): the call goes direct.
  r = Do("Requests",
         Json::array({"GET", Url("/size/3"), nullptr, "", Json{{"Proxy", "http://%zz"}}}));
  EXPECT_EQ(r["body"], "xxx") << r.dump();
  // Upload takes method, URL, file path, headers, progress event name and options.
  r = Do("Upload", Json::array({"POST", Url("/echo"), "no/such/file", nullptr, "", nullptr}));
  EXPECT_EQ(r["flag"], false);
  EXPECT_NE(r["body"].get<std::string>().find("no such file"), std::string::npos);
}

TEST_F(HttpTest, DownloadProgressKnownAndUnknownLength) {
  Json r = Do("Download",
              Json::array({"GET", Url("/size/307200"), "dl/a.bin", nullptr, "prog", nullptr}));
  ASSERT_EQ(r["flag"], true) << r.dump();
  struct stat st;
  ASSERT_EQ(stat((dir_ / "dl/a.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 307200);
  auto p = Progress("prog");
  // 307200 bytes at a minimum step of 131072 leave room for just two events before the last, for
  // example at 131072 and 262144; the remaining 45056 bytes are reported by the final one.
  ASSERT_GE(p.size(), 3u);
  EXPECT_EQ(p.back(), Json::array({307200, 307200}));
  // The bound leaves out the last event, whose distance from the one before may be shorter than a
  // step.
  for (size_t i = 0; i + 1 < p.size(); i++) {
    EXPECT_EQ(p[i][1], 307200);
    if (i > 0) EXPECT_GE(p[i][0].get<int64_t>() - p[i - 1][0].get<int64_t>(), 131072);
  }
  EXPECT_GE(p[0][0].get<int64_t>(), 131072);
  r = Do("Download",
         Json::array({"GET", Url("/unknown/50000"), "dl/u.bin", nullptr, "unk", nullptr}));
  ASSERT_EQ(r["flag"], true);
  p = Progress("unk");
  ASSERT_FALSE(p.empty());
  // Without a declared length the total is -1. The 50000 bytes are fewer than one step, yet the
  // end of the transfer is still reported.
  for (const auto& e : p) EXPECT_EQ(e[1], -1);
  EXPECT_EQ(p.back()[0], 50000);
}

TEST_F(HttpTest, CancelEndsTheDownloadAndKeepsTheOldFile) {
  Put("dl/keep.bin", "old");
  std::thread canceller([&] {
    // The cancel event has an effect only once Download has registered its listener, so the thread
    // waits for that first.
    torvane::testing::Eventually([&] { return app_->events().ListenerCount("stop-it") == 1; });
    // The pause lets the transfer get under way, so that the cancel meets a running exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app_->OnPageEvent("stop-it", Json::array());
  });
  auto start = std::chrono::steady_clock::now();
  Json r = Do("Download", Json::array({"GET", Url("/slow"), "dl/keep.bin", nullptr, "",
                                       Json{{"CancelId", "stop-it"}}}));
  // Must come before any ASSERT that could return early: destroying a thread that is still
  // joinable ends the process.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r["flag"], false);
  EXPECT_EQ(r["status"], 500);
  EXPECT_NE(r["body"].get<std::string>().find("context canceled"), std::string::npos) << r.dump();
  // The old content survives because a download replaces the target only when it is complete.
  EXPECT_EQ(dir_.Read("dl/keep.bin"), "old");
  EXPECT_EQ(app_->events().ListenerCount("stop-it"), 0u);
  EXPECT_EQ(Flag("ReadDir", testutil::J("dl")), "true:keep.bin,3,false");  // no temporary file left
}

TEST_F(HttpTest, UploadStreamsAMultipartFormWithTheFile) {
  Put("up/data.txt", std::string(200000, 'u'));
  Json r = Do("Upload", Json::array({"POST", Url("/echo"), "up/data.txt",
                                     Json{{"content-type", "text/plain"}}, "up",
                                     Json{{"FileField", "doc"}}}));
  ASSERT_EQ(r["flag"], true) << r.dump();
  Json echo = *ParseJson(r["body"].get<std::string>());
  std::string ct = echo["headers"]["Content-Type"];
  // The caller's text/plain gives way to the multipart type, which has to carry the boundary that
  // separates the parts.
  EXPECT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u) << ct;
  std::string body = echo["body"];
  EXPECT_NE(body.find("Content-Disposition: form-data; name=\"doc\"; filename=\"data.txt\""),
            std::string::npos);
  EXPECT_NE(body.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(body.find(std::string(200000, 'u')), std::string::npos);
  auto p = Progress("up");
  ASSERT_FALSE(p.empty());
  // Progress counts the bytes of the file alone, without the multipart framing around them.
  EXPECT_EQ(p.back(), Json::array({200000, 200000}));
  // An empty field name is sent as it is.
  r = Do("Upload", Json::array({"PUT", Url("/echo"), "up/data.txt", nullptr, "", nullptr}));
  // This searches the raw answer, not the parsed echo, so every quote in the form header still has
  // a backslash before it.
  EXPECT_NE(r["body"].get<std::string>().find("name=\\\"\\\"; filename"), std::string::npos);
}

TEST_F(HttpTest, TransportsAreSharedPerProxyAndInsecure) {
  HttpClient client;
  HttpClient::Exchange ex;
  ex.url = Url("/size/1");
  // The two option sets differ in Insecure alone, so the second handle can come from nothing else.
  RequestOptions a, b;
  b.Insecure = true;
  ASSERT_TRUE(client.Do(ex, a).ok());
  ASSERT_TRUE(client.Do(ex, a).ok());
  EXPECT_EQ(client.Transports(), 1u);
  ASSERT_TRUE(client.Do(ex, b).ok());
  EXPECT_EQ(client.Transports(), 2u);
}

TEST_F(HttpTest, InsecureAcceptsASelfSignedServer) {
  torvane::testing::TempDir certs("certs");
  ASSERT_EQ(torvane::testing::Run(
                "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                (certs / "key.pem") + " -out " + (certs / "cert.pem") + " 2>/dev/null")
                .status,
            0);
  torvane::testing::Peer tls("https-fixture");
  // The certificate and key arguments switch the fixture script to TLS.
  ASSERT_TRUE(tls.Start([&](uint16_t port) {
    return std::vector<std::string>{"python3", kFixture, std::to_string(port), certs / "cert.pem",
                                    certs / "key.pem"};
  }));
  std::string url = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/size/4";
  Json r = Do("Requests", Json::array({"GET", url, nullptr, "", nullptr}));
  EXPECT_EQ(r["flag"], false) << "an unknown certificate is refused";
  r = Do("Requests", Json::array({"GET", url, nullptr, "", Json{{"Insecure", true}}}));
  EXPECT_EQ(r["body"], "xxxx") << r.dump();
}

TEST_F(HttpTest, ThroughTinyproxyAndDantedWithRemoteNames) {
  if (!torvane::testing::HaveProgram("tinyproxy"))
    TORVANE_SKIP_WITHOUT_PEER() << "tinyproxy missing";
  torvane::testing::Peer proxy("tinyproxy");
  ASSERT_TRUE(proxy.Start([&](uint16_t port) {
    std::string conf =
        proxy.Dir().Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                "Allow 127.0.0.1\nDisableViaHeader Yes\n");
    return std::vector<std::string>{"tinyproxy", "-d", "-c", conf};
  })) << proxy.Output();
  std::string via = "http://127.0.0.1:" + std::to_string(proxy.Port());
  Json r = Do("Requests", Json::array({"GET", Url("/size/5"), nullptr, "", Json{{"Proxy", via}}}));
  EXPECT_EQ(r["body"], "xxxxx") << r.dump();
  proxy.Stop();
  // The fixture server is still running, so a silent fallback to a direct connection would return
  // "xxxxx" and be caught here.
  r = Do("Requests",
         Json::array({"GET", Url("/size/5"), nullptr, "", Json{{"Proxy", via}, {"Timeout", 3}}}));
  EXPECT_EQ(r["flag"], false) << "the call went through the stopped proxy, not around it";
  if (!torvane::testing::HaveProgram("danted")) TORVANE_SKIP_WITHOUT_PEER() << "danted missing";
  // socks5h: the proxy resolves the name.
  torvane::testing::Peer socks("danted");
  ASSERT_TRUE(socks.Start(torvane::testing::Danted(socks))) << socks.Output();
  // Uses a name instead of an address, so that there is something for the SOCKS proxy to resolve.
  std::string url = "http://localhost:" + std::to_string(server_.Port()) + "/size/6";
  r = Do("Requests",
         Json::array({"GET", url, nullptr, "",
                      Json{{"Proxy", "socks5h://127.0.0.1:" + std::to_string(socks.Port())}}}));
  EXPECT_EQ(r["body"], "xxxxxx") << r.dump() << socks.Output("danted.log");
}

}  // namespace
}  // namespace torvane::app::bridge::http_test

namespace torvane::app::bridge::http_test {
namespace {

// nghttpd speaks HTTP/2 only: an answer proves the client negotiated it.
TEST_F(HttpTest, Http2WithNghttpd) {
  if (!torvane::testing::HaveProgram("nghttpd")) TORVANE_SKIP_WITHOUT_PEER() << "nghttpd missing";
  torvane::testing::TempDir certs("h2certs");
  ASSERT_EQ(torvane::testing::Run(
                "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                (certs / "key.pem") + " -out " + (certs / "cert.pem") + " 2>/dev/null")
                .status,
            0);
  // nghttpd serves this directory, so the document sits beside the key and certificate.
  certs.Write("hello.txt", "over h2");
  torvane::testing::Peer h2("nghttpd");
  ASSERT_TRUE(h2.Start([&](uint16_t port) {
    return std::vector<std::string>{
        "nghttpd", "-d", certs.Path(), std::to_string(port), certs / "key.pem", certs / "cert.pem"};
  })) << h2.Output();
  Json r = Do("Requests",
              Json::array({"GET", "https://127.0.0.1:" + std::to_string(h2.Port()) + "/hello.txt",
                           nullptr, "", Json{{"Insecure", true}}}));
  EXPECT_EQ(r["status"], 200) << r.dump();
  EXPECT_EQ(r["body"], "over h2");
  // HTTP/2 carries header names in lower case; finding this key shows that answer headers are put
  // in canonical form too.
  EXPECT_TRUE(r["headers"].contains("Content-Length")) << r["headers"].dump();
}

}  // namespace
}  // namespace torvane::app::bridge::http_test
