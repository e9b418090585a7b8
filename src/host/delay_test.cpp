/*
 * Checks the measuring rules, the listing of a configuration's nodes and a run against a live
 * core. The rules are tested with ScriptedProxy, whose answers are queued beforehand and whose
 * counter shows how many URL tests ran. Listing is judged by the order, addresses and error texts
 * that LoadConfigProxies gives. The last test sends real requests through the core to
 * NoContentServer on the loopback address. The home directory, the connection closer and the core
 * are process-wide, so a test that changes them has to undo it.
 */
#include "host/delay.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/adapter/provider/provider.h"
#include "core/adapter/proxy.h"
#include "core/common/encoding/format.h"
#include "core/common/net/socket.h"
#include "core/common/runtime/signal.h"
#include "core/constant/fakes_test.h"
#include "core/constant/path.h"
#include "core/hub/route/server.h"
#include "host/glue.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace torvane::host::delay_test {
namespace {

// A node whose URL tests answer from a script: a delay, an error, or nothing until the
// deadline ends the test ("hang").
class ScriptedProxy final : public constant::fakes::QuietProxy {
 public:
  // URLTest looks at hang first, then err, then delay, so {300} is a success and {0, error} a
  // failure whatever its delay.
  struct Step {
    uint16_t delay = 0;
    Error err;
    bool hang = false;
  };
  // rest answers once the steps are used up. By default it is an error, so a measurement beyond
  // the script cannot pass for a success.
  explicit ScriptedProxy(std::deque<Step> steps, Step rest = {0, Error::New("no answer"), false})
      : QuietProxy("scripted"), steps_(std::move(steps)), rest_(std::move(rest)) {}

  int calls() const { return calls_.load(); }

  Result<uint16_t> URLTest(const ContextPtr& ctx, std::string_view,
                           const utils::IntRanges<uint16_t>& expected) override {
    ++calls_;
    EXPECT_EQ(expected.String(), "200-299");
    Step s;
    {
      // The lock covers only the choice of a step. Waiting under it would hold up the next try
      // while a timed-out test is still ending.
      std::lock_guard lock(mu_);
      if (steps_.empty()) {
        s = rest_;
      } else {
        s = steps_.front();
        steps_.pop_front();
      }
    }
    if (s.hang) {
      ctx->Done()->Wait();
      return ctx->Err();
    }
    if (s.err) return s.err;
    return s.delay;
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  Step rest_;
  std::atomic<int> calls_{0};
};

Result<uint16_t> Measure(const std::shared_ptr<ScriptedProxy>& p, int timeout, int tries) {
  return MeasureProxyDelayWithProxyContext(Background(), p, "http://test.invalid/", timeout, tries);
}

// Each case allows one try, so a second call can come only from the slow-node rule. Scripted
// delays are returned at once and not waited for, so 1500 does not run into the 1000 ms time-out.
TEST(DelayMeasurement, SecondMeasurementRule) {
  struct Case {
    const char* name;
    std::deque<ScriptedProxy::Step> steps;
    uint16_t want;
    int calls;
  };
  const Case cases[] = {
      {"fast node measured once", {{300}}, 300, 1},
      {"1000 ms is not slow", {{1000}}, 1000, 1},
      {"slow then faster", {{1500}, {900}}, 900, 2},
      {"slow then slower keeps the smaller", {{1500}, {1800}}, 1500, 2},
      {"slow then failure keeps the first", {{1500}, {0, Error::New("boom")}}, 1500, 2},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<ScriptedProxy>(c.steps);
    auto r = Measure(p, 1000, 1);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.name;
    EXPECT_EQ(p->calls(), c.calls) << c.name;
  }
}

TEST(DelayMeasurement, TriesAndErrors) {
  for (int tries : {0, -3, 1}) {
    auto p = std::make_shared<ScriptedProxy>(std::deque<ScriptedProxy::Step>{});
    auto r = Measure(p, 1000, tries);
    EXPECT_EQ(r.error().Text(), "no answer");
    EXPECT_EQ(p->calls(), 1) << tries;
  }
  // A zero delay without an error is a failed test; the next try succeeds.
  auto p = std::make_shared<ScriptedProxy>(
      std::deque<ScriptedProxy::Step>{{0}, {0, Error::New("x")}, {42}});
  const auto start = Now();
  auto r = Measure(p, 1000, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(p->calls(), 3);
  // Two failed tries before the 42 mean two pauses, at least 200 ms together.
  EXPECT_GE(Now() - start, 2 * kDelayRetryPause);

  auto zero = std::make_shared<ScriptedProxy>(std::deque<ScriptedProxy::Step>{{0}});
  EXPECT_EQ(Measure(zero, 1000, 1).error().Text(), "delay test failed");
  EXPECT_TRUE(adapter::UnifiedDelay());
}

TEST(DelayMeasurement, DeadlinesEndMeasurements) {
  // A node that never answers: each of three tries ends at its deadline; the last error returns.
  auto hanging = std::make_shared<ScriptedProxy>(std::deque<ScriptedProxy::Step>{},
                                                 ScriptedProxy::Step{0, {}, true});
  // Three deadlines of 30 ms and two pauses of 100 ms add up to about 290 ms. The test task and
  // the waiting side watch the same context, so either one reports DeadlineExceeded.
  auto r = Measure(hanging, 30, 3);
  EXPECT_TRUE(Is(r.error(), errors::DeadlineExceeded)) << r.error().Text();
  EXPECT_EQ(hanging->calls(), 3);
  // A time-out of 0 ends the measurement at once, without running the test.
  auto never = std::make_shared<ScriptedProxy>(std::deque<ScriptedProxy::Step>{{5}});
  // Both tries stop in MeasureOnce before a task starts, so the queued 5 is never taken.
  EXPECT_TRUE(Is(Measure(never, 0, 2).error(), errors::DeadlineExceeded));
  EXPECT_EQ(never->calls(), 0);
  // The caller's context ends the pause between tries.
  auto [ctx, cancel] = WithCancel(Background());
  auto failing = std::make_shared<ScriptedProxy>(std::deque<ScriptedProxy::Step>{});
  // The context has ended before the call, so the check ahead of the first try returns Canceled
  // and none of the five tries starts.
  cancel();
  EXPECT_TRUE(Is(MeasureProxyDelayWithProxyContext(ctx, failing, "http://x/", 1000, 5).error(),
                 errors::Canceled));
}

// Listing the nodes of a configuration text builds one-off providers: they must not close the
// live connections of the running providers of the same name, and stop when dropped.
TEST(LoadConfigProxies, FileProviderListsWithoutClosingLiveConnections) {
  testing::TempDir home{"delay-providers"};
  // The provider's relative path is resolved against the home directory. The old value is restored
  // before the assertions, since a failed ASSERT leaves the test at once.
  const std::string saved = constant::Path().HomeDir();
  constant::Path().SetHomeDir(home.Path());
  home.Write("nodes.yaml", "proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 9}\n");
  std::atomic<int> closes{0};
  // Counts the closings asked for during the listing. The callback refers to a local variable, so
  // it has to be taken out before the test returns.
  adapter::provider::SetConnectionCloser([&](const std::string&) { closes.fetch_add(1); });
  auto listed = LoadConfigProxies("proxy-providers:\n  live: {type: file, path: nodes.yaml}\n");
  adapter::provider::SetConnectionCloser(nullptr);
  constant::Path().SetHomeDir(saved);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].NodeName, "n1");
  EXPECT_EQ(closes.load(), 0);
}

TEST(LoadConfigProxies, DuplicatesAndErrorTexts) {
  auto two = LoadConfigProxies(
      "proxies:\n"
      "  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "  - {name: b, type: http, server: 127.0.0.1, port: 8080}\n"
      "  - {name: a, type: http, server: 127.0.0.2, port: 3128}\n");
  ASSERT_TRUE(two.ok()) << two.error().Text();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].NodeName, "a");
  EXPECT_EQ((*two)[0].Proxy->Addr(), "127.0.0.1:1080");
  EXPECT_EQ((*two)[1].NodeName, "b");

  // default is skipped before it is parsed, so it leaves no load error and the shorter message
  // appears.
  EXPECT_EQ(
      LoadConfigProxies("proxy-providers:\n  default: {type: file, path: x.yaml}\n").error().Text(),
      "no proxies found in config");
  EXPECT_EQ(LoadConfigProxies("mode: rule\n").error().Text(), "no proxies found in config");
  // Both entries fail, which shows the zero-based index and the "; " between errors. rfind with
  // position 0 tests for a prefix.
  std::string bad =
      LoadConfigProxies("proxies:\n  - {name: x, type: nonsense}\n  - {name: y}\n").error().Text();
  EXPECT_EQ(bad.rfind("no valid proxies found in config; load errors: parse proxy 0 failed: ", 0),
            0u)
      << bad;
  EXPECT_NE(bad.find("; parse proxy 1 failed: missing type"), std::string::npos) << bad;
  std::string provider =
      LoadConfigProxies("proxy-providers:\n  mine: {type: nonsense}\n").error().Text();
  EXPECT_EQ(provider.rfind(
                "no valid proxies found in config; load errors: parse provider mine failed: ", 0),
            0u)
      << provider;
  // This is valid YAML, but a number cannot fill the list of proxies, so the decoding step reports
  // it.
  EXPECT_EQ(
      LoadConfigProxies("proxies: 3\n").error().Text().rfind("parse vostrel config failed: ", 0),
      0u);

  // A provider's nodes are targets after the plain proxies; a name already taken keeps the first.
  auto provided = LoadConfigProxies(
      "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1080}\n"
      "proxy-providers:\n  mine: {type: inline, payload: [{name: a, type: direct}, {name: p, type: "
      "direct}]}\n");
  ASSERT_TRUE(provided.ok()) << provided.error().Text();
  ASSERT_EQ(provided->size(), 2u);
  EXPECT_EQ((*provided)[0].Proxy->Addr(), "127.0.0.1:1080");
  EXPECT_EQ((*provided)[1].NodeName, "p");

  EXPECT_EQ(MeasureProxyDelayWithConfig("  \n", "a", "http://x/", 10, 1).error().Text(),
            "config content is empty");
  EXPECT_EQ(MeasureProxyDelayWithConfig(
                "proxies:\n  - {name: a, type: http, server: 127.0.0.1, port: 1}\n", "c",
                "http://x/", 10, 1)
                .error()
                .Text(),
            "node \"c\" not found in config");
}

// A local HTTP server answering every request of a connection with 204.
class NoContentServer {
 public:
  // Port 0 lets the system pick a free port, which Url() reads back from the listener.
  NoContentServer() {
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener_ = *l;
    thread_ = std::thread([this] {
      while (true) {
        auto c = listener_->Accept();
        if (!c.ok()) return;
        // Each connection gets a detached thread that holds its own copy of conn and uses nothing
        // of the server object, so it may outlive it.
        std::thread([conn = *c] {
          std::string pending;
          char buf[2048];
          while (true) {
            auto n = conn->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), sizeof buf));
            if (n.n == 0) break;
            pending.append(buf, n.n);
            size_t end;
            // A read may bring part of a request or several at once. Each blank line ends one
            // request and earns one reply; the remainder stays in pending. This fits requests
            // without a body.
            while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
              pending.erase(0, end + 4);
              std::string_view reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
              (void)conn->Write(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
            }
          }
          (void)conn->Close();
        }).detach();
      }
    });
  }
  // Closing makes the blocked Accept fail, which ends the loop; joining first would wait for ever.
  ~NoContentServer() {
    (void)listener_->Close();
    thread_.join();
  }
  std::string Url() const {
    return Format("http://%s/generate_204", listener_->Address().String());
  }

 private:
  net::ListenerPtr listener_;
  std::thread thread_;
};

TEST(RuntimeDelay, DirectNodeOfTheRunningCore) {
  NoContentServer server;
  const int mixed = torvane::testing::ReservePort();
  ASSERT_EQ(RunWithConfigData("rules:\n  - MATCH,DIRECT\n", false, false, false, mixed, ""),
            "success");
  // The configuration lists no proxies, so DIRECT is an entry the core supplies itself.
  auto r = MeasureRuntimeProxyDelay("DIRECT", server.Url(), 2000, 2);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_GE(*r, 1);
  EXPECT_EQ(MeasureRuntimeProxyDelay("nowhere", server.Url(), 100, 1).error().Text(),
            "node \"nowhere\" not found in running torvane proxies");
  TorvaneSuspendCore();
}

}  // namespace
}  // namespace torvane::host::delay_test
