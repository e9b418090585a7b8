/*
 * Checks reading, writing and number parsing of YAML through the public functions, mostly by
 * feeding short texts and comparing the typed nodes or the error messages. MustParse and
 * ParseError wrap Parse for the two outcomes, so that a test can state its text and its
 * expectation in one line. Tables cover scalar resolution and bad input, while longer documents
 * cover order, marks, anchors, merge keys and limits. The last tests compare trees built from JSON
 * and YAML and probe the numeric bounds. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/common/encoding/json.h"
#include "core/common/encoding/yaml/json.h"
#include "core/common/encoding/yaml/number.h"
#include "core/common/encoding/yaml/yaml.h"

namespace torvane::yaml::yaml_test {
namespace {

// A text that fails to parse marks the test as failed but does not stop it: the caller goes on
// with a null node. Tests that look inside a result therefore assert its shape first where it
// matters.
Node MustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : Node();
}

// The reverse of MustParse. If the text parses after all, the empty string returned makes a search
// for a message fail as well.
std::string ParseError(std::string_view text) {
  auto r = Parse(text);
  EXPECT_FALSE(r.ok()) << "parsed: " << text;
  return r.ok() ? std::string() : r.error().Text();
}

TEST(YamlScalars, PlainScalarsResolveByTheirText) {
  struct Case {
    std::string text;
    Type type;
    std::string value;  // Text() of the canonical node of that value
  };
  // The pairs sit at the edges of the rules. "010" is octal 8 while "08" has no octal reading,
  // "1__0" doubles its underscore, and 18446744073709551615 is 2^64-1, the last value that is
  // still a number when written in digits alone.
  const Case cases[] = {
      {"", Type::Null, ""},
      {"~", Type::Null, "~"},
      {"null", Type::Null, "null"},
      {"NULL", Type::Null, "NULL"},
      {"true", Type::Bool, "true"},
      {"False", Type::Bool, "false"},
      {"yes", Type::String, "yes"},
      {"off", Type::String, "off"},
      {"42", Type::Int, "42"},
      {"-7", Type::Int, "-7"},
      {"+5", Type::Int, "5"},
      {"0x1F", Type::Int, "31"},
      {"010", Type::Int, "8"},
      {"0o17", Type::Int, "15"},
      {"0b101", Type::Int, "5"},
      {"1_000", Type::Int, "1000"},
      {"08", Type::String, "08"},
      {"1__0", Type::String, "1__0"},
      {"18446744073709551615", Type::Uint, "18446744073709551615"},
      {"99999999999999999999999", Type::String, "99999999999999999999999"},
      {"1.5", Type::Float, "1.5"},
      {"1e3", Type::Float, "1000"},
      {".5", Type::Float, "0.5"},
      {"-.inf", Type::Float, "-.inf"},
      {"1e", Type::String, "1e"},
      {"1.2.3.4", Type::String, "1.2.3.4"},
      {"10.0.0.0/8", Type::String, "10.0.0.0/8"},
      {"2001-12-14", Type::String, "2001-12-14"},
      {"0x", Type::String, "0x"},
  };
  for (const auto& c : cases) {
    Node n = ResolvePlain(c.text);
    EXPECT_EQ(n.type(), c.type) << c.text;
    EXPECT_EQ(n.Text(), c.text) << "source text is kept";
    // A node made from the value alone has no source text, so its Text() shows the canonical form:
    // "0x1F" becomes "31". Nulls and strings take the default branch and keep the spelling they
    // were read with.
    Node canon;
    switch (c.type) {
      case Type::Int: canon = Node::Int(n.AsInt()); break;
      case Type::Uint: canon = Node::Uint(n.AsUint()); break;
      case Type::Float: canon = Node::Float(n.AsFloat()); break;
      case Type::Bool: canon = Node::Bool(n.AsBool()); break;
      default: canon = n; break;
    }
    EXPECT_EQ(canon.Text(), c.value) << c.text;
  }
  // Kept out of the table because NaN compares unequal to itself.
  EXPECT_TRUE(std::isnan(ResolvePlain(".nan").AsFloat()));
}

TEST(YamlScalars, QuotedAndTaggedScalars) {
  // Each tag works against what the scalar would be without it: 0x10 stays a text, a quoted "0x10"
  // becomes 16, and 3 becomes a float. A tag outside the standard set leaves a text, even for 12.
  Node n = MustParse(
      "a: '123'\n"
      "b: \"true\"\n"
      "c: !!str 0x10\n"
      "d: !!int \"0x10\"\n"
      "e: !!float 3\n"
      "f: !!bool true\n"
      "g: !custom 12\n");
  EXPECT_TRUE(n.Find("a")->IsString());
  EXPECT_FALSE(n.Find("a")->Plain());
  EXPECT_TRUE(n.Find("b")->IsString());
  EXPECT_EQ(n.Find("c")->Text(), "0x10");
  EXPECT_EQ(n.Find("d")->AsInt(), 16);
  EXPECT_EQ(n.Find("e")->AsFloat(), 3.0);
  EXPECT_TRUE(n.Find("f")->AsBool());
  EXPECT_TRUE(n.Find("g")->IsString());
  EXPECT_NE(ParseError("a: !!int abc\n").find("line 1"), std::string::npos);
}

TEST(YamlDocument, StructureOrderAndMarks) {
  Node n = MustParse(
      "b: 1\n"
      "a:\n"
      "  - x\n"
      "  - {k: v}\n"
      "c:\n");
  ASSERT_TRUE(n.IsMapping());
  // Asserted, not expected, because the KeyAt calls below need three entries.
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n.KeyAt(0).Text(), "b");
  EXPECT_EQ(n.KeyAt(1).Text(), "a");
  EXPECT_EQ(n.KeyAt(2).Text(), "c");
  EXPECT_TRUE(n.Find("c")->IsNull());
  const Node& a = *n.Find("a");
  ASSERT_TRUE(a.IsSequence());
  EXPECT_EQ(a[0].Text(), "x");
  EXPECT_EQ(a[0].mark().line, 3u);
  EXPECT_EQ(a[1].Find("k")->Text(), "v");
  // Pins the numeric values of the kinds, so renumbering them breaks this test even if the names
  // stay.
  EXPECT_EQ(static_cast<int>(a.kind()), 2);
  EXPECT_EQ(static_cast<int>(n.kind()), 4);
  EXPECT_EQ(static_cast<int>(a[0].kind()), 8);
  EXPECT_TRUE(MustParse("").IsNull());
  EXPECT_TRUE(MustParse("# only a comment\n").IsNull());
  EXPECT_TRUE(MustParse("---\na: 1\n...\n").IsMapping());
}

TEST(YamlDocument, AnchorsAliasesAndMergeKeys) {
  Node n = MustParse(
      "base: &base\n"
      "  type: ss\n"
      "  port: 1\n"
      "  udp: true\n"
      "extra: &extra {cipher: aes, port: 2}\n"
      "one:\n"
      "  <<: *base\n"
      "  name: one\n"
      "  port: 443\n"
      "two:\n"
      "  name: two\n"
      "  <<: [*extra, *base]\n"
      "names: &names [a, b]\n"
      "copy: *names\n");
  const Node& one = *n.Find("one");
  ASSERT_EQ(one.size(), 4u);  // type, port, udp from base (at the "<<"), then name
  EXPECT_EQ(one.KeyAt(0).Text(), "type");
  EXPECT_EQ(one.Find("port")->AsInt(), 443) << "explicit keys win over merged ones";
  EXPECT_TRUE(one.Find("udp")->AsBool());
  // The merge key itself is used up and leaves no entry behind.
  EXPECT_EQ(one.Find("<<"), nullptr);
  const Node& two = *n.Find("two");
  // extra stands before base in the sequence, so its port 2 beats the 1 of base.
  EXPECT_EQ(two.Find("port")->AsInt(), 2) << "the earlier merged mapping wins";
  EXPECT_EQ(two.Find("cipher")->Text(), "aes");
  EXPECT_EQ(two.Find("type")->Text(), "ss");
  EXPECT_EQ(*n.Find("copy"), *n.Find("names"));

  // Copies are independent values even though they share storage.
  Node copy = *n.Find("copy");
  copy.Append(Node::String("c"));
  EXPECT_EQ(n.Find("names")->size(), 2u);
  EXPECT_EQ(copy.size(), 3u);

  EXPECT_NE(ParseError("a: {<<: 1}\n").find("map merge requires"), std::string::npos);
  EXPECT_NE(ParseError("a: *nothing\n").find("line 1"), std::string::npos);
  // The alias stands inside the node it names, which has no recorded anchor until its closing
  // bracket.
  EXPECT_NE(ParseError("a: &x [1, *x]\n").find("not complete"), std::string::npos);
}

TEST(YamlDocument, BadInputIsAnErrorWithItsLine) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each want is searched for as a part of the message, so wording that comes from yaml-cpp is
  // matched only by its line prefix. In the third case 0x1 and 1 are the same key. In the invalid
  // UTF-8 case, C3 announces a two-byte character but 28 is no continuation byte.
  const Case cases[] = {
      {"port: 1\nsocks: 2\nport: 3\n",
       "yaml: line 3: mapping key \"port\" already defined at line 1"},
      {"a:\n  x: 1\n  x: 2\n", "yaml: line 3: mapping key \"x\" already defined at line 2"},
      {"{a: 1, 0x1: 2, 1: 3}", "mapping key \"1\" already defined"},
      {"a: [1, 2\n", "yaml: line"},
      {"a: b: c\n", "yaml: line 1"},
      {"a: 1\n---\nb: 2\n", "more than one document"},
      {"\"unterminated\n", "yaml: line 1: found a quoted scalar without its closing quote"},
      {"a: 'x\nb: 1\n", "yaml: line 1: found a quoted scalar"},
      {"a: \"x\\\"\n", "yaml: line 1: found a quoted scalar"},
      {"a: ok\nb: caf\xc3\x28\n", "yaml: line 2: invalid UTF-8 in a scalar"},
      {",ULL\n :1,ULL\n ", "yaml: line 1: did not find expected node content"},
  };
  for (const auto& c : cases) {
    std::string err = ParseError(c.text);
    EXPECT_NE(err.find(c.want), std::string::npos) << c.text << " gave: " << err;
  }
  EXPECT_TRUE(Parse("a: 1\n---\n").ok()) << "an empty trailing document is harmless";
}

TEST(YamlDocument, NestingAndAliasExpansionAreBounded) {
  // Nesting this deep has to end in an ordinary error and not exhaust the stack.
  EXPECT_NE(ParseError(std::string(5000, '[')).find("yaml: line"), std::string::npos);
  // Each level doubles the walkable size; the expansion guard stops it long before memory does.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each sequence names the one before it ten times, so the walkable size grows about tenfold per
  // level. The default allowance of 400,000 is passed while a5 is being read, well before the last
  // level.
  for (int i = 1; i < 12; ++i) {
    std::string p = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p + "," + p + "," + p +
            "," + p + "," + p + "," + p + "," + p + "," + p + "," + p + "," + p + "]\n";
  }
  EXPECT_NE(ParseError(bomb).find("excessive aliasing"), std::string::npos);
  // A bound on the nodes spelled out: a document at the bound reads, one node past it does not
  // (a mapping of 2 entries is 5 nodes).
  ParseLimits limits;
  limits.max_nodes = 5;
  EXPECT_TRUE(Parse("a: 1\nb: 2\n", limits).ok());
  // Six nodes: the mapping, the keys a and b, the value 1, the sequence and the 2 inside it.
  auto over = Parse("a: 1\nb: [2]\n", limits);
  ASSERT_FALSE(over.ok());
  EXPECT_NE(over.error().Text().find("document has more than 5 nodes"), std::string::npos)
      << over.error().Text();
}

TEST(YamlEmit, RoundTripsThroughText) {
  // The quoted entries look like a number, a boolean and a null, so Emit has to quote them again
  // or they would come back with another type. The rest covers an empty text, infinity, nested
  // collections and an integer beyond the signed range.
  Node n = MustParse(
      "name: \"123\"\n"
      "empty: ''\n"
      "t: 'true'\n"
      "n: ~\n"
      "list: [1, 2.5, 3.0, -1e300, .inf, -3, text, 'null']\n"
      "nested: {a: {b: [x]}}\n"
      "big: 18446744073709551615\n");
  auto back = Parse(Emit(n));
  ASSERT_TRUE(back.ok()) << back.error().Text() << "\n" << Emit(n);
  EXPECT_EQ(*back, n) << Emit(n);
}

TEST(YamlJson, JsonBuildsTheSameTree) {
  auto j = ParseJson(R"({"b": 1, "a": [true, null, 2.5, "x"], "u": 18446744073709551615})");
  ASSERT_TRUE(j.ok()) << j.error().Text();
  Node y = MustParse("b: 1\na: [true, null, 2.5, x]\nu: 18446744073709551615\n");
  // Compares whole trees, so the integer, the float, the null and the value beyond int64 must get
  // the same types from both readers.
  EXPECT_EQ(*j, y);
  EXPECT_EQ(j->KeyAt(0).Text(), "b");
  EXPECT_EQ(FromJson(ToJson(y)), y);
  EXPECT_FALSE(ParseJson("{\"a\": ").ok());
  // Deep nesting must be refused by the JSON reader too.
  EXPECT_FALSE(ParseJson(std::string(3000, '[')).ok());
}

TEST(YamlNumbers, ParsersTestTheWidth) {
  EXPECT_EQ(*ParseInt("0x1F"), 31);
  // Eight signed bits run from -128 to 127, so 0x80 fits with a minus sign and fails without one.
  EXPECT_EQ(*ParseInt("-0x80", 8), -128);
  EXPECT_FALSE(ParseInt("0x80", 8).ok());
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_FALSE(ParseInt("9223372036854775808").ok());
  EXPECT_EQ(*ParseUint("65535", 16), 65535u);
  // 65979 is 65536 + 443, so a parser that wrapped to 16 bits would return 443.
  EXPECT_EQ(ParseUint("65979", 16).error().Text(), "value \"65979\" out of range");
  EXPECT_FALSE(ParseUint("-1").ok());
  EXPECT_FALSE(ParseUint("+1").ok());
  EXPECT_EQ(*ParseUint("0x_ff"), 255u);
  EXPECT_FALSE(ParseInt("_1").ok());
  EXPECT_FALSE(ParseInt("1_").ok());
  EXPECT_FALSE(ParseInt("").ok());
  EXPECT_FALSE(ParseInt("-").ok());
  EXPECT_EQ(*ParseInt("0"), 0);
  EXPECT_EQ(*ParseFloat("1.5"), 1.5);
  EXPECT_EQ(*ParseFloat("+2e3"), 2000.0);
  // The largest 32-bit float is about 3.4e38, so 1e39 overflows there and fits 64 bits.
  EXPECT_FALSE(ParseFloat("1e39", 32).ok());
  EXPECT_TRUE(ParseFloat("1e39", 64).ok());
  EXPECT_FALSE(ParseFloat("1e999").ok());
  // Too small a number is not an error: it rounds to zero, while 1e999 above fails.
  EXPECT_EQ(*ParseFloat("1e-999"), 0.0);
  EXPECT_FALSE(ParseFloat("abc").ok());
  EXPECT_EQ(FormatFloatExponent(1.5), "1.5E+00");
  EXPECT_EQ(FormatFloatExponent(100), "1E+02");
  EXPECT_EQ(FormatFloatExponent(0.25), "2.5E-01");
  EXPECT_EQ(FormatFloatExponent(-1e-300), "-1E-300");
  EXPECT_EQ(FormatFloatExponent(0.1, 32), "1E-01");
}

}  // namespace
}  // namespace torvane::yaml::yaml_test
