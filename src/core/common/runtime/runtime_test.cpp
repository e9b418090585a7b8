#include "core/common/runtime/runtime.h"

#include <gtest/gtest.h>

#include <alloca.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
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
#include "testing/wait.h"

namespace torvane::runtime_test {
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

// A socket registered by a read wait watches writability only from its first write wait on: a
// writer that then fills it is woken once the peer makes room, and both directions go on.
TEST(RuntimeTest, AWriterWaitsOnASocketThatHadOnlyReadWaits) {
  TCPPair p = MakePair();
  constexpr size_t kTotal = 16 << 20;
  Signal done;
  Error read_err, write_err;
  size_t written = 0;
  StartTask("read-then-write", [&] {
    uint8_t b = 0;
    read_err = p.server->Read(std::span(&b, 1)).err;  // parks: registers for reads
    std::vector<uint8_t> chunk(1 << 20, 0x5a);
    while (written < kTotal && !write_err) {
      auto r = p.server->Write(chunk);
      written += r.n;
      write_err = r.err;
    }
    done.Fire();
  });
  std::this_thread::sleep_for(milliseconds(50));  // let it park in Read
  const uint8_t one = 1;
  ASSERT_EQ(p.client->Write(std::span(&one, 1)).n, 1u);
  std::this_thread::sleep_for(milliseconds(100));  // let the writer fill the socket and wait
  std::vector<uint8_t> buf(1 << 20);
  size_t got = 0;
  p.client->SetReadDeadline(After(seconds(30)));
  while (got < kTotal) {
    auto r = p.client->Read(buf);
    if (r.err) break;
    got += r.n;
  }
  ASSERT_TRUE(done.WaitFor(seconds(30)));
  EXPECT_FALSE(read_err) << read_err.Text();
  EXPECT_FALSE(write_err) << write_err.Text();
  EXPECT_EQ(written, kTotal);
  EXPECT_EQ(got, kTotal);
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
  ASSERT_TRUE(wg.WaitUntil(After(seconds(60))));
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
  ASSERT_TRUE(wg.WaitUntil(After(seconds(60))));
  EXPECT_EQ(ended.load(), static_cast<int>(waits.size()) * kEach);
  child_cancel();
  sem.Release();
}

TEST(RuntimeTest, HundredThousandFibersCreatedAndJoined) {
  constexpr int kFibers = 100'000;
  size_t stacks_before = runtime::GetStats().stacks;
  // Shared with the fibers, so that fibers still queued when a wait gives up (an overloaded
  // machine) count into live memory rather than into the finished test's frame.
  struct Counts {
    WaitGroup wg;
    std::atomic<int> ran{0};
  };
  auto counts = std::make_shared<Counts>();
  counts->wg.Add(kFibers);
  for (int i = 0; i < kFibers; ++i) {
    StartTask("many", [counts] {
      counts->ran++;
      counts->wg.Done();
    });
  }
  ASSERT_TRUE(counts->wg.WaitUntil(After(seconds(300))));
  EXPECT_EQ(counts->ran.load(), kFibers);
  ASSERT_TRUE(WaitTasksIdle(After(seconds(60))));
  // Every stack came back; the pool keeps a bounded number of them, so most were mapped anew
  // only while the spawner ran ahead of the workers.
  EXPECT_EQ(runtime::GetStats().stacks_in_use, 0u);
  (void)stacks_before;
}

// A burst of fibers that each touch a deep stack (handshakes) leaves no memory behind once it is
// over: the free stacks past the warm few give their pages back, and the count of stacks mapped
// is what is mapped now, so identical bursts leave the same figure.
TEST(RuntimeTest, BurstsGiveTheirStacksBack) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(60))));
  auto burst = [] {
    constexpr int kFibers = 2000;
    // Shared with the fibers, which may outlive a wait that gave up on a loaded machine.
    struct Burst {
      Signal go;
      WaitGroup parked, ended;
    };
    auto b = std::make_shared<Burst>();
    b->parked.Add(kFibers);
    b->ended.Add(kFibers);
    for (int i = 0; i < kFibers; ++i) {
      StartTask("burst", [b] {
        constexpr size_t kDeep = 48 << 10;
        auto* area = static_cast<volatile char*>(alloca(kDeep));
        for (size_t off = 0; off < kDeep; off += 4096) area[off] = 1;
        b->parked.Done();
        b->go.Wait();
        b->ended.Done();
      });
    }
    EXPECT_TRUE(b->parked.WaitUntil(After(seconds(120))));
    b->go.Fire();
    EXPECT_TRUE(b->ended.WaitUntil(After(seconds(120))));
    EXPECT_TRUE(WaitTasksIdle(After(seconds(60))));
  };

  // Given back within the trim delay of an idle runtime (generous bounds for a loaded machine).
  auto settled = [] {
    return testing::Eventually([] { return runtime::GetStats().stacks_warm <= 64; }, seconds(60));
  };
  // Stacks mapped but not held by a fiber: the warm few and the slab stacks kept as address space.
  auto free_mapped = [] {
    const runtime::Stats s = runtime::GetStats();
    return s.stacks - std::min(s.stacks, s.stacks_in_use);
  };
  // A trim takes the idle stacks out of the pool at once and unmaps them one by one after, so
  // the mapped count lags the warm one (by hundreds on a loaded machine): the figure is read
  // once it has stopped falling.
  auto quiet_mapped = [&] {
    size_t last = free_mapped();
    for (int same = 0, tries = 0; same < 5 && tries < 600; ++tries) {
      std::this_thread::sleep_for(milliseconds(100));
      const size_t now = free_mapped();
      same = now == last ? same + 1 : 0;
      last = now;
    }
    return last;
  };
  burst();
  ASSERT_TRUE(settled()) << runtime::GetStats().stacks_warm;
  const size_t mapped = quiet_mapped();
  burst();
  ASSERT_TRUE(settled()) << runtime::GetStats().stacks_warm;
  // The second burst maps what the first gave back, and no more stays mapped. The warm few may
  // be guarded stacks one time and slab stacks (counted already) the other, so the figure may
  // move by their number; a burst that kept its stacks would leave about a thousand more.
  EXPECT_TRUE(testing::Eventually([&] { return free_mapped() <= mapped + 2 * 64; }, seconds(60)))
      << free_mapped() << " free stacks mapped, " << mapped << " after the first burst";
}

// 100,000 fibers parked at once: more than the guard pages of their stacks would allow under
// the default cap on mappings (two per guarded stack). Past the budget for guarded stacks they
// come from slabs; every fiber parks, a fiber started meanwhile runs at once, all wake, and
// every stack comes back.
TEST(RuntimeTest, HundredThousandParkedFibersWork) {
  constexpr int kFibers = 100'000;
  ASSERT_TRUE(WaitTasksIdle(After(seconds(60))));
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
  EXPECT_TRUE(quick.WaitFor(seconds(60)));
  go.Fire();
  ASSERT_TRUE(ended.WaitUntil(After(seconds(120))));
  ASSERT_TRUE(WaitTasksIdle(After(seconds(30))));
  EXPECT_EQ(runtime::GetStats().stacks_in_use, in_use_before);
}

// Past the budget for guarded stacks, fibers run on slab stacks (more fibers than the pool of
// free stacks holds, so that new stacks are needed) with the whole stack usable.
TEST(RuntimeTest, SlabStacksPastTheGuardBudget) {
  ASSERT_TRUE(WaitTasksIdle(After(seconds(60))));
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
  // Idle guarded stacks may be unmapped meanwhile; none past the budget is mapped.
  EXPECT_LE(live.stacks_guarded, guarded_before);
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

// Other workers cannot take a fiber pinned to a busy worker: they sleep meanwhile rather than
// look for it again and again.
TEST(RuntimeTest, WorkersSleepWhileOnlyPinnedFibersWaitForABusyWorker) {
  if (runtime::WorkerCount() < 2) GTEST_SKIP() << "one worker";
  Signal started, done, ran;
  runtime::SpawnPinned(0, "busy", [&] {
    runtime::SpawnPinned(0, "queued", [&] { ran.Fire(); });
    started.Fire();
    std::this_thread::sleep_for(milliseconds(300));  // holds worker 0 without using a core
    done.Fire();
  });
  ASSERT_TRUE(started.WaitFor(seconds(5)));
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  // Wakes the other workers: each runs its task, then finds only the pinned fiber queued.
  for (size_t i = 0; i < 2 * runtime::WorkerCount(); ++i) StartTask("wake", [] {});
  ASSERT_TRUE(done.WaitFor(seconds(5)));
  getrusage(RUSAGE_SELF, &after);
  auto cpu = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000 + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  // Spinning workers would burn up to 300 ms each.
  EXPECT_LT(cpu(after) - cpu(before), 100'000);
  EXPECT_TRUE(ran.WaitFor(seconds(5)));
}

// Two fibers play ping-pong over a loopback connection, so their workers sleep only briefly and
// look for more work before each sleep; once the play stops every worker must go back to
// sleeping in epoll: the process's CPU over the quiet spell after it stays near nothing.
TEST(RuntimeTest, WorkersThatWereBusySleepOnceTheWorkStops) {
  TCPPair p = MakePair();
  constexpr int kRounds = 2000;
  WaitGroup wg;
  wg.Add(2);
  std::atomic<int> pongs{0};
  StartTask("ping", [&] {
    uint8_t b = 0;
    for (int i = 0; i < kRounds; ++i) {
      b = static_cast<uint8_t>(i);
      if (p.client->Write(std::span(&b, 1)).err) break;
      if (p.client->Read(std::span(&b, 1)).n != 1 || b != static_cast<uint8_t>(i + 1)) break;
      pongs++;
    }
    wg.Done();
  });
  StartTask("pong", [&] {
    uint8_t b = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (p.server->Read(std::span(&b, 1)).n != 1) break;
      ++b;
      if (p.server->Write(std::span(&b, 1)).err) break;
    }
    wg.Done();
  });
  ASSERT_TRUE(wg.WaitUntil(After(seconds(120))));
  EXPECT_EQ(pongs.load(), kRounds);
  auto cpu = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000 + r.ru_utime.tv_usec +
           r.ru_stime.tv_usec;
  };
  std::this_thread::sleep_for(milliseconds(50));  // the last spins end
  const auto before = cpu();
  std::this_thread::sleep_for(milliseconds(500));
  // A worker that kept looking for work would burn up to the whole 500 ms.
  EXPECT_LT(cpu() - before, 200'000);
}

// Touches n bytes of stack below the caller's frame.
__attribute__((noinline)) void GoDeep(size_t n) {
  auto* p = static_cast<volatile char*>(alloca(n));
  for (size_t i = 0; i < n; i += 512) p[i] = 1;
}

// Resident pages of [lo, hi), both page-aligned.
size_t ResidentPages(uintptr_t lo, uintptr_t hi) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> vec((hi - lo) / page);
  if (::mincore(reinterpret_cast<void*>(lo), hi - lo, vec.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char v : vec) n += v & 1;
  return n;
}

// A fiber that went deep once and then trims keeps its own frames and gives back every page
// below them but the few the trim leaves for its own call.
TEST(RuntimeTest, TrimStackGivesBackThePagesBelowTheFrame) {
  Signal done;
  size_t before = 0, after = 0;
  int kept = 0;
  StartTask("trim", [&] {
    const void* lo = nullptr;
    size_t size = 0;
    ASSERT_TRUE(runtime::CurrentStack(&lo, &size));
    volatile int mine = 42;
    GoDeep(size / 2);
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t base = reinterpret_cast<uintptr_t>(lo);
    // Below this, nothing of the fiber's frames; the trim's own call stays above it.
    const uintptr_t below = (reinterpret_cast<uintptr_t>(&mine) - (64 << 10)) & ~(page - 1);
    before = ResidentPages(base, below);
    runtime::TrimStack();
    after = ResidentPages(base, below);
    kept = mine;
    GoDeep(size / 2);  // the stack is whole again: zeroed pages come back on touch
    done.Fire();
  });
  ASSERT_TRUE(done.WaitFor(seconds(60)));
  EXPECT_GT(before, 8u);
  EXPECT_EQ(after, 0u);
  EXPECT_EQ(kept, 42);
}

// A fiber that asks for a trim when idle makes no system call for it until one of its waits for
// a descriptor lasts; then the pages below its frames go back while it keeps waiting, and the
// wait goes on to end by readiness as usual.
TEST(RuntimeTest, TrimStackWhenIdleTrimsOnceAWaitLasts) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  runtime::PollDesc* pd = runtime::NewPollDesc();
  std::atomic<uintptr_t> base{0}, below{0};
  size_t before = 0, after_ask = 0;
  int kept = 0;
  Signal done;
  StartTask("trim-idle", [&] {
    const void* lo = nullptr;
    size_t size = 0;
    ASSERT_TRUE(runtime::CurrentStack(&lo, &size));
    volatile int mine = 42;
    GoDeep(size / 2);
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t b = reinterpret_cast<uintptr_t>(lo);
    const uintptr_t top = (reinterpret_cast<uintptr_t>(&mine) - (64 << 10)) & ~(page - 1);
    before = ResidentPages(b, top);
    runtime::TrimStackWhenIdle();
    after_ask = ResidentPages(b, top);
    base.store(b);
    below.store(top);
    uint8_t byte = 0;
    while (::read(fds[0], &byte, 1) != 1) runtime::WaitReady(pd, fds[0], 0, kNoDeadline, nullptr);
    kept = mine + byte;
    GoDeep(size / 2);  // the stack is whole again
    done.Fire();
  });
  ASSERT_TRUE(testing::Eventually([&] {
    return below.load() != 0 && ResidentPages(base.load(), below.load()) == 0;
  })) << "the pages below a waiting fiber's frames stay";
  const uint8_t one = 1;
  ASSERT_EQ(::write(fds[1], &one, 1), 1);
  ASSERT_TRUE(done.WaitFor(seconds(20)));
  EXPECT_GT(before, 8u);
  EXPECT_EQ(after_ask, before);  // asking trims nothing yet
  EXPECT_EQ(kept, 43);
  runtime::ForgetFd(pd, fds[0]);
  runtime::FreePollDesc(pd);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A ready mark left by an edge that came while nobody waited, and that a read after it has used
// up, does not end the next wait for the reader that says what it saw before that read; an edge
// after that does, and without the count the mark still ends a wait at once as before.
TEST(RuntimeTest, AReadyMarkTheLastReadUsedUpDoesNotEndTheWait) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  runtime::PollDesc* pd = runtime::NewPollDesc();
  bool marked = false;
  Duration stale_wait{0}, plain_wait{0}, fresh_wait{0};
  bool fresh_edge = false;
  std::thread writer;
  Signal done;
  StartTask("stale-mark", [&] {
    uint8_t byte = 0;
    const uint8_t one = 1;
    // Registers the pipe, then lets the worker take the edge of a byte while nobody waits.
    runtime::WaitReady(pd, fds[0], 0, After(milliseconds(1)), nullptr);
    auto leave_a_mark = [&] {
      const uint32_t before = runtime::EdgeCount(pd, 0);
      if (::write(fds[1], &one, 1) != 1) return false;
      for (int i = 0; i < 2000 && runtime::EdgeCount(pd, 0) == before; ++i)
        runtime::SleepFor(milliseconds(5));
      return runtime::EdgeCount(pd, 0) != before && ::read(fds[0], &byte, 1) == 1;
    };
    marked = leave_a_mark();
    uint32_t seen = runtime::EdgeCount(pd, 0);
    if (::read(fds[0], &byte, 1) != -1 || errno != EAGAIN) marked = false;
    TimePoint t0 = Now();
    runtime::WaitReady(pd, fds[0], 0, After(milliseconds(200)), nullptr, &seen);
    stale_wait = Now() - t0;
    // The same mark without the count ends the wait at once.
    marked = marked && leave_a_mark();
    t0 = Now();
    runtime::WaitReady(pd, fds[0], 0, After(seconds(20)), nullptr);
    plain_wait = Now() - t0;
    // An edge after the count was read ends the wait.
    seen = runtime::EdgeCount(pd, 0);
    writer = std::thread([&] {
      std::this_thread::sleep_for(milliseconds(50));
      (void)!::write(fds[1], &one, 1);
    });
    t0 = Now();
    runtime::WaitReady(pd, fds[0], 0, After(seconds(20)), nullptr, &seen);
    fresh_wait = Now() - t0;
    fresh_edge = runtime::EdgeCount(pd, 0) != seen;
    done.Fire();
  });
  ASSERT_TRUE(done.WaitFor(seconds(60)));
  if (writer.joinable()) writer.join();
  ASSERT_TRUE(marked) << "the worker never took the edge of a byte written";
  EXPECT_GE(stale_wait, milliseconds(190)) << "a used-up mark ended the wait";
  EXPECT_LT(plain_wait, seconds(10));
  EXPECT_LT(fresh_wait, seconds(10)) << "a new edge did not end the wait";
  EXPECT_TRUE(fresh_edge);
  runtime::ForgetFd(pd, fds[0]);
  runtime::FreePollDesc(pd);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A fiber that has run for a while and says it waits next keeps the fiber it wakes on its own
// worker: no idle worker is woken to take it over, even while the waker goes on briefly.
// Scheduling is not deterministic, so the rounds are counted.
TEST(RuntimeTest, FiberWokenBeforeItsWakerWaitsRunsOnTheWakersWorker) {
  if (runtime::WorkerCount() < 2) GTEST_SKIP() << "one worker";
  constexpr int kRounds = 20;
  // A burst of load elsewhere can move every round of one try: three tries, the best counts.
  int best = 0;
  for (int attempt = 0; attempt < 3 && best <= 5; ++attempt) {
    int same = 0;
    for (int i = 0; i < kRounds; ++i) {
      Signal done;
      std::atomic<runtime::Fiber*> parked{nullptr};
      std::atomic<bool> go{false};
      std::atomic<int> waker_worker{-1}, woken_worker{-2};
      StartTask("woken", [&] {
        parked = runtime::Current();
        while (!go.load()) runtime::Park();
        woken_worker = runtime::CurrentWorker();
        done.Fire();
      });
      StartTask("waker", [&] {
        auto spin = [](std::chrono::microseconds d) {
          const auto end = std::chrono::steady_clock::now() + d;
          while (std::chrono::steady_clock::now() < end) {
          }
        };
        while (!parked.load()) runtime::Yield();
        spin(std::chrono::microseconds(300));  // past the short-run window; the other parks
        waker_worker = runtime::CurrentWorker();
        runtime::WaitsNext();
        go = true;
        runtime::Unpark(parked.load());
        spin(std::chrono::microseconds(2000));  // a poked idle worker would take the woken one now
      });
      ASSERT_TRUE(done.WaitFor(seconds(60)));
      same += woken_worker.load() == waker_worker.load();
    }
    best = std::max(best, same);
  }
  // A worker woken for its own reasons may still steal it, and under load the woken fiber may
  // not have parked in time; without the hint nearly every round moves it (1 to 4 in 20 seen),
  // with it 14 to 20 stay even beside other suites: the bound sits well between the two.
  EXPECT_GT(best, 5);
}

}  // namespace
}  // namespace torvane::runtime_test
