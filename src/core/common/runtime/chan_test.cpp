/*
 * Tests signals, channels and selects, from single-threaded cases up to stress runs with several
 * threads. Short pauses give another thread time to park before the main thread acts, and long
 * deadlines turn a lost wakeup into a failure instead of a hang. The stress tests send distinct
 * numbers and compare count and sum, so a lost or doubled value shows up. Threads capture locals
 * by reference, so each test joins them before it returns.
 */
#include "core/common/runtime/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/common/runtime/signal.h"

namespace torvane::chan_test {
namespace {

// Allowance for a late wakeup on a busy machine; the lower bounds on elapsed time get no such
// slack.
constexpr auto kSlack = milliseconds(500);

// Waits a little for something that must NOT happen.
void Pause(Duration d = milliseconds(50)) { Signal().WaitFor(d); }

TEST(SignalTest, FireWakesWaitersAndCallbacks) {
  Signal sig;
  EXPECT_FALSE(sig.Fired());
  EXPECT_FALSE(sig.WaitUntil(After(milliseconds(10))));
  int calls = 0;
  auto kept = sig.OnFire([&] { calls++; });
  auto removed = sig.OnFire([&] { calls += 100; });
  EXPECT_TRUE(sig.Unsubscribe(removed));
  EXPECT_FALSE(sig.Unsubscribe(removed));
  std::thread waiter([&] { sig.Wait(); });
  Pause(milliseconds(10));
  sig.Fire();
  // A second Fire must not run callbacks again: calls stays 1. Had the removed callback run, it
  // would have added 100.
  sig.Fire();
  waiter.join();
  EXPECT_TRUE(sig.Fired());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sig.Unsubscribe(kept));  // it ran
  sig.OnFire([&] { calls++; });         // after firing: runs at once
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(sig.WaitUntil(kNoDeadline));
}

TEST(SignalTest, NeverStaysUnfiredAndKeepsNothing) {
  const auto& never = Signal::Never();
  int calls = 0;
  auto sub = never->OnFire([&] { calls++; });
  // The count stays 0 after OnFire, so callbacks cannot pile up on the shared signal.
  EXPECT_EQ(never->Subscribers(), 0u);
  never->Fire();
  EXPECT_FALSE(never->Fired());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(never->Unsubscribe(sub));
  EXPECT_FALSE(never->WaitUntil(After(milliseconds(5))));
}

TEST(ChanTest, UnbufferedSendWaitsForReceiver) {
  Chan<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  Pause();
  EXPECT_FALSE(sent.load());
  // A parked sender's value stays in the sender's own variable and is not counted; Recv later
  // moves it across directly.
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
  ChanStatus st;
  EXPECT_FALSE(ch.TrySend(1));  // nobody receiving
  EXPECT_FALSE(ch.TryRecv(&st));
  EXPECT_EQ(st, ChanStatus::kNotReady);
}

TEST(ChanTest, CloseWakesWaitingReceiverWithNullopt) {
  Chan<std::string> ch;
  ChanStatus st = ChanStatus::kOk;
  // Starts non-empty, so the nullopt seen later must come from the receive.
  std::optional<std::string> got = "untouched";
  std::thread receiver([&] { got = ch.RecvUntil(kNoDeadline, &st); });
  Pause();
  ch.Close();
  receiver.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(st, ChanStatus::kClosed);
  EXPECT_FALSE(ch.Recv());  // and every later receive
  EXPECT_FALSE(ch.Send("late"));
  ch.Close();  // idempotent
}

TEST(ChanTest, CloseWakesWaitingSenderAndItKeepsItsValue) {
  Chan<std::unique_ptr<int>> ch;
  auto value = std::make_unique<int>(5);
  ChanStatus st = ChanStatus::kOk;
  // std::move is only a cast here. SendUntil takes a reference and parks a pointer to value, and
  // Close claims that node without moving anything out.
  std::thread sender([&] { st = ch.SendUntil(std::move(value), kNoDeadline); });
  Pause();
  ch.Close();
  sender.join();
  EXPECT_EQ(st, ChanStatus::kClosed);
  ASSERT_TRUE(value);  // not lost: the caller can still dispose of it
  EXPECT_EQ(*value, 5);
  EXPECT_EQ(ch.SendUntil(std::move(value), kNoDeadline), ChanStatus::kClosed);
  EXPECT_TRUE(value);
}

TEST(ChanTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Cap(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(ch.TrySend(i));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.SendUntil(4, After(milliseconds(20))), ChanStatus::kTimeout);

  // A sender blocked on the full buffer is let in as soon as a slot frees.
  std::thread sender([&] { EXPECT_TRUE(ch.Send(4)); });
  Pause(milliseconds(10));
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  // Recv took 1 and, under the same lock, moved the parked 4 into the ring: head_ becomes 1,
  // count_ 2, and 4 lands in slot (1 + 2) % 3 = 0. The buffer is full again at once.
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  EXPECT_FALSE(ch.TrySend(5));
  std::vector<int> got;
  while (auto v = ch.Recv()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
  ChanStatus st;
  EXPECT_FALSE(ch.TryRecv(&st));
  EXPECT_EQ(st, ChanStatus::kClosed);
}

TEST(ChanTest, DeadlineAndContext) {
  Chan<int> ch;
  ChanStatus st;
  auto start = Now();
  EXPECT_FALSE(ch.RecvUntil(start + milliseconds(50), &st));
  auto took = Now() - start;
  EXPECT_EQ(st, ChanStatus::kTimeout);
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, milliseconds(50) + kSlack);
  EXPECT_FALSE(ch.RecvUntil(Now() - seconds(1), &st));  // past deadline: at once
  EXPECT_EQ(st, ChanStatus::kTimeout);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    Pause(milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(ch.Recv(ctx, &st));
  EXPECT_EQ(st, ChanStatus::kCanceled);
  canceller.join();
  // The context has already ended and its signal is the first case, so this returns without
  // parking.
  EXPECT_EQ(ch.Send(1, ctx), ChanStatus::kCanceled);

  auto [live, cancel_live] = WithCancel(Background());
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), 9); });
  EXPECT_EQ(ch.Send(9, live), ChanStatus::kOk);
  receiver.join();
  cancel_live();
}

TEST(SelectTest, PicksTheReadyCaseAndDeliversItsValue) {
  Chan<int> a(1), b(1);
  Signal sig;
  EXPECT_TRUE(b.TrySend(2));
  int got = 0;
  // Channel a is empty and b holds 2, so the scan passes case 0 and completes case 1; got becomes
  // 200 + 2.
  int idx = Select()
                .Recv(a, [&](std::optional<int> v) { got = 100 + *v; })
                .Recv(b, [&](std::optional<int> v) { got = 200 + *v; })
                .Done(sig)
                .Run();
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(got, 202);

  sig.Fire();
  bool done = false;
  EXPECT_EQ(Select().Recv(a).Done(sig, [&] { done = true; }).Run(), 1);
  EXPECT_TRUE(done);

  bool fell_through = false;
  EXPECT_EQ(Select().Recv(a).Default([&] { fell_through = true; }).Run(), Select::kDefault);
  EXPECT_TRUE(fell_through);

  a.Close();
  // Starts with a value to show that the callback ran with nullopt: a closed, drained channel
  // counts as ready.
  std::optional<int> closed = 1;
  EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { closed = v; }).Run(), 0);
  EXPECT_FALSE(closed);
}

TEST(SelectTest, DeadlineReturnsOnTime) {
  Chan<int> ch;
  Signal sig;
  bool timed_out = false;
  auto start = Now();
  int idx =
      Select().Recv(ch).Done(sig).Until(start + milliseconds(50), [&] { timed_out = true; }).Run();
  auto took = Now() - start;
  EXPECT_EQ(idx, Select::kTimedOut);
  EXPECT_TRUE(timed_out);
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, milliseconds(50) + kSlack);
  // Nothing stays parked: a later send finds no phantom receiver.
  EXPECT_FALSE(ch.TrySend(1));
}

TEST(SelectTest, WakesOnSignalFiredFromAnotherThread) {
  Chan<int> ch;
  Signal sig;
  std::thread firer([&] {
    Pause(milliseconds(20));
    sig.Fire();
  });
  // The deadline only bounds a failure; a working wakeup returns index 1 after about 20 ms.
  EXPECT_EQ(Select().Recv(ch).Done(sig).Until(After(seconds(5))).Run(), 1);
  firer.join();
}

TEST(SelectTest, UnchosenSendLeavesValueWithCaller) {
  Chan<std::unique_ptr<int>> out;
  Signal stop;
  stop.Fire();
  auto value = std::make_unique<int>(3);
  // The fired signal comes first and wins the scan, so the send is never tried and value is not
  // touched.
  EXPECT_EQ(Select().Done(stop).Send(out, value).Run(), 0);
  EXPECT_TRUE(value);

  std::thread receiver([&] { EXPECT_EQ(**out.Recv(), 3); });
  bool sent = false;
  // value is passed as an lvalue, so the case keeps a pointer to it and the receiver's gain
  // empties the caller's variable.
  EXPECT_EQ(Select().Send(out, value, [&](bool ok) { sent = ok; }).Until(After(seconds(5))).Run(),
            0);
  receiver.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(value);
}

TEST(SelectTest, SelectMeetsSelectOnUnbufferedChannel) {
  // Both sides wait in a select; the rendezvous must still happen.
  Chan<int> ch;
  Chan<int> unused;
  Signal never;
  std::thread sender([&] {
    // The literal binds to the rvalue overload, which stores 42 inside the case while it is
    // parked.
    EXPECT_EQ(Select().Recv(unused).Send(ch, 42).Done(never).Until(After(seconds(5))).Run(), 1);
  });
  int got = 0;
  Pause(milliseconds(10));
  EXPECT_EQ(Select()
                .Done(never)
                .Recv(ch, [&](std::optional<int> v) { got = *v; })
                .Until(After(seconds(5)))
                .Run(),
            1);
  sender.join();
  EXPECT_EQ(got, 42);
}

TEST(ChanTest, StressProducersConsumers) {
  // Covers the pure rendezvous, a ring whose single slot is always reused, and a larger buffer.
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> ch(cap);
    constexpr int kProducers = 4, kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        // Each producer has its own range, such as 2001 to 4000 for p = 1, so together they send 1
        // to 8000 once each.
        for (int i = 1; i <= kPerProducer; ++i) EXPECT_TRUE(ch.Send(p * kPerProducer + i));
      });
    }
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          count++;
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) threads[p].join();
    // Close must follow the producers' joins, or their sends would return false. Consumers drain
    // the buffer and then leave their loops on nullopt.
    ch.Close();
    for (size_t i = kProducers; i < threads.size(); ++i) threads[i].join();
    long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n) << "capacity " << cap;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2) << "capacity " << cap;
  }
}

TEST(SelectTest, StressConcurrentSelectsExactlyOnce) {
  // Senders select over two channels and a deadline, receivers select over both; every value
  // must be delivered exactly once and no select may take effect twice.
  Chan<int> a, b(2);
  Signal stop;
  constexpr int kSenders = 3, kPerSender = 1500;
  std::atomic<long> received{0}, sum{0}, sent_sum{0};
  std::vector<std::thread> senders, receivers;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 1; i <= kPerSender; ++i) {
        int v = s * kPerSender + i;
        for (;;) {
          // Even i gives a deadline of about now and odd i one of 1 ms, so timeouts race with
          // receivers. Retrying is correct because a timed-out select has sent nothing.
          int idx = Select().Send(a, v).Send(b, v).Until(After(milliseconds(i % 2))).Run();
          if (idx != Select::kTimedOut) break;
        }
        sent_sum += v;
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      for (;;) {
        bool stopped = false;
        auto take = [&](std::optional<int> v) {
          received++;
          // Neither channel is closed in this test, so v always holds a value.
          sum += *v;
        };
        Select().Recv(a, take).Recv(b, take).Done(stop, [&] { stopped = true; }).Run();
        if (stopped) break;
      }
    });
  }
  for (auto& t : senders) t.join();
  while (b.Len() > 0) Pause(milliseconds(1));
  // Once the senders are done only b can hold values, since a send on the unbuffered a completes
  // by handing over. A receiver already claimed by a send still delivers that value before it sees
  // stop.
  stop.Fire();
  for (auto& t : receivers) t.join();
  long n = kSenders * kPerSender;
  EXPECT_EQ(received.load(), n);
  // With n = 4500 the values are 1 to 4500 and the sum is 10,127,250.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
  EXPECT_EQ(sent_sum.load(), sum.load());
}

TEST(ChanTest, StressCloseWhileBusy) {
  for (int round = 0; round < 30; ++round) {
    // Capacities cycle through 0, 1 and 2, so Close meets both parked tasks and buffered values.
    Chan<int> ch(round % 3);
    std::atomic<int> sent{0}, got{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        while (ch.Send(1)) sent++;
      });
      threads.emplace_back([&] {
        while (ch.Recv()) got++;
      });
    }
    Pause(milliseconds(2));
    ch.Close();
    for (auto& t : threads) t.join();
    // A send cut off by Close returns false and is not counted, while accepted values stay
    // receivable until each receiver gets nullopt.
    EXPECT_EQ(sent.load(), got.load());  // nothing accepted and then lost
  }
}

}  // namespace
}  // namespace torvane::chan_test
