#include "core/common/task.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

namespace torvane {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TORVANE_TASK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TORVANE_TASK_SANITIZED 1
#endif
#endif

#ifdef TORVANE_TASK_SANITIZED
// Sanitizers enlarge every frame with red zones and shadow bookkeeping.
constexpr size_t kStackSize = 2 << 20;
#else
constexpr size_t kStackSize = 256 << 10;
#endif

// Threads that found no work for this long exit.
constexpr auto kIdleExit = seconds(10);

struct Task {
  char name[16];
  std::function<void()> fn;
};

Task MakeTask(std::string_view name, std::function<void()> fn) {
  Task t;
  size_t n = std::min(name.size(), sizeof t.name - 1);  // the kernel keeps 15 characters
  std::memcpy(t.name, name.data(), n);
  t.name[n] = '\0';
  t.fn = std::move(fn);
  return t;
}

void RunTask(Task& t) {
  pthread_setname_np(pthread_self(), t.name);
  try {
    t.fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task %s: uncaught exception: %s\n", t.name, e.what());
  } catch (...) {
    std::fprintf(stderr, "task %s: uncaught exception of unknown type\n", t.name);
  }
  t.fn = nullptr;  // release captures before the thread waits for more work
}

class Pool {
 public:
  void Submit(Task t) {
    std::unique_lock<std::mutex> lock(mu_);
    ++running_;
    // Queue only when an idle thread is free to take it; otherwise start one for it.
    if (queue_.size() < idle_) {
      queue_.push_back(std::move(t));
      work_.notify_one();
      return;
    }
    ++threads_;
    ++spawned_;
    lock.unlock();
    auto* start = new Task(std::move(t));
    if (int err = StartThread(&Pool::Main, start); err != 0) {
      // No thread to be had (process or memory limits): leave the task for the next thread
      // that becomes free rather than losing it.
      std::fprintf(stderr, "task %s: cannot start a thread (%s); queued\n", start->name,
                   std::strerror(err));
      lock.lock();
      --threads_;
      queue_.push_back(std::move(*start));
      delete start;
      work_.notify_one();
    }
  }

  TaskStats Stats() {
    std::lock_guard<std::mutex> lock(mu_);
    return TaskStats{threads_, idle_, running_, spawned_};
  }

  bool WaitIdle(TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    auto none = [&] { return running_ == 0; };
    if (deadline == kNoDeadline) {
      drained_.wait(lock, none);
      return true;
    }
    return drained_.wait_until(lock, deadline, none);
  }

  static int StartThread(void* (*main)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int err = pthread_create(&tid, &attr, main, arg);
    pthread_attr_destroy(&attr);
    return err;
  }

 private:
  static void* Main(void* arg);

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable drained_;
  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  size_t spawned_ = 0;
};

// Leaked on purpose: pooled threads outlive static destruction at process exit.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

void* Pool::Main(void* arg) {
  Pool& pool = ThePool();
  Task task = std::move(*static_cast<Task*>(arg));
  delete static_cast<Task*>(arg);
  for (;;) {
    RunTask(task);
    pthread_setname_np(pthread_self(), "idle");
    std::unique_lock<std::mutex> lock(pool.mu_);
    // Idle in the same step as finished, so that whoever saw this task end finds the thread free.
    if (--pool.running_ == 0) pool.drained_.notify_all();
    ++pool.idle_;
    auto until = Now() + kIdleExit;
    while (pool.queue_.empty()) {
      if (pool.work_.wait_until(lock, until) == std::cv_status::timeout && pool.queue_.empty()) {
        --pool.idle_;
        --pool.threads_;
        return nullptr;
      }
    }
    --pool.idle_;
    task = std::move(pool.queue_.front());
    pool.queue_.pop_front();
  }
}

void* ServiceMain(void* arg) {
  Task* t = static_cast<Task*>(arg);
  RunTask(*t);
  delete t;
  return nullptr;
}

}  // namespace

void Go(std::string_view name, std::function<void()> fn) {
  ThePool().Submit(MakeTask(name, std::move(fn)));
}

TaskStats GetTaskStats() { return ThePool().Stats(); }

bool WaitTasksIdle(TimePoint deadline) { return ThePool().WaitIdle(deadline); }

size_t TaskStackSize() { return kStackSize; }

namespace detail {
void StartServiceThread(std::string_view name, std::function<void()> fn) {
  auto* t = new Task(MakeTask(name, std::move(fn)));
  if (int err = Pool::StartThread(&ServiceMain, t); err != 0) {
    std::fprintf(stderr, "service %s: cannot start a thread: %s\n", t->name, std::strerror(err));
    std::abort();
  }
}
}  // namespace detail

}  // namespace torvane
