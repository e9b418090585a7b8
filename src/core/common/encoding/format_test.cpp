/*
 * Pins the exact text the formatter produces, row by row, and the cause chain that formatted
 * errors carry. Most tests fill a table in which the formatting calls run while the table is being
 * built; one helper then compares results with expectations. The wrapping tests look at the error
 * object as well as its text, since a cause can be lost while the text still reads right. The
 * small types declared first exist to steer arguments into particular branches of the compile-time
 * argument dispatch.
 */
#include "core/common/encoding/format.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvane::format_test {
namespace {

// Has a String() member and no conversion to text, so MakeArg takes the custom branch and
// RenderStringer calls String() at rendering time. The argument holds just a pointer to the
// object; temporaries in the tables are fine because they live until the Format call's full
// expression ends.
struct Named {
  std::string String() const { return "named<" + name + ">"; }
  std::string name;
};

enum class Color { kRed, kBlue };
// Found by argument-dependent lookup, so it has to stay in the same namespace as Color. Without it
// Color would fall back to its underlying integer and print 0 or 1.
std::string_view ToString(Color c) { return c == Color::kRed ? "red" : "blue"; }
// Has no ToString on purpose: MakeArg recurses with the underlying uint8_t, which counts as an
// unsigned integer and not as a character, so the value prints as "7".
enum class Plain : uint8_t { kA = 7 };

// Owns both texts, so a row stays valid after the arguments it was formatted from are gone.
struct Case {
  std::string got;
  std::string want;
};

// Uses EXPECT, so one wrong row does not hide later ones. The printed case number is the
// zero-based position in the table; inserting a row shifts the numbers after it.
void Check(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); i++) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Format, TextsAndQuoting) {
  const std::string s = "hi";
  // Precision counts characters as width does: "%.2s" of the three-character, five-byte text keeps
  // three bytes. The text with \xff is built with an explicit length and shows that a byte which
  // is not valid UTF-8 is escaped as \xNN. A char argument has its own kind, so %q puts it in
  // single quotes.
  Check({
      {Format("plain"), "plain"},
      {Format("100%%"), "100%"},
      {Format("%s|%v", s, std::string_view("x")), "hi|x"},
      {Format("%s", "literal"), "literal"},
      {Format("[%5s][%-5s]", "ab", "ab"), "[   ab][ab   ]"},
      {Format("[%4s]", "\xC3\xA9t\xC3\xA9"), "[ \xC3\xA9t\xC3\xA9]"},  // width counts characters
      {Format("%.2s", "\xC3\xA9t\xC3\xA9"), "\xC3\xA9t"},
      {Format("%q", "a\"b\\c\n\t\r"), R"("a\"b\\c\n\t\r")"},
      {Format("%q", std::string("\x01\x7f\xff", 3)), R"("\x01\x7f\xff")"},
      {Format("%q", "h\xC3\xA9llo \xE4\xB8\x96"), "\"h\xC3\xA9llo \xE4\xB8\x96\""},
      {Format("%q", "\xE2\x80\xA8"), R"("\u2028")"},
      {Format("%+q", "\xC3\xA9"), R"("\u00e9")"},
      {Format("%#q", "raw\\path"), "`raw\\path`"},
      {Format("%q", ""), R"("")"},
      {Format("%x|%X|% x|%#x", "hi", "hi", "hi", "hi"), "6869|6869|68 69|0x6869"},
      {Format("%c%c", 'A', 0x4E16), "A\xE4\xB8\x96"},
      {Format("%q", 'x'), "'x'"},
      {Format("%v", 'x'), "x"},
  });
}

TEST(Format, Integers) {
  // Precision is a minimum digit count and does not cut: nine hex digits survive "%.8x". Zero
  // padding counts the sign ("%05d" of -42 is five wide) but not the 0x prefix ("%#08x" of 255 is
  // ten wide). The int64 minimum is here because its magnitude does not fit in int64_t.
  Check({
      {Format("%d %v", 42, -7), "42 -7"},
      {Format("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Format("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Format("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {Format("%.8x", 0xbeefu), "0000beef"},
      {Format("%.8x", 0x123456789ull), "123456789"},
      {Format("%08x", 0xbeef), "0000beef"},
      {Format("%#08x", 255), "0x000000ff"},
      {Format("%x", -255), "-ff"},
      {Format("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 42, 42),
       "[   42][42   ][-0042][+42][ 42]"},
      {Format("%o %#o %b", 8, 8, 5), "10 010 101"},
      {Format("%U", 0x1F600), "U+1F600"},
      {Format("%d", uint8_t{200}), "200"},
      {Format("[%.0d]", 0), "[]"},
      {Format("%v", Plain::kA), "7"},
  });
}

TEST(Format, FloatsAndBools) {
  // The 0.1f row needs the separate float32 kind: widened to double and printed in shortest form
  // it would read 0.10000000149011612. 2.25 is exactly representable, so "%6.1f" meets a true tie
  // and rounds to the even digit, 2.2.
  Check({
      {Format("%v", 1.5), "1.5"},
      {Format("%v", 1e21), "1e+21"},
      {Format("%v", 1e6), "1e+06"},
      {Format("%v", 123456.0), "123456"},
      {Format("%v", 0.0001), "0.0001"},
      {Format("%v", 0.00001), "1e-05"},
      {Format("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Format("%v", 0.1f), "0.1"},
      {Format("%v", 100.0), "100"},
      {Format("%v", -2.5e-7), "-2.5e-07"},
      {Format("%v %v %v", INFINITY, -INFINITY, NAN), "+Inf -Inf NaN"},
      {Format("%f|%.2f|%6.1f|%-6.1f|%06.2f", 3.14159, 3.14159, 2.25, 2.25, -1.5),
       "3.141590|3.14|   2.2|2.2   |-01.50"},
      {Format("%e", 1234.5), "1.234500e+03"},
      {Format("%t %v", true, false), "true false"},
  });
}

TEST(Format, ErrorsValuesAndRanges) {
  const Error none;
  const Error boom = Error::New("boom");
  const std::vector<int> ints{1, 2, 3};
  const std::vector<std::string> words{"a", "b c"};
  const std::vector<uint8_t> bytes{0xde, 0xad};
  const int* null_ptr = nullptr;
  // A verb on a range is applied to its elements, hence "[1 2 3]" for %x on ints, while a byte
  // range under %x is one run of digits. An empty error is accepted by %v but is a bad operand for
  // %s.
  Check({
      {Format("%v|%s|%w", boom, boom, boom), "boom|boom|boom"},
      {Format("%v", none), "<nil>"},
      {Format("%s", none), "%!s(<nil>)"},
      {Format("%q", boom), "\"boom\""},
      {Format("%v %s", Named{"x"}, Named{"y"}), "named<x> named<y>"},
      {Format("%q", Named{"z"}), "\"named<z>\""},
      {Format("%v/%s", Color::kRed, Color::kBlue), "red/blue"},
      {Format("%v", ints), "[1 2 3]"},
      {Format("%x", ints), "[1 2 3]"},
      {Format("%q", words), R"(["a" "b c"])"},
      {Format("%v", std::vector<int>{}), "[]"},
      {Format("%v", std::span<const int>(ints).subspan(1)), "[2 3]"},
      {Format("%x|%v|%s", bytes, bytes, std::vector<char>{'o', 'k'}), "dead|[222 173]|ok"},
      {Format("%v", null_ptr), "<nil>"},
  });
}

TEST(Format, Durations) {
  using namespace std::chrono_literals;
  // MakeArg turns any chrono unit into int64 nanoseconds, which is why %d of 5ms prints 5000000.
  // Once a larger unit appears the smaller ones stay, so 2h reads "2h0m0s"; 3723500ms is 3600 s +
  // 120 s + 3.5 s. The minimum value guards the sign handling, as negating it would overflow.
  Check({
      {Format("%v", 0s), "0s"},
      {Format("%v", 1500ms), "1.5s"},
      {Format("%v", 90s), "1m30s"},
      {Format("%v", 2h), "2h0m0s"},
      {Format("%v", 3723500ms), "1h2m3.5s"},
      {Format("%v", 1500us), "1.5ms"},
      {Format("%v", 2us), "2\xC2\xB5s"},
      {Format("%v", 999ns), "999ns"},
      {Format("%v", -5s), "-5s"},
      {Format("%d", 5ms), "5000000"},
      {FormatDuration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  });
}

TEST(Format, WrongVerbsMissingAndExtraArguments) {
  // A '*' takes its width from the arguments before the value: 4 and 7 give "   7", then 3 and 7
  // with '-' give "7  ".
  Check({
      {Format("%d"), "%!d(MISSING)"},
      {Format("%s %d", "a"), "a %!d(MISSING)"},
      {Format("%z", 5), "%!z(int=5)"},
      {Format("%d", "hi"), "%!d(string=hi)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%d", true), "%!d(bool=true)"},
      {Format("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Format("tail %"), "tail %!(NOVERB)"},
      {Format("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |"},
  });
}

TEST(Errorf, WrapsTheFirstErrorGivenToW) {
  // FormatInto reports index 1, the position of the error among the arguments, and MakeError uses
  // it to pick the cause.
  const Error dial = Errorf("dial %s: %w", "example.com:443", errors::Timeout);
  EXPECT_EQ(dial.Text(), "dial example.com:443: i/o timeout");
  EXPECT_TRUE(Is(dial, errors::Timeout));
  EXPECT_TRUE(dial.Timeout());
  EXPECT_TRUE(dial.Unwrap().SameAs(errors::Timeout));

  // Nested wrapping keeps the whole chain.
  const Error outer = Errorf("connect: %w", dial);
  EXPECT_TRUE(Is(outer, errors::Timeout));
  EXPECT_TRUE(Is(outer, dial));

  // %v shows the text but does not wrap; only the first %w becomes the cause.
  const Error shown = Errorf("saw %v", errors::EOF_);
  EXPECT_EQ(shown.Text(), "saw EOF");
  EXPECT_FALSE(Is(shown, errors::EOF_));
  // Both texts are rendered although one cause is kept.
  const Error two = Errorf("%w then %w", errors::EOF_, errors::ShortBuffer);
  EXPECT_EQ(two.Text(), "EOF then short buffer");
  EXPECT_TRUE(Is(two, errors::EOF_));

  // A missing error for %w leaves no cause, and each call is a new identity.
  const Error nil_cause = Errorf("x: %w", Error());
  EXPECT_EQ(nil_cause.Text(), "x: %!w(<nil>)");
  EXPECT_FALSE(nil_cause.Unwrap());
  EXPECT_FALSE(Errorf("same").SameAs(Errorf("same")));
  // An error without a cause still tests true, so truth means "there is an error" and not
  // "something is wrapped".
  EXPECT_TRUE(Errorf("plain"));
}

TEST(Format, AppendFormatAndQuote) {
  // Starts from a non-empty buffer to show that earlier content is kept.
  std::string out = "pre:";
  AppendFormat(out, "%d-%s", 1, "x");
  EXPECT_EQ(out, "pre:1-x");
  EXPECT_EQ(Quote("tab\there"), R"("tab\there")");
}

TEST(CutForError, KeepsShortInputAndCutsLongInputBetweenCharacters) {
  EXPECT_EQ(CutForError("short"), "short");
  EXPECT_EQ(CutForError(std::string(256, 'a')), std::string(256, 'a'));
  // The limit applies to the quoted input alone; the ellipsis comes on top, so the result is 256
  // bytes plus three.
  EXPECT_EQ(CutForError(std::string(100000, 'a')), std::string(256, 'a') + "\u2026");
  // "é" is two bytes; a cut after 3 bytes would split the second one.
  EXPECT_EQ(CutForError("\u00e9\u00e9\u00e9", 3), "\u00e9\u2026");
}

}  // namespace
}  // namespace torvane::format_test
