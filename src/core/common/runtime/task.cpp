#include "core/common/runtime/task.h"

#include "core/common/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace torvane {
namespace {

// Service threads (worker loops, the blocking pool, the watchdog) run the scheduler and plain
// blocking code, never fibers.
constexpr size_t kServiceStackSize = 8 << 20;  // address space; untouched pages cost nothing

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
    // The kernel keeps 15 bytes of a name; a longer one is compared and kept as its first 15.
    const size_t n = strnlen(name, sizeof current_ - 1);
    if (known_ && std::memcmp(current_, name, n) == 0 && current_[n] == '\0') return;
    std::memcpy(current_, name, n);
    current_[n] = '\0';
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
  t.fn = nullptr;
}

int StartThread(void* (*main)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kServiceStackSize);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int err = pthread_create(&tid, &attr, main, arg);
  pthread_attr_destroy(&attr);
  return err;
}

void* ServiceMain(void* arg) {
  Task* t = static_cast<Task*>(arg);
  ThreadName thread_name;
  RunTask(*t, thread_name);
  delete t;
  return nullptr;
}

}  // namespace

Error TryStartTask(std::string_view name, std::function<void()> fn) {
  if (runtime::Spawn(name, std::move(fn))) return Error();
  const int err = errno;  // before fn's captures go, whose destructors may set it
  return Error::New("cannot start task " + std::string(name) + ": " + std::strerror(err));
}

Error TryStartTaskBeside(std::string_view name, std::function<void()> fn) {
  if (runtime::SpawnBeside(name, std::move(fn))) return Error();
  const int err = errno;
  return Error::New("cannot start task " + std::string(name) + ": " + std::strerror(err));
}

void StartTask(std::string_view name, std::function<void()> fn) {
  if (Error e = TryStartTask(name, std::move(fn))) throw TaskStartError(e.Text());
}

TaskStats GetTaskStats() {
  runtime::Stats r = runtime::GetStats();
  TaskStats s;
  s.threads = r.workers;
  s.idle = r.idle_workers;
  s.running = r.fibers;
  s.spawned = r.stacks;
  s.stacks_warm = r.stacks_warm;
  s.stacks_in_use = r.stacks_in_use;
  s.workers = r.workers;
  s.blocking_threads = r.blocking_threads;
  return s;
}

bool WaitTasksIdle(TimePoint deadline) { return runtime::WaitIdle(deadline); }

size_t TaskStackSize() { return runtime::StackSize(); }

std::string_view CurrentTaskName() { return runtime::CurrentName(); }

namespace detail {
void StartServiceThread(std::string_view name, std::function<void()> fn) {
  auto* t = new Task(MakeTask(name, std::move(fn)));
  if (int err = StartThread(&ServiceMain, t); err != 0) {
    std::fprintf(stderr, "service %s: cannot start a thread: %s\n", t->name, std::strerror(err));
    std::abort();
  }
}
}  // namespace detail

}  // namespace torvane
