/*
 * Implements the wait over several sources at once. The builder calls collect cases, a deadline
 * and a default; Run then locks the sources, tries the cases in order, and parks on all of them
 * only if none is ready and neither the default nor a past deadline ends the wait. Callbacks run
 * on the calling task with no source locked.
 */
#include "core/common/runtime/chan.h"

#include <functional>

namespace torvane {
namespace {

// Adapts a signal to a select case. keep_ is null in the reference form, where the caller must
// keep the signal alive until Run returns.
class SignalCase final : public detail::SelectCase {
 public:
  SignalCase(Signal& sig, std::shared_ptr<Signal> keep, std::function<void()> fn)
      : sig_(sig), keep_(std::move(keep)), fn_(std::move(fn)) {}
  std::mutex& Mutex() override { return detail::SignalAccess::Mutex(sig_); }
  bool TryLocked(detail::WakeList&) override { return sig_.Fired(); }
  void Park(detail::Waiter* w, int index) override {
    node_.waiter = w;
    node_.index = index;
    detail::SignalAccess::Waiters(sig_).PushBack(&node_);
  }
  void Unpark() override { detail::SignalAccess::Waiters(sig_).Remove(&node_); }
  void Finish() override {
    if (fn_) fn_();
  }

 private:
  Signal& sig_;
  std::shared_ptr<Signal> keep_;
  std::function<void()> fn_;
  detail::WaitNode node_;
};

}  // namespace

Select& Select::Done(const std::shared_ptr<Signal>& sig, std::function<void()> fn) {
  cases_.push_back(std::make_unique<SignalCase>(*sig, sig, std::move(fn)));
  return *this;
}

Select& Select::Done(Signal& sig, std::function<void()> fn) {
  cases_.push_back(std::make_unique<SignalCase>(sig, nullptr, std::move(fn)));
  return *this;
}

Select& Select::Until(TimePoint deadline, std::function<void()> fn) {
  deadline_ = deadline;
  on_timeout_ = std::move(fn);
  return *this;
}

Select& Select::Default(std::function<void()> fn) {
  has_default_ = true;
  on_default_ = std::move(fn);
  return *this;
}

int Select::Run() {
  // Lock every source at once, in address order so that concurrent selects over the same
  // sources cannot deadlock; then nobody can complete one of our cases while we look at them
  // and park on them.
  std::vector<std::mutex*> locks;
  locks.reserve(cases_.size());
  for (auto& c : cases_) locks.push_back(&c->Mutex());
  std::sort(locks.begin(), locks.end(), std::less<std::mutex*>());
  // Two cases on one channel share a mutex, and locking a std::mutex twice from one thread is
  // undefined.
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  auto unlock_all = [&] {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) (*it)->unlock();
  };
  for (auto* m : locks) m->lock();

  for (size_t i = 0; i < cases_.size(); ++i) {
    detail::WakeList wake;
    if (cases_[i]->TryLocked(wake)) {
      unlock_all();
      wake.WakeAll();
      cases_[i]->Finish();
      return static_cast<int>(i);
    }
  }
  // Reached only when no case was ready, so a ready case beats even a past deadline; a default
  // beats the deadline.
  if (has_default_ || (deadline_ != kNoDeadline && Now() >= deadline_)) {
    unlock_all();
    if (has_default_) {
      if (on_default_) on_default_();
      return kDefault;
    }
    if (on_timeout_) on_timeout_();
    return kTimedOut;
  }

  detail::Waiter waiter;
  for (size_t i = 0; i < cases_.size(); ++i) cases_[i]->Park(&waiter, static_cast<int>(i));
  unlock_all();

  int winner = waiter.Wait(deadline_);
  // The nodes and the waiter die with this select, so they must leave the lists first. Unpark also
  // records whether a parked send succeeded, which Finish then reports.
  for (auto& c : cases_) {
    std::lock_guard<std::mutex> lock(c->Mutex());
    c->Unpark();
  }
  if (winner == detail::Waiter::kTimedOut) {
    if (on_timeout_) on_timeout_();
    return kTimedOut;
  }
  cases_[winner]->Finish();
  return winner;
}

}  // namespace torvane
