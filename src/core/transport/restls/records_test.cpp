// The Restls codec against records built by node's crypto (tests/vectors/restls/gen.mjs): the
// mark, the session ids, sealing and opening in both directions; tampering; the script's
// syntax, sizes and draws.
#include <gtest/gtest.h>

#include <set>

#include "core/transport/restls/records.h"
#include "core/transport/restls/script.h"
#include "core/transport/restls/vectors_test.h"
#include "testing/bytes.h"

namespace torvane::transport::restls::records_test {
namespace {

using testing::Hex;

// Takes two hex digits per byte; an odd last digit is dropped.
Bytes Unhex(std::string_view s) {
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(std::stoi(std::string(s.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Runs each vector both ways: sealing must give the reference bytes, and opening the reference
// record must give back its data and command.
TEST(RestlsRecords, MatchTheReference) {
  auto key = std::make_shared<const Key>(vectors::kPassword);
  const Bytes random = Unhex(vectors::kServerRandom);
  EXPECT_EQ(Hex(MarkOf(*key, random)), vectors::kMark);
  EXPECT_EQ(Hex(SessionId12(*key, Unhex(vectors::kEcdhePublic), Unhex(vectors::kTicket))),
            vectors::kSessionId12);
  // Only the first 16 bytes can be compared with a vector; the rest is random, so a second call
  // with the same input must differ there.
  const Bytes id13 = SessionId13(*key, Unhex(vectors::kKeyShares), {});
  ASSERT_EQ(id13.size(), 32u);
  EXPECT_EQ(Hex(ByteView(id13).subspan(0, 16)), vectors::kSessionId13Head);
  EXPECT_NE(Hex(ByteView(id13).subspan(16)),
            Hex(ByteView(SessionId13(*key, Unhex(vectors::kKeyShares), {})).subspan(16)));

  const Bytes finished = Unhex(vectors::kFinished);
  // One codec per direction lives through the whole loop, so its counter moves with each vector.
  // The vectors of a direction must therefore stand in the order they were sealed.
  Sealer seal_c(key, random, true), seal_s(key, random, false);
  Opener open_c(key, random, true), open_s(key, random, false);
  for (const auto& v : vectors::kRecords) {
    SCOPED_TRACE(v.record);
    const Bytes data = Unhex(v.data), padding = Unhex(v.padding);
    const ByteView extra = v.with_finished ? ByteView(finished) : ByteView();
    Bytes out;
    (v.client ? seal_c : seal_s).Seal(data, padding, v.command, out, extra);
    EXPECT_EQ(Hex(out), v.record);
    const Bytes record = Unhex(v.record);
    auto opened = (v.client ? open_c : open_s).Open(ByteView(record).subspan(kHeaderSize), extra);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_EQ(Hex(opened->data), v.data);
    EXPECT_EQ(opened->command, v.command);
  }
}

// Each case must be refused as a bad MAC, and the Opener o must still read both records in order
// afterwards.
TEST(RestlsRecords, RefuseWhatDoesNotCheck) {
  auto key = std::make_shared<const Key>("pw");
  const Bytes random(32, 7);
  Sealer seal(key, random, true);
  Bytes one, two;
  // The size_t argument picks the overload with random padding, so the bytes of this record differ
  // from run to run.
  seal.Seal(testing::Bytes("hello"), size_t{20}, kCommandNone, one, testing::Bytes("finished"));
  seal.Seal(testing::Bytes("again"), size_t{0}, kCommandNone, two);
  auto body = [](const Bytes& r) { return ByteView(r).subspan(kHeaderSize); };
  struct Case {
    std::string what;
    std::function<Result<Opener::Opened>(Opener&)> open;
  };
  // Record two was sealed with counter 1 and a fresh Opener expects 0, hence its refusal. The
  // cases with another direction or password build their own Opener and leave o untouched. The
  // last one passes 11 bytes, one less than the auth header.
  const std::vector<Case> refused = {
      {"without its Finished", [&](Opener& o) { return o.Open(body(one)); }},
      {"out of order", [&](Opener& o) { return o.Open(body(two)); }},
      {"the other direction", [&](Opener&) { return Opener(key, random, false).Open(body(one)); }},
      {"another password",
       [&](Opener&) {
         return Opener(std::make_shared<const Key>("other"), random, true)
             .Open(body(one), testing::Bytes("finished"));
       }},
      {"a flipped payload byte",
       [&](Opener& o) {
         Bytes r = one;
         // The last byte belongs to the 20 bytes of padding, which the tag covers like the data.
         r.back() ^= 1;
         return o.Open(body(r), testing::Bytes("finished"));
       }},
      {"shorter than its header", [&](Opener& o) { return o.Open(ByteView(one).subspan(5, 11)); }},
  };
  for (const Case& c : refused) {
    Opener o(key, random, true);
    auto r = c.open(o);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(Is(r.error(), ErrBadRecordMac)) << c.what << ": " << r.error().Text();
    // A failed record leaves the counter: the right one still opens after it.
    auto good = o.Open(body(one), testing::Bytes("finished"));
    ASSERT_TRUE(good.ok()) << c.what;
    EXPECT_EQ(testing::Text(good->data), "hello");
    auto next = o.Open(body(two));
    ASSERT_TRUE(next.ok()) << c.what;
    EXPECT_EQ(testing::Text(next->data), "again");
  }
}

// In these lines ?100 adds 0 to 99 drawn once per process, ~100 adds the same range per
// connection, and <n sets the responses. Spaces around a line are dropped.
TEST(RestlsScript, ParsesAndSizes) {
  auto s = Script::Parse(" 300?100<1, 400~100 ,350,5,600~1<255");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  ASSERT_EQ(s->Lines().size(), 5u);
  std::set<size_t> second;
  const auto first = s->ForConnection();
  for (int i = 0; i < 200; ++i) {
    const auto steps = s->ForConnection();
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0].size, first[0].size);  // drawn once per process
    EXPECT_GE(steps[0].size, 300u);
    EXPECT_LT(steps[0].size, 400u);
    EXPECT_EQ(steps[0].responses, 1);
    EXPECT_GE(steps[1].size, 400u);
    EXPECT_LT(steps[1].size, 500u);
    second.insert(steps[1].size);
    EXPECT_EQ(steps[2].size, 350u);
    EXPECT_EQ(steps[2].responses, 0);
    EXPECT_EQ(steps[3].size, kAuthHeaderSize);  // below the header: the header alone
    // A range of 1 leaves only the base size, as the upper bound is exclusive.
    EXPECT_EQ(steps[4].size, 600u);
    EXPECT_EQ(steps[4].responses, 255);
  }
  EXPECT_GT(second.size(), 10u);  // drawn per connection
  // The same text draws the same per-process sizes again.
  EXPECT_EQ(Script::Parse(" 300?100<1, 400~100 ,350,5,600~1<255")->ForConnection()[0].size,
            first[0].size);
  // Per-process draws still differ from line to line and from script to script.
  std::set<size_t> lines, texts;
  // Forty identical lines: were the draw taken from the line's text alone, the set would hold a
  // single size.
  std::string many = "100?1000";
  for (int i = 1; i < 40; ++i) many += ",100?1000";
  for (const auto& step : Script::Parse(many)->ForConnection()) lines.insert(step.size);
  // Taking i off removes the changing base, so the results differ only if the draws do: 105?1000
  // drawing 7 gives 112, and minus 5 that is 107.
  for (int i = 0; i < 40; ++i)
    texts.insert(Script::Parse(std::to_string(100 + i) + "?1000")->ForConnection()[0].size - i);
  EXPECT_GT(lines.size(), 20u);
  EXPECT_GT(texts.size(), 20u);
  // An empty or blank script is valid and has no lines, while an empty line beside a comma is
  // refused in the next test.
  EXPECT_TRUE(Script::Parse("")->Lines().empty());
  EXPECT_TRUE(Script::Parse("  ")->Lines().empty());
  // 16640 is kMaxRecordBody, 16384 + 256, the largest size a line may reach.
  EXPECT_TRUE(Script::Parse("16640")->Lines().size() == 1);
}

TEST(RestlsScript, RefusesBadLines) {
  // With 16000~642 the largest draw is 16000 + 641 = 16641, one byte too long. A response count
  // must lie between 1 and 255, so both 0 and 256 are refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"300,", R"(restls: bad script line "")"},
      {"300,,200", R"(restls: bad script line "")"},
      {"abc", R"(restls: bad script line "abc")"},
      {"300~", R"(restls: bad script line "300~")"},
      {"300<0", R"(restls: bad script line "300<0")"},
      {"300<256", R"(restls: bad script line "300<256")"},
      {"300~10~10", R"(restls: bad script line "300~10~10")"},
      {"-5", R"(restls: bad script line "-5")"},
      {"99999999999", R"(restls: bad script line "99999999999")"},
      {"16641", R"(restls: script line "16641" is longer than a record (16640 bytes))"},
      {"16000~642", R"(restls: script line "16000~642" is longer than a record (16640 bytes))"},
  };
  // The whole message is compared, which also checks that it quotes the failing line and not the
  // full script.
  for (const auto& [text, want] : cases) {
    auto s = Script::Parse(text);
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().Text(), want);
  }
}

}  // namespace
}  // namespace torvane::transport::restls::records_test
