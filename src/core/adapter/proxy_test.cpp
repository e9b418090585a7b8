/*
 * Runs URLTest through an adapter that dials the target directly, then reads back what the wrapper
 * recorded: the overall history, the state per URL and the JSON. Most targets are small HTTP
 * servers that a test starts with a fixed answer. The unified-delay switch outlives a single test,
 * so it is switched off straight after the call that needs it, before an assertion can end the
 * test. Log output is checked by subscribing first, acting, logging a marker and then reading
 * events up to that marker.
 */
#include "core/adapter/proxy.h"

#include <gtest/gtest.h>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/conn.h"
#include "core/adapter/outbound/peers_test.h"
#include "core/common/encoding/json.h"
#include "core/log/log.h"

namespace torvane::adapter::proxy_test {
namespace {

using outbound::Base;
using outbound::BaseOption;

// Dials the metadata's destination itself and remembers where it was asked to go.
class LocalAdapter final : public Base {
 public:
  LocalAdapter() : Base(Options()) {}
  // Static because it runs as the argument of the base constructor, before this object's own
  // members exist.
  static BaseOption Options() {
    BaseOption o;
    o.Name = "local";
    o.Type = constant::AdapterType::Direct;
    o.UDP = true;
    return o;
  }
  Result<constant::ConnPtr> DialContext(const ContextPtr& ctx,
                                        const constant::MetadataPtr& m) override {
    // Stored before dialing, so a refused connection still leaves the destination behind for
    // FailedTestsMarkTheProxyDead to check.
    asked = m->RemoteAddress();
    auto c = net::Dial(ctx, "tcp", m->RemoteAddress());
    if (!c.ok()) return c.error();
    return outbound::NewConn(*c, *this);
  }
  std::string asked;
};

// Dereferences the result without checking it, so text must be a valid list such as "204/300-302".
utils::IntRanges<uint16_t> Ranges(std::string_view text) {
  return *utils::NewUnsignedRanges<uint16_t>(text);
}

// Gives the same string on each call for one server and path; tests rely on that when they look up
// state recorded under the URL.
std::string UrlOf(const testing::Server& s, std::string_view path = "/generate_204") {
  return "http://" + s.Address() + std::string(path);
}

// The alive flags start as true, so an untested proxy counts as usable while its delay still reads
// as unknown.
TEST(Proxy, FreshState) {
  auto p = NewProxy(std::make_shared<LocalAdapter>());
  EXPECT_TRUE(p->AliveForTestUrl("https://any.example/"));
  EXPECT_EQ(p->LastDelayForTestUrl("https://any.example/"), kUnknownDelay);
  EXPECT_TRUE(p->DelayHistory().empty());
  EXPECT_TRUE(p->DelayHistoryForTestUrl("https://any.example/").empty());
}

TEST(Proxy, URLTestRecordsDelayAndKeepsTheTenNewest) {
  testing::Server http(testing::ServeStatus("204 No Content"));
  auto p = NewProxy(std::make_shared<LocalAdapter>());
  const std::string url = UrlOf(http);
  // Eleven rounds against a limit of ten: the first measurement has to drop out of both histories.
  for (int i = 0; i < 11; ++i) {
    auto d = p->URLTest(Background(), url, {});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_GE(*d, 1);
  }
  EXPECT_EQ(p->DelayHistory().size(), kHistoryLength);
  EXPECT_EQ(p->DelayHistoryForTestUrl(url).size(), kHistoryLength);
  EXPECT_TRUE(p->AliveForTestUrl(url));
  EXPECT_NE(p->LastDelayForTestUrl(url), kUnknownDelay);
  // New measurements go to the back, so the last entry is the one the newest delay comes from.
  EXPECT_EQ(p->LastDelayForTestUrl(url), p->DelayHistoryForTestUrl(url).back().Delay);
}

// One answer yields two verdicts. A 301 proves that the outbound works, so the overall entry has a
// real delay and the call succeeds; but 301 lies outside 200-299, so the entry for this URL is a
// failure with delay 0.
TEST(Proxy, UnexpectedStatusFailsOnlyTheUrl) {
  testing::Server http(testing::ServeStatus("301 Moved Permanently"));
  auto p = NewProxy(std::make_shared<LocalAdapter>());
  const std::string url = UrlOf(http);
  auto d = p->URLTest(Background(), url, Ranges("200-299"));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_GT(p->DelayHistory().back().Delay, 0);
  EXPECT_TRUE(p->AliveForTestUrl("http://other.example/"));  // overall state
  EXPECT_FALSE(p->AliveForTestUrl(url));
  EXPECT_EQ(p->DelayHistoryForTestUrl(url).back().Delay, 0);
  EXPECT_EQ(p->LastDelayForTestUrl(url), kUnknownDelay);

  // The same answer within the ranges is fine.
  ASSERT_TRUE(p->URLTest(Background(), url, Ranges("204/300-302")).ok());
  // 301 falls within 300-302, and a single passing test is enough to bring the URL back to alive.
  EXPECT_TRUE(p->AliveForTestUrl(url));
}

TEST(Proxy, FailedTestsMarkTheProxyDead) {
  auto adapter = std::make_shared<LocalAdapter>();
  auto p = NewProxy(adapter);
  // ftp has no default port here and the URL names none, so no destination can be built; the
  // failure is recorded all the same, with delay 0.
  auto d = p->URLTest(Background(), "ftp://files.example/", {});
  EXPECT_EQ(d.error().Text(), "ftp://files.example/ scheme not Support");
  EXPECT_FALSE(p->AliveForTestUrl("ftp://files.example/"));
  // This URL has no state of its own, so the answer comes from the overall flag, which the failed
  // ftp test cleared.
  EXPECT_FALSE(p->AliveForTestUrl("http://never.tested/"));
  EXPECT_EQ(p->DelayHistory().back().Delay, 0);

  testing::ClosedPort refused;
  const uint16_t closed = refused.Port();
  EXPECT_FALSE(
      p->URLTest(Background(), "ftp://127.0.0.1:" + std::to_string(closed) + "/", {}).ok());
  EXPECT_EQ(adapter->asked, "127.0.0.1:" + std::to_string(closed));  // an explicit port is dialed
  EXPECT_EQ(p->URLTest(Background(), "http://[::1", {}).error().Text(),
            R"(parse "http://[::1": missing ']' in host)");
}

// A named port makes any scheme acceptable, as the two ftp rows show. IPv6 hosts keep their
// brackets in the address, user information is dropped, and a port that is not a number is an
// error.
TEST(UrlToMetadata, PortsAndHosts) {
  struct Case {
    const char* url;
    const char* remote;  // nullptr: an error
  } cases[] = {
      {"http://example.com/x", "example.com:80"},
      {"https://example.com", "example.com:443"},
      {"HTTPS://example.com:8443/p?q", "example.com:8443"},
      {"http://[2001:db8::1]/", "[2001:db8::1]:80"},
      {"http://user:pw@10.0.0.1:81/", "10.0.0.1:81"},
      {"ftp://example.com:21/", "example.com:21"},
      {"ftp://example.com/", nullptr},
      {"http://example.com:8x/", nullptr},
      {"://example.com/", nullptr},
  };
  for (const auto& c : cases) {
    auto m = UrlToMetadata(c.url);
    if (c.remote == nullptr) {
      EXPECT_FALSE(m.ok()) << c.url;
    } else {
      // Must be an ASSERT, since the next line dereferences the result.
      ASSERT_TRUE(m.ok()) << c.url << ": " << m.error().Text();
      EXPECT_EQ((*m)->RemoteAddress(), c.remote);
    }
  }
}

TEST(Proxy, UnifiedDelayFallsBackToTheFirstAnswer) {
  testing::Server http(testing::ServeStatus("204 No Content", 1));  // closes after one answer
  // Subscribed before the test runs, so that its log lines reach this subscription.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub.ok());
  SetUnifiedDelay(true);
  auto p = NewProxy(std::make_shared<LocalAdapter>());
  auto d = p->URLTest(Background(), UrlOf(http), {});
  // Comes before the ASSERT below, which would otherwise leave the switch on for later tests when
  // it fails.
  SetUnifiedDelay(false);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE(p->AliveForTestUrl(UrlOf(http)));
  log::Infoln("[test] unified marker");
  bool second_failed = false, advice = false;
  // Ends at the marker, or when no event arrives within ten seconds; the deadline starts afresh
  // for each event.
  while (auto ev = (*sub)->RecvUntil(After(seconds(10)))) {
    if (ev->Payload == "[test] unified marker") break;
    second_failed |=
        ev->Payload.starts_with("local failed to get the second response from " + UrlOf(http));
    advice |= ev->Payload.starts_with("It is recommended to use HTTPS");
  }
  EXPECT_TRUE(second_failed);
  EXPECT_TRUE(advice);
  log::UnSubscribe(*sub);

  // A server that keeps the connection answers both requests.
  testing::Server keep(testing::ServeStatus("204 No Content"));
  SetUnifiedDelay(true);
  EXPECT_TRUE(p->URLTest(Background(), UrlOf(keep), {}).ok());
  SetUnifiedDelay(false);

  // One that says it closes (HTTP/1.0, or "Connection: close") is asked once, and a good
  // answer logs no failure.
  struct Case {
    const char* proto;
    // May carry a header line after the status, as the second case does with "Connection: close".
    const char* status;
  };
  for (const Case& c :
       {Case{"HTTP/1.0", "200 OK"}, Case{"HTTP/1.1", "204 No Content\r\nConnection: close"}}) {
    testing::Server once(testing::ServeStatus(c.status, 1, c.proto));
    sub = log::Subscribe();
    ASSERT_TRUE(sub.ok());
    SetUnifiedDelay(true);
    auto q = p->URLTest(Background(), UrlOf(once), {});
    SetUnifiedDelay(false);
    EXPECT_TRUE(q.ok()) << c.proto;
    EXPECT_EQ(once.Accepted(), 1) << c.proto;
    log::Infoln("[test] closing marker");
    bool failed = false;
    while (auto ev = (*sub)->RecvUntil(After(seconds(10)))) {
      if (ev->Payload == "[test] closing marker") break;
      failed |= ev->LogLevel == log::LogLevel::ERROR;
    }
    EXPECT_FALSE(failed) << c.proto;
    log::UnSubscribe(*sub);
  }
}

// Keys are collected in iteration order, so the comparison checks the order as well as the names;
// a key added to MarshalJSON has to be added here too.
TEST(Proxy, JsonCarriesTheStateWithSortedKeys) {
  testing::Server http(testing::ServeStatus("204 No Content"));
  auto p = NewProxy(std::make_shared<LocalAdapter>());
  ASSERT_TRUE(p->URLTest(Background(), UrlOf(http), {}).ok());
  Json j = p->MarshalJSON();
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"alive", "dialer-proxy", "extra", "history", "id",
                                      "interface", "mptcp", "name", "provider-name", "routing-mark",
                                      "smux", "tfo", "type", "udp", "uot", "xudp"}));
  EXPECT_EQ(j["name"], "local");
  EXPECT_EQ(j["type"], "Direct");
  EXPECT_EQ(j["history"].size(), 1u);
  EXPECT_TRUE(j["extra"][UrlOf(http)]["alive"].get<bool>());
  EXPECT_TRUE(j["history"][0].contains("time"));
}

// 300 microseconds truncate to 0 ms and are raised to 1. 70 seconds are 70000 ms, which would wrap
// to 4464 in 16 bits.
TEST(Proxy, DelaySaturatesInsteadOfWrapping) {
  EXPECT_EQ(SaturatedDelay(microseconds(300)), 1);
  EXPECT_EQ(SaturatedDelay(milliseconds(1234)), 1234);
  EXPECT_EQ(SaturatedDelay(milliseconds(65535)), 65535);
  EXPECT_EQ(SaturatedDelay(seconds(70)), 65535);
}

}  // namespace
}  // namespace torvane::adapter::proxy_test
