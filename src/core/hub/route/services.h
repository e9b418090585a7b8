#pragma once
// What the control API reads and acts on, as small interfaces: the connection statistics and
// the dashboard's key-value store. The process-wide set is used by servers that ReCreateServer
// starts; tests and the host may build routers over their own.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/encoding/json.h"
#include "core/common/runtime/error.h"

namespace torvane::component::cachefile {
class CacheFile;
}

namespace torvane::hub::route {

struct TrafficNow {
  int64_t up = 0, down = 0;              // bytes of the last whole second
  int64_t up_total = 0, down_total = 0;  // since start
};

class StatisticsSource {
 public:
  virtual ~StatisticsSource() = default;
  // The connection list: "downloadTotal", "uploadTotal", "connections" (null when empty),
  // "memory".
  virtual Json Snapshot() = 0;
  virtual void CloseAll() = 0;
  // Closes the tracker with that id, if there is one.
  virtual void Close(const std::string& id) = 0;
  virtual TrafficNow Traffic() = 0;
  // Measures the resident memory of the process (the last value when that fails).
  virtual uint64_t Memory() = 0;
};

// The dashboard's documents, as the cache file keeps them.
class StorageStore {
 public:
  static constexpr size_t kMaxKey = 64;
  static constexpr size_t kMaxValue = 1048576;
  virtual ~StorageStore() = default;
  virtual std::optional<std::string> GetStorage(std::string_view key) = 0;
  // Keys over 64 bytes and values over 1 MiB are refused with a warning in the log; an error
  // whenever the document was not stored.
  virtual Error SetStorage(std::string_view key, std::string value) = 0;
  virtual void DeleteStorage(std::string_view key) = 0;
};

// A store in memory, for as long as the process runs (tests of the routes).
class MemoryStorage final : public StorageStore {
 public:
  std::optional<std::string> GetStorage(std::string_view key) override;
  Error SetStorage(std::string_view key, std::string value) override;
  void DeleteStorage(std::string_view key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> docs_;
};

// The "storage" bucket of a cache file: the given one, or the running core's cache file (opened
// on first use) when none is given. While the file is closed, reads find nothing and writes are
// dropped.
class CacheFileStorage final : public StorageStore {
 public:
  explicit CacheFileStorage(component::cachefile::CacheFile* file = nullptr) : file_(file) {}
  std::optional<std::string> GetStorage(std::string_view key) override;
  Error SetStorage(std::string_view key, std::string value) override;
  void DeleteStorage(std::string_view key) override;

 private:
  component::cachefile::CacheFile& File();
  component::cachefile::CacheFile* file_;
};

struct Services {
  std::shared_ptr<StatisticsSource> statistics;  // absent: the connection routes see none
  std::shared_ptr<StorageStore> storage;
};

// The running core's services: those set with SetDefaultServices, else statistics over the
// core's manager and the storage of its cache file.
Services DefaultServices();
void SetDefaultServices(Services s);

}  // namespace torvane::hub::route
