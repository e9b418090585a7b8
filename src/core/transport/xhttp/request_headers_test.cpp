// The headers of every request the client sends, as the server receives them: the browser preset
// the configured User-Agent picks, the configured headers around it, in each mode and over
// HTTP/2 in the clear and HTTP/1.1.
#include <gtest/gtest.h>

#include <set>

#include "core/common/net/readfull.h"
#include "core/transport/xhttp/browser_headers.h"
#include "core/transport/xhttp/client.h"
#include "core/transport/xhttp/config.h"
#include "core/transport/xhttp/harness_test.h"
#include "testing/bytes.h"

namespace torvane::transport::xhttp::request_headers_test {
namespace {

using torvane::testing::Bytes;
using Fields = std::map<std::string, std::vector<std::string>>;

// The headers a browser preset adds for a script request, with the given overrides.
Fields Browser(std::string_view browser, const Fields& overrides = {}) {
  const BrowserPresets& p = ProcessBrowserPresets();
  Fields f = {{"sec-fetch-mode", {"cors"}},
              {"sec-fetch-dest", {"empty"}},
              {"sec-fetch-site", {"same-origin"}},
              {"cache-control", {"no-cache"}},
              {"pragma", {"no-cache"}},
              {"accept", {"*/*"}},
              {"accept-language", {"en-US,en;q=0.9"}}};
  if (browser == "chrome" || browser == "edge") {
    f["sec-ch-ua"] = {browser == "chrome" ? p.chrome_ch_ua : p.edge_ch_ua};
    f["sec-ch-ua-mobile"] = {"?0"};
    f["sec-ch-ua-platform"] = {"\"Windows\""};
    f["dnt"] = {"1"};
    f["user-agent"] = {browser == "chrome" ? p.chrome_user_agent : p.edge_user_agent};
    f["priority"] = {"u=1, i"};
  } else if (browser == "firefox") {
    f["dnt"] = {"1"};
    f["user-agent"] = {p.firefox_user_agent};
    f["accept-language"] = {"en-US,en;q=0.5"};
    f["priority"] = {"u=4"};
  } else {
    f["user-agent"] = {p.safari_user_agent};
    f["priority"] = {"u=3, i"};
  }
  for (const auto& [k, v] : overrides) f[k] = v;
  return f;
}

// What each request carries beyond the preset and the configured headers: the host, the
// padding, the framing and the content type of streamed bodies.
const std::set<std::string> kTransportFields = {"host", "referer", "content-type", "content-length",
                                                "transfer-encoding"};

Fields PresetPart(const testing::SeenRequest& r) {
  Fields f;
  for (const auto& [k, v] : r.fields)
    if (!kTransportFields.count(k)) f[k] = v;
  return f;
}

struct PresetCase {
  const char* name;
  std::map<std::string, std::string> configured;
  // The fields expected over HTTP/2 and over HTTP/1.1 (they differ only in the default agent).
  Fields want_h2, want_h1;
};

std::vector<PresetCase> PresetCases() {
  const BrowserPresets& p = ProcessBrowserPresets();
  return {
      // A preset replaces a configured client hint and language; a configured Accept and
      // Priority stay, and other headers go as configured.
      {"chrome by default",
       {{"x-extra", "1"},
        {"Accept", "text/plain"},
        {"accept-language", "de"},
        {"sec-ch-ua", "stale"},
        {"Priority", "u=0"}},
       Browser("chrome", {{"accept", {"text/plain"}}, {"priority", {"u=0"}}, {"x-extra", {"1"}}}),
       {}},
      {"edge", {{"User-Agent", "edge"}}, Browser("edge"), {}},
      {"firefox", {{"user-agent", "firefox"}, {"DNT", "0"}}, Browser("firefox"), {}},
      {"safari",
       {{"User-Agent", "safari"}, {"Pragma", "x"}},
       Browser("safari", {{"pragma", {"x"}}}),
       {}},
      {"curl", {{"User-Agent", "curl"}}, {{"user-agent", {p.curl_user_agent}}}, {}},
      {"plain",
       {{"User-Agent", "plain"}, {"X-Extra", "1"}},
       {{"user-agent", {"torvane-http-client/2.0"}}, {"x-extra", {"1"}}},
       {{"user-agent", {"torvane-http-client/1.1"}}, {"x-extra", {"1"}}}},
      {"custom agent",
       {{"User-Agent", "Chrome"}, {"Accept", "text/plain"}},
       {{"user-agent", {"Chrome"}}, {"accept", {"text/plain"}}},
       {}},
      {"empty agent", {{"User-Agent", ""}}, {}, {}},
      // Configured lines that would break the head or take over the connection stay off.
      {"hostile lines",
       {{"Bad Name", "1"},
        {"X-Inject", "a\r\nInjected: 1"},
        {"Connection", "upgrade"},
        {"Upgrade", "websocket"},
        {"Keep-Alive", "timeout=1"},
        {"Transfer-Encoding", "gzip"}},
       Browser("chrome"),
       {}},
  };
}

struct ModeCase {
  const char* mode;
  std::set<std::string> methods;
};

// One connection of cfg through an echo; the requests the server received.
std::vector<testing::SeenRequest> OneExchange(const Config& cfg, bool h2, std::string* raw_h1,
                                              std::string* host) {
  Config scfg;
  scfg.Path = "/x";
  testing::Harness h(scfg, torvane::testing::ServeEcho);
  auto client = h.NewClient(cfg, h2);
  if (!client) return {};
  *host = "127.0.0.1:" + std::to_string(h.Port());
  auto c = client->Dial(Background());
  if (!c.ok()) {
    ADD_FAILURE() << c.error().Text();
    return {};
  }
  const std::string hello = "hello, headers";
  EXPECT_FALSE((*c)->Write(Bytes(hello)).err);
  std::vector<uint8_t> got(hello.size());
  (*c)->SetReadDeadline(After(std::chrono::seconds(20)));
  EXPECT_FALSE(net::ReadFull(**c, got).err);
  (*c)->Close();
  client->Close();
  if (raw_h1) *raw_h1 = h.RawHTTP1();
  return h.Seen();
}

class XhttpRequestHeaders : public ::testing::TestWithParam<bool> {};

// Every request of every mode carries the preset for a script request over the configured
// headers, each header once; only the transport's own fields come on top.
TEST_P(XhttpRequestHeaders, PresetOnEveryRequestOfEveryMode) {
  const bool h2 = GetParam();
  const std::vector<ModeCase> modes = {
      {"stream-one", {"POST"}}, {"stream-up", {"GET", "POST"}}, {"packet-up", {"GET", "POST"}}};
  for (const PresetCase& pc : PresetCases()) {
    for (const ModeCase& mc : modes) {
      SCOPED_TRACE(std::string(pc.name) + " / " + mc.mode);
      Config cfg;
      cfg.Mode = mc.mode;
      cfg.ScMinPostsIntervalMs = "1";
      cfg.Headers = pc.configured;
      std::string host;
      auto seen = OneExchange(cfg, h2, nullptr, &host);
      std::set<std::string> methods;
      for (const auto& r : seen) {
        SCOPED_TRACE(r.method + " " + r.target);
        methods.insert(r.method);
        EXPECT_EQ(PresetPart(r), h2 || pc.want_h1.empty() ? pc.want_h2 : pc.want_h1);
        EXPECT_EQ(r.fields.at("host"), std::vector<std::string>{host});
        EXPECT_EQ(r.fields.count("referer"), 1u);  // the padding
        const bool streamed_body = r.method == "POST" && std::string_view(mc.mode) != "packet-up";
        EXPECT_EQ(r.fields.count("content-type") ? r.fields.at("content-type").front() : "",
                  streamed_body ? "application/grpc" : "");
      }
      EXPECT_EQ(methods, mc.methods);
    }
  }
}

// The download request takes the headers of the download settings, the uploads those of the
// main settings.
TEST_P(XhttpRequestHeaders, DownloadSettingsHaveTheirOwnHeaders) {
  for (const char* mode : {"stream-up", "packet-up"}) {
    SCOPED_TRACE(mode);
    Config scfg;
    scfg.Path = "/x";
    testing::Harness h(scfg, torvane::testing::ServeEcho);
    Config cfg;
    cfg.Mode = mode;
    cfg.ScMinPostsIntervalMs = "1";
    cfg.Headers = {{"User-Agent", "firefox"}};
    auto down = std::make_shared<Config>(cfg);
    down->Host = "127.0.0.1:" + std::to_string(h.Port());
    down->Path = "/x";
    down->Headers = {{"User-Agent", "curl"}, {"X-Down", "1"}};
    cfg.DownloadConfig = down;
    auto client = h.NewClient(cfg, GetParam());
    ASSERT_TRUE(client);
    auto c = client->Dial(Background());
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_FALSE((*c)->Write(Bytes("abc")).err);
    std::vector<uint8_t> got(3);
    (*c)->SetReadDeadline(After(std::chrono::seconds(20)));
    EXPECT_FALSE(net::ReadFull(**c, got).err);
    (*c)->Close();
    client->Close();
    const Fields curl = {{"user-agent", {ProcessBrowserPresets().curl_user_agent}},
                         {"x-down", {"1"}}};
    std::set<std::string> methods;
    for (const auto& r : h.Seen()) {
      SCOPED_TRACE(r.method);
      methods.insert(r.method);
      EXPECT_EQ(PresetPart(r), r.method == "GET" ? curl : Browser("firefox"));
    }
    EXPECT_EQ(methods, (std::set<std::string>{"GET", "POST"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, XhttpRequestHeaders, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("h2c") : std::string("http11");
                         });

// Over HTTP/1.1 the client hints and "DNT" are spelled as browsers write them, and a configured
// client hint in another spelling is not sent beside the preset's.
TEST(XhttpRequestHeaders, BrowserSpellingOnTheWire) {
  Config cfg;
  cfg.Mode = "stream-one";
  cfg.Headers = {{"sec-ch-ua-mobile", "?1"}, {"dnt", "0"}};
  std::string raw, host;
  auto seen = OneExchange(cfg, false, &raw, &host);
  ASSERT_EQ(seen.size(), 1u);
  const BrowserPresets& p = ProcessBrowserPresets();
  for (const std::string& line :
       {"\r\nSec-CH-UA: " + p.chrome_ch_ua + "\r\n", std::string("\r\nSec-CH-UA-Mobile: ?0\r\n"),
        std::string("\r\nSec-CH-UA-Platform: \"Windows\"\r\n"), std::string("\r\nDNT: 1\r\n"),
        "\r\nUser-Agent: " + p.chrome_user_agent + "\r\n"})
    EXPECT_NE(raw.find(line), std::string::npos) << line;
  for (const char* wrong : {"Sec-Ch-Ua", "Dnt:", "?1", "DNT: 0"})
    EXPECT_EQ(raw.find(wrong), std::string::npos) << wrong;
}

}  // namespace
}  // namespace torvane::transport::xhttp::request_headers_test
