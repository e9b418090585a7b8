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
// A thread keeps its last task's name while it waits briefly for more work and is renamed
// "idle" only after this long: a busy pool renames nothing between tasks.
constexpr auto kIdleRename = milliseconds(500);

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

// The name the kernel shows for the calling thread, set only when it changes (each change
// costs system calls).
class ThreadName {
 public:
  void Set(const char* name) {
    if (known_ && std::strncmp(current_, name, sizeof current_) == 0) return;
    std::strncpy(current_, name, sizeof current_ - 1);
    known_ = true;
    pthread_setname_np(pthread_self(), current_);
  }

 private:
  char current_[16] = {};
  bool known_ = false;  // a new thread starts with its creator's name
};

void RunTask(Task& t, ThreadName& thread_name) {
  thread_name.Set(t.name);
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
      // Wake after unlocking, so that the woken thread does not block at once on mu_.
      lock.unlock();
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
      lock.unlock();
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
  ThreadName thread_name;
  for (;;) {
    RunTask(task, thread_name);
    std::unique_lock<std::mutex> lock(pool.mu_);
    // Idle in the same step as finished, so that whoever saw this task end finds the thread free.
    if (--pool.running_ == 0) pool.drained_.notify_all();
    ++pool.idle_;
    const TimePoint now = Now();
    const TimePoint rename_at = now + kIdleRename, until = now + kIdleExit;
    bool shown_idle = false;
    while (pool.queue_.empty()) {
      if (pool.work_.wait_until(lock, shown_idle ? until : rename_at) != std::cv_status::timeout ||
          !pool.queue_.empty())
        continue;
      if (!shown_idle) {
        shown_idle = true;
        lock.unlock();  // no system call under mu_; the queue is checked again below
        thread_name.Set("idle");
        lock.lock();
        continue;
      }
      --pool.idle_;
      --pool.threads_;
      return nullptr;
    }
    --pool.idle_;
    task = std::move(pool.queue_.front());
    pool.queue_.pop_front();
  }
}

void* ServiceMain(void* arg) {
  Task* t = static_cast<Task*>(arg);
  ThreadName thread_name;
  RunTask(*t, thread_name);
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
