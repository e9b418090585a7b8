#pragma once
// The cache file: the little state that must survive a restart, kept in "cache.db" in the core
// home folder. It holds the member chosen in each selector group, the fake-IP mappings with the
// allocator's position, the ETag and content digest of downloaded resources, the subscription
// information of proxy providers and the dashboard's key-value storage, each in a bucket of its
// own ("selected", "fakeip", "fakeip6", "etag", "subscriptioninfo", "storage").
//
// The file is an embedded transactional key-value store (one writer at a time, any number of
// readers). One process owns it at a time: opening takes an exclusive lock on the file and gives
// up after 1 second with ErrTimeout. A file that is not a database of the store is replaced by an
// empty one; the damaged file is kept beside it as "<path>.corrupt-<UTC time>" (the newest three).
// Every page the store would read is checked before it maps the file (store_check.h): a file
// with a damaged page is replaced in the same way (ErrChecksum), and the records that can still
// be read of it (group choices, storage, ...) are written into the new one.
// When opening fails the record has no database, and then every operation does nothing: reads find
// nothing, writes are dropped, Close and FlushFakeIP report no error.
//
// A failed write is logged as "[CacheFile] write cache to <path> failed: <error>" and dropped.
// Most writes report nothing more to their callers; the writes of what a user chose (a group's
// member, a dashboard document) and Close and FlushFakeIP return the error as well.
//
// All operations may be called from any task at once.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/current.h"
#include "core/component/cachefile/record.h"

namespace torvane::component::cachefile {

// "timeout": another process held the file for the whole lock wait.
extern const Error ErrTimeout;
// The kinds of file that are removed and replaced by an empty database when opening.
extern const Error ErrInvalidDatabase;  // "invalid database": not a database of the store
extern const Error ErrVersionMismatch;  // "version mismatch": another format version
extern const Error ErrChecksum;         // "checksum error": damaged pages

// How many damaged files are kept beside the cache file ("cache.db.corrupt-<time>").
inline constexpr size_t kKeptCorruptFiles = 3;

// Limits of the storage bucket.
inline constexpr size_t kMaxStorageKeyBytes = 64;
inline constexpr size_t kMaxStorageBytes = 1048576;  // of payload, over all entries
inline constexpr size_t kMaxStorageEntries = 16384;

class FakeIpStore;

class CacheFile {
 public:
  struct Options {
    std::chrono::milliseconds lock_wait{1000};
    // The initial size of the memory map; it doubles whenever a write finds it full.
    size_t map_size = size_t{8} << 20;
  };

  // Opens (creating with mode 0666) the file at path. A failure is logged as
  // "[CacheFile] can't open cache file: <error>" and leaves the record without a database.
  explicit CacheFile(std::string path);
  CacheFile(std::string path, Options options);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  const std::string& Path() const { return path_; }
  // Whether the database is open.
  bool HasDB() const;

  // Closes the database and drops the handle; every operation is a no-op afterwards.
  Error Close();
  // Opens the same file again with the same settings, only when there is no handle (else does
  // nothing and reports no error). A failure is logged as on opening and leaves no handle.
  Error Reopen();

  // Group selections. SetSelected writes nothing while profile::StoreSelected is false;
  // SelectedMap is then none, as it is without a database (an empty map when nothing is saved).
  // SetSelected tells when a choice that should be kept was not (no database, a failed write:
  // "write cache to <path> failed: <error>", a full disk among them).
  Error SetSelected(std::string_view group, std::string_view member);
  std::optional<std::map<std::string, std::string>> SelectedMap();

  // The validator of a downloaded resource by URL; the zero record when absent or undecodable.
  void SetETagWithHash(std::string_view url, const EtagWithHash& record);
  EtagWithHash GetETagWithHash(std::string_view url);

  // A proxy provider's subscription header text; empty when absent.
  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name);

  // The dashboard's storage. SetStorage refuses keys over 64 bytes and payloads over 1 MiB
  // (with a warning) and evicts the oldest other entries until the bucket holds at most 1 MiB of
  // payload and 16,384 entries with the new one. An entry that does not decode is dropped (by
  // the next SetStorage, or by GetStorage of its key), with a warning. Unlike the other writes,
  // SetStorage tells its caller when nothing was stored (refused, no database, failed write),
  // so that the dashboard is never told a document was kept when it was not.
  std::optional<std::string> GetStorage(std::string_view key);
  Error SetStorage(std::string_view key, std::string_view data);
  void DeleteStorage(std::string_view key);

  // The fake-IP buckets "fakeip" (IPv4 pools) and "fakeip6" (IPv6 pools).
  class FakeIpStore FakeIpStore();
  class FakeIpStore FakeIpStore6();

  struct Database;  // the open store (cachefile.cpp)
  struct Access;    // transaction helpers (cachefile.cpp)

 private:
  friend struct Access;

  const std::string path_;
  const Options options_;
  // Shared by every transaction, exclusive to close, install or grow the database. Every lock of
  // mu_ is taken through turnstile_, so that a waiting exclusive holder is not starved by a
  // stream of overlapping transactions.
  mutable std::shared_mutex mu_;
  mutable std::mutex turnstile_;
  std::unique_ptr<Database> db_;
  std::mutex reopen_mu_;  // one Reopen at a time
};

// One fake-IP bucket of a cache file. Host keys and address keys share the bucket: a host name
// maps to the raw address (4 or 16 bytes), the raw address maps to the host name; the allocator
// keeps its state under the host keys "key-offset-fake-ip" and "key-cycle-fake-ip".
class FakeIpStore {
 public:
  CacheFile& File() const { return *file_; }
  std::string_view BucketName() const;

  // The address stored for a host; none when absent or not 4 or 16 bytes long.
  std::optional<net::IP> GetByHost(std::string_view host) const;
  void PutByHost(std::string_view host, const net::IP& ip) const;
  // The host stored for an address.
  std::optional<std::string> GetByIP(const net::IP& ip) const;
  void PutByIP(const net::IP& ip, std::string_view host) const;
  // Removes the address key and the key of the host it held.
  void DelByIP(const net::IP& ip) const;
  // Empties the bucket, state keys included.
  Error FlushFakeIP() const;

 private:
  friend class CacheFile;
  FakeIpStore(CacheFile* file, int bucket) : file_(file), bucket_(bucket) {}
  CacheFile* file_;
  int bucket_;
};

// The cache file of one core: "cache.db" in the core home folder of the moment of its first
// use, opened then (exactly once, also when several tasks ask at the same time). Cores of one
// process on the same home folder share the one open file, since a file is opened once per
// process.
class CacheFileHolder {
 public:
  CacheFile& Get();

 private:
  std::once_flag once_;
  std::shared_ptr<CacheFile> file_;
};

// The running core's cache file (see hub::Core); a process without a core gets one holder,
// kept for the process. The file lives while its core does.
CacheFile& Cache();
// Where a core installs its holder.
utils::CurrentSlot<CacheFileHolder>& CacheSlot();

}  // namespace torvane::component::cachefile
