#include "core/httpclient/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/common/encoding/yaml/yaml.h"
#include "core/component/resource/fetcher.h"
#include "core/constant/metadata.h"
#include "core/constant/path.h"
#include "core/ntp/ca/ca.h"
#include "core/ntp/ntp.h"
#include "core/rules/geodata/backend.h"
#include "core/rules/parser.h"
#include "core/rules/provider/provider.h"
#include "core/rules/updater/updater.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/conn.h"
#include "testing/peer.h"
#include "testing/ports.h"
#include "testing/server.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::component::http::http_test {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that records each request head and answers with a fixed reply made
// from the request (so a test can redirect by path).
class Recorder {
 public:
  using Reply = std::function<std::string(const std::string& head)>;
  // trickle: the reply goes out a byte at a time, as a slow or hostile server may send it.
  explicit Recorder(Reply reply, const std::string& address = "127.0.0.1:0", bool trickle = false)
      : reply_(std::move(reply)),
        trickle_(trickle),
        server_([this](net::ConnPtr c) { Serve(std::move(c)); }, address) {}
  uint16_t Port() const { return server_.Port(); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void Serve(net::ConnPtr c) {
    std::string head = testing::ReadUntil(*c, "\r\n\r\n");
    {
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    const std::string out = reply_(head);
    if (out.empty()) {
      testing::ReadAll(*c, 10s);  // never answers
      return;
    }
    if (trickle_) {
      for (char ch : out) {
        if (c->Write(testing::Bytes(std::string_view(&ch, 1))).err) break;
        std::this_thread::sleep_for(1ms);
      }
    } else {
      (void)c->Write(testing::Bytes(out));
    }
    c->Close();
  }
  Reply reply_;
  bool trickle_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  testing::Server server_;
};

std::string Ok(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

std::string ReadAllBody(Response& r) {
  auto b = resource::ReadBody(r, 1 << 20);
  return b.ok() ? testing::Text(*b) : "ERR " + b.error().Text();
}

TEST(HttpRequest, UserAgentAuthAndRequestLine) {
  SetGlobalUA("torvane-test/1");
  Recorder srv([](const std::string&) { return Ok("hi"); });
  const std::string base = "http://alice:s3cret@127.0.0.1:" + std::to_string(srv.Port());
  auto r = HttpRequest(Background(), base + "/list.txt?token=abc", "get", {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->status, 200);
  EXPECT_EQ((*r)->status_line, "200 OK");
  EXPECT_EQ(ReadAllBody(**r), "hi");
  auto r2 = HttpRequest(Background(), base + "/", "GET", {{"user-agent", {"mine/2"}}});
  ASSERT_TRUE(r2.ok());
  auto heads = srv.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[0].starts_with("GET /list.txt?token=abc HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find("User-Agent: torvane-test/1\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos);
  EXPECT_EQ(heads[0].find("alice"), std::string::npos);
  EXPECT_NE(heads[1].find("User-Agent: mine/2\r\n"), std::string::npos);
  EXPECT_EQ(heads[1].find("torvane-test/1"), std::string::npos);
}

TEST(HttpRequest, ChunkedBodyAndHeaderInjectionRefused) {
  Recorder srv([](const std::string&) {
    return std::string(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: "
        "\"v1\"\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  });
  auto r = HttpRequest(Background(), "http://127.0.0.1:" + std::to_string(srv.Port()) + "/", "GET",
                       {{"X-Evil", {"a\r\nInjected: 1"}}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)->Get("etag"), "\"v1\"");
  EXPECT_EQ(ReadAllBody(**r), "abcde");
  EXPECT_EQ(srv.Heads()[0].find("Injected"), std::string::npos);
}

TEST(HttpRequest, ChunkedBodiesArrivingAByteAtATime) {
  for (auto [chunks, want] :
       {std::pair{"0\r\n\r\n", ""}, std::pair{"2\r\nde\r\n0\r\n\r\n", "de"}}) {
    Recorder srv(
        [body = std::string(chunks)](const std::string&) {
          return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
        },
        "127.0.0.1:0", true);
    auto r = HttpRequest(Background(), "http://127.0.0.1:" + std::to_string(srv.Port()) + "/",
                         "GET", {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(ReadAllBody(**r), want);
  }
}

TEST(HttpRequest, RedirectsKeepCredentialsOnTheFirstHostOnly) {
  Recorder other([](const std::string&) { return Ok("other"); });
  const std::string other_base = "http://localhost:" + std::to_string(other.Port());
  Recorder first([&](const std::string& head) {
    if (head.starts_with("GET /same "))
      return std::string("HTTP/1.1 302 Found\r\nLocation: /final\r\nContent-Length: 0\r\n\r\n");
    if (head.starts_with("GET /away "))
      return "HTTP/1.1 301 Moved\r\nLocation: " + other_base + "/x\r\nContent-Length: 0\r\n\r\n";
    return Ok("final");
  });
  const std::string base = "http://bob:pw@127.0.0.1:" + std::to_string(first.Port());
  Header h{{"Cookie", {"c=1"}}, {"X-Keep", {"k"}}};
  auto same = HttpRequest(Background(), base + "/same", "GET", h);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_EQ(ReadAllBody(**same), "final");
  auto heads = first.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("Authorization: Basic"), std::string::npos);
  EXPECT_NE(heads[1].find("Cookie: c=1"), std::string::npos);

  auto away = HttpRequest(Background(), base + "/away", "GET", h);
  ASSERT_TRUE(away.ok()) << away.error().Text();
  EXPECT_EQ(ReadAllBody(**away), "other");
  auto oh = other.Heads();
  ASSERT_EQ(oh.size(), 1u);
  EXPECT_EQ(oh[0].find("Authorization"), std::string::npos) << oh[0];
  EXPECT_EQ(oh[0].find("Cookie"), std::string::npos);
  EXPECT_NE(oh[0].find("X-Keep: k"), std::string::npos);
}

TEST(HttpRequest, RedirectLoopStopsAfterTenAndHidesTheQuery) {
  Recorder srv([](const std::string&) {
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: /again?token=secret\r\nContent-Length: 0\r\n\r\n");
  });
  auto r = HttpRequest(Background(),
                       "http://u:p@127.0.0.1:" + std::to_string(srv.Port()) + "/?token=secret",
                       "GET", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrTooManyRedirects)) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  EXPECT_EQ(srv.Heads().size(), 11u);
}

TEST(HttpRequest, ContextBoundsAServerThatNeverAnswers) {
  Recorder srv([](const std::string&) { return std::string(); });
  auto [ctx, cancel] = WithTimeout(Background(), 300ms);
  const auto start = Now();
  auto r = HttpRequest(ctx, "http://127.0.0.1:" + std::to_string(srv.Port()) + "/?token=secret",
                       "GET", {});
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_LT(Now() - start, 5s);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
}

TEST(HttpRequest, BadInputFailsBeforeAnyConnection) {
  const char* bad[] = {"ftp://127.0.0.1/x", "http://", "not a url", "http://[::1"};
  for (const char* u : bad) EXPECT_FALSE(HttpRequest(Background(), u, "GET", {}).ok()) << u;
  EXPECT_FALSE(HttpRequest(Background(), "http://127.0.0.1:1/", "G T", {}).ok());
}

// A python http.server as the source of a downloaded list, through the installed requester.
TEST(HttpRequest, FetcherDownloadsFromPythonHttpServer) {
  if (!testing::HaveProgram("python3")) TORVANE_SKIP_WITHOUT_PEER() << "python3 missing";
  testing::Peer peer("http-server");
  peer.Dir().Write("list.txt", "# comment\n+.blocked.test\n");
  const std::string dir = peer.Dir().Path();
  ASSERT_TRUE(peer.Start([dir](uint16_t port) {
    return std::vector<std::string>{"python3",     "-m", "http.server",       "--bind", "127.0.0.1",
                                    "--directory", dir,  std::to_string(port)};
  })) << peer.Output();
  Install();
  testing::TempDir home("http-home");
  auto v = std::make_shared<resource::HTTPVehicle>(
      "http://127.0.0.1:" + std::to_string(peer.Port()) + "/list.txt", home / "rules/copy.txt", "",
      Header{}, 5s, 0);
  auto got = v->Read(Background(), {});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(testing::Text(got->data), "# comment\n+.blocked.test\n");
  auto missing = std::make_shared<resource::HTTPVehicle>(
      "http://127.0.0.1:" + std::to_string(peer.Port()) + "/none.txt?token=secret", home / "x", "",
      Header{}, 5s, 0);
  auto err = missing->Read(Background(), {});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Text(), "404 File not found");
  resource::SetRequester(nullptr);
}

// A scratch home folder for the process-wide path record.
class HttpHome : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_.Path());
    Install();
  }
  void TearDown() override {
    constant::Path().SetHomeDir(saved_);
    resource::SetRequester(nullptr);
  }
  testing::TempDir home_{"http-home"};
  std::string saved_;
};

// A text rule set downloaded by an HTTP provider: the copy lands under rules/ named by the MD5
// of the URL, a/b is dropped, and the set matches.
TEST_F(HttpHome, HttpRuleProviderDownloadsAndKeepsACopy) {
  Recorder srv([](const std::string& head) {
    if (head.starts_with("GET /set.txt")) return Ok("# comment\n+.blocked.test\na/b\n");
    return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/set.txt";
  auto node = *yaml::Parse("type: http\nbehavior: domain\nformat: text\nurl: " + url + "\n");
  auto p = rules::provider::ParseRuleProvider("remote", node, rules::ParseRuleFn(),
                                              rules::provider::MakeBundleFile);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_FALSE((*p)->Initial());
  constant::Metadata m;
  m.Host = "x.blocked.test";
  EXPECT_TRUE((*p)->Match(m, {}));
  EXPECT_EQ((*p)->Count(), 1);
  const std::string copy = constant::Path().GetPathByHash("rules", url);
  EXPECT_EQ(home_.Read(copy.substr(home_.Path().size() + 1)), "# comment\n+.blocked.test\na/b\n");

  auto bad = *yaml::Parse("type: http\nbehavior: domain\nformat: text\nurl: http://127.0.0.1:" +
                          std::to_string(srv.Port()) + "/none?token=secret\n");
  auto q = rules::provider::ParseRuleProvider("missing", bad, rules::ParseRuleFn(),
                                              rules::provider::MakeBundleFile);
  ASSERT_TRUE(q.ok());
  Error e = (*q)->Initial();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "404 Not Found");
}

// A missing geo database is downloaded; an error page is never taken for one.
TEST_F(HttpHome, GeoDownloadTakesOnlyASuccessfulAnswer) {
  std::atomic<int> serve_page{1};
  Recorder srv([&](const std::string&) {
    if (serve_page.load())
      return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 13\r\n\r\n<html></html>");
    // A GeoSite list with a "cn" entry holding one full domain.
    const std::string entry = std::string(
        "\x0a\x02"
        "cn"
        "\x12\x0a\x08\x03\x12\x06"
        "a.test",
        16);
    return Ok(std::string("\x0a") + static_cast<char>(entry.size()) + entry);
  });
  auto saved = geodata::CurrentSettings();
  geodata::Settings s = saved;
  s.geosite_url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/GeoSite.dat";
  geodata::Configure(s);
  Error e = geodata::CurrentBackend()->InitGeoSite();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("can't download GeoSite.dat"), std::string::npos) << e.Text();
  EXPECT_EQ(home_.Read("GeoSite.dat"), "");
  serve_page.store(0);
  ASSERT_FALSE(geodata::CurrentBackend()->InitGeoSite());
  auto m = geodata::CurrentBackend()->LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_TRUE((*m)->MatchDomain("a.test"));
  geodata::Configure(saved);
  geodata::ClearGeoSiteCache();
}

// The updater replaces a list in use, refuses empty and invalid content keeping the old file,
// and refuses a second run while one is under way.
TEST_F(HttpHome, GeoUpdaterReplacesChecksAndGuards) {
  auto list = [](const std::string& code, const std::string& domain) {
    std::string dom = std::string("\x08\x03\x12") + static_cast<char>(domain.size()) + domain;
    std::string entry = std::string("\x0a") + static_cast<char>(code.size()) + code + "\x12" +
                        static_cast<char>(dom.size()) + dom;
    return std::string("\x0a") + static_cast<char>(entry.size()) + entry;
  };
  std::mutex mu;
  std::string body = list("cn", "new.test");
  int delay_ms = 0;
  Recorder srv([&](const std::string&) {
    std::string b;
    int d;
    {
      std::lock_guard lk(mu);
      b = body;
      d = delay_ms;
    }
    if (d) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    return Ok(b);
  });
  home_.Write("GeoSite.dat", list("cn", "old.test"));
  auto saved = geodata::CurrentSettings();
  geodata::Settings s = saved;
  s.geosite_url = "http://127.0.0.1:" + std::to_string(srv.Port()) + "/GeoSite.dat";
  geodata::Configure(s);
  ASSERT_FALSE(geodata::CurrentBackend()->InitGeoSite());
  ASSERT_FALSE(updater::UpdateGeoDatabases());
  EXPECT_EQ(home_.Read("GeoSite.dat"), list("cn", "new.test"));
  auto m = geodata::CurrentBackend()->LoadGeoSiteMatcher("cn");
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE((*m)->MatchDomain("new.test"));

  {
    std::lock_guard lk(mu);
    body = "";
  }
  Error empty = updater::UpdateGeoDatabases();
  EXPECT_EQ(empty.Text(), "can't download GeoSite database file: no data");
  {
    std::lock_guard lk(mu);
    body = list("us", "x.test");
  }
  Error invalid = updater::UpdateGeoDatabases();
  EXPECT_EQ(invalid.Text().rfind("invalid GeoSite database file: ", 0), 0u) << invalid.Text();
  EXPECT_EQ(home_.Read("GeoSite.dat"), list("cn", "new.test"));

  {
    std::lock_guard lk(mu);
    body = list("cn", "third.test");
    delay_ms = 500;
  }
  std::thread first([] { EXPECT_FALSE(updater::UpdateGeoDatabases()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(Is(updater::UpdateGeoDatabases(), updater::ErrUpdating));
  first.join();
  EXPECT_EQ(home_.Read("GeoSite.dat"), list("cn", "third.test"));
  geodata::Configure(saved);
  geodata::ClearGeoSiteCache();
}

// HTTPS from a Python TLS server with a test CA made by openssl: refused with the system roots
// alone, accepted once the CA is a custom root, refused again when the corrected clock says the
// certificate is not valid yet.
TEST(HttpRequest, HttpsTrustsCustomRootsAtTheCorrectedTime) {
  if (!testing::HaveProgram("openssl")) TORVANE_SKIP_WITHOUT_PEER() << "openssl missing";
  testing::Peer peer("https");
  const std::string d = peer.Dir().Path();
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out "
      "srv.csr "
      "-subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 "
      "-extfile ext 2>/dev/null && printf 'secure list\\n' > list.txt";
  ASSERT_EQ(testing::Run(make).status, 0);
  ASSERT_TRUE(peer.Start([d](uint16_t port) {
    const std::string script =
        "import http.server, ssl, os\n"
        "os.chdir('" +
        d +
        "')\n"
        "s = http.server.HTTPServer(('127.0.0.1', " +
        std::to_string(port) +
        "), http.server.SimpleHTTPRequestHandler)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "c.load_cert_chain('srv.pem', 'srv.key')\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\n"
        "s.serve_forever()\n";
    return std::vector<std::string>{"python3", "-c", script};
  })) << peer.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/list.txt";
  ca::ResetCertificate();
  auto [ctx, cancel] = WithTimeout(Background(), 10s);
  EXPECT_FALSE(HttpRequest(ctx, url, "GET", {}).ok());
  ASSERT_FALSE(ca::AddCertificate(d + "/ca.pem"));
  auto ok = HttpRequest(Background(), url, "GET", {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ((*ok)->status, 200);
  EXPECT_EQ(ReadAllBody(**ok), "secure list\n");
  ntp::SetOffset(-std::chrono::hours(24 * 365));
  EXPECT_FALSE(HttpRequest(ctx, url, "GET", {}).ok());
  ntp::SetOffset(std::chrono::nanoseconds::zero());
  cancel();
  testing::TempDir empty("ca");
  EXPECT_TRUE(Is(ca::AddCertificate(empty.Write("empty.pem", "nothing\n")), ca::ErrNoCertificate));
  ca::ResetCertificate();
}

// A server certificate that becomes valid two minutes from now (signed under faketime): refused by
// the plain clock, accepted once the time service follows a chronyd that runs four minutes ahead.
// The margins leave room for key generation and peer starts on a loaded machine.
TEST(HttpRequest, ACertificateValidSoonPassesWithTheTimeService) {
  for (const char* tool : {"openssl", "chronyd", "faketime"})
    if (!testing::HaveProgram(tool)) TORVANE_SKIP_WITHOUT_PEER() << tool << " missing";
  testing::Peer chrony("chronyd-ahead");
  const std::string cdir = chrony.Dir().Path();
  ASSERT_TRUE(chrony.Start(
      [cdir](uint16_t port) {
        std::ofstream(cdir + "/chrony.conf")
            << "port " << port << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\n"
            << "cmdport 0\npidfile " << cdir << "/chronyd.pid\n";
        return std::vector<std::string>{"faketime", "-f", "+240s", "chronyd",
                                        "-x",       "-d", "-f",    cdir + "/chrony.conf"};
      },
      testing::Proto::UDP))
      << chrony.Output();

  testing::Peer peer("https-soon");
  const std::string d = peer.Dir().Path();
  const std::string make =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out "
      "srv.csr -subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
      "faketime -f +120s openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out srv.pem -days 1 -extfile ext 2>/dev/null && printf 'soon\\n' > list.txt";
  ASSERT_EQ(testing::Run(make).status, 0);
  ASSERT_TRUE(peer.Start([d](uint16_t port) {
    const std::string script =
        "import http.server, ssl, os\nos.chdir('" + d +
        "')\ns = http.server.HTTPServer(('127.0.0.1', " + std::to_string(port) +
        "), http.server.SimpleHTTPRequestHandler)\n"
        "c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\nc.load_cert_chain('srv.pem', 'srv.key')\n"
        "s.socket = c.wrap_socket(s.socket, server_side=True)\ns.serve_forever()\n";
    return std::vector<std::string>{"python3", "-c", script};
  })) << peer.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/list.txt";
  ca::ResetCertificate();
  ASSERT_FALSE(ca::AddCertificate(d + "/ca.pem"));
  ntp::SetOffset(std::chrono::nanoseconds::zero());
  {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    EXPECT_FALSE(HttpRequest(ctx, url, "GET", {}).ok()) << "valid before its time";
    cancel();
  }
  // chronyd may not answer its very first request yet: start the service again until it has.
  const std::string server = "127.0.0.1:" + std::to_string(chrony.Port());
  ASSERT_TRUE(testing::Eventually(
      [&] {
        ntp::ReCreateNTPService(server, 30, "", nullptr, false);
        return testing::Eventually([] { return ntp::Offset() > 200s; }, 2s);
      },
      20s))
      << chrony.Output();
  {
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto ok = HttpRequest(ctx, url, "GET", {});
    ASSERT_TRUE(ok.ok()) << ok.error().Text();
    EXPECT_EQ(ReadAllBody(**ok), "soon\n");
    cancel();
  }
  ntp::ReCreateNTPService("", 0, "", nullptr, false);
  EXPECT_EQ(ntp::Offset(), 0ns);
  ca::ResetCertificate();
}

}  // namespace
}  // namespace torvane::component::http::http_test
