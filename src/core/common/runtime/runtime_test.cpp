#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <alloca.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/common/net/socket.h"
#include "core/common/runtime/chan.h"
#include "core/common/runtime/context.h"
#include "core/common/runtime/signal.h"
#include "core/common/runtime/sync.h"
#include "core/common/runtime/task.h"
#include "core/common/runtime/timer.h"

namespace torvane {
namespace {

struct TCPPair {
  std::shared_ptr<net::TCPListener> ln;
  std::shared_ptr<net::TCPConn> client;
  std::shared_ptr<net::TCPConn> server;
};

TCPPair MakePair() {
  TCPPair p;
  auto ln = net::ListenTCP("tcp", *net::AddrPort::Parse("127.0.0.1:0"));
  EXPECT_TRUE(ln.ok()) << ln.error().Text();
  p.ln = *ln;
  auto c = net::DialTCP(Background(), net::AddrPort(), p.ln->Address().AddrPort());
  EXPECT_TRUE(c.ok()) << c.error().Text();
  p.client = *c;
  auto s = p.ln->AcceptTCP();
  EXPECT_TRUE(s.ok()) << s.error().Text();
  p.server = *s;
  return p;
}

// A fiber pinned to worker 0 blocks in Read; a fiber pinned to worker 1 (or a plain thread)
// ends the read by a deadline or by Close.
TEST(RuntimeTest, DeadlineAndCloseWakeAParkedFiberFromAnotherWorker) {
  ASSERT_GE(runtime::WorkerCount(), 2u);
  struct Case {
    const char* name;
    bool from_fiber;
    bool by_close;
  };
  const Case cases[] = {
      {"deadline from a fiber", true, false},
      {"close from a fiber", true, true},
      {"deadline from a thread", false, false},
      {"close from a thread", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TCPPair p = MakePair();
    Signal parked, done, woke;
    Error got;
    std::atomic<int> reader_worker{-1}, waker_worker{-1};
    runtime::SpawnPinned(0, "reader", [&] {
      reader_worker = runtime::CurrentWorker();
      parked.Fire();
      uint8_t buf[16];
      got = p.server->Read(buf).err;
      done.Fire();
    });
    ASSERT_TRUE(parked.WaitFor(seconds(5)));
    std::this_thread::sleep_for(milliseconds(50));  // let it park in Read
    EXPECT_FALSE(done.Fired());
    auto wake = [&] {
      waker_worker = runtime::CurrentWorker();
      if (c.by_close) {
        p.server->Close();
      } else {
        p.server->SetReadDeadline(Now());
      }
      woke.Fire();
    };
    if (c.from_fiber) {
      runtime::SpawnPinned(1, "waker", wake);
    } else {
      std::thread(wake).join();
    }
    ASSERT_TRUE(done.WaitFor(seconds(5)));
    ASSERT_TRUE(woke.WaitFor(seconds(5)));
    EXPECT_EQ(reader_worker.load(), 0);
    EXPECT_EQ(waker_worker.load(), c.from_fiber ? 1 : -1);
    if (c.by_close) {
      EXPECT_TRUE(Is(got, errors::NetClosing)) << got.Text();
    } else {
      EXPECT_TRUE(got.Timeout()) << got.Text();
    }
  }
}

// A deadline in the future ends a parked read by the worker's timer, with nobody else acting.
TEST(RuntimeTest, FutureDeadlineEndsAParkedRead) {
  TCPPair p = MakePair();
  Signal done;
  Error got;
  Duration took{};
  StartTask("reader", [&] {
    p.server->SetReadDeadline(After(milliseconds(100)));
    TimePoint start = Now();
    uint8_t buf[16];
    got = p.server->Read(buf).err;
    took = Now() - start;
    done.Fire();
  });
  ASSERT_TRUE(done.WaitFor(seconds(5)));
  EXPECT_TRUE(got.Timeout()) << got.Text();
  EXPECT_GE(took, milliseconds(95));
}

TEST(RuntimeTest, FiberParkedOnASocketLetsItsWorkerRunOthers) {
  TCPPair p = MakePair();
  Signal parked, read_done;
  std::string got;
  runtime::SpawnPinned(0, "reader", [&] {
    parked.Fire();
    uint8_t buf[16];
    auto r = p.server->Read(buf);
    got.assign(reinterpret_cast<char*>(buf), r.n);
    read_done.Fire();
  });
  ASSERT_TRUE(parked.WaitFor(seconds(5)));
  constexpr int kOthers = 200;
  WaitGroup wg;
  std::atomic<int> ran{0}, on_zero{0};
  wg.Add(kOthers);
  for (int i = 0; i < kOthers; ++i) {
    runtime::SpawnPinned(0, "other", [&] {
      if (runtime::CurrentWorker() == 0) on_zero++;
      ran++;
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(After(seconds(10))));
  EXPECT_EQ(ran.load(), kOthers);
  EXPECT_EQ(on_zero.load(), kOthers);
  EXPECT_FALSE(read_done.Fired());
  const std::string msg = "hello";
  ASSERT_FALSE(p.client->Write({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}).err);
  ASSERT_TRUE(read_done.WaitFor(seconds(5)));
  EXPECT_EQ(got, msg);
}

TEST(RuntimeTest, BlockingCallOnThePoolDoesNotStallTheLoop) {
  Signal blocking_done, quick_done;
  std::atomic<bool> quick_first{false};
  int value = 0;
  runtime::SpawnPinned(0, "blocker", [&] {
    value = runtime::RunBlocking([] {
      std::this_thread::sleep_for(milliseconds(300));
      return 42;
    });
    blocking_done.Fire();
  });
  runtime::SpawnPinned(0, "quick", [&] {
    runtime::SleepFor(milliseconds(20));
    quick_first = !blocking_done.Fired();
    quick_done.Fire();
  });
  ASSERT_TRUE(quick_done.WaitFor(seconds(5)));
  ASSERT_TRUE(blocking_done.WaitFor(seconds(5)));
  EXPECT_TRUE(quick_first.load());
  EXPECT_EQ(value, 42);

  // An exception from the pool reaches the caller.
  Signal thrown;
  std::string what;
  StartTask("thrower", [&] {
    try {
      runtime::RunBlocking([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::exception& e) {
      what = e.what();
    }
    thrown.Fire();
  });
  ASSERT_TRUE(thrown.WaitFor(seconds(5)));
  EXPECT_EQ(what, "disk on fire");
}

// Every kind of wait under one context ends when it is canceled.
TEST(RuntimeTest, CancelWakesEveryFiberWaitingUnderTheContext) {
  auto [ctx_, cancel] = WithCancel(Background());
  auto [child_, child_cancel] = WithTimeout(ctx_, seconds(60));
  // Named copies: lambdas cannot capture structured bindings before C++20's clang 16.
  ContextPtr ctx = ctx_, child = child_;
  Chan<int> never;
  Semaphore sem(1);
  ASSERT_TRUE(sem.TryAcquire());
  TCPPair p = MakePair();
  constexpr int kEach = 25;
  std::atomic<int> ended{0};
  WaitGroup wg;
  std::vector<std::function<void()>> waits = {
      [&] { ctx->Done()->Wait(); },
      [&] { child->Done()->Wait(); },
      [&] { never.Recv(ctx); },
      [&] { (void)sem.Acquire(child); },
      [&] { Select().Recv(never, [](std::optional<int>) {}).Done(child->Done()).Run(); },
  };
  for (auto& w : waits) {
    for (int i = 0; i < kEach; ++i) {
      wg.Add(1);
      StartTask("waiter", [&] {
        w();
        ended++;
        wg.Done();
      });
    }
  }
  runtime::SleepFor(milliseconds(100));
  EXPECT_EQ(ended.load(), 0);
  cancel();
  ASSERT_TRUE(wg.WaitUntil(After(seconds(10))));
  EXPECT_EQ(ended.load(), static_cast<int>(waits.size()) * kEach);
  child_cancel();
  sem.Release();
}

TEST(RuntimeTest, HundredThousandFibersCreatedAndJoined) {
  constexpr int kFibers = 100'000;
  size_t stacks_before = runtime::GetStats().stacks;
  WaitGroup wg;
  std::atomic<int> ran{0};
  wg.Add(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    StartTask("many", [&] {
      ran++;
      wg.Done();
    });
  }
  ASSERT_TRUE(wg.WaitUntil(After(seconds(120))));
  EXPECT_EQ(ran.load(), kFibers);
  ASSERT_TRUE(WaitTasksIdle(After(seconds(10))));
  // Every stack came back; the pool keeps a bounded number of them, so most were mapped anew
  // only while the spawner ran ahead of the workers.
  EXPECT_EQ(runtime::GetStats().stacks_in_use, 0u);
  (void)stacks_before;
}

// 100,000 fibers parked at once: more than the guard pages of their stacks would allow under
// the default cap on mappings (two per guarded stack). Past the budget for guarded stacks they
// come from slabs; every fiber parks, a fiber started meanwhile runs at once, all wake, and
// every stack comes back.
TEST(RuntimeTest, HundredThousandParkedFibersWork) {
  constexpr int kFibers = 100'000;
  ASSERT_TRUE(WaitTasksIdle(After(seconds(10))));
  const size_t in_use_before = runtime::GetStats().stacks_in_use;
  Signal go;
  WaitGroup parked, ended;
  parked.Add(kFibers);
  ended.Add(kFibers);
  int started = 0;
  for (; started < kFibers; ++started) {
    Error e = TryStartTask("parked", [&] {
      parked.Done();
      go.Wait();
      ended.Done();
    });
    if (e) {
      ADD_FAILURE() << "fiber " << started << ": " << e.Text();
      break;
    }
  }
  for (int i = started; i < kFibers; ++i) {
    parked.Done();
    ended.Done();
  }
  ASSERT_TRUE(parked.WaitUntil(After(seconds(120))));
  runtime::Stats st = runtime::GetStats();
  EXPECT_GE(st.stacks_in_use, in_use_before + kFibers);
  EXPECT_LE(st.stacks_guarded * 2, 65530u / 2);  // guard pages stay well inside the cap
  Signal quick;
  ASSERT_FALSE(TryStartTask("quick", [&] { quick.Fire(); }));
  EXPECT_TRUE(quick.WaitFor(seconds(10)));
  go.Fire();
  ASSERT_TRUE(ended.WaitUntil(After(seconds(120))));
  ASSERT_TRUE(WaitTasksIdle(After(seconds(30))));
  EXPECT_EQ(runtime::GetStats().stacks_in_use, in_use_before);
}

// Past the budget for guarded stacks, fibers run on slab stacks (more fibers than the pool of
// free stacks holds, so that new stacks are needed) with the whole stack usable.
TEST(RuntimeTest, SlabStacksPastTheGuardBudget) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(10))));
  const size_t guarded_before = runtime::GetStats().stacks_guarded;
  const size_t budget = runtime::inject::SetGuardedStackBudget(guarded_before);
  constexpr int kFibers = 1500;
  Signal go;
  WaitGroup parked, wg;
  parked.Add(kFibers);
  wg.Add(kFibers);
  std::atomic<int> deep_ok{0};
  for (int i = 0; i < kFibers; ++i) {
    StartTask("slab", [&] {
      // Reaches to near the bottom of the stack (touching two pages only), then parks.
      const size_t n = TaskStackSize() - (64 << 10);
      auto* area = static_cast<volatile char*>(alloca(n));
      area[0] = 1;
      area[n - 1] = 1;
      parked.Done();
      go.Wait();
      if (area[0] == 1 && area[n - 1] == 1) deep_ok++;
      wg.Done();
    });
  }
  ASSERT_TRUE(parked.WaitUntil(After(seconds(60))));
  const runtime::Stats live = runtime::GetStats();
  go.Fire();
  ASSERT_TRUE(wg.WaitUntil(After(seconds(60))));
  runtime::inject::SetGuardedStackBudget(budget);
  EXPECT_EQ(deep_ok.load(), kFibers);
  EXPECT_EQ(live.stacks_guarded, guarded_before);
  EXPECT_GE(live.stacks_in_use, static_cast<size_t>(kFibers));
}

TEST(RuntimeTest, ManyParkedFibersAllWake) {
  constexpr int kFibers = 5000;
  Signal go;
  WaitGroup wg;
  wg.Add(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    StartTask("parked", [&] {
      go.Wait();
      wg.Done();
    });
  }
  runtime::SleepFor(milliseconds(50));
  go.Fire();
  ASSERT_TRUE(wg.WaitUntil(After(seconds(60))));
}

TEST(RuntimeTest, SleepTimersAndTaskLocals) {
  static const int key = runtime::NewTaskLocalKey();
  Signal done;
  bool ok = true;
  StartTask("sleeper", [&] {
    runtime::TaskLocalInt(key) = 7;
    for (int i = 0; i < 5; ++i) {
      TimePoint start = Now();
      runtime::SleepFor(milliseconds(10));
      if (Now() - start < milliseconds(10)) ok = false;
      runtime::Yield();
    }
    if (runtime::TaskLocalInt(key) != 7) ok = false;
    done.Fire();
  });
  Signal other;
  StartTask("other", [&] {
    if (runtime::TaskLocalInt(key) != 0) ok = false;
    other.Fire();
  });
  ASSERT_TRUE(done.WaitFor(seconds(5)));
  ASSERT_TRUE(other.WaitFor(seconds(5)));
  EXPECT_TRUE(ok);
}

// Many connections at once, every side on a fiber: accept, connect, reads and writes all park.
TEST(RuntimeTest, ManyConcurrentConnectionsEchoOnFibers) {
  constexpr int kConns = 300;
  constexpr size_t kBytes = 64 * 1024;
  auto ln = net::ListenTCP("tcp", *net::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok()) << ln.error().Text();
  std::shared_ptr<net::TCPListener> listener = *ln;
  StartTask("accept", [listener] {
    for (;;) {
      auto c = listener->AcceptTCP();
      if (!c.ok()) return;
      StartTask("echo", [conn = *c] {
        std::vector<uint8_t> buf(8192);
        for (;;) {
          auto r = conn->Read(buf);
          if (r.n > 0 && conn->Write({buf.data(), r.n}).err) break;
          if (r.err) break;
        }
        conn->Close();
      });
    }
  });
  const net::AddrPort at = listener->Address().AddrPort();
  std::atomic<int> ok{0};
  WaitGroup wg;
  wg.Add(kConns);
  for (int i = 0; i < kConns; ++i) {
    StartTask("client", [&, i] {
      struct Done {
        WaitGroup& wg;
        ~Done() { wg.Done(); }
      } done{wg};
      auto c = net::DialTCP(Background(), net::AddrPort(), at);
      if (!c.ok()) return;
      auto conn = *c;
      conn->SetDeadline(After(seconds(60)));
      std::vector<uint8_t> out(kBytes), in(kBytes);
      for (size_t k = 0; k < kBytes; ++k) out[k] = static_cast<uint8_t>(k * 7 + i);
      Signal wrote;
      StartTask("writer", [&] {
        conn->Write(out);
        conn->CloseWrite();
        wrote.Fire();
      });
      size_t got = 0;
      while (got < kBytes) {
        auto r = conn->Read({in.data() + got, kBytes - got});
        got += r.n;
        if (r.err) break;
      }
      wrote.Wait();
      conn->Close();
      if (got == kBytes && in == out) ok++;
    });
  }
  ASSERT_TRUE(wg.WaitUntil(After(seconds(120))));
  EXPECT_EQ(ok.load(), kConns);
  listener->Close();
}

}  // namespace
}  // namespace torvane
