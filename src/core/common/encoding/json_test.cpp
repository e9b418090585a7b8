/*
 * Pins down the exact texts produced by DumpJson, the errors reported by ParseJson and the
 * conversions between instants and RFC 3339 text. The JSON tests build or parse a value and
 * compare its whole dump, so key order, escaping and number form are checked together. The time
 * tests build instants with At and, where local time matters, hold a TimeZone for the length of a
 * block. TimeZone changes the environment of the whole process, so these blocks must not overlap
 * with other code that reads local time.
 */
#include "core/common/encoding/json.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace torvane::json_test {
namespace {

using namespace std::chrono;

TEST(Json, DumpIsCompactOrderedAndWebSafe) {
  Json doc;
  doc["zeta"] = 1;
  doc["alpha"] = "<a href=\"x\">&</a>";
  // The last number is 2^64 - 1, which a writer going through int64 or double could not reproduce.
  doc["list"] = Json::array({true, nullptr, -3, 18446744073709551615ull});
  doc["nested"] = {{"b", 2}, {"a", Json::object()}};
  EXPECT_EQ(DumpJson(doc),
            R"({"zeta":1,"alpha":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e",)"
            R"("list":[true,null,-3,18446744073709551615],"nested":{"b":2,"a":{}}})");
  EXPECT_EQ(DumpJson(Json("<&>"), false), R"("<&>")");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(DumpJson(Json(c.in)), c.want) << c.want;
  // Keys are escaped like values.
  EXPECT_EQ(DumpJson(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
}

TEST(Json, NumbersTakeTheirShortestForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.5, "1.5"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.25, "-0.25"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {1.5e-6, "0.0000015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.25e300, "1.25e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  // The cases bracket the switch to exponent form: 1e20 is written out and 1e21 is not, 1.5e-6 is
  // written out and 1e-7 is not. NaN and infinity have no JSON number, hence null.
  for (const auto& c : cases) EXPECT_EQ(DumpJson(Json(c.in)), c.want) << c.want;
  // Four bytes show the padding: the first three give "aGkh" and the one left over gives "Pw==".
  EXPECT_EQ(DumpJson(Json::binary({'h', 'i', '!', '?'})), R"("aGkhPw==")");
}

TEST(Json, DeepDocumentsDumpWithoutRecursion) {
  Json deep = Json::array();
  for (int i = 0; i < 100000; i++) deep = Json::array({std::move(deep)});
  const std::string text = DumpJson(deep);
  // The loop wraps the first empty array 100000 times, and each of the 100001 arrays adds one
  // opening and one closing bracket.
  EXPECT_EQ(text.size(), 2 * 100001u);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

TEST(Json, ParseKeepsOrderAndReportsErrors) {
  auto doc = ParseJson(R"({"b": 1, "a": [2, "x"]})");
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(DumpJson(*doc), R"({"b":1,"a":[2,"x"]})");

  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"a": )", "unexpected end of JSON input"},
      {"[1, 2", "unexpected end of JSON input"},
      {"[1, x]", "invalid character 'x' at offset 4"},
      {R"({"a" 1})", "invalid character '1' at offset 5"},
      {std::string(20000, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Offsets count from zero, so the x in "[1, x]" is at 4. The run of 20000 brackets is
    // unfinished too, yet the depth error is the one expected, so the limit has to act while
    // reading.
    auto r = ParseJson(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().Text(), c.want) << c.in.substr(0, 40);
  }
}

// Runs a body with the process time zone set, restoring it afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // The old value is copied before setenv runs, because that call may invalidate the pointer
    // from getenv. had_ tells an unset variable from an empty one, which the destructor restores
    // differently.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

SystemTime At(int64_t unix_seconds, int64_t nanos = 0) {
  // The nanoseconds count forward from the second, also before 1970: At(-1, 500000000) is half a
  // second before the epoch, 23:59:59.5.
  return SystemTime(
      duration_cast<SystemTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(Json, FormatRFC3339Nano) {
  // 2006-01-02T15:04:05Z
  const int64_t ref = 1136214245;
  EXPECT_EQ(FormatRFC3339Nano(At(ref), true), "2006-01-02T15:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(At(ref, 123456789), true), "2006-01-02T15:04:05.123456789Z");
  // Trailing zeros of the fraction are dropped, so 120000000 ns reads .12, while leading zeros
  // stay.
  EXPECT_EQ(FormatRFC3339Nano(At(ref, 120000000), true), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRFC3339Nano(At(ref, 1), true), "2006-01-02T15:04:05.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 500000000), true), "1969-12-31T23:59:59.5Z");
  {
    TimeZone tz("UTC");
    EXPECT_EQ(FormatRFC3339Nano(At(ref)), "2006-01-02T15:04:05Z");
  }
  {
    // POSIX zone texts count hours west of Greenwich as positive, so EST5 means -05:00 and
    // IST-5:30 below means +05:30. The January instant lies outside the daylight saving span.
    TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(FormatRFC3339Nano(At(ref, 5000)), "2006-01-02T10:04:05.000005-05:00");
  }
  {
    TimeZone tz("IST-5:30");
    EXPECT_EQ(FormatRFC3339Nano(At(ref)), "2006-01-02T20:34:05+05:30");
  }
}

TEST(Json, ParseRFC3339) {
  const int64_t ref = 1136214245;
  struct Good {
    const char* in;
    SystemTime want;
  } good[] = {
      {"2006-01-02T15:04:05Z", At(ref)},
      {"2006-01-02T15:04:05.123456789Z", At(ref, 123456789)},
      {"2006-01-02T15:04:05.5Z", At(ref, 500000000)},
      {"2006-01-02T10:04:05-05:00", At(ref)},
      {"2006-01-02T20:34:05.000005+05:30", At(ref, 5000)},
      {"2024-02-29T00:00:00Z", At(1709164800)},
  };
  for (const auto& g : good) {
    auto r = ParseRFC3339(g.in);
    ASSERT_TRUE(r.ok()) << g.in << ": " << r.error().Text();
    EXPECT_EQ(*r, g.want) << g.in;
    // What is formatted in UTC reads back as the same instant.
    EXPECT_EQ(*ParseRFC3339(FormatRFC3339Nano(*r, true)), *r);
  }
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2006x01-02T15:04:05Z",
       R"(parsing time "2006x01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "x01-02T15:04:05Z" as "-")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T15:04:05Z", R"(parsing time "2023-02-29T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00",
       R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset hour out of range)"},
  };
  // A text that departs from the layout is reported with the remaining input and the layout piece
  // expected there; a field out of range is reported by name alone. February 29 fails in 2023 but
  // is accepted for 2024 above.
  for (const auto& b : bad) {
    auto r = ParseRFC3339(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().Text(), b.want);
  }
}

}  // namespace
}  // namespace torvane::json_test
