#pragma once
// `Fetcher<V>`: loads a provider's content (a rule strategy, a proxy list) from its local copy,
// the carried bundle or its source, keeps the local copy, and keeps the content fresh: by a pull
// loop with back-off for downloads, by a file watcher for local files. The MD5 of the bytes
// tells unchanged content, which is never parsed again.
//
// Loading differs from a plain read-parse-apply in three ways that keep content safe: a local
// copy or bundle that cannot be read is a failed load (the next source is tried, nothing empty is
// applied), an oversized download fails instead of being cut and parsed (vehicle.h), and a
// parse or write error never replaces what is loaded.
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/component/resource/vehicle.h"
#include "core/component/resource/watcher.h"
#include "core/log/log.h"

namespace torvane::component::resource {

// The fetcher's view of time: the wall clock (compared with file times) and a wait that ends
// early when the context ends. Tests give their own to drive the pull loop without waiting.
class FetchClock {
 public:
  virtual ~FetchClock() = default;
  virtual WallTime Now() { return std::chrono::system_clock::now(); }
  // Waits for d; false when ctx ended first.
  virtual bool Sleep(const ContextPtr& ctx, Duration d) {
    if (d <= Duration::zero()) return !ctx->Err();
    return !ctx->Done()->WaitFor(d);
  }
};
using FetchClockPtr = std::shared_ptr<FetchClock>;

// The carried bundle's copy of a content: its bytes and the bundle's modification time.
struct BundleContent {
  std::vector<uint8_t> data;
  WallTime mtime{};
};
using BundleOpener = std::function<Result<BundleContent>()>;

// The wait after `attempts` failures in a row: 10 s × 2^attempts, between 10 s and the interval;
// the interval itself when it is 10 s or less.
inline Duration BackoffFor(Duration interval, uint64_t attempts) {
  const Duration min = std::min<Duration>(interval, std::chrono::seconds(10));
  if (min >= interval) return interval;
  const double secs = 10.0 * std::pow(2.0, static_cast<double>(std::min<uint64_t>(attempts, 62)));
  const double max_secs = std::chrono::duration<double>(interval).count();
  if (secs >= max_secs) return interval;
  return std::max<Duration>(
      min, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs)));
}

// The modification time of a file, or none when it does not exist.
std::optional<WallTime> FileModTime(const std::string& path);
// Sets a file's access and modification times to t; errors are ignored.
void TouchFile(const std::string& path, WallTime t);

template <typename V>
class Fetcher : public std::enable_shared_from_this<Fetcher<V>> {
 public:
  using Parser = std::function<Result<V>(std::span<const uint8_t>)>;
  using OnUpdate = std::function<void(const V&)>;
  struct Loaded {
    V value{};
    bool unchanged = false;
  };

  static std::shared_ptr<Fetcher> New(std::string name, Duration interval,
                                      constant::provider::VehiclePtr vehicle, BundleOpener bundle,
                                      Parser parser, OnUpdate on_update,
                                      FetchClockPtr clock = nullptr) {
    return std::shared_ptr<Fetcher>(new Fetcher(
        std::move(name), interval, std::move(vehicle), std::move(bundle), std::move(parser),
        std::move(on_update), clock ? std::move(clock) : std::make_shared<FetchClock>()));
  }
  ~Fetcher() { Close(); }

  const std::string& Name() const { return name_; }
  const constant::provider::VehiclePtr& Vehicle() const { return vehicle_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  WallTime UpdatedAt() const { return WallTime(WallTime::duration(updated_at_.load())); }
  uint64_t BackoffAttempts() const { return attempts_.load(); }

  Result<V> Initial() {
    const std::string path = vehicle_->Path();
    if (auto mtime = FileModTime(path)) {
      auto data = ReadFile(path);
      if (data.ok()) {
        // The file's time stands for the content only once that content loaded; a local
        // copy that does not parse leaves "updatedAt" where it was.
        const WallTime before = UpdatedAt();
        auto loaded = LoadBuf(std::move(*data), std::nullopt, false);
        SetUpdatedAt(loaded.ok() ? *mtime : before);
        if (loaded.ok()) {
          if (Error e = StartPullLoop(clock_->Now() - *mtime > interval_)) return e;
          return std::move(loaded->value);
        }
      } else {
        log::Warnln("[Provider] %s read local file error: %s", name_, data.error());
      }
    }
    if (bundle_) {
      auto content = bundle_();
      if (!content.ok()) {
        log::Warnln("[Provider] %s read bundle file error: %s", name_, content.error());
      } else {
        const WallTime mtime = content->mtime;
        const WallTime before = UpdatedAt();
        auto loaded = LoadBuf(std::move(content->data), std::nullopt, true);
        SetUpdatedAt(loaded.ok() ? mtime : before);
        if (loaded.ok()) {
          log::Infoln("[Provider] %s extract successful from bundle file", name_);
          if (Error e = StartPullLoop(clock_->Now() - mtime > interval_)) return e;
          return std::move(loaded->value);
        }
        log::Warnln("[Provider] %s read bundle file error: %s", name_, loaded.error());
      }
    }
    auto updated = Update();
    if (Error e = StartPullLoop(false)) return e;
    if (!updated.ok()) return updated.error();
    return std::move(updated->value);
  }

  // One refresh from the vehicle.
  Result<Loaded> Update() {
    utils::HashType previous;
    {
      std::lock_guard lk(hash_mu_);
      previous = hash_;
    }
    auto content = vehicle_->Read(ctx_, previous);
    if (!content.ok()) {
      attempts_.fetch_add(1);
      return content.error();
    }
    const bool write = vehicle_->Type() != constant::provider::VehicleType::File;
    if (content->not_modified) return LoadBuf(std::nullopt, content->hash, write);
    return LoadBuf(std::move(content->data), content->hash, write);
  }

  // Loads bytes obtained elsewhere and keeps them as the local copy.
  Result<Loaded> SideUpdate(std::vector<uint8_t> data) {
    return LoadBuf(std::move(data), std::nullopt, true);
  }

  Error Close() {
    if (cancel_) cancel_();
    std::lock_guard lk(watcher_mu_);
    if (watcher_) watcher_->Close();
    return Error();
  }

 private:
  Fetcher(std::string name, Duration interval, constant::provider::VehiclePtr vehicle,
          BundleOpener bundle, Parser parser, OnUpdate on_update, FetchClockPtr clock)
      : name_(std::move(name)),
        interval_(interval),
        vehicle_(std::move(vehicle)),
        bundle_(std::move(bundle)),
        parser_(std::move(parser)),
        on_update_(std::move(on_update)),
        clock_(std::move(clock)) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  void SetUpdatedAt(WallTime t) { updated_at_.store(t.time_since_epoch().count()); }

  // data none: the source confirmed the content held. hash none: the MD5 of data.
  Result<Loaded> LoadBuf(std::optional<std::vector<uint8_t>> data,
                         std::optional<utils::HashType> hash, bool update_file) {
    std::lock_guard lk(load_mu_);
    const WallTime now = clock_->Now();
    const utils::HashType h = hash   ? *hash
                              : data ? utils::MakeHash(std::span<const uint8_t>(*data))
                                     : utils::HashType();
    utils::HashType current;
    {
      std::lock_guard hl(hash_mu_);
      current = hash_;
    }
    if (h.IsValid() && h == current) {
      if (update_file) TouchFile(vehicle_->Path(), now);
      SetUpdatedAt(now);
      attempts_.store(0);
      return Loaded{V{}, true};
    }
    if (!data) return Loaded{V{}, true};
    auto parsed = parser_(std::span<const uint8_t>(*data));
    if (!parsed.ok()) {
      attempts_.fetch_add(1);
      return parsed.error();
    }
    attempts_.store(0);
    if (update_file) {
      if (Error e = vehicle_->Write(*data)) return e;
    }
    SetUpdatedAt(now);
    {
      std::lock_guard hl(hash_mu_);
      hash_ = h;
    }
    if (on_update_) on_update_(*parsed);
    return Loaded{std::move(*parsed), false};
  }

  void UpdateWithLog() {
    auto r = Update();
    if (!r.ok()) {
      log::Errorln("[Provider] %s pull error: %s", name_, r.error());
    } else if (r->unchanged) {
      log::Debugln("[Provider] %s's content doesn't change", name_);
    } else {
      log::Infoln("[Provider] %s's content update", name_);
    }
  }

  Error StartPullLoop(bool stale) {
    if (vehicle_->Type() == constant::provider::VehicleType::File) {
      std::weak_ptr<Fetcher> weak = this->weak_from_this();
      auto watcher = std::make_unique<FileWatcher>(vehicle_->Path(), [weak] {
        if (auto self = weak.lock()) self->UpdateWithLog();
      });
      if (Error e = watcher->Start()) return e;
      std::lock_guard lk(watcher_mu_);
      watcher_ = std::move(watcher);
      return Error();
    }
    if (interval_ <= Duration::zero()) return Error();
    std::weak_ptr<Fetcher> weak = this->weak_from_this();
    StartTask("provider pull " + name_,
              [weak, ctx = ctx_, clock = clock_, stale] { PullLoop(weak, ctx, clock, stale); });
    return Error();
  }

  Duration NextWait(Duration normal) const {
    const uint64_t a = attempts_.load();
    if (a > 0) {
      const Duration b = BackoffFor(interval_, a);
      if (b < normal) return b;
    }
    return normal;
  }

  static void PullLoop(std::weak_ptr<Fetcher> weak, ContextPtr ctx, FetchClockPtr clock,
                       bool stale) {
    Duration wait;
    {
      auto self = weak.lock();
      if (!self) return;
      const auto since = std::chrono::duration_cast<Duration>(clock->Now() - self->UpdatedAt());
      wait = std::min(self->interval_ - since, self->interval_);
      if (stale) {
        log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
        self->UpdateWithLog();
      }
      wait = self->NextWait(wait);
    }
    for (;;) {
      if (!clock->Sleep(ctx, wait)) return;
      auto self = weak.lock();
      if (!self || ctx->Err()) return;
      self->UpdateWithLog();
      wait = self->NextWait(self->interval_);
    }
  }

  const std::string name_;
  const Duration interval_;
  const constant::provider::VehiclePtr vehicle_;
  const BundleOpener bundle_;
  const Parser parser_;
  const OnUpdate on_update_;
  const FetchClockPtr clock_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<int64_t> updated_at_{0};
  mutable std::mutex hash_mu_;  // short sections only
  utils::HashType hash_;
  Mutex load_mu_;  // held across parsing, the local write and on_update
  std::atomic<uint64_t> attempts_{0};
  std::mutex watcher_mu_;
  std::unique_ptr<FileWatcher> watcher_;
};

}  // namespace torvane::component::resource
