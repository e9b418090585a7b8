#include "core/component/cachefile/cachefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/component/profile/profile.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::component::cachefile::cachefile_test {
namespace {

using namespace std::chrono_literals;

// The "[CacheFile]" lines of the core log, in order.
class LogCapture {
 public:
  LogCapture() : sub_(log::Subscribe().value()) {}
  ~LogCapture() { log::UnSubscribe(sub_); }

  // The lines logged since the last call.
  std::vector<std::string> Lines() {
    std::string mark = Format("[capture] %d", ++marks_);
    log::Infoln("%s", mark);
    std::vector<std::string> out;
    while (auto ev = sub_->RecvUntil(After(10s))) {
      if (ev->Payload == mark) break;
      if (ev->Payload.starts_with("[CacheFile]")) out.push_back(ev->Payload);
    }
    return out;
  }

 private:
  log::Subscription sub_;
  int marks_ = 0;
};

// Direct access to the file's buckets, for states that the API does not produce (corrupt values,
// many entries at once). Only while no CacheFile has the file open.
class RawFile {
 public:
  explicit RawFile(const std::string& path) {
    mdb_env_create(&env_);
    mdb_env_set_maxdbs(env_, 8);
    mdb_env_set_mapsize(env_, size_t{64} << 20);
    EXPECT_EQ(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0666), 0);
  }
  ~RawFile() { mdb_env_close(env_); }

  template <typename Fn>  // fn(put) with put(key, value)
  void Batch(const char* bucket, Fn fn) {
    MDB_txn* txn;
    ASSERT_EQ(mdb_txn_begin(env_, nullptr, 0, &txn), 0);
    MDB_dbi dbi;
    ASSERT_EQ(mdb_dbi_open(txn, bucket, MDB_CREATE, &dbi), 0);
    fn([&](std::string_view k, std::string_view v) {
      MDB_val kv{k.size(), const_cast<char*>(k.data())}, vv{v.size(), const_cast<char*>(v.data())};
      ASSERT_EQ(mdb_put(txn, dbi, &kv, &vv, 0), 0);
    });
    ASSERT_EQ(mdb_txn_commit(txn), 0);
  }
  void Put(const char* bucket, std::string_view k, std::string_view v) {
    Batch(bucket, [&](auto put) { put(k, v); });
  }
  std::vector<std::string> Keys(const char* bucket) {
    std::vector<std::string> out;
    MDB_txn* txn;
    EXPECT_EQ(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), 0);
    MDB_dbi dbi;
    if (mdb_dbi_open(txn, bucket, 0, &dbi) == 0) {
      MDB_cursor* cur;
      mdb_cursor_open(txn, dbi, &cur);
      MDB_val k, v;
      for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
           rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
        out.emplace_back(static_cast<const char*>(k.mv_data), k.mv_size);
      mdb_cursor_close(cur);
    }
    mdb_txn_abort(txn);
    return out;
  }

 private:
  MDB_env* env_ = nullptr;
};

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = log::Level();
    log::SetLevel(log::LogLevel::SILENT);
    std::string tmpl = ::testing::TempDir() + "/cachefile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/cache.db";
  }
  void TearDown() override {
    profile::StoreSelected() = true;
    log::SetLevel(saved_level_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  static WallTime At(int64_t secs) { return WallTime(std::chrono::seconds(secs)); }

  std::string dir_, path_;
  log::LogLevel saved_level_;
};

const net::IP kV4 = net::IP::V4(198, 18, 0, 4);
const net::IP kV6 = net::IP::Parse("fc00::4").value();

TEST_F(CacheFileTest, EveryBucketSurvivesCloseAndReopen) {
  LogCapture logs;
  const std::string long_url = "https://example.com/sub?token=" + std::string(700, 'a');
  const EtagWithHash etag{utils::MakeHash(std::string_view("content")), "W/\"1\"", At(1700000000)};
  {
    CacheFile cf(path_);
    ASSERT_TRUE(cf.HasDB());
    cf.SetSelected("Proxy", "node-a");
    cf.SetSelected("Auto", "node-b");
    cf.SetETagWithHash("https://example.com/rules.yaml", etag);
    cf.SetETagWithHash(long_url, etag);  // longer than the store's key limit
    cf.SetSubscriptionInfo("provider", "upload=1; download=2; total=3; expire=4");
    cf.SetStorage("dashboard", R"({"theme":"dark"})");
    cf.FakeIpStore().PutByHost("example.com", kV4);
    cf.FakeIpStore().PutByIP(kV4, "example.com");
    cf.FakeIpStore6().PutByHost("example.org", kV6);
    cf.FakeIpStore6().PutByIP(kV6, "example.org");

    ASSERT_TRUE(cf.Close().ok());
    EXPECT_FALSE(cf.HasDB());
    // Without a handle: reads find nothing, writes vanish silently.
    EXPECT_FALSE(cf.SelectedMap());
    EXPECT_FALSE(cf.GetStorage("dashboard"));
    EXPECT_EQ(cf.GetSubscriptionInfo("provider"), "");
    EXPECT_EQ(cf.GetETagWithHash("https://example.com/rules.yaml"), EtagWithHash{});
    EXPECT_FALSE(cf.FakeIpStore().GetByHost("example.com"));
    EXPECT_TRUE(cf.SetSelected("Proxy", "lost"));  // told, not claimed
    cf.SetStorage("lost", "1");
    cf.FakeIpStore().DelByIP(kV4);
    EXPECT_TRUE(cf.FakeIpStore().FlushFakeIP().ok());
    EXPECT_TRUE(cf.Close().ok());

    ASSERT_TRUE(cf.Reopen().ok());
    ASSERT_TRUE(cf.HasDB());
    EXPECT_TRUE(cf.Reopen().ok());  // already open: nothing happens
    EXPECT_EQ(cf.SelectedMap()->at("Proxy"), "node-a");
  }
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});

  CacheFile cf(path_);  // a new process would see the same
  auto selected = cf.SelectedMap();
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected,
            (std::map<std::string, std::string>{{"Auto", "node-b"}, {"Proxy", "node-a"}}));
  EXPECT_EQ(cf.GetETagWithHash("https://example.com/rules.yaml"), etag);
  EXPECT_EQ(cf.GetETagWithHash(long_url), etag);
  EXPECT_EQ(cf.GetETagWithHash(long_url.substr(0, long_url.size() - 1) + "b"), EtagWithHash{});
  EXPECT_EQ(cf.GetETagWithHash("https://example.com/other"), EtagWithHash{});
  EXPECT_EQ(cf.GetSubscriptionInfo("provider"), "upload=1; download=2; total=3; expire=4");
  EXPECT_EQ(cf.GetStorage("dashboard"), R"({"theme":"dark"})");
  EXPECT_FALSE(cf.GetStorage("lost"));
  EXPECT_EQ(cf.FakeIpStore().GetByHost("example.com"), kV4);
  EXPECT_EQ(cf.FakeIpStore().GetByIP(kV4), "example.com");
  EXPECT_EQ(cf.FakeIpStore6().GetByHost("example.org"), kV6);
  EXPECT_EQ(cf.FakeIpStore6().GetByIP(kV6), "example.org");
  EXPECT_FALSE(cf.FakeIpStore().GetByHost("example.org"));  // the buckets are apart
  EXPECT_EQ(cf.FakeIpStore6().BucketName(), "fakeip6");

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));  // one file, not a folder
}

TEST_F(CacheFileTest, FakeIpBucketOperations) {
  LogCapture logs;
  {
    CacheFile cf(path_);
    FakeIpStore store = cf.FakeIpStore();
    EXPECT_TRUE(store.FlushFakeIP().ok());  // on an empty bucket
    store.PutByHost("a.com", kV4);
    store.PutByIP(kV4, "a.com");
    store.PutByHost("key-offset-fake-ip", kV4);
    store.DelByIP(kV4);
    EXPECT_FALSE(store.GetByIP(kV4));
    EXPECT_FALSE(store.GetByHost("a.com"));  // the host of the address went with it
    EXPECT_EQ(store.GetByHost("key-offset-fake-ip"), kV4);
    store.DelByIP(net::IP::V4(10, 0, 0, 1));  // nothing there: no failure
    // A host name longer than the store's keys still maps both ways and goes with its address.
    const std::string long_host = std::string(600, 'h') + ".example.com";
    const net::IP other = net::IP::V4(198, 18, 0, 5);
    store.PutByHost(long_host, other);
    store.PutByIP(other, long_host);
    EXPECT_EQ(store.GetByHost(long_host), other);
    EXPECT_FALSE(store.GetByHost(std::string(600, 'h') + ".example.org"));
    EXPECT_EQ(store.GetByIP(other), long_host);
    store.DelByIP(other);
    EXPECT_FALSE(store.GetByHost(long_host));
    store.PutByHost("b.com", kV4);
    EXPECT_TRUE(store.FlushFakeIP().ok());
    EXPECT_FALSE(store.GetByHost("b.com"));
    EXPECT_FALSE(store.GetByHost("key-offset-fake-ip"));
    store.PutByHost("c.com", kV4);  // the bucket takes writes again
    EXPECT_EQ(store.GetByHost("c.com"), kV4);
  }
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
  {
    RawFile raw(path_);
    raw.Put("fakeip", "five.com", "12345");
  }
  CacheFile cf(path_);
  EXPECT_FALSE(cf.FakeIpStore().GetByHost("five.com"));
}

// A choice made while the home folder's file system is full is reported as not kept (the log
// says so too), and the file still holds the previous one afterwards.
TEST_F(CacheFileTest, ChoiceOnAFullDiskIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string mnt = dir_ + "/small";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no tmpfs mount here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string path = mnt + "/cache.db";
  {
    CacheFile cf(path);
    ASSERT_TRUE(cf.HasDB());
    ASSERT_FALSE(cf.SetSelected("sel", "old"));
    // Fill what is left of the file system.
    const int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    LogCapture logs;
    // Enough new pages that the commit must grow the file.
    Error e;
    for (int i = 0; i < 64 && !e; ++i) e = cf.SetSelected("sel", std::string(1500, 'a' + i % 26));
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find("write cache to " + path + " failed"), std::string::npos) << e.Text();
    EXPECT_FALSE(logs.Lines().empty());
  }
  CacheFile again(path);
  ASSERT_TRUE(again.HasDB());
  auto m = again.SelectedMap();
  ASSERT_TRUE(m);
  EXPECT_NE(m->at("sel"), std::string(1500, 'a'));
}

TEST_F(CacheFileTest, StoreSelectedOff) {
  CacheFile cf(path_);
  cf.SetSelected("Proxy", "kept");
  profile::StoreSelected() = false;
  EXPECT_FALSE(cf.SelectedMap());  // none although the bucket holds one
  cf.SetSelected("Proxy", "not-written");
  cf.SetSelected("Other", "not-written");
  profile::StoreSelected() = true;
  EXPECT_EQ(*cf.SelectedMap(), (std::map<std::string, std::string>{{"Proxy", "kept"}}));
}

TEST_F(CacheFileTest, EmptySelectionBucketIsAnEmptyMap) {
  CacheFile cf(path_);
  auto m = cf.SelectedMap();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

TEST_F(CacheFileTest, StorageLimits) {
  LogCapture logs;
  CacheFile cf(path_);
  const std::string key64(64, 'k'), key65(65, 'k');
  cf.SetStorage(key64, "1");
  EXPECT_EQ(cf.GetStorage(key64), "1");
  cf.SetStorage(key65, "1");
  EXPECT_FALSE(cf.GetStorage(key65));
  cf.SetStorage("big", std::string(kMaxStorageBytes + 1, 'x'));
  EXPECT_FALSE(cf.GetStorage("big"));
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "[CacheFile] skip storage for key " + key65 + ": key exceeds 64 bytes",
                "[CacheFile] skip storage for key big: payload exceeds 1048576 bytes",
            }));

  // A payload of exactly the limit is stored; every other entry makes room, oldest first.
  cf.SetStorage("second", "22");
  cf.SetStorage("full", std::string(kMaxStorageBytes, 'x'));
  EXPECT_EQ(cf.GetStorage("full")->size(), kMaxStorageBytes);
  EXPECT_FALSE(cf.GetStorage(key64));
  EXPECT_FALSE(cf.GetStorage("second"));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[CacheFile] evict storage entry " + key64 + " to make room for full",
                              "[CacheFile] evict storage entry second to make room for full",
                          }));

  // Writing an existing key does not count its old payload; an empty payload costs nothing.
  cf.SetStorage("full", std::string(kMaxStorageBytes, 'y'));
  cf.SetStorage("empty", "");
  EXPECT_EQ(cf.GetStorage("full")->front(), 'y');
  EXPECT_EQ(cf.GetStorage("empty"), "");
  cf.DeleteStorage(std::string(600, 'k'));  // cannot exist: nothing to delete, nothing to log
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

TEST_F(CacheFileTest, EvictionOldestFirstThenByKey) {
  const size_t quarter = kMaxStorageBytes / 4;
  {
    RawFile raw(path_);
    raw.Batch("storage", [&](auto put) {
      put("a", EncodeStorageData({std::string(quarter, 'a'), At(200)}));
      put("c", EncodeStorageData({std::string(quarter, 'c'), At(100)}));
      put("b", EncodeStorageData({std::string(quarter, 'b'), At(100)}));
      put("d", EncodeStorageData({std::string(quarter, 'd'), At(300)}));
    });
  }
  LogCapture logs;
  CacheFile cf(path_);
  cf.SetStorage("new", std::string(quarter + 1, 'n'));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[CacheFile] evict storage entry b to make room for new",
                              "[CacheFile] evict storage entry c to make room for new",
                          }));
  EXPECT_TRUE(cf.GetStorage("a"));
  EXPECT_TRUE(cf.GetStorage("d"));
}

TEST_F(CacheFileTest, EntryCap) {
  {
    RawFile raw(path_);
    raw.Batch("storage", [&](auto put) {
      for (size_t i = 0; i < kMaxStorageEntries; ++i)
        put(Format("k%05d", i), EncodeStorageData({"v", At(1000 + static_cast<int64_t>(i))}));
    });
  }
  LogCapture logs;
  {
    CacheFile cf(path_);
    cf.SetStorage("k00100", "replaced");  // an existing key: the count stays, nothing goes
    cf.SetStorage("new", "v");
    EXPECT_EQ(cf.GetStorage("k00100"), "replaced");
  }
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "[CacheFile] evict storage entry k00000 to make room for new"});
  RawFile raw(path_);
  EXPECT_EQ(raw.Keys("storage").size(), kMaxStorageEntries);
}

TEST_F(CacheFileTest, CorruptedStorageEntryIsDropped) {
  {
    RawFile raw(path_);
    raw.Put("storage", "bad", "\x93garbage");
    raw.Put("storage", "worse", "\xc1");
  }
  LogCapture logs;
  {
    CacheFile cf(path_);
    cf.SetStorage("ok", "1");  // any key's write drops every corrupt entry
    EXPECT_EQ(cf.GetStorage("ok"), "1");
  }
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[CacheFile] drop corrupted storage entry bad: msgpack: "))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[CacheFile] drop corrupted storage entry worse: msgpack: "))
      << lines[1];
  {
    RawFile raw(path_);
    EXPECT_EQ(raw.Keys("storage"), std::vector<std::string>{"ok"});
    raw.Put("storage", "bad", "\x93garbage");
  }
  {
    CacheFile cf(path_);
    EXPECT_FALSE(cf.GetStorage("bad"));  // reading it drops it too
  }
  lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[CacheFile] read cache for key bad failed: msgpack: "))
      << lines[0];
  RawFile raw(path_);
  EXPECT_EQ(raw.Keys("storage"), std::vector<std::string>{"ok"});
}

TEST_F(CacheFileTest, UndecodableEtagIsTheZeroRecord) {
  {
    RawFile raw(path_);
    std::string short_hash = "\x83\xa4Hash\xc4\x0f" + std::string(15, 'h') +
                             "\xa4"
                             "ETag"
                             "\xa1x\xa4Time\xc0";
    raw.Put("etag", "https://example.com/a", short_hash);
    raw.Put("etag", "https://example.com/b", "\xff\xff");
  }
  CacheFile cf(path_);
  EXPECT_EQ(cf.GetETagWithHash("https://example.com/a"), EtagWithHash{});
  EXPECT_EQ(cf.GetETagWithHash("https://example.com/b"), EtagWithHash{});
}

// Opens the file in a child process (the store maps the file: a damaged page read through the
// mapping would kill the process with SIGBUS or SIGSEGV). The child's exit status: 0 when it
// has a database, 3 without one; -signal when it was killed.
int OpenInChild(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    CacheFile cf(path);
    ::_exit(cf.HasDB() ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A real file with one page damaged (every page in turn, XORed with noise or zeroed), or cut
// short: opening never faults; the file is kept aside and replaced, and what could still be
// read of it (the group choices above all) is in the new one.
TEST_F(CacheFileTest, DamagedPagesAreDetectedAndReadableRecordsKept) {
  const std::map<std::string, std::string> choices{{"Proxy", "node-a"}, {"Auto", "node-b"}};
  {
    CacheFile cf(path_);
    ASSERT_TRUE(cf.HasDB());
    for (const auto& [g, m] : choices) ASSERT_FALSE(cf.SetSelected(g, m));
    cf.SetSubscriptionInfo("provider", "upload=1; download=2");
    ASSERT_FALSE(cf.SetStorage("dashboard", R"({"theme":"dark"})"));
    cf.SetETagWithHash("https://example.com/r.yaml",
                       EtagWithHash{utils::MakeHash(std::string_view("x")), "W/\"1\"", At(1)});
    cf.FakeIpStore().PutByHost("example.com", kV4);
  }
  const std::string good = ReadAll(path_);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ(good.size() % page, 0u);
  const size_t pages = good.size() / page;
  ASSERT_GE(pages, 8u);
  struct Damage {
    std::string name;
    std::string bytes;
  };
  std::vector<Damage> damages;
  uint32_t noise = 0x9E3779B9;
  for (size_t p = 2; p < pages; ++p) {
    std::string x = good, z = good;
    for (size_t i = p * page; i < (p + 1) * page; ++i) {
      noise = noise * 1664525 + 1013904223;
      x[i] = static_cast<char>(x[i] ^ static_cast<char>(noise >> 24));
      z[i] = 0;
    }
    damages.push_back({"page " + std::to_string(p) + " XORed", x});
    damages.push_back({"page " + std::to_string(p) + " zeroed", z});
  }
  damages.push_back({"cut short", good.substr(0, good.size() - page / 2)});
  int choices_lost = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::system(("rm -f '" + dir_ + "'/cache.db*").c_str());
    { std::ofstream(path_, std::ios::binary) << d.bytes; }
    ASSERT_EQ(OpenInChild(path_), 0);
    CacheFile cf(path_);
    ASSERT_TRUE(cf.HasDB());
    auto kept = cf.SelectedMap();
    ASSERT_TRUE(kept);
    // Nothing invented: every choice there is one that was made.
    for (const auto& [g, m] : *kept) EXPECT_EQ(choices.at(g), m) << g;
    if (*kept != choices) ++choices_lost;
    cf.SetSubscriptionInfo("after", "works");
    EXPECT_EQ(cf.GetSubscriptionInfo("after"), "works");
  }
  // Only a damage to the pages that hold the choices (the list of buckets, the bucket's own
  // page) can lose them.
  EXPECT_LE(choices_lost, 4) << "of " << damages.size();
  EXPECT_GE(choices_lost, 1);
  // An intact file is never taken for a damaged one.
  std::system(("rm -f '" + dir_ + "'/cache.db*").c_str());
  { std::ofstream(path_, std::ios::binary) << good; }
  LogCapture logs;
  CacheFile cf(path_);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
  EXPECT_EQ(*cf.SelectedMap(), choices);
  EXPECT_EQ(cf.GetSubscriptionInfo("provider"), "upload=1; download=2");
}

// The damaged file is kept beside the new one (the newest three of them), so that whatever it
// still holds is not lost with it.
TEST_F(CacheFileTest, GarbageFileIsKeptAsideAndReplaced) {
  auto write_garbage = [&](int mark) {
    std::ofstream f(path_, std::ios::binary);
    f << "damaged " << mark << " ";
    for (int i = 0; i < 3000; ++i) f << "not a database ";
  };
  auto aside_files = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("cache.db.corrupt-"))
        out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  write_garbage(0);
  LogCapture logs;
  {
    CacheFile cf(path_);
    ASSERT_TRUE(cf.HasDB());
    std::vector<std::string> lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> kept = aside_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(
        lines[0].starts_with("[CacheFile] remove invalid cache file and create new one (" + path_))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with("kept as " + kept[0] + ")")) << lines[0];
    std::ifstream in(kept[0], std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "damaged ");
    cf.SetSubscriptionInfo("p", "info");
    EXPECT_EQ(cf.GetSubscriptionInfo("p"), "info");
  }
  for (int i = 1; i <= 4; ++i) {
    write_garbage(i);
    CacheFile cf(path_);
    ASSERT_TRUE(cf.HasDB());
  }
  std::vector<std::string> kept = aside_files();
  ASSERT_EQ(kept.size(), kKeptCorruptFiles);
  // The newest survive: the last damaged file is among them, the first is not.
  bool has_last = false, has_first = false;
  for (const std::string& k : kept) {
    std::ifstream in(k, std::ios::binary);
    std::string head(10, '\0');
    in.read(head.data(), 10);
    has_last = has_last || head == "damaged 4 ";
    has_first = has_first || head == "damaged 0 ";
  }
  EXPECT_TRUE(has_last);
  EXPECT_FALSE(has_first);
}

TEST_F(CacheFileTest, UnremovableGarbageFileLeavesNoDatabase) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  {
    std::ofstream f(path_, std::ios::binary);
    for (int i = 0; i < 3000; ++i) f << "not a database ";
  }
  std::ofstream(path_ + "-lock").flush();  // the lock table may be made; the file not removed
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  LogCapture logs;
  CacheFile cf(path_);
  ::chmod(dir_.c_str(), 0700);
  EXPECT_FALSE(cf.HasDB());
  std::string remove = "remove " + path_ + ": permission denied";
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[CacheFile] remove invalid cache file error: " + remove,
                              "[CacheFile] can't open cache file: " + remove,
                          }));
}

// Holds the file's lock in a child process until told to stop.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    int ready[2], stop[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(stop), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);  // so that the parent's close ends the read below
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(stop[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
    stop_ = stop[1];
  }
  ~LockHolder() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    ::close(stop_);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

TEST_F(CacheFileTest, FileHeldByAnotherProcess) {
  { CacheFile make(path_); }
  LockHolder holder(path_);
  LogCapture logs;
  TimePoint start = Now();
  CacheFile cf(path_);
  EXPECT_GE(Now() - start, 950ms);  // the lock wait
  EXPECT_FALSE(cf.HasDB());
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[CacheFile] can't open cache file: timeout"});

  // Every operation is a no-op.
  cf.SetSelected("g", "m");
  EXPECT_FALSE(cf.SelectedMap());
  cf.SetStorage("k", "v");
  EXPECT_FALSE(cf.GetStorage("k"));
  cf.DeleteStorage("k");
  cf.SetETagWithHash("u", {utils::MakeHash(std::string_view("x")), "e", At(1)});
  EXPECT_EQ(cf.GetETagWithHash("u"), EtagWithHash{});
  cf.SetSubscriptionInfo("p", "i");
  EXPECT_EQ(cf.GetSubscriptionInfo("p"), "");
  cf.FakeIpStore().PutByHost("h", kV4);
  cf.FakeIpStore().PutByIP(kV4, "h");
  EXPECT_FALSE(cf.FakeIpStore().GetByHost("h"));
  EXPECT_FALSE(cf.FakeIpStore().GetByIP(kV4));
  cf.FakeIpStore6().DelByIP(kV6);
  EXPECT_TRUE(cf.FakeIpStore6().FlushFakeIP().ok());
  EXPECT_TRUE(cf.Close().ok());
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});

  // A reopen while the other process still holds it fails the same way and leaves no handle.
  Error err = cf.Reopen();
  EXPECT_TRUE(Is(err, ErrTimeout));
  EXPECT_FALSE(cf.HasDB());
  holder.Release();
  ASSERT_TRUE(cf.Reopen().ok());
  cf.SetSubscriptionInfo("p", "i");
  EXPECT_EQ(cf.GetSubscriptionInfo("p"), "i");
}

TEST_F(CacheFileTest, MapGrowsWhenFull) {
  LogCapture logs;
  CacheFile cf(path_, {.lock_wait = 1000ms, .map_size = 64 * 1024});
  for (int i = 0; i < 4; ++i)
    cf.SetStorage(Format("doc%d", i), std::string(kMaxStorageBytes / 4, 'a' + i));
  for (int i = 0; i < 200; ++i) cf.FakeIpStore().PutByHost(Format("host-%d.example.com", i), kV4);
  EXPECT_EQ(cf.GetStorage("doc3")->size(), kMaxStorageBytes / 4);
  EXPECT_EQ(cf.FakeIpStore().GetByHost("host-199.example.com"), kV4);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{});
}

TEST_F(CacheFileTest, ConcurrentUseWithCloseAndReopen) {
  CacheFile cf(path_, {.lock_wait = 1000ms, .map_size = 64 * 1024});
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        std::string host = Format("w%d-%d.test", t, i % 50);
        cf.FakeIpStore().PutByHost(host, kV4);
        (void)cf.FakeIpStore().GetByHost(host);
        cf.SetSelected(Format("g%d", t), host);
        (void)cf.SelectedMap();
      }
      cf.SetSelected(Format("g%d", t), "last");  // the file is open again by now
    });
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(cf.Close().ok());
    EXPECT_TRUE(cf.Reopen().ok());
  }
  stop = true;
  for (auto& w : workers) w.join();
  EXPECT_TRUE(cf.HasDB());
  EXPECT_EQ(*cf.SelectedMap(),
            (std::map<std::string, std::string>{
                {"g0", "last"}, {"g1", "last"}, {"g2", "last"}, {"g3", "last"}}));
}

TEST(ProcessCache, OpensOnceInTheHomeFolder) {
  std::string tmpl = ::testing::TempDir() + "/cachehome-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  constant::Path().SetHomeDir(tmpl);
  std::vector<CacheFile*> seen(8);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < seen.size(); ++i) callers.emplace_back([&, i] { seen[i] = &Cache(); });
  for (auto& c : callers) c.join();
  EXPECT_EQ(std::set<CacheFile*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(Cache().Path(), constant::pathutil::Join({tmpl, "cache.db"}));
  EXPECT_TRUE(Cache().HasDB());
  Cache().SetSelected("g", "m");
  EXPECT_EQ(Cache().SelectedMap()->at("g"), "m");
  EXPECT_TRUE(Cache().Close().ok());
}

}  // namespace
}  // namespace torvane::component::cachefile::cachefile_test
