/*
 * Drives the atomic cells through their direct operations and through their JSON and text forms.
 * The single-threaded tests chain their steps, so an expectation depends on the value that earlier
 * lines left in the cell, and reordering them changes the results. A load after a failed decode
 * shows that the old value survived. The last test shares cells among threads and checks the sums
 * once they have joined.
 */
#include "core/common/atomic/atomic.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/common/atomic/json.h"

namespace torvane::atomic::atomic_test {
namespace {

TEST(AtomicBool, OperationsAndForms) {
  Bool b;
  EXPECT_FALSE(b.Load());
  EXPECT_EQ(b.String(), "false");
  EXPECT_FALSE(b.Swap(true));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.CompareAndSwap(false, false));
  EXPECT_TRUE(b.CompareAndSwap(true, false));
  EXPECT_EQ(b.MarshalJSON(), "false");

  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the decode
  // succeeded.
  EXPECT_FALSE(b.UnmarshalJSON(" true "));
  EXPECT_TRUE(b.Load());
  EXPECT_FALSE(b.UnmarshalJSON("null"));  // null keeps the value
  EXPECT_TRUE(b.Load());
  const Error bad = b.UnmarshalJSON("1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text(), "json: cannot unmarshal number 1 into value of type bool");
  EXPECT_TRUE(b.Load());

  EXPECT_FALSE(b.Parse("False"));
  EXPECT_FALSE(b.Load());
  EXPECT_EQ(b.Parse("yes!").Text(), "parsing \"yes!\": invalid syntax");
  EXPECT_FALSE(b.Load());
}

TEST(AtomicInt64, OperationsAndForms) {
  Int64 n(5);
  EXPECT_EQ(n.Add(10), 15);
  EXPECT_EQ(n.Swap(0b1100), 15);
  // Add returns the new value, but Swap, And and Or return the one they replaced: 1100 & 0110
  // leaves 0100, and or-ing 0001 leaves 0101. That is 5, so the compare-and-swap expecting 4 fails
  // and the one expecting 5 succeeds.
  EXPECT_EQ(n.And(0b0110), 0b1100);
  EXPECT_EQ(n.Load(), 0b0100);
  EXPECT_EQ(n.Or(0b0001), 0b0100);
  EXPECT_EQ(n.Load(), 0b0101);
  EXPECT_FALSE(n.CompareAndSwap(4, 9));
  EXPECT_TRUE(n.CompareAndSwap(5, -9));
  EXPECT_EQ(n.String(), "-9");

  // A failed decode returns the decoder's error and keeps the value.
  n.Store(5);
  struct Bad {
    const char* json;
    const char* want;
  } bad[] = {
      {R"("5")", "json: cannot unmarshal string into value of type int64"},
      {"1.5", "json: cannot unmarshal number 1.5 into value of type int64"},
      {"9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into value of type int64"},
      {"[1]", "json: cannot unmarshal array into value of type int64"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(n.UnmarshalJSON(c.json).Text(), c.want) << c.json;
    EXPECT_EQ(n.Load(), 5) << c.json;
  }
  // Both ends of the int64 range decode; the bad list above holds the first number past the upper
  // end.
  EXPECT_FALSE(n.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(n.Load(), INT64_MIN);
  EXPECT_FALSE(n.UnmarshalJSON("9223372036854775807"));
  EXPECT_EQ(n.MarshalJSON(), "9223372036854775807");

  struct Text {
    const char* in;
    bool ok;
    int64_t want;
  } texts[] = {
      {"42", true, 42},
      {"+7", true, 7},
      {"-3", true, -3},
      {"", false, 0},
      {"4x", false, 0},
      {"+-1", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& t : texts) {
    // Resetting to 1, which is no entry's wanted value, tells a parse that kept the cell from one
    // that wrote to it.
    n.Store(1);
    const Error err = n.Parse(t.in);
    EXPECT_EQ(!err, t.ok) << t.in;
    EXPECT_EQ(n.Load(), t.ok ? t.want : 1) << t.in;
  }
  EXPECT_EQ(n.Parse("99999999999999999999").Text(),
            "parsing \"99999999999999999999\": value out of range");
}

struct Stats {
  Int64 upload_total;
  Bool closed;
};

TEST(AtomicJson, RecordsSerialiseCellsAsPlainValues) {
  Stats s;
  s.upload_total.Store(1024);
  Json j;
  j["uploadTotal"] = s.upload_total;
  j["closed"] = s.closed;
  EXPECT_EQ(DumpJson(j), R"({"uploadTotal":1024,"closed":false})");

  TypedValue<std::string> name;
  EXPECT_EQ(MarshalJSON(name), R"("")");
  EXPECT_FALSE(UnmarshalJSON(name, R"("eth0")"));
  EXPECT_EQ(name.Load(), "eth0");
  // 12 is valid JSON, so the failure comes from get<T>() in from_json, which throws before Store;
  // UnmarshalJSON turns the exception into an Error.
  EXPECT_TRUE(UnmarshalJSON(name, "12"));
  EXPECT_EQ(name.Load(), "eth0");
  EXPECT_TRUE(UnmarshalJSON(s.upload_total, R"("x")"));
  EXPECT_EQ(s.upload_total.Load(), 1024);
}

TEST(TypedValue, UnsetCellReadsAsZeroValue) {
  TypedValue<std::string> cell;
  EXPECT_EQ(cell.Load(), "");
  auto [v0, ok0] = cell.LoadOk();
  EXPECT_EQ(v0, "");
  EXPECT_FALSE(ok0);
  // Load gives the same empty string before and after this store; only the flag of LoadOk tells
  // them apart.
  cell.Store("");
  auto [v1, ok1] = cell.LoadOk();
  EXPECT_EQ(v1, "");
  EXPECT_TRUE(ok1);

  TypedValue<std::string> fresh;
  EXPECT_EQ(fresh.Swap("a"), "");
  EXPECT_EQ(fresh.Swap("b"), "a");
}

TEST(TypedValue, CompareAndSwapUsesValueEquality) {
  TypedValue<std::string> cell;
  // An unset cell equals the zero value.
  EXPECT_FALSE(cell.CompareAndSwap("x", "y"));
  EXPECT_FALSE(cell.LoadOk().second);
  EXPECT_TRUE(cell.CompareAndSwap("", "first"));
  EXPECT_EQ(cell.Load(), "first");
  EXPECT_FALSE(cell.CompareAndSwap("other", "second"));
  EXPECT_EQ(cell.Load(), "first");
  // An equal value in a different object still matches.
  const std::string same = std::string("fir") + "st";
  EXPECT_TRUE(cell.CompareAndSwap(same, "second"));
  EXPECT_EQ(cell.Load(), "second");

  // Polymorphic references compare by identity of the object.
  struct Finder {
    virtual ~Finder() = default;
  };
  auto a = std::make_shared<Finder>();
  auto b = std::make_shared<Finder>();
  TypedValue<std::shared_ptr<Finder>> ref;
  EXPECT_TRUE(ref.CompareAndSwap(nullptr, a));
  EXPECT_FALSE(ref.CompareAndSwap(b, b));
  EXPECT_TRUE(ref.CompareAndSwap(a, b));
  EXPECT_EQ(ref.Load(), b);
}

enum class FindProcessMode : int32_t { kAlways, kStrict, kOff };

TEST(Int32Enum, HoldsTheEnumeration) {
  Int32Enum<FindProcessMode> mode;
  EXPECT_EQ(mode.Load(), FindProcessMode::kAlways);
  EXPECT_EQ(mode.Swap(FindProcessMode::kStrict), FindProcessMode::kAlways);
  EXPECT_FALSE(mode.CompareAndSwap(FindProcessMode::kOff, FindProcessMode::kAlways));
  EXPECT_TRUE(mode.CompareAndSwap(FindProcessMode::kStrict, FindProcessMode::kOff));
  EXPECT_EQ(mode.Load(), FindProcessMode::kOff);
  // JSON carries the underlying number: kOff is the third enumerator, hence 2.
  EXPECT_EQ(MarshalJSON(mode), "2");
}

TEST(Atomic, ConcurrentCellsStayConsistent) {
  constexpr int kRounds = 5000;
  Int64 counter;
  Bool flag;
  // Writers store whole records whose two halves must always match; long texts make each copy
  // slow enough for readers and writers to overlap.
  struct Pair {
    std::string text;
    int64_t n = 0;
    bool operator==(const Pair&) const = default;
  };
  auto make = [](int64_t n) { return Pair{std::string(200, 'x') + std::to_string(n), n}; };
  // A cell not yet stored reads as a zero Pair, which a reader may meet before the first write.
  // Otherwise the text is rebuilt from n, so a record mixed from two writes would not match.
  auto consistent = [&](const Pair& p) { return p.text.empty() ? p.n == 0 : p == make(p.n); };
  TypedValue<Pair> pair;
  TypedValue<int64_t> cas_counter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        counter.Add(1);
        flag.Store(i % 2 == 0);
        const int64_t n = t * kRounds + i + 1;
        // Six threads give two of each role: 0 and 3 write, 1 and 4 read, 2 and 5 increment.
        switch (t % 3) {
          case 0:  // writer
            if (i % 2)
              pair.Store(make(n));
            else
              ASSERT_TRUE(consistent(pair.Swap(make(n))));
            break;
          case 1:  // reader
            ASSERT_TRUE(consistent(pair.Load()));
            break;
          case 2:  // compare-and-swap incrementer
            for (;;) {
              // A swap fails when the other incrementer got in between, so the value is read
              // again; each round thus adds exactly one.
              const int64_t cur = cas_counter.Load();
              if (cas_counter.CompareAndSwap(cur, cur + 1)) break;
            }
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // With 5000 rounds the six threads add 30000, and the two incrementers reach 10000; a lost
  // update would show as a smaller sum.
  EXPECT_EQ(counter.Load(), 6 * kRounds);
  EXPECT_EQ(cas_counter.Load(), 2 * kRounds);
  EXPECT_TRUE(consistent(pair.Load()));
}

}  // namespace
}  // namespace torvane::atomic::atomic_test
