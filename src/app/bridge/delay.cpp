// Node delays: one node by name (from the configuration file, a text, or the running core) and
// the batch over every node of a text, at most 30 measurements at once, each result an event.
#include "host/delay.h"
#include "app/bridge/app.h"
#include "core/common/runtime/task.h"

namespace torvane::app::bridge {

namespace {

constexpr int64_t kBatchWorkers = 30;
constexpr std::string_view kBatchEvent = "torvane:proxy-delay-batch";
// Subscription facts that providers list as nodes: expiry time, remaining traffic, reset time.
constexpr std::string_view kPseudoNodePrefixes[] = {"到期时间", "剩余流量", "重置时间"};

// Compares bytes, so a name such as "剩余流量：10 GB" matches on its first 12 bytes in UTF-8. A name
// shorter than the prefix gives a shorter substr and can't match.
bool IsPseudoNode(std::string_view name) {
  for (auto prefix : kPseudoNodePrefixes)
    if (name.substr(0, prefix.size()) == prefix) return true;
  return false;
}

// A measured delay becomes the data of a successful result. An error whose text is exactly
// "success" also sets the flag, with that text as data; other errors give a false flag and their
// text.
FlagResult DelayResult(const Result<uint16_t>& r) {
  if (r) return FlagResult::Ok(static_cast<int64_t>(*r));
  std::string text = r.error().Text();
  bool ok = text == "success";
  return {ok, std::move(text)};
}

bool Blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

}  // namespace

// The single-node calls hand their arguments straight to the host and register nothing in the
// delay_batch_ fields, so cancelling a batch doesn't reach them.
FlagResult App::TorvaneMeasureDelay(const std::string& name, const std::string& url,
                                    int32_t timeout, int32_t attempts) {
  return DelayResult(host::MeasureProxyDelay(name, url, timeout, attempts));
}

FlagResult App::TorvaneMeasureDelayWithConfig(const std::string& text, const std::string& name,
                                              const std::string& url, int32_t timeout,
                                              int32_t attempts) {
  return DelayResult(host::MeasureProxyDelayWithConfig(text, name, url, timeout, attempts));
}

FlagResult App::TorvaneMeasureRuntimeDelay(const std::string& name, const std::string& url,
                                           int32_t timeout, int32_t attempts) {
  return DelayResult(host::MeasureRuntimeProxyDelay(name, url, timeout, attempts));
}

FlagResult App::TorvaneMeasureDelayBatchWithConfig(const std::string& text, const std::string& url,
                                                   int32_t timeout, int32_t attempts) {
  // Both refusals return before anything is registered, so a refused call leaves a running batch
  // as it is.
  if (Blank(text)) return FlagResult::Fail("config content is empty");
  auto entries = host::LoadConfigProxies(text);
  if (!entries) return FlagResult::Fail(entries.error());
  // Taken before the entries are moved into the task. Pseudo nodes are included although they
  // produce no event: five entries with two pseudo nodes give a total of 5 and at most three
  // events.
  const int64_t total = static_cast<int64_t>(entries->size());
  // Register the new batch, then cancel the one it replaces (outside the mutex).
  auto [ctx, cancel] = WithCancel(Background());
  CancelFunc previous;
  {
    std::lock_guard lk(delay_batch_mu_);
    previous = std::move(delay_batch_cancel_);
    delay_batch_ctx_ = ctx;
    delay_batch_cancel_ = cancel;
  }
  // By now the fields hold the new context, so when the old batch reaches FinishDelayBatch it
  // finds a different one and leaves them alone.
  if (previous) previous();
  // Counted before the task starts, so a wait on delay_tasks_ can't slip through between the two.
  delay_tasks_.Add(1);
  StartTask("delay-batch",
            [this, ctx = ctx, entries = std::move(*entries), url, timeout, attempts]() mutable {
              RunDelayBatch(ctx, std::move(entries), url, timeout, attempts);
              delay_tasks_.Done();
            });
  return FlagResult::Ok(Json{{"total", total}});
}

void App::RunDelayBatch(ContextPtr ctx, std::vector<host::ProxyDelayTarget> entries,
                        std::string url, int32_t timeout, int32_t attempts) {
  // Shared with the jobs, because a cancelled batch returns from here while its jobs may still be
  // running and using both objects.
  auto slots = std::make_shared<Semaphore>(kBatchWorkers);
  auto jobs = std::make_shared<WaitGroup>();
  bool cancelled = false;
  for (auto& entry : entries) {
    // Waits here once 30 jobs hold slots. Checking the context first keeps a cancelled batch from
    // starting more work.
    if (ctx->Err() || slots->Acquire(ctx)) {
      cancelled = true;
      break;
    }
    if (IsPseudoNode(entry.NodeName)) {
      // The slot is already taken at this point. Without the release, 30 pseudo nodes would use up
      // all the slots and stall the batch.
      slots->Release();
      continue;
    }
    jobs->Add(1);
    // The batch task still holds its own count here, so delay_tasks_ can't fall to zero while jobs
    // are being added.
    delay_tasks_.Add(1);
    StartTask(
        "delay-job", [this, ctx, slots, jobs, entry = std::move(entry), url, timeout, attempts] {
          if (!ctx->Err()) {
            if (entry.Proxy) {
              auto r =
                  host::MeasureProxyDelayWithProxyContext(ctx, entry.Proxy, url, timeout, attempts);
              // Checked again after the measurement, so that a job cancelled midway reports
              // nothing.
              if (!ctx->Err())
                EmitDelayBatchEvent(entry.NodeName, r ? static_cast<int64_t>(*r) : 0,
                                    r ? std::string() : r.error().Text());
            } else {
              EmitDelayBatchEvent(entry.NodeName, 0, "proxy target is empty");
            }
          }
          slots->Release();
          jobs->Done();
          // Comes last because the job uses this up to here.
          delay_tasks_.Done();
        });
  }
  if (!cancelled) jobs->Wait();
  FinishDelayBatch(ctx);
}

void App::EmitDelayBatchEvent(const std::string& name, int64_t delay, const std::string& error) {
  // Events are dropped, not queued, while the page isn't ready.
  if (!PageReady()) return;
  EmitAsync(std::string(kBatchEvent), Json::array({name, delay, error}));
}

void App::FinishDelayBatch(const ContextPtr& ctx) {
  std::lock_guard lk(delay_batch_mu_);
  // Compares the context's identity: only the batch that is still registered may clear the fields.
  if (delay_batch_ctx_ != ctx) return;  // a newer batch is registered
  delay_batch_ctx_.reset();
  delay_batch_cancel_ = nullptr;
}

void App::TorvaneCancelMeasureDelayBatch() {
  CancelFunc cancel;
  {
    std::lock_guard lk(delay_batch_mu_);
    // Taken out under the lock but called after it, as in the replacement of a batch. Resetting
    // the context as well makes the cancelled batch's own finish find nothing of its own to clear.
    cancel = std::move(delay_batch_cancel_);
    delay_batch_cancel_ = nullptr;
    delay_batch_ctx_.reset();
  }
  if (cancel) cancel();
}

}  // namespace torvane::app::bridge
