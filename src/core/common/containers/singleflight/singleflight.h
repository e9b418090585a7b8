#pragma once
// `singleflight::Group<T>`: callers that ask for the same text key at the same time share one
// run of the function; every caller gets the same value and error. With `StoreResult` on, a
// successful outcome stays in the group and is handed to later callers at once until `Forget`
// or `Reset`; failures are never kept, so the next caller runs the function again.
//
// An exception escaping the function reaches every caller of that run (`Do` and `DoChan` alike)
// as an error made by ErrorFromException; nobody is left waiting and the process goes on.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/common/containers/singleflight/panic.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"

namespace torvane::singleflight {

// The outcome of a call; `Shared` is true when more than one caller took part.
template <typename T>
struct Result {
  T Val{};
  Error Err;
  bool Shared = false;
};

template <typename T>
class Group {
 public:
  using Fn = std::function<torvane::Result<T>()>;

  // Keep successful outcomes per key. Set once, before the first call.
  bool StoreResult = false;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn, or joins the run for key that is in progress (or stored), and gives its outcome.
  Result<T> Do(const std::string& key, Fn fn) {
    std::unique_lock lk(s_->mu);
    if (auto it = s_->calls.find(key); it != s_->calls.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->dups;
      lk.unlock();
      c->done.Wait();
      return {c->val, c->err, true};
    }
    auto c = std::make_shared<Call>(StoreResult);
    s_->calls.emplace(key, c);
    lk.unlock();
    Run(s_, c, key, fn);
    return {c->val, c->err, c->shared};
  }

  // As Do without waiting: the outcome arrives on the returned channel (room for one result).
  std::shared_ptr<Chan<Result<T>>> DoChan(const std::string& key, Fn fn) {
    auto ch = std::make_shared<Chan<Result<T>>>(1);
    std::unique_lock lk(s_->mu);
    if (auto it = s_->calls.find(key); it != s_->calls.end()) {
      Call& c = *it->second;
      ++c.dups;
      if (c.finished)
        ch->TrySend(Result<T>{c.val, c.err, true});
      else
        c.chans.push_back(ch);
      return ch;
    }
    auto c = std::make_shared<Call>(StoreResult);
    c->chans.push_back(ch);
    s_->calls.emplace(key, c);
    lk.unlock();
    // The task holds the group's state, so the group may go away before the run ends.
    StartTask("singleflight", [s = s_, c, key, fn = std::move(fn)] { Run(s, c, key, fn); });
    return ch;
  }

  // Drops key: callers already joined still get the running outcome; the next caller runs anew.
  void Forget(const std::string& key) {
    std::lock_guard lk(s_->mu);
    s_->calls.erase(key);
  }

  // Forget for every key.
  void Reset() {
    std::lock_guard lk(s_->mu);
    s_->calls.clear();
  }

 private:
  friend struct GroupTestPeer;

  struct Call {
    explicit Call(bool store) : store(store) {}
    const bool store;
    Signal done;  // fires when the run has finished
    T val{};
    Error err;
    int64_t dups = 0;
    bool shared = false;
    bool finished = false;
    std::vector<std::shared_ptr<Chan<Result<T>>>> chans;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<Call>> calls;
  };

  static void Run(const std::shared_ptr<State>& s, const std::shared_ptr<Call>& c,
                  const std::string& key, const Fn& fn) {
    try {
      torvane::Result<T> r = fn();
      if (r.ok())
        c->val = std::move(*r);
      else
        c->err = r.error();
    } catch (abi::__forced_unwind&) {
      // The thread is ending (cancelled or exiting): release the callers, then let it end.
      c->err = ErrCallExited;
      Complete(*s, c, key);
      throw;
    } catch (...) {
      c->err = ErrorFromException(std::current_exception());
    }
    Complete(*s, c, key);
  }

  // Under the lock, so that a caller arriving for key is either served here or comes after.
  static void Complete(State& s, const std::shared_ptr<Call>& c, const std::string& key) {
    std::lock_guard lk(s.mu);
    c->shared = c->dups > 0;
    c->finished = true;
    c->done.Fire();
    auto it = s.calls.find(key);
    // A run that Forget or Reset detached never removes a newer run for the same key.
    if (it != s.calls.end() && it->second == c && (!c->store || c->err)) s.calls.erase(it);
    for (auto& ch : c->chans) ch->TrySend(Result<T>{c->val, c->err, c->shared});
    c->chans.clear();
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace torvane::singleflight
