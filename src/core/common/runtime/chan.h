#pragma once
// Channels and select.
//
// `Chan<T>` moves values between tasks. With capacity 0 it is a rendezvous: a sender waits until
// a receiver takes its value. With capacity N it holds up to N values; a sender waits only when
// it is full. `Close` wakes every waiter: receivers drain what is buffered and then get nullopt;
// senders (waiting or later) get false. Sending never throws and never crashes on a closed
// channel. A value passed to a send as an rvalue is moved from only when the send succeeds, so a
// failed send leaves it with the caller (to close a connection that nobody took, say).
//
// `Select` waits for the first of several channel operations, signals and a deadline:
//
//   Select()
//       .Recv(results, [&](std::optional<Result> r) { ... })
//       .Done(ctx->Done(), [&] { ... })
//       .Until(deadline)
//       .Run();
//
// Cases are tried in the order they were added; the first one ready wins, and exactly one case
// takes effect. No polling: a waiting select is parked on every source and woken by whichever
// completes it.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/time.h"

namespace torvane {

enum class ChanStatus {
  kOk,        // the value was sent or received
  kClosed,    // the channel is closed (and, for receives, drained)
  kTimeout,   // the deadline passed first
  kCanceled,  // the context ended first
  kNotReady,  // TrySend/TryRecv: the operation would have to wait
};

template <typename T>
class Chan;
class Select;

namespace detail {

template <typename T>
struct ChanRecvNode : WaitNode {
  std::optional<T>* dst = nullptr;  // filled by the sender; left empty by Close
};

template <typename T>
struct ChanSendNode : WaitNode {
  T* src = nullptr;   // moved from by the receiver
  bool sent = false;  // false when Close claimed the node
};

class SelectCase {
 public:
  virtual ~SelectCase() = default;
  virtual std::mutex& Mutex() = 0;
  // Under the lock: completes the case now if it can, adding any counterpart to wake.
  virtual bool TryLocked(WakeList& wake) = 0;
  // Under the lock: parks the case for the waiter.
  virtual void Park(Waiter* w, int index) = 0;
  // Under the lock: removes the parked node if nobody took it.
  virtual void Unpark() = 0;
  // Without locks: delivers the outcome to the case's callback.
  virtual void Finish() = 0;
};

}  // namespace detail

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity), ring_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until a receiver (or the buffer) takes v; false when the channel is closed.
  bool Send(T&& v) { return SendUntil(std::move(v), kNoDeadline) == ChanStatus::kOk; }
  bool Send(const T& v) {
    T copy(v);
    return Send(std::move(copy));
  }
  ChanStatus SendUntil(T&& v, TimePoint deadline);
  ChanStatus Send(T&& v, const ContextPtr& ctx);
  // Sends only when that needs no waiting.
  bool TrySend(T&& v);
  bool TrySend(const T& v) {
    T copy(v);
    return TrySend(std::move(copy));
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() { return RecvUntil(kNoDeadline); }
  std::optional<T> RecvUntil(TimePoint deadline, ChanStatus* status = nullptr);
  std::optional<T> Recv(const ContextPtr& ctx, ChanStatus* status = nullptr);
  std::optional<T> TryRecv(ChanStatus* status = nullptr);

  // Idempotent. Buffered values stay receivable.
  void Close();
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  size_t Cap() const { return cap_; }

 private:
  template <typename>
  friend class ChanRecvCase;
  template <typename>
  friend class ChanSendCase;
  using RecvNode = detail::ChanRecvNode<T>;
  using SendNode = detail::ChanSendNode<T>;

  // Under mu_. True when the receive completed: out holds a value, or closed is set.
  bool TryRecvLocked(std::optional<T>& out, bool& closed, detail::WakeList& wake);
  // Under mu_. True when the send completed: v was taken, or closed is set (v untouched).
  bool TrySendLocked(T& v, bool& closed, detail::WakeList& wake);

  mutable std::mutex mu_;
  const size_t cap_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  detail::WaitList recvq_;
  detail::WaitList sendq_;
};

template <typename T>
class ChanRecvCase final : public detail::SelectCase {
 public:
  ChanRecvCase(Chan<T>& ch, std::function<void(std::optional<T>)> fn)
      : ch_(ch), fn_(std::move(fn)) {}
  std::mutex& Mutex() override { return ch_.mu_; }
  bool TryLocked(detail::WakeList& wake) override {
    bool closed = false;
    return ch_.TryRecvLocked(value_, closed, wake);
  }
  void Park(detail::Waiter* w, int index) override {
    node_.waiter = w;
    node_.index = index;
    node_.dst = &value_;
    ch_.recvq_.PushBack(&node_);
  }
  void Unpark() override { ch_.recvq_.Remove(&node_); }
  void Finish() override {
    if (fn_) fn_(std::move(value_));
  }

 private:
  Chan<T>& ch_;
  std::function<void(std::optional<T>)> fn_;
  std::optional<T> value_;
  detail::ChanRecvNode<T> node_;
};

template <typename T>
class ChanSendCase final : public detail::SelectCase {
 public:
  // Sends *src, moving from it only when this case wins.
  ChanSendCase(Chan<T>& ch, T* src, std::function<void(bool)> fn)
      : ch_(ch), src_(src), fn_(std::move(fn)) {}
  // Sends an owned value.
  ChanSendCase(Chan<T>& ch, T&& value, std::function<void(bool)> fn)
      : ch_(ch), owned_(std::move(value)), src_(&*owned_), fn_(std::move(fn)) {}
  std::mutex& Mutex() override { return ch_.mu_; }
  bool TryLocked(detail::WakeList& wake) override {
    bool closed = false;
    if (!ch_.TrySendLocked(*src_, closed, wake)) return false;
    sent_ = !closed;
    return true;
  }
  void Park(detail::Waiter* w, int index) override {
    node_.waiter = w;
    node_.index = index;
    node_.src = src_;
    ch_.sendq_.PushBack(&node_);
  }
  void Unpark() override {
    ch_.sendq_.Remove(&node_);
    if (node_.sent) sent_ = true;
  }
  void Finish() override {
    if (fn_) fn_(sent_);
  }

 private:
  Chan<T>& ch_;
  std::optional<T> owned_;
  T* src_;
  std::function<void(bool)> fn_;
  bool sent_ = false;
  detail::ChanSendNode<T> node_;
};

class Select {
 public:
  static constexpr int kTimedOut = -1;
  static constexpr int kDefault = -2;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // Receives from ch; fn gets the value, or nullopt when ch is closed and drained.
  template <typename T>
  Select& Recv(Chan<T>& ch,
               std::type_identity_t<std::function<void(std::optional<T>)>> fn = nullptr) {
    cases_.push_back(std::make_unique<ChanRecvCase<T>>(ch, std::move(fn)));
    return *this;
  }
  // Sends value; it is moved from only when this case wins. fn gets false when ch was closed.
  template <typename T>
  Select& Send(Chan<T>& ch, std::type_identity_t<T>& value,
               std::function<void(bool)> fn = nullptr) {
    cases_.push_back(std::make_unique<ChanSendCase<T>>(ch, &value, std::move(fn)));
    return *this;
  }
  template <typename T>
  Select& Send(Chan<T>& ch, std::type_identity_t<T>&& value,
               std::function<void(bool)> fn = nullptr) {
    cases_.push_back(std::make_unique<ChanSendCase<T>>(ch, std::move(value), std::move(fn)));
    return *this;
  }
  // Fires when sig fires. The shared form keeps sig alive for the select.
  Select& Done(const std::shared_ptr<Signal>& sig, std::function<void()> fn = nullptr);
  Select& Done(Signal& sig, std::function<void()> fn = nullptr);
  // Gives up at deadline (kNoDeadline: never).
  Select& Until(TimePoint deadline, std::function<void()> fn = nullptr);
  // Makes the select non-blocking: fn runs when no case is ready now.
  Select& Default(std::function<void()> fn = nullptr);

  // Waits for the first case, runs its callback and returns its index (cases numbered from 0
  // in the order of Recv, Send and Done calls), or kTimedOut, or kDefault. Runs once.
  int Run();

 private:
  std::vector<std::unique_ptr<detail::SelectCase>> cases_;
  TimePoint deadline_ = kNoDeadline;
  std::function<void()> on_timeout_;
  bool has_default_ = false;
  std::function<void()> on_default_;
};

// ---- Chan implementation ----

template <typename T>
bool Chan<T>::TryRecvLocked(std::optional<T>& out, bool& closed, detail::WakeList& wake) {
  if (count_ > 0) {
    out.emplace(std::move(*ring_[head_]));
    ring_[head_].reset();
    head_ = (head_ + 1) % cap_;
    --count_;
    // Room was made: the longest waiting sender fills it.
    if (detail::WaitNode* n = sendq_.PopClaimed()) {
      auto* s = static_cast<SendNode*>(n);
      ring_[(head_ + count_) % cap_].emplace(std::move(*s->src));
      ++count_;
      s->sent = true;
      wake.Add(s);
    }
    return true;
  }
  if (detail::WaitNode* n = sendq_.PopClaimed()) {
    auto* s = static_cast<SendNode*>(n);
    out.emplace(std::move(*s->src));
    s->sent = true;
    wake.Add(s);
    return true;
  }
  if (closed_) {
    closed = true;
    return true;
  }
  return false;
}

template <typename T>
bool Chan<T>::TrySendLocked(T& v, bool& closed, detail::WakeList& wake) {
  if (closed_) {
    closed = true;
    return true;
  }
  if (detail::WaitNode* n = recvq_.PopClaimed()) {
    auto* r = static_cast<RecvNode*>(n);
    r->dst->emplace(std::move(v));
    wake.Add(r);
    return true;
  }
  if (count_ < cap_) {
    ring_[(head_ + count_) % cap_].emplace(std::move(v));
    ++count_;
    return true;
  }
  return false;
}

template <typename T>
ChanStatus Chan<T>::SendUntil(T&& v, TimePoint deadline) {
  detail::Waiter waiter;
  SendNode node;
  {
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(mu_);
    bool closed = false;
    if (TrySendLocked(v, closed, wake)) return closed ? ChanStatus::kClosed : ChanStatus::kOk;
    if (deadline != kNoDeadline && Now() >= deadline) return ChanStatus::kTimeout;
    node.waiter = &waiter;
    node.src = &v;
    sendq_.PushBack(&node);
  }
  if (waiter.Wait(deadline) == detail::Waiter::kTimedOut) {
    std::lock_guard<std::mutex> lock(mu_);
    sendq_.Remove(&node);
    return ChanStatus::kTimeout;
  }
  return node.sent ? ChanStatus::kOk : ChanStatus::kClosed;
}

template <typename T>
ChanStatus Chan<T>::Send(T&& v, const ContextPtr& ctx) {
  ChanStatus status = ChanStatus::kCanceled;
  Select()
      .Done(ctx->Done())
      .Send(*this, v, [&](bool sent) { status = sent ? ChanStatus::kOk : ChanStatus::kClosed; })
      .Run();
  return status;
}

template <typename T>
bool Chan<T>::TrySend(T&& v) {
  detail::WakeList wake;
  std::lock_guard<std::mutex> lock(mu_);
  bool closed = false;
  return TrySendLocked(v, closed, wake) && !closed;
}

template <typename T>
std::optional<T> Chan<T>::RecvUntil(TimePoint deadline, ChanStatus* status) {
  std::optional<T> out;
  detail::Waiter waiter;
  RecvNode node;
  auto report = [&](ChanStatus s) {
    if (status) *status = s;
  };
  {
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(mu_);
    bool closed = false;
    if (TryRecvLocked(out, closed, wake)) {
      report(closed ? ChanStatus::kClosed : ChanStatus::kOk);
      return out;
    }
    if (deadline != kNoDeadline && Now() >= deadline) {
      report(ChanStatus::kTimeout);
      return std::nullopt;
    }
    node.waiter = &waiter;
    node.dst = &out;
    recvq_.PushBack(&node);
  }
  if (waiter.Wait(deadline) == detail::Waiter::kTimedOut) {
    std::lock_guard<std::mutex> lock(mu_);
    recvq_.Remove(&node);
    report(ChanStatus::kTimeout);
    return std::nullopt;
  }
  report(out ? ChanStatus::kOk : ChanStatus::kClosed);
  return out;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const ContextPtr& ctx, ChanStatus* status) {
  std::optional<T> out;
  ChanStatus st = ChanStatus::kCanceled;
  Select()
      .Done(ctx->Done())
      .Recv(*this,
            [&](std::optional<T> v) {
              st = v ? ChanStatus::kOk : ChanStatus::kClosed;
              out = std::move(v);
            })
      .Run();
  if (status) *status = st;
  return out;
}

template <typename T>
std::optional<T> Chan<T>::TryRecv(ChanStatus* status) {
  std::optional<T> out;
  bool closed = false;
  bool done;
  {
    detail::WakeList wake;
    std::lock_guard<std::mutex> lock(mu_);
    done = TryRecvLocked(out, closed, wake);
  }
  if (status)
    *status = !done ? ChanStatus::kNotReady : closed ? ChanStatus::kClosed : ChanStatus::kOk;
  return out;
}

template <typename T>
void Chan<T>::Close() {
  detail::WakeList wake;  // woken after the unlock: a woken task may destroy the channel
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  while (detail::WaitNode* n = recvq_.PopClaimed()) wake.Add(n);
  while (detail::WaitNode* n = sendq_.PopClaimed()) wake.Add(n);
}

}  // namespace torvane
