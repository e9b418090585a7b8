#include "core/component/cachefile/cachefile.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/runtime/runtime.h"
#include "core/common/runtime/time.h"
#include "core/common/utils/hash.h"
#include "core/component/cachefile/store_check.h"
#include "core/component/profile/profile.h"
#include "core/constant/path.h"
#include "core/log/log.h"

namespace torvane::component::cachefile {

const Error ErrTimeout = Error::Sentinel("timeout", /*timeout=*/true);
const Error ErrInvalidDatabase = Error::Sentinel("invalid database");
const Error ErrVersionMismatch = Error::Sentinel("version mismatch");
const Error ErrChecksum = Error::Sentinel("checksum error");

namespace {

enum Bucket : int {
  kSelected,
  kFakeIP,
  kFakeIP6,
  kEtag,
  kSubscriptionInfo,
  kStorage,
  kBucketCount
};
constexpr const char* kBucketNames[kBucketCount] = {"selected", "fakeip",           "fakeip6",
                                                    "etag",     "subscriptioninfo", "storage"};

// Result codes of our own beside the store's (which are negative or errno values).
constexpr int kNoDatabase = 1 << 30;
constexpr int kKeyRequired = kNoDatabase + 1;

const Error kErrKeyRequired = Error::Sentinel("key required");

// The map never grows past this; a write that still does not fit fails as full.
constexpr size_t kMaxMapSize = size_t{1} << 40;

Error StoreError(int rc) {
  switch (rc) {
    case MDB_INVALID: return ErrInvalidDatabase;
    case MDB_VERSION_MISMATCH: return ErrVersionMismatch;
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND: return ErrChecksum;
    case kKeyRequired: return kErrKeyRequired;
    default: break;
  }
  if (rc > 0) return ErrnoError(rc);
  return Error::New(mdb_strerror(rc));
}

bool IsInvalidFile(const Error& err) {
  return Is(err, ErrInvalidDatabase) || Is(err, ErrVersionMismatch) || Is(err, ErrChecksum);
}

MDB_val Val(std::string_view s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

std::string_view IPKey(const net::IP& ip) {
  if (!ip.IsValid()) return {};
  auto b = ip.Bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Keys of the buckets that are only looked up, never listed (host names, URLs, provider names),
// may be longer than the store allows; such a key is kept as its head followed by "#" and the MD5
// of the whole key. Selections and storage keys are listed and stay as they are.
std::string StoreKey(int bucket, std::string_view key, size_t max_key) {
  if (key.size() <= max_key || bucket == kSelected || bucket == kStorage) return std::string(key);
  std::string out(key.substr(0, max_key - 33));
  out += '#';
  out += utils::MakeHash(key).String();
  return out;
}

// Takes the exclusive lock of the file, trying until the wait runs out. The store lets several
// processes share a file; the lock makes this process its only user.
Error LockFile(int fd, std::chrono::milliseconds wait) {
  const TimePoint deadline = After(wait);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return ErrnoError(e);
    TimePoint now = Now();
    if (now >= deadline) return ErrTimeout;
    runtime::SleepFor(std::min<Duration>(milliseconds(10), deadline - now));
  }
}

struct LogLine {
  log::LogLevel level;
  std::string text;
};

}  // namespace

struct CacheFile::Database {
  MDB_env* env = nullptr;
  MDB_dbi dbi[kBucketCount] = {};
  int fd = -1;  // holds the exclusive lock
  size_t map_size = 0;
  size_t max_key = 0;

  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    if (env) mdb_env_close(env);
    if (fd >= 0) ::close(fd);
  }
};

namespace {

using Database = CacheFile::Database;

Result<std::unique_ptr<Database>> OpenDatabase(const std::string& path,
                                               const CacheFile::Options& o) {
  auto db = std::make_unique<Database>();
  db->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (db->fd < 0) {
    Error cause = ErrnoError(errno);
    return Error::Wrap(Format("open %s: %s", path, cause), cause);
  }
  if (Error err = LockFile(db->fd, o.lock_wait)) return err;
  // The store follows what it finds in the file without checking it: a damaged page would kill
  // the process once mapped. Every page it would read is checked first.
  if (Error damage = CheckStoreFile(db->fd)) {
    if (ErrnoOf(damage) != 0) return Error::Wrap(Format("read %s: %s", path, damage), damage);
    return Error::Wrap(Format("%s: %s", ErrChecksum.Text(), damage), ErrChecksum);
  }

  int rc = mdb_env_create(&db->env);
  if (rc != 0) {
    db->env = nullptr;
    return StoreError(rc);
  }
  mdb_env_set_maxdbs(db->env, kBucketCount);
  mdb_env_set_maxreaders(db->env, 1024);  // a slot per concurrent read transaction
  mdb_env_set_mapsize(db->env, o.map_size);
  // One file (its lock table beside it as "<path>-lock"); transactions are not tied to threads.
  rc = mdb_env_open(db->env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0666);
  if (rc != 0) return StoreError(rc);  // the environment is closed with db

  MDB_envinfo info;
  mdb_env_info(db->env, &info);
  db->map_size = info.me_mapsize;
  db->max_key = static_cast<size_t>(mdb_env_get_maxkeysize(db->env));

  // Every bucket exists from the start, so that readers never need to create one.
  for (;;) {
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(db->env, nullptr, 0, &txn);
    if (rc != 0) return StoreError(rc);
    for (int b = 0; b < kBucketCount && rc == 0; ++b)
      rc = mdb_dbi_open(txn, kBucketNames[b], MDB_CREATE, &db->dbi[b]);
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    if (rc != MDB_MAP_FULL || db->map_size * 2 > kMaxMapSize) break;
    db->map_size *= 2;
    if (int e = mdb_env_set_mapsize(db->env, db->map_size)) return StoreError(e);
  }
  if (rc != 0) return StoreError(rc);
  return db;
}

// Moves a damaged file out of the way as "<path>.corrupt-<UTC time>" (so that what it held can
// still be looked at or recovered) and removes all but the newest kKeptCorruptFiles of them.
// The name it was kept under, or the error of the move.
Result<std::string> KeepAside(const std::string& path) {
  namespace fs = std::filesystem;
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp_text[32];
  std::strftime(stamp_text, sizeof stamp_text, "%Y%m%dT%H%M%SZ", &utc);
  const std::string stamp = stamp_text;

  // The files kept so far, oldest first: by the time in the name, then by the "-n" that names
  // made within one second carry.
  const fs::path file(path);
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string name_prefix = file.filename().string() + ".corrupt-";
  std::vector<std::pair<std::pair<std::string, long>, fs::path>> kept;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(name_prefix)) continue;
    std::string rest = name.substr(name_prefix.size());
    size_t dash = rest.find('-');
    long n = dash == std::string::npos ? 0 : std::strtol(rest.c_str() + dash + 1, nullptr, 10);
    kept.push_back({{rest.substr(0, dash), n}, entry.path()});
  }
  std::sort(kept.begin(), kept.end());

  long next = -1;  // the "-n" of the new name; none when no name of this second exists
  for (const auto& [key, _] : kept) {
    if (key.first == stamp) next = std::max(next, key.second);
  }
  std::string aside = path + ".corrupt-" + stamp;
  if (next >= 0) aside += "-" + std::to_string(next + 1);
  if (::rename(path.c_str(), aside.c_str()) != 0) return ErrnoError(errno);

  // With the new one, keep the newest kKeptCorruptFiles.
  for (size_t i = 0; i + kKeptCorruptFiles < kept.size() + 1; ++i) fs::remove(kept[i].second, ec);
  return aside;
}

// The records of the buckets in a damaged file that can still be read.
StoreRecords Salvage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  StoreRecords out = ReadableRecords(fd);
  ::close(fd);
  return out;
}

// Writes salvaged records into a new database (one transaction, the map grown as needed); the
// number of records written.
size_t Restore(Database& db, const StoreRecords& records) {
  for (;;) {
    size_t written = 0;
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(db.env, nullptr, 0, &txn);
    if (rc != 0) return 0;
    for (int b = 0; b < kBucketCount && rc == 0; ++b) {
      auto it = records.find(kBucketNames[b]);
      if (it == records.end()) continue;
      for (const auto& [k, v] : it->second) {
        MDB_val kv = Val(k), vv = Val(v);
        if (k.empty() || k.size() > db.max_key) continue;
        if ((rc = mdb_put(txn, db.dbi[b], &kv, &vv, 0)) != 0) break;
        ++written;
      }
    }
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    if (rc == 0) return written;
    if (rc != MDB_MAP_FULL || db.map_size * 2 > kMaxMapSize) return 0;
    db.map_size *= 2;
    if (mdb_env_set_mapsize(db.env, db.map_size) != 0) return 0;
  }
}

// Opens the file; a file that is not a usable database is kept aside and made anew, with what
// could still be read of a damaged one. Logs and returns none on failure, with the error in *err.
std::unique_ptr<Database> InitCache(const std::string& path, const CacheFile::Options& o,
                                    Error* err) {
  auto r = OpenDatabase(path, o);
  StoreRecords salvaged;
  if (!r.ok() && Is(r.error(), ErrChecksum)) salvaged = Salvage(path);
  if (!r.ok() && IsInvalidFile(r.error())) {
    auto aside = KeepAside(path);
    if (!aside.ok() && ErrnoOf(aside.error()) == ENOENT) aside = std::string();
    if (!aside.ok()) {
      Error cause = aside.error();
      Error remove_err = Error::Wrap(Format("remove %s: %s", path, cause), cause);
      log::Warnln("[CacheFile] remove invalid cache file error: %s", remove_err);
      r = remove_err;
    } else {
      log::Warnln("[CacheFile] remove invalid cache file and create new one (%s: %s, kept as %s)",
                  path, r.error(), *aside);
      r = OpenDatabase(path, o);
      if (r.ok() && !salvaged.empty()) {
        if (size_t n = Restore(**r, salvaged))
          log::Warnln("[CacheFile] kept %d readable records of the damaged file", n);
      }
    }
  }
  if (!r.ok()) {
    log::Warnln("[CacheFile] can't open cache file: %s", r.error());
    *err = r.error();
    return nullptr;
  }
  return std::move(r).value();
}

}  // namespace

struct CacheFile::Access {
  static std::shared_lock<std::shared_mutex> Shared(const CacheFile& f) {
    std::lock_guard gate(f.turnstile_);
    return std::shared_lock(f.mu_);
  }
  static std::unique_lock<std::shared_mutex> Exclusive(const CacheFile& f) {
    std::lock_guard gate(f.turnstile_);
    return std::unique_lock(f.mu_);
  }

  // Runs fn(txn, db) in a read-only transaction. Returns 0, kNoDatabase or the store's error.
  template <typename Fn>
  static int Read(const CacheFile& f, Fn&& fn) {
    auto lk = Shared(f);
    if (!f.db_) return kNoDatabase;
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(f.db_->env, nullptr, MDB_RDONLY, &txn)) return rc;
    fn(txn, *f.db_);
    mdb_txn_abort(txn);
    return 0;
  }

  // Runs fn(txn, db) -> rc in a write transaction and commits it when fn gives 0. When the map
  // is full the transaction is dropped, the map doubled and fn run again from the start.
  // Returns 0, kNoDatabase or the failing code. The transaction (a write transaction belongs to
  // one thread) and its commit, which waits for the disk, run on the blocking pool.
  template <typename Fn>
  static int Write(CacheFile& f, Fn&& fn) {
    return runtime::RunBlocking([&] { return WriteHere(f, fn); });
  }

  template <typename Fn>
  static int WriteHere(CacheFile& f, Fn& fn) {
    for (;;) {
      size_t full_size = 0;
      {
        auto lk = Shared(f);
        if (!f.db_) return kNoDatabase;
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(f.db_->env, nullptr, 0, &txn);
        if (rc == 0) {
          rc = fn(txn, *f.db_);
          if (rc == 0) {
            rc = mdb_txn_commit(txn);
          } else {
            mdb_txn_abort(txn);
          }
        }
        if (rc != MDB_MAP_FULL) return rc;
        full_size = f.db_->map_size;
      }
      // Resizing needs every transaction of the process to be finished.
      auto lk = Exclusive(f);
      if (!f.db_) return kNoDatabase;
      if (f.db_->map_size == full_size) {  // not grown by another writer meanwhile
        if (full_size * 2 > kMaxMapSize) return MDB_MAP_FULL;
        if (int rc = mdb_env_set_mapsize(f.db_->env, full_size * 2)) return rc;
        f.db_->map_size = full_size * 2;
      }
    }
  }

  static void ReportWrite(const CacheFile& f, int rc) {
    if (rc == 0 || rc == kNoDatabase) return;
    log::Warnln("[CacheFile] write cache to %s failed: %s", f.path_, StoreError(rc));
  }

  static std::optional<std::string> Get(const CacheFile& f, int bucket, std::string_view key) {
    std::optional<std::string> out;
    Read(f, [&](MDB_txn* txn, const Database& db) {
      if (key.empty()) return;
      std::string k = StoreKey(bucket, key, db.max_key);
      MDB_val kv = Val(k);
      MDB_val v;
      if (mdb_get(txn, db.dbi[bucket], &kv, &v) == 0) out.emplace(View(v));
    });
    return out;
  }

  // Returns 0, kNoDatabase or the failing code (logged).
  static int Put(CacheFile& f, int bucket, std::string_view key, std::string_view value) {
    int rc = Write(f, [&](MDB_txn* txn, const Database& db) {
      if (key.empty()) return kKeyRequired;
      std::string k = StoreKey(bucket, key, db.max_key);
      MDB_val kv = Val(k);
      MDB_val v = Val(value);
      return mdb_put(txn, db.dbi[bucket], &kv, &v, 0);
    });
    ReportWrite(f, rc);
    return rc;
  }

  // What a caller that must know whether its write was kept is told.
  static Error WriteError(const CacheFile& f, int rc) {
    if (rc == 0) return {};
    if (rc == kNoDatabase) return Errorf("cache file %s is not open", f.path_);
    return Errorf("write cache to %s failed: %s", f.path_, StoreError(rc));
  }

  // Deletes a key; an absent key (or one too long to be stored) is no failure.
  static int Del(MDB_txn* txn, MDB_dbi dbi, std::string_view key) {
    if (key.empty()) return 0;
    MDB_val kv = Val(key);
    int rc = mdb_del(txn, dbi, &kv, nullptr);
    return rc == MDB_NOTFOUND || rc == MDB_BAD_VALSIZE ? 0 : rc;
  }
};

// ---- the record ----

CacheFile::CacheFile(std::string path) : CacheFile(std::move(path), Options{}) {}

CacheFile::CacheFile(std::string path, Options options)
    : path_(std::move(path)), options_(options) {
  Error ignored;  // logged by InitCache
  db_ = InitCache(path_, options_, &ignored);
}

CacheFile::~CacheFile() { Close(); }

bool CacheFile::HasDB() const {
  auto lk = Access::Shared(*this);
  return db_ != nullptr;
}

Error CacheFile::Close() {
  auto lk = Access::Exclusive(*this);
  db_.reset();
  return {};
}

Error CacheFile::Reopen() {
  std::lock_guard reopen(reopen_mu_);
  if (HasDB()) return {};
  Error err;
  std::unique_ptr<Database> db = InitCache(path_, options_, &err);
  if (!db) return err;
  auto lk = Access::Exclusive(*this);
  db_ = std::move(db);
  return {};
}

// ---- selections ----

Error CacheFile::SetSelected(std::string_view group, std::string_view member) {
  if (!profile::StoreSelected().load()) return {};
  return Access::WriteError(*this, Access::Put(*this, kSelected, group, member));
}

std::optional<std::map<std::string, std::string>> CacheFile::SelectedMap() {
  if (!profile::StoreSelected().load()) return std::nullopt;
  std::map<std::string, std::string> out;
  int rc = Access::Read(*this, [&](MDB_txn* txn, const Database& db) {
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn, db.dbi[kSelected], &cur) != 0) return;
    MDB_val k, v;
    for (int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT))
      out.emplace(View(k), View(v));
    mdb_cursor_close(cur);
  });
  if (rc == kNoDatabase) return std::nullopt;
  return out;
}

// ---- ETags and subscription information ----

void CacheFile::SetETagWithHash(std::string_view url, const EtagWithHash& record) {
  Access::Put(*this, kEtag, url, EncodeEtagWithHash(record));
}

EtagWithHash CacheFile::GetETagWithHash(std::string_view url) {
  auto raw = Access::Get(*this, kEtag, url);
  if (!raw) return {};
  auto rec = DecodeEtagWithHash(*raw);
  if (!rec.ok()) return {};
  return std::move(rec).value();
}

void CacheFile::SetSubscriptionInfo(std::string_view name, std::string_view info) {
  Access::Put(*this, kSubscriptionInfo, name, info);
}

std::string CacheFile::GetSubscriptionInfo(std::string_view name) {
  return Access::Get(*this, kSubscriptionInfo, name).value_or(std::string());
}

// ---- storage ----

std::optional<std::string> CacheFile::GetStorage(std::string_view key) {
  std::optional<std::string> raw;
  int rc = Access::Read(*this, [&](MDB_txn* txn, const Database& db) {
    if (key.empty()) return;
    MDB_val kv = Val(key);
    MDB_val v;
    if (mdb_get(txn, db.dbi[kStorage], &kv, &v) == 0) raw.emplace(View(v));
  });
  if (rc == kNoDatabase) return std::nullopt;
  if (rc != 0) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, StoreError(rc));
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  auto rec = DecodeStorageData(*raw);
  if (!rec.ok()) {
    log::Warnln("[CacheFile] read cache for key %s failed: %s", key, rec.error());
    DeleteStorage(key);
    return std::nullopt;
  }
  return std::move(rec->Data);
}

Error CacheFile::SetStorage(std::string_view key, std::string_view data) {
  if (!HasDB()) return Errorf("cache file %s is not open", path_);
  if (key.size() > kMaxStorageKeyBytes) {
    log::Warnln("[CacheFile] skip storage for key %s: key exceeds %d bytes", CutForError(key),
                kMaxStorageKeyBytes);
    return Errorf("key exceeds %d bytes", kMaxStorageKeyBytes);
  }
  if (data.size() > kMaxStorageBytes) {
    log::Warnln("[CacheFile] skip storage for key %s: payload exceeds %d bytes", key,
                kMaxStorageBytes);
    return Errorf("payload exceeds %d bytes", kMaxStorageBytes);
  }
  const std::string value =
      EncodeStorageData({std::string(data), std::chrono::system_clock::now()});

  struct Entry {
    std::string key;
    size_t size;
    WallTime time;
  };
  std::vector<LogLine> lines;  // emitted once the transaction has committed
  int rc = Access::Write(*this, [&](MDB_txn* txn, const Database& db) -> int {
    lines.clear();
    if (key.empty()) return kKeyRequired;
    const MDB_dbi dbi = db.dbi[kStorage];
    std::vector<Entry> others;
    std::vector<std::string> corrupted;
    size_t total = 0;

    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn, dbi, &cur)) return rc;
    MDB_val k, v;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    for (; rc == 0; rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
      std::string_view entry_key = View(k);
      auto rec = DecodeStorageData(View(v));
      if (!rec.ok()) {
        lines.push_back(
            {log::LogLevel::WARNING,
             Format("[CacheFile] drop corrupted storage entry %s: %s", entry_key, rec.error())});
        corrupted.emplace_back(entry_key);
        continue;
      }
      if (entry_key == key) continue;  // replaced: its old payload does not count
      total += rec->Data.size();
      others.push_back({std::string(entry_key), rec->Data.size(), rec->Time});
    }
    mdb_cursor_close(cur);
    if (rc != MDB_NOTFOUND) return rc;

    for (const std::string& bad : corrupted)
      if (int e = Access::Del(txn, dbi, bad)) return e;

    std::sort(others.begin(), others.end(), [](const Entry& a, const Entry& b) {
      if (a.time != b.time) return a.time < b.time;
      return a.key < b.key;
    });
    size_t count = others.size();
    for (const Entry& e : others) {
      if (data.size() + total <= kMaxStorageBytes && count < kMaxStorageEntries) break;
      if (int err = Access::Del(txn, dbi, e.key)) return err;
      lines.push_back(
          {log::LogLevel::INFO,
           Format("[CacheFile] evict storage entry %s to make room for %s", e.key, key)});
      total -= e.size;
      --count;
    }

    MDB_val kv = Val(key);
    MDB_val vv = Val(value);
    return mdb_put(txn, dbi, &kv, &vv, 0);
  });
  if (rc == 0) {
    for (LogLine& l : lines) log::Print(l.level, std::move(l.text));
    return {};
  }
  Access::ReportWrite(*this, rc);
  return Access::WriteError(*this, rc);
}

void CacheFile::DeleteStorage(std::string_view key) {
  int rc = Access::Write(*this, [&](MDB_txn* txn, const Database& db) {
    return Access::Del(txn, db.dbi[kStorage], key);
  });
  if (rc == 0 || rc == kNoDatabase) return;
  log::Warnln("[CacheFile] delete cache from %s failed: %s", path_, StoreError(rc));
}

// ---- fake-IP buckets ----

FakeIpStore CacheFile::FakeIpStore() { return cachefile::FakeIpStore(this, kFakeIP); }
FakeIpStore CacheFile::FakeIpStore6() { return cachefile::FakeIpStore(this, kFakeIP6); }

std::string_view FakeIpStore::BucketName() const { return kBucketNames[bucket_]; }

std::optional<net::IP> FakeIpStore::GetByHost(std::string_view host) const {
  auto raw = CacheFile::Access::Get(*file_, bucket_, host);
  if (!raw) return std::nullopt;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
  if (bytes.size() == 4) return net::IP::V4(bytes.first<4>());
  if (bytes.size() == 16) return net::IP::V6(bytes.first<16>());
  return std::nullopt;
}

void FakeIpStore::PutByHost(std::string_view host, const net::IP& ip) const {
  CacheFile::Access::Put(*file_, bucket_, host, IPKey(ip));
}

std::optional<std::string> FakeIpStore::GetByIP(const net::IP& ip) const {
  return CacheFile::Access::Get(*file_, bucket_, IPKey(ip));
}

void FakeIpStore::PutByIP(const net::IP& ip, std::string_view host) const {
  CacheFile::Access::Put(*file_, bucket_, IPKey(ip), host);
}

void FakeIpStore::DelByIP(const net::IP& ip) const {
  const std::string_view key = IPKey(ip);
  int rc = CacheFile::Access::Write(*file_, [&](MDB_txn* txn, const Database& db) {
    const MDB_dbi dbi = db.dbi[bucket_];
    std::string host;
    if (!key.empty()) {
      MDB_val kv = Val(key);
      MDB_val v;
      if (mdb_get(txn, dbi, &kv, &v) == 0) host.assign(View(v));
    }
    if (int rc = CacheFile::Access::Del(txn, dbi, key)) return rc;
    return CacheFile::Access::Del(txn, dbi, StoreKey(bucket_, host, db.max_key));
  });
  CacheFile::Access::ReportWrite(*file_, rc);
}

Error FakeIpStore::FlushFakeIP() const {
  int rc = CacheFile::Access::Write(*file_, [&](MDB_txn* txn, const Database& db) {
    return mdb_drop(txn, db.dbi[bucket_], 0);  // empties the bucket and keeps its handle
  });
  if (rc == 0 || rc == kNoDatabase) return {};
  return StoreError(rc);
}

// ---- the running core's file ----

namespace {

// The file open at path in this process, or a newly opened one.
std::shared_ptr<CacheFile> OpenShared(const std::string& path) {
  // Never destroyed, like the files the holders keep.
  static auto* mu = new std::mutex();
  static auto* open = new std::map<std::string, std::weak_ptr<CacheFile>>();
  std::lock_guard lk(*mu);
  std::weak_ptr<CacheFile>& entry = (*open)[path];
  if (std::shared_ptr<CacheFile> file = entry.lock()) return file;
  auto file = std::make_shared<CacheFile>(path);
  entry = file;
  return file;
}

}  // namespace

CacheFile& CacheFileHolder::Get() {
  std::call_once(once_, [this] { file_ = OpenShared(constant::Path().Cache()); });
  return *file_;
}

utils::CurrentSlot<CacheFileHolder>& CacheSlot() {
  // Never destroyed, nor is the fallback's file: tasks still running at exit may find it.
  static auto* slot =
      new utils::CurrentSlot<CacheFileHolder>([] { return std::make_shared<CacheFileHolder>(); });
  return *slot;
}

CacheFile& Cache() { return CacheSlot().Get()->Get(); }

}  // namespace torvane::component::cachefile
