/*
 * Pins the shared helpers to fixed texts and known vectors: bandwidth parsing, UUIDs, hashes, text
 * routines and the callback registry. The parsing cases set accepted spellings beside near misses,
 * so a looser or stricter parser fails here. FakeNode supplies the few node operations that
 * ToStringSlice asks of its argument, which keeps a real document parser out of the tests. The
 * callback cases record through CallLog and wait for a number of calls before looking at the
 * values, so they do not rely on a function having finished when Emit returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/common/utils/bps.h"
#include "core/common/utils/callback.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/strings.h"
#include "core/common/utils/uuid.h"

namespace torvane::utils::utils_test {
namespace {

// Results are bytes per second, so a unit with a small b is divided by eight: "1 Gbps" gives
// 1000000000 / 8 = 125000000, while "10MBps" stays 10000000. Refused text gives 0, including the
// lower-case k of "5 kbps" and the trailing space of "5 Mbps ". An oversized number saturates when
// a unit follows it but gives 0 when it stands alone.
TEST(StringToBps, Units) {
  const struct {
    std::string_view text;
    uint64_t bps;
  } cases[] = {
      {"", 0},
      {"100", 12500000},  // a bare number is megabits
      {"+8", 1000000},
      {"1 Gbps", 125000000},
      {"10MBps", 10000000},
      {"8 Kbps", 1000},
      {"8 KBps", 8000},
      {"100 Mbps", 12500000},
      {"64 bps", 8},
      {"2\tTBps", 2000000000000},
      {"5 kbps", 0},
      {"-5", 0},
      {"fast", 0},
      {"5 Mbps ", 0},
      {"5M bps", 0},
      {"99999999999999999999", 0},
      // Products beyond 64 bits saturate instead of wrapping.
      {"20000000 TBps", UINT64_MAX},
      {"20000000 Tbps", UINT64_MAX >> 3},
      {"99999999999999999999 Bps", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToBps(c.text), c.bps) << c.text;
}

TEST(UUID, Version5KnownVectors) {
  auto dns = UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value();
  EXPECT_EQ(NewUUIDV5(dns, "python.org").String(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(NewUUIDV5(kNilUUID, "example").String(), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
}

TEST(UUID, ParseForms) {
  const std::string canonical = "886313e1-3b8a-5372-9b90-0c9aee199e5d";
  for (std::string_view text :
       {"886313e1-3b8a-5372-9b90-0c9aee199e5d", "886313E13B8A53729B900C9AEE199E5D",
        "{886313e1-3b8a-5372-9b90-0c9aee199e5d}", "urn:uuid:886313e1-3b8a-5372-9b90-0c9aee199e5d",
        "URN:UUID:886313e13b8a53729b900c9aee199e5d"}) {
    auto u = UUID::Parse(text);
    ASSERT_TRUE(u.ok()) << text;
    EXPECT_EQ(u->String(), canonical);
  }
  // A missing digit, a wrong separator, a letter outside hex and an unclosed brace; the last has
  // 33 characters, neither 32 nor 36.
  for (std::string_view text :
       {"", "886313e1-3b8a-5372-9b90-0c9aee199e5", "886313e1+3b8a-5372-9b90-0c9aee199e5d",
        "g86313e13b8a53729b900c9aee199e5d", "{886313e13b8a53729b900c9aee199e5d"})
    EXPECT_FALSE(UUID::Parse(text).ok()) << text;
}

TEST(UUID, MapAndRandom) {
  auto canonical = UUID::Parse("b831381d-6324-4d53-ad4f-8cda48b30811").value();
  EXPECT_EQ(UUIDMap("b831381d-6324-4d53-ad4f-8cda48b30811"), canonical);
  // This text is no UUID, so it is hashed: the version is 5 and equal texts give equal ids.
  UUID mapped = UUIDMap("my password");
  EXPECT_EQ(mapped, UUIDMap("my password"));
  EXPECT_EQ(mapped.bytes[6] >> 4, 5);
  EXPECT_NE(mapped, UUIDMap("my password2"));

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto u = NewUUIDV4();
    ASSERT_TRUE(u.ok());
    // The high half of byte 6 is the version, and the top two bits of byte 8 must be 10, the
    // standard variant.
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] & 0xC0, 0x80);
    seen.insert(u->String());
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Connection ids: version-4 form, and unique across threads, each of which seeds its own
// generator (threads started together must not share a stream).
TEST(UUID, FastRandomIdsAreUniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 20000;
  // The outer vector has its final size before a thread starts, and each thread appends only to
  // its own element, so no lock is needed.
  std::vector<std::vector<UUID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(NewFastUUIDV4());
    });
  for (auto& th : threads) th.join();
  std::set<std::string> seen;
  for (const auto& list : made)
    for (const UUID& u : list) {
      ASSERT_EQ(u.bytes[6] >> 4, 4);
      ASSERT_EQ(u.bytes[8] & 0xC0, 0x80);
      seen.insert(u.String());
    }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(HashType, TextAndBinaryForms) {
  HashType h;
  EXPECT_FALSE(h.IsValid());
  ASSERT_TRUE(h.UnmarshalText("900150983CD24FB0D6963F7D28E17F72").ok());
  EXPECT_EQ(h.String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(h.Equal(MakeHash("abc")));
  EXPECT_TRUE(h.IsValid());

  HashType other = h;
  // 31 digits are an odd number too, yet the length error wins; 33 digits report the odd length
  // instead, and 34 the length again.
  EXPECT_TRUE(Is(other.UnmarshalText(std::string(31, 'a')), ErrInvalidHashLength));
  EXPECT_EQ(other.UnmarshalText(std::string(34, 'a')).Text(), "invalid hash length");
  EXPECT_EQ(other.UnmarshalText(std::string(33, 'a')).Text(),
            "encoding/hex: odd length hex string");
  EXPECT_EQ(other.UnmarshalText("900150983cd24fb0d6963f7d28e17fzz").Text(),
            "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_TRUE(other.Equal(h));  // unchanged by failures

  auto bytes = h.MarshalBinary();
  ASSERT_EQ(bytes.size(), HashType::Len());
  HashType back;
  ASSERT_TRUE(back.UnmarshalBinary(bytes).ok());
  EXPECT_EQ(back, h);
  bytes.pop_back();
  EXPECT_EQ(back.UnmarshalBinary(bytes).Text(), "invalid hash length");
}

// A minimal document node for ToStringSlice.
struct FakeNode {
  // The tests fill nodes by aggregate initialisation, so the order kind, text, items matters.
  enum Kind { Null, Str, Int, Seq } kind = Null;
  std::string text;
  std::vector<FakeNode> items;
  bool IsSequence() const { return kind == Seq; }
  bool IsString() const { return kind == Str; }
  const std::string& Text() const { return text; }
  const std::vector<FakeNode>& Items() const { return items; }
};
// Must stay in FakeNode's namespace, or ToStringSlice would not find it.
std::string Describe(const FakeNode& n) { return n.kind == FakeNode::Null ? "<nil>" : n.text; }

TEST(Strings, ToStringSliceAndReverse) {
  FakeNode list{FakeNode::Seq, "", {{FakeNode::Int, "1", {}}, {FakeNode::Int, "2", {}}}};
  EXPECT_EQ(ToStringSlice(list).value(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ToStringSlice(FakeNode{FakeNode::Str, "a", {}}).value(),
            (std::vector<std::string>{"a"}));
  EXPECT_EQ(ToStringSlice(FakeNode{FakeNode::Int, "3", {}}).error().Text(),
            "value format error, must be string or array");

  EXPECT_EQ(Reverse("abc"), "cba");
  // The accented letter takes two bytes and the emoji four, so a reversal by bytes would break
  // both. The expected literal is split because \xA9 would otherwise swallow the "a" after it as
  // another hex digit.
  EXPECT_EQ(Reverse("a\xC3\xA9z\xF0\x9F\x98\x80"),
            "\xF0\x9F\x98\x80z\xC3\xA9"
            "a");
  EXPECT_EQ(Reverse(""), "");
  EXPECT_EQ(MapHash("example"), MapHash("example"));
  EXPECT_NE(MapHash("example"), MapHash("example."));
}

// Waits until n calls have arrived.
struct CallLog {
  std::mutex mu;
  std::condition_variable cv;
  // A multiset, because calls may arrive in any order and equal values must still count
  // separately.
  std::multiset<int> values;
  void Add(int v) {
    std::lock_guard lock(mu);
    values.insert(v);
    cv.notify_all();
  }
  // n is the total since the log was made, so calls that arrived earlier count too. After ten
  // seconds without enough of them the result is false, and the test fails instead of hanging.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return values.size() >= n; });
  }
};

TEST(Callback, RegisterEmitClose) {
  Callback<int> registry;
  registry.Emit(1);  // nobody registered: nothing happens

  CallLog log;
  auto first = registry.Register([&](int v) { log.Add(v); });
  auto second = registry.Register([&](int v) { log.Add(v * 10); });
  registry.Emit(2);
  // Both 2 and 20 are logged before the first function is closed, so the result does not depend on
  // how Close treats a pending call.
  ASSERT_TRUE(log.WaitFor(2));

  EXPECT_TRUE(first->Close().ok());
  EXPECT_TRUE(first->Close().ok());  // twice is harmless
  registry.Emit(3);
  // Three in total: the earlier 2 and 20, and now 30.
  ASSERT_TRUE(log.WaitFor(3));
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.values, (std::multiset<int>{2, 20, 30}));
}

TEST(Callback, SlowFunctionDelaysNobody) {
  Callback<int> registry;
  std::mutex gate;
  // While the test holds the gate the first function cannot log, so the one call seen by
  // WaitFor(1) must be the 7 of the second. Opening the gate then lets -7 through.
  gate.lock();
  CallLog log;
  registry.Register([&](int v) {
    std::lock_guard wait(gate);  // blocks until the test opens the gate
    log.Add(-v);
  });
  registry.Register([&](int v) { log.Add(v); });
  registry.Emit(7);
  EXPECT_TRUE(log.WaitFor(1));
  gate.unlock();
  ASSERT_TRUE(log.WaitFor(2));
}

}  // namespace
}  // namespace torvane::utils::utils_test
