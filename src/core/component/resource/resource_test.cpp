#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "core/component/resource/fake_server_test.h"
#include "core/component/resource/fetcher.h"
#include "core/component/resource/vehicle.h"
#include "testing/bytes.h"
#include "testing/command.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace torvane::component::resource::resource_test {
namespace {

using namespace std::chrono_literals;
using fakes::Canned;
using fakes::FakeServer;
using torvane::testing::TempDir;

// Content: the lines of the text; "bad" anywhere fails the parse.
Result<std::vector<std::string>> ParseLines(std::span<const uint8_t> b) {
  std::string s(b.begin(), b.end());
  if (s.find("bad") != std::string::npos) return Error::New("bad content");
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

using LinesFetcher = Fetcher<std::vector<std::string>>;

// A clock whose waits return at once and move its time on, so a test can follow the pull loop.
class StepClock final : public FetchClock {
 public:
  WallTime Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  bool Sleep(const ContextPtr& ctx, Duration d) override {
    {
      std::lock_guard lk(mu_);
      if (waits_.size() >= max_waits_) {
        // Park until the fetcher closes.
      } else {
        waits_.push_back(d);
        if (d > Duration::zero()) now_ += std::chrono::duration_cast<WallTime::duration>(d);
        return !ctx->Err();
      }
    }
    ctx->Done()->Wait();
    return false;
  }
  std::vector<Duration> Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }
  void SetNow(WallTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  size_t max_waits_ = 6;

 private:
  std::mutex mu_;
  WallTime now_ = std::chrono::system_clock::now();
  std::vector<Duration> waits_;
};

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(SafeWrite, MakesFoldersReplacesWholeAndIsNeverGroupWritable) {
  TempDir dir("resource");
  const mode_t old = ::umask(0);
  const std::string path = dir / "a/b/list.txt";
  ASSERT_FALSE(SafeWrite(path, testing::Bytes("one")));
  ASSERT_FALSE(SafeWrite(path, testing::Bytes("two")));
  ::umask(old);
  EXPECT_EQ(ReadText(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
  // No temporary file is left behind.
  EXPECT_EQ(testing::RunOutput("ls -A " + dir / "a/b"), "list.txt\n");
}

TEST(SafeWrite, FailureLeavesThePreviousFile) {
  TempDir dir("resource");
  const std::string path = dir / "list.txt";
  ASSERT_FALSE(SafeWrite(path, testing::Bytes("keep")));
  // A folder in the way of the parent path.
  EXPECT_TRUE(SafeWrite(dir / "list.txt/inner", testing::Bytes("x")));
  EXPECT_EQ(ReadText(path), "keep");
}

TEST(RedactURL, DropsUserInfoQueryAndFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@example.test:8443/sub/list.txt?token=secret#x",
       "https://example.test:8443/sub/list.txt"},
      {"http://h/p?token=1", "http://h/p"},
      {"http://a@b@h", "http://h"},
      {"http://h", "http://h"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(RedactURL(in), want) << in;
}

// A body that never ends, read slowly enough that many are read at once.
class EndlessBody final : public Response {
 public:
  Result<size_t> Read(std::span<uint8_t> out) override {
    std::this_thread::sleep_for(50us);
    std::fill(out.begin(), out.end(), 'x');
    return out.size();
  }
};

// Many downloads at once each stay under their own limit, and together under the budget of all
// downloads: a hostile server feeding endless bodies to every provider cannot add the limits
// up. The budget is given back whatever way a read ends.
TEST(ReadBody, DownloadsTogetherStayInsideOneBudget) {
  constexpr int64_t kBudget = 4 << 20;
  const int64_t saved = inject::SetDownloadBytesTogether(kBudget);
  std::atomic<int64_t> most{0};
  std::atomic<int> over_budget{0}, over_limit{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      EndlessBody body;
      auto r = ReadBody(body, 3 << 20);
      ASSERT_FALSE(r.ok());
      const std::string text = r.error().Text();
      if (text.find("together") != std::string::npos) over_budget++;
      if (text.find("size limit") != std::string::npos) over_limit++;
    });
  }
  std::atomic<bool> done{false};
  std::thread watch([&] {
    while (!done) {
      int64_t now = DownloadBytesHeld(), seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
    }
  });
  for (auto& t : readers) t.join();
  done = true;
  watch.join();
  inject::SetDownloadBytesTogether(saved);
  EXPECT_LE(most.load(), kBudget);
  EXPECT_GT(most.load(), 0);
  EXPECT_EQ(over_budget + over_limit, 8);
  EXPECT_GE(over_budget.load(), 1);
  EXPECT_EQ(DownloadBytesHeld(), 0);
  // A body within its limit reads whole.
  auto whole =
      ReadBody(*std::make_unique<fakes::CannedResponse>(std::string(300000, 'y')), 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error().Text();
  EXPECT_EQ(whole->size(), 300000u);
  EXPECT_EQ(DownloadBytesHeld(), 0);
}

TEST(HTTPVehicle, SizeLimitFailsInsteadOfCutting) {
  FakeServer server;
  server.Push({200, "200 OK", std::string(101, 'x'), {}});
  HTTPVehicle v("http://h/list", "/nonexistent/list", "", {}, 5s, 100);
  auto r = v.Read(Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("size limit of 100 bytes"), std::string::npos)
      << r.error().Text();

  server.answers.clear();
  server.Push({200, "200 OK", std::string(100, 'x'), {}});
  auto ok = v.Read(Background(), {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->data.size(), 100u);
  EXPECT_EQ(ok->hash, utils::MakeHash(std::string(100, 'x')));
}

TEST(HTTPVehicle, StatusLineIsTheErrorAndProxyIsPassed) {
  FakeServer server;
  server.Push({404, "404 Not Found", "<html>no</html>", {}});
  HTTPVehicle v("http://h/list?token=abc", "/nonexistent/list", "relay", {{"X-Test", {"1"}}}, 5s,
                0);
  auto r = v.Read(Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "404 Not Found");
  EXPECT_EQ(server.proxies.back(), "relay");
  EXPECT_EQ(server.requests.back().at("X-Test"), std::vector<std::string>{"1"});
}

TEST(HTTPVehicle, NotModifiedOnlyAfterAConditionalRequest) {
  FakeServer server;
  TempDir home("resource-home");
  // A 304 to a request that sent no If-None-Match is an error.
  server.Push({304, "304 Not Modified", "", {}});
  HTTPVehicle v("http://h/etag-" + std::to_string(::getpid()), home / "copy", "", {}, 5s, 0);
  auto r = v.Read(Background(), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "304 Not Modified");
}

TEST(Fetcher, FirstDownloadWritesTheCopyThenUnchangedTouchesIt) {
  TempDir dir("resource");
  FakeServer server;
  server.Push({200, "200 OK", "a\nb", {}});
  auto v = std::make_shared<HTTPVehicle>("http://h/l", dir / "rules/l.txt", "", Header{}, 5s, 0);
  int updates = 0;
  auto f = LinesFetcher::New("p", 0s, v, nullptr, ParseLines,
                             [&](const std::vector<std::string>&) { ++updates; });
  auto got = f->Initial();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadText(dir / "rules/l.txt"), "a\nb");
  EXPECT_EQ(updates, 1);

  auto again = f->Update();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(updates, 1);
  f->Close();
}

TEST(Fetcher, BadDownloadKeepsContentAndCountsBackoff) {
  TempDir dir("resource");
  FakeServer server;
  server.Push({200, "200 OK", "a", {}});
  server.Push({200, "200 OK", "bad", {}});
  auto v = std::make_shared<HTTPVehicle>("http://h/l", dir / "l.txt", "", Header{}, 5s, 0);
  auto f = LinesFetcher::New("p", 0s, v, nullptr, ParseLines, nullptr);
  ASSERT_TRUE(f->Initial().ok());
  const WallTime at = f->UpdatedAt();
  auto r = f->Update();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(f->BackoffAttempts(), 1u);
  EXPECT_EQ(f->UpdatedAt(), at);
  EXPECT_EQ(ReadText(dir / "l.txt"), "a");
}

TEST(Fetcher, LocalCopyThatDoesNotParseLeavesUpdatedAtUnset) {
  TempDir dir("resource");
  FakeServer server;  // no answers: downloads fail
  {
    std::ofstream out(dir / "l.txt");
    out << "bad";
  }
  auto v = std::make_shared<HTTPVehicle>("http://h/l", dir / "l.txt", "", Header{}, 5s, 0);
  auto f = LinesFetcher::New("p", 0s, v, nullptr, ParseLines, nullptr);
  EXPECT_FALSE(f->Initial().ok());
  // Nothing loaded, so nothing may be reported as loaded at the broken file's time.
  EXPECT_EQ(f->UpdatedAt(), WallTime{});
  f->Close();
}

TEST(Fetcher, UnreadableLocalCopyMovesOnToTheBundle) {
  TempDir dir("resource");
  FakeServer server;  // no answers: downloads fail
  // A folder where the copy should be: it exists but cannot be read as a file.
  ASSERT_EQ(::mkdir((dir / "copy").c_str(), 0755), 0);
  auto v = std::make_shared<HTTPVehicle>("http://h/l", dir / "copy", "", Header{}, 5s, 0);
  auto f = LinesFetcher::New(
      "p", 0s, v,
      [] {
        return Result<BundleContent>(BundleContent{{'x', '\n', 'y'}, WallTime{}});
      },
      ParseLines, nullptr);
  auto got = f->Initial();
  // The bundle parsed; its write over the folder fails, which is the load's error.
  ASSERT_FALSE(got.ok());
  auto f2 = LinesFetcher::New(
      "p2", 0s, std::make_shared<HTTPVehicle>("http://h/l", dir / "sub/copy", "", Header{}, 5s, 0),
      [] { return Result<BundleContent>(Error::New("bundle unreadable")); }, ParseLines, nullptr);
  auto got2 = f2->Initial();
  ASSERT_FALSE(got2.ok());
  EXPECT_EQ(got2.error().Text(), "connection refused");
}

TEST(Fetcher, BundleFillsAMissingCopy) {
  TempDir dir("resource");
  FakeServer server;
  auto v = std::make_shared<HTTPVehicle>("http://h/l", dir / "rules/copy", "", Header{}, 5s, 0);
  auto f = LinesFetcher::New(
      "p", 0s, v,
      [] {
        return Result<BundleContent>(BundleContent{{'x'}, std::chrono::system_clock::now()});
      },
      ParseLines, nullptr);
  auto got = f->Initial();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, std::vector<std::string>{"x"});
  EXPECT_EQ(ReadText(dir / "rules/copy"), "x");
  EXPECT_TRUE(server.requests.empty());
}

TEST(Fetcher, PullLoopBacksOffOnFailuresThenResets) {
  TempDir dir("resource");
  FakeServer server;  // every download fails
  auto clock = std::make_shared<StepClock>();
  clock->max_waits_ = 6;
  auto v = std::make_shared<HTTPVehicle>("http://h/l", dir / "copy", "", Header{}, 5s, 0);
  auto f = LinesFetcher::New("p", 3600s, v, nullptr, ParseLines, nullptr, clock);
  ASSERT_FALSE(f->Initial().ok());  // attempt 1
  ASSERT_TRUE(testing::Eventually([&] { return clock->Waits().size() >= 6; }));
  auto waits = clock->Waits();
  // Nothing was ever loaded, so the first pull is at once; then 20, 40, 80 ... seconds.
  // Nothing was ever loaded, so the first pull is at once; Initial and that pull failed, so the
  // following waits are 10 s × 2^failures.
  EXPECT_LE(waits[0], Duration::zero());
  EXPECT_EQ(waits[1], 40s);
  EXPECT_EQ(waits[2], 80s);
  EXPECT_EQ(waits[3], 160s);
  // One success resets the count.
  server.Push({200, "200 OK", "a", {}});
  ASSERT_TRUE(f->Update().ok());
  EXPECT_EQ(f->BackoffAttempts(), 0u);
  f->Close();
}

TEST(Fetcher, BackoffTable) {
  EXPECT_EQ(BackoffFor(3600s, 1), 20s);
  EXPECT_EQ(BackoffFor(3600s, 2), 40s);
  EXPECT_EQ(BackoffFor(3600s, 8), 2560s);
  EXPECT_EQ(BackoffFor(3600s, 9), 3600s);
  EXPECT_EQ(BackoffFor(3600s, 200), 3600s);
  EXPECT_EQ(BackoffFor(10s, 3), 10s);
  EXPECT_EQ(BackoffFor(5s, 1), 5s);
}

TEST(Fetcher, FileVehicleReloadsOnRenameReplaceAndNeverWritesTheFile) {
  TempDir dir("resource");
  const std::string path = dir.Write("list.txt", "one");
  std::atomic<int> updates{0};
  std::mutex mu;
  std::vector<std::string> last;
  auto f = LinesFetcher::New("file", 0s, std::make_shared<FileVehicle>(path), nullptr, ParseLines,
                             [&](const std::vector<std::string>& v) {
                               std::lock_guard lk(mu);
                               last = v;
                               ++updates;
                             });
  auto got = f->Initial();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(updates.load(), 1);
  // An editor's save: write a temporary file, rename it over the original.
  dir.Write("list.txt.tmp", "two\nthree");
  ASSERT_EQ(::rename((dir / "list.txt.tmp").c_str(), path.c_str()), 0);
  ASSERT_TRUE(testing::Eventually([&] { return updates.load() >= 2; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(last, (std::vector<std::string>{"two", "three"}));
  }
  // A bad edit is refused and the content stays.
  dir.Write("list.txt", "bad");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(updates.load(), 2);
  EXPECT_EQ(ReadText(path), "bad");
  f->Close();
}

}  // namespace
}  // namespace torvane::component::resource::resource_test
