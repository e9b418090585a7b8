/*
 * Builds small trees of contexts through the public functions, ends them by cancel, deadline or
 * parent, and checks what Err, Done, Value and the signals' subscriber counts then report.
 * Cancellation is checked straight after the cancel call, so propagation must be complete when
 * that call returns. Deadlines and after-functions run on the real clock and on real tasks, so
 * those tests wait with an upper bound instead. Callbacks that capture locals by reference need
 * such a wait, or a successful stop, before the test returns.
 */
#include "core/common/runtime/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/common/runtime/signal.h"
#include "core/common/runtime/task.h"
#include "testing/wait.h"

namespace torvane::context_test {
namespace {

// Added to the upper bound of a measured time only. Its address also serves as a value key, since
// keys are compared by address.
constexpr auto kSlack = milliseconds(500);  // generous: CI machines are noisy

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Background();
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Deadline());
  EXPECT_FALSE(bg->Done()->Fired());
  EXPECT_FALSE(bg->Value(&kSlack).has_value());
  EXPECT_EQ(bg.get(), Background().get());
}

// Cancelling the middle of the tree must reach the grandchild, whose listener sits on the child's
// signal, and leave the parent and the sibling live.
TEST(ContextTest, CancelPropagatesDownNotUp) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child->Done()->Fired());
  EXPECT_TRUE(grandchild->Done()->Fired());
  EXPECT_TRUE(Is(grandchild->Err(), errors::Canceled));
  EXPECT_EQ(child->Err().Text(), "context canceled");
  EXPECT_FALSE(parent->Err());
  EXPECT_FALSE(sibling->Err());

  cancel_parent();
  EXPECT_TRUE(sibling->Done()->Fired());
  EXPECT_TRUE(Is(sibling->Err(), errors::Canceled));
  cancel_parent();  // idempotent
  cancel_sibling();
  cancel_grandchild();
}

// Counts listeners on the parent's signal to show that both ways out, cancelling and destruction,
// remove the registration.
TEST(ContextTest, EndedChildrenLeaveTheirParent) {
  auto [parent, cancel_parent] = WithCancel(Background());
  std::vector<CancelFunc> cancels;
  for (int i = 0; i < 100; ++i) {
    auto [child, cancel] = WithTimeout(parent, hours(1));
    // The cancel function owns its context, so storing it keeps the child alive and registered
    // after the iteration ends.
    cancels.push_back(cancel);
    auto [dropped, cancel_dropped] = WithCancel(child);  // destroyed uncancelled
  }
  // Only the 100 timed children count: each dropped context listened to its child, not to this
  // parent, and is already destroyed.
  EXPECT_EQ(parent->Done()->Subscribers(), 100u);
  for (auto& c : cancels) c();
  EXPECT_EQ(parent->Done()->Subscribers(), 0u);
  cancels.clear();
  { auto child = WithValue(WithCancel(parent).first, &kSlack, 1); }
  // The value context held the last reference to its cancelled-by-nobody parent, so leaving the
  // block ran that destructor, which unsubscribes.
  EXPECT_EQ(parent->Done()->Subscribers(), 0u);
  // Children of contexts that cannot end register nothing anywhere.
  auto [bg_child, cancel_bg_child] = WithCancel(Background());
  EXPECT_EQ(Background()->Done()->Subscribers(), 0u);
  cancel_bg_child();
  cancel_parent();
}

// Attaching to a signal that has already fired runs the listener during WithCancel, so the child
// is returned ended, with no wait needed.
TEST(ContextTest, ChildOfEndedParentEndsAtOnce) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child->Done()->Fired());
  EXPECT_TRUE(Is(child->Err(), errors::Canceled));
  cancel_child();
}

TEST(ContextTest, CancelCauseIsReportedAndInherited) {
  const Error cause = Error::New("handshake aborted");
  auto [parent, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel(cause);
  // SameAs compares the record, not the text: the child must pass on the very error its parent was
  // given.
  EXPECT_TRUE(parent->Err().SameAs(cause));
  EXPECT_TRUE(child->Err().SameAs(cause));

  auto [other, cancel_other] = WithCancelCause(Background());
  // An empty error from Err means "still live", so an empty cause has to be replaced by Canceled.
  cancel_other(Error());
  EXPECT_TRUE(Is(other->Err(), errors::Canceled));
  cancel_child();
}

TEST(ContextTest, TimeoutEndsWithDeadlineExceeded) {
  auto start = Now();
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(50));
  ASSERT_TRUE(ctx->Deadline());
  // start was read before the context took its own clock reading, so the deadline can't be earlier
  // than start plus 50 ms.
  EXPECT_GE(*ctx->Deadline(), start + milliseconds(50));
  EXPECT_FALSE(ctx->Err());
  // Taking Done arms the timer; the 5 seconds only bound a failing run.
  ASSERT_TRUE(ctx->Done()->WaitFor(seconds(5)));
  auto took = Now() - start;
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, milliseconds(50) + kSlack);
  EXPECT_TRUE(Is(ctx->Err(), errors::DeadlineExceeded));
  EXPECT_EQ(ctx->Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err().Timeout());
  cancel();  // after the deadline: Err stays DeadlineExceeded
  EXPECT_TRUE(Is(ctx->Err(), errors::DeadlineExceeded));
}

// The deadline's timer is armed only once the Done signal is taken. A context that nobody
// waits on still reports its end once the deadline has passed, with its signal fired; a child
// listening to a timed parent arms the parent's timer and ends with it.
TEST(ContextTest, DeadlineWithoutWaitersEndsByTheClock) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(20));
  EXPECT_FALSE(ctx->Err());
  // Polls Err alone, so no timer is armed and the end comes from Err's own comparison with the
  // clock.
  ASSERT_TRUE(testing::Eventually([c = ctx] { return static_cast<bool>(c->Err()); }));
  EXPECT_TRUE(Is(ctx->Err(), errors::DeadlineExceeded));
  // This is the first time the signal is taken. The context has already ended, so no timer is
  // started and the signal is found fired.
  EXPECT_TRUE(ctx->Done()->Fired());

  auto [parent, cancel_parent] = WithTimeout(Background(), milliseconds(20));
  // Attaching the child takes the parent's Done, and that arms the parent's timer although nobody
  // waits on the parent directly.
  auto [child, cancel_child] = WithCancel(parent);
  ASSERT_TRUE(child->Done()->WaitFor(seconds(20)));
  EXPECT_TRUE(Is(child->Err(), errors::DeadlineExceeded));
  EXPECT_TRUE(Is(parent->Err(), errors::DeadlineExceeded));
  cancel();
  cancel_parent();
  cancel_child();
}

TEST(ContextTest, DeadlineRules) {
  // A deadline in the past ends the context before it is returned.
  auto [past, cancel_past] = WithDeadline(Background(), Now() - seconds(1));
  EXPECT_TRUE(Is(past->Err(), errors::DeadlineExceeded));

  // A child cannot extend its parent's deadline; a shorter one is its own.
  auto parent_deadline = Now() + seconds(30);
  auto [parent, cancel_parent] = WithDeadline(Background(), parent_deadline);
  // The parent's 30 seconds come before one hour, so this becomes a plain cancel context that
  // reports the inherited deadline.
  auto [later, cancel_later] = WithTimeout(parent, hours(1));
  EXPECT_EQ(later->Deadline(), parent_deadline);
  // 1 ms comes before the parent's 30 seconds, so this context keeps a deadline of its own and
  // ends without touching the parent.
  auto [sooner, cancel_sooner] = WithTimeout(parent, milliseconds(1));
  EXPECT_LT(*sooner->Deadline(), parent_deadline);
  EXPECT_TRUE(sooner->Done()->WaitFor(seconds(5)));
  EXPECT_FALSE(parent->Err());

  // Cancelling early reports Canceled, and the timer does not override it later.
  auto [early, cancel_early] = WithTimeout(Background(), milliseconds(20));
  cancel_early();
  EXPECT_TRUE(Is(early->Err(), errors::Canceled));
  // Nothing fires this signal, so the wait is a plain 60 ms pause, well past the 20 ms deadline.
  // The first error set must stay.
  Signal never;
  never.WaitFor(milliseconds(60));
  EXPECT_TRUE(Is(early->Err(), errors::Canceled));
  cancel_past();
  cancel_parent();
  cancel_later();
  cancel_sooner();
}

TEST(ContextTest, ValuesAndWithoutCancel) {
  // Both keys hold 0 but have different addresses, and the address is what lookup compares.
  static const int kUser = 0, kTrace = 0;
  auto [base, cancel] = WithCancel(Background());
  auto a = WithValue(base, &kUser, std::string("alice"));
  auto b = WithValue(a, &kTrace, 42);
  auto shadow = WithValue(b, &kUser, std::string("bob"));
  EXPECT_EQ(std::any_cast<std::string>(b->Value(&kUser)), "alice");
  EXPECT_EQ(std::any_cast<int>(b->Value(&kTrace)), 42);
  EXPECT_EQ(std::any_cast<std::string>(shadow->Value(&kUser)), "bob");
  // Lookup goes from a context towards its ancestors, so a can't see what its child b stores.
  EXPECT_FALSE(a->Value(&kTrace).has_value());

  auto detached = WithoutCancel(shadow);
  // The detached context hands out the signal that never fires, so this child registers nowhere
  // and survives the cancel of base.
  auto [under_detached, cancel_under] = WithCancel(detached);
  cancel();
  EXPECT_TRUE(b->Done()->Fired());  // value contexts share their parent's end
  EXPECT_TRUE(Is(b->Err(), errors::Canceled));
  EXPECT_FALSE(detached->Err());
  EXPECT_FALSE(detached->Done()->Fired());
  EXPECT_FALSE(under_detached->Err());
  EXPECT_EQ(std::any_cast<std::string>(detached->Value(&kUser)), "bob");
  cancel_under();
}

TEST(ContextTest, AfterFuncRunsOnceOnItsOwnTask) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  Signal ran;
  auto caller = std::this_thread::get_id();
  std::atomic<bool> other_thread{false};
  auto stop = AfterFunc(ctx, [&] {
    other_thread = std::this_thread::get_id() != caller;
    runs++;
    ran.Fire();
  });
  cancel();
  cancel();
  ASSERT_TRUE(ran.WaitFor(seconds(5)));
  EXPECT_FALSE(stop());  // it had started
  // Lets any second run finish first, so that the count below would show it.
  WaitTasksIdle(After(seconds(5)));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(other_thread.load());
}

TEST(ContextTest, AfterFuncStopBeforeStart) {
  auto [ctx, cancel] = WithCancel(Background());
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  auto stop = AfterFunc(ctx, [&ran, token] { ran = true; });
  // One reference is the local, the other is the function's capture.
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(stop());
  EXPECT_FALSE(stop());
  // stop still holds the shared state here, so the count drops only because stopping clears the
  // stored function.
  EXPECT_EQ(token.use_count(), 1);  // the registration is gone, not just disabled
  cancel();
  WaitTasksIdle(After(seconds(5)));
  EXPECT_FALSE(ran.load());

  // Contexts that cannot end: the function never runs and stop reports it stopped it.
  auto never_stop = AfterFunc(Background(), [&ran] { ran = true; });
  EXPECT_TRUE(never_stop());
}

TEST(ContextTest, AfterFuncOnEndedContextRunsAndKeepsRunningWithoutStopHandle) {
  auto [ctx, cancel] = WithTimeout(Background(), milliseconds(1));
  Signal ran;
  // The listener on the signal owns the state, so dropping the stop function doesn't unregister
  // it.
  AfterFunc(ctx, [&ran] { ran.Fire(); });  // stop function dropped at once
  EXPECT_TRUE(ran.WaitFor(seconds(5)));
  Signal ran_again;
  // The context has surely ended by now, so this covers registration after the end, where the
  // listener runs at once.
  AfterFunc(ctx, [&ran_again] { ran_again.Fire(); });
  EXPECT_TRUE(ran_again.WaitFor(seconds(5)));
  cancel();
}

// A context implemented elsewhere (a request's context, say) still propagates its end.
class ForeignContext : public Context {
 public:
  std::optional<TimePoint> Deadline() const override { return std::nullopt; }
  const std::shared_ptr<Signal>& Done() const override { return done_; }
  // Derived from the signal, so a listener that asks for the reason while the signal fires already
  // gets an error.
  Error Err() const override { return done_->Fired() ? errors::Canceled : Error(); }
  std::any Value(const void*) const override { return {}; }
  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
};

TEST(ContextTest, ForeignParentPropagates) {
  auto foreign = std::make_shared<ForeignContext>();
  auto [child, cancel] = WithCancel(foreign);
  EXPECT_FALSE(child->Err());
  // Fires the signal directly, in place of a cancel function; the child learns of it only through
  // Done and Err.
  foreign->done_->Fire();
  EXPECT_TRUE(Is(child->Err(), errors::Canceled));
  cancel();
}

// Races creation, timeout, cancel and stop against the parent's end. How many after-functions run
// depends on timing, so no count is checked; the test needs the threads to join without a crash or
// deadlock.
TEST(ContextTest, ConcurrentChildrenAndCancel) {
  for (int round = 0; round < 20; ++round) {
    auto [parent, cancel_parent] = WithCancel(Background());
    auto ended = std::make_shared<std::atomic<int>>(0);  // after-functions may outlive the round
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, parent = parent] {
        for (int i = 0; i < 50; ++i) {
          // Timeouts cycle through 0, 1 and 2 ms. For i = 15 the child is due at once, cancelled
          // and stopped; for i = 2 neither call is made, so it may be destroyed while live with
          // its after-function registered.
          auto [child, cancel] = WithTimeout(parent, milliseconds(i % 3));
          auto stop = AfterFunc(child, [ended] { (*ended)++; });
          if (i % 2) cancel();
          if (i % 5 == 0) stop();
        }
      });
    }
    // Runs while the threads may still be creating children, so some can attach before the
    // parent's end and others after it.
    cancel_parent();
    for (auto& t : threads) t.join();
  }
  WaitTasksIdle(After(seconds(5)));
}

}  // namespace
}  // namespace torvane::context_test
