#pragma once
// The statistics of the core: byte totals, the rates of the last full second and the table of
// open connections (trackers). One Manager per core; trackers count into it without locks
// and register themselves for their lifetime. The control API lists, closes and streams from it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/common/containers/xsync/hash.h"
#include "core/common/containers/xsync/map.h"
#include "core/common/runtime/timer.h"
#include "core/common/utils/current.h"
#include "core/common/utils/uuid.h"
#include "core/constant/metadata.h"
#include "core/tunnel/statistic/tracker_info.h"

namespace torvane::tunnel::statistic {

class Tracker;
using TrackerPtr = std::shared_ptr<Tracker>;

// The table of open connections is keyed by the ids' bytes: a connection's id becomes text only
// when someone reads it (the control API), not when it opens and closes.
struct UUIDHasher {
  uint64_t operator()(uint64_t seed, const utils::UUID& id) const {
    return xsync::hash_detail::Bytes(seed, id.bytes.data(), id.bytes.size());
  }
};

// The connection list as the control API serves it.
struct Snapshot {
  int64_t DownloadTotal = 0;                              // "downloadTotal"
  int64_t UploadTotal = 0;                                // "uploadTotal"
  std::vector<std::shared_ptr<TrackerInfo>> Connections;  // "connections", null when empty
  uint64_t Memory = 0;                                    // "memory"
  Json ToJson() const;
};

class Manager {
 public:
  // Starts the once-a-second tick that moves the temporary counters into the rates.
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Join(const TrackerPtr& t);
  void Leave(const Tracker& t);
  // The tracker whose id reads exactly id (the lower-case text of its UUID); null when none.
  TrackerPtr Get(const std::string& id) const;
  // Visits every tracker until the visitor returns false; entries added or removed meanwhile
  // may be missed.
  void Range(const std::function<bool(const TrackerPtr&)>& visit) const;

  void PushUploaded(int64_t n) {
    uploadTemp_.fetch_add(n, std::memory_order_relaxed);
    uploadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  void PushDownloaded(int64_t n) {
    downloadTemp_.fetch_add(n, std::memory_order_relaxed);
    downloadTotal_.fetch_add(n, std::memory_order_relaxed);
  }
  // (upload, download) of the last full second.
  std::pair<int64_t, int64_t> Now() const { return {uploadBlip_.load(), downloadBlip_.load()}; }
  std::pair<int64_t, int64_t> Total() const { return {uploadTotal_.load(), downloadTotal_.load()}; }
  // Measures the resident memory; keeps and returns the previous value when that fails.
  uint64_t Memory();
  Snapshot GetSnapshot() const;
  void ResetStatistic();
  // Closes every registered connection (the control API's "close all").
  void CloseAll();

  // One tick by hand (tests); the ticker calls it every second.
  void Tick();

 private:
  // A registration: the map frees a deleted value only once no lock-free reader may still see
  // it, which can be long after (nothing else deleted meanwhile). Leave therefore empties the
  // registration itself, so the tracker and its connection (and the adapter that connection
  // holds) go as the connection leaves, and a late reader finds it empty.
  struct Registration {
    mutable std::mutex mu;
    TrackerPtr tracker;
  };
  xsync::Map<utils::UUID, std::shared_ptr<Registration>, UUIDHasher> connections_;
  std::atomic<int64_t> uploadTemp_{0};
  std::atomic<int64_t> downloadTemp_{0};
  std::atomic<int64_t> uploadBlip_{0};
  std::atomic<int64_t> downloadBlip_{0};
  std::atomic<int64_t> uploadTotal_{0};
  std::atomic<int64_t> downloadTotal_{0};
  const int32_t pid_;
  std::atomic<uint64_t> memory_{0};
  Ticker ticker_;
};

// The running core's manager (see hub::Core); a process without a core gets one manager made
// at first use, kept for the process.
Manager& DefaultManager();
// Where a core installs its manager.
utils::CurrentSlot<Manager>& DefaultManagerSlot();

}  // namespace torvane::tunnel::statistic
