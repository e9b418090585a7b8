/*
 * Checks that a map iterates in insertion order through overwrites, deletes, moves, JSON and YAML.
 * The tests build a small map, change it through one group of operations and compare the whole key
 * sequence, so a misplaced pair shows even when its value is right. Failing calls are checked for
 * their exact text and for what they leave in the map.
 */
#include "core/common/containers/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/containers/orderedmap/json.h"

namespace torvane::orderedmap::orderedmap_test {
namespace {

using Map = OrderedMap<std::string, int>;

// Walks the map forwards only; the Prev link is checked separately in the first test.
std::vector<std::string> Keys(const Map& m) {
  std::vector<std::string> ks;
  for (const auto& p : m) ks.push_back(p.Key);
  return ks;
}

using V = std::vector<std::string>;

TEST(OrderedMapTest, SetKeepsFirstPlaceDeleteForgetsIt) {
  Map m;
  // Set returns the value it replaced and whether the key was there: (0, false) for a new key,
  // then (1, true) when 3 replaces 1.
  EXPECT_EQ(m.Set("a", 1), std::make_pair(0, false));
  m.Set("b", 2);
  EXPECT_EQ(m.Set("a", 3), std::make_pair(1, true));
  EXPECT_EQ(Keys(m), (V{"a", "b"}));
  EXPECT_EQ(m.Get("a"), std::make_pair(3, true));
  EXPECT_EQ(m.Value("zz"), 0);
  EXPECT_EQ(m.Delete("a"), std::make_pair(3, true));
  EXPECT_EQ(m.Delete("a"), std::make_pair(0, false));
  // The delete gave up the old place, so "a" now goes behind "b".
  m.Set("a", 4);
  EXPECT_EQ(Keys(m), (V{"b", "a"}));
  EXPECT_EQ(m.Len(), 2);
  EXPECT_EQ(m.Oldest()->Next(), m.Newest());
  EXPECT_EQ(m.Newest()->Prev(), m.Oldest());
  EXPECT_EQ(m.Newest()->Next(), nullptr);
  // One call mixes a new key with a present one: "c" is appended, "b" changes value in place.
  m.AddPairs(std::make_pair(std::string("c"), 5), std::make_pair(std::string("b"), 6));
  EXPECT_EQ(Keys(m), (V{"b", "a", "c"}));
  EXPECT_EQ(m.Value("b"), 6);
  // The copy has its own pairs, so adding "d" leaves the source at three.
  Map copy = m;
  copy.Set("d", 7);
  EXPECT_EQ(Keys(copy), (V{"b", "a", "c", "d"}));
  EXPECT_EQ(m.Len(), 3);
}

TEST(OrderedMapTest, Moves) {
  struct Case {
    const char* op;
    const char* key;
    const char* mark;
    V want;
  };
  // Every row starts from a, b, c. For the first, taking out "a" leaves b, c, and putting it
  // before "c" gives b, a, c. Rows whose key is already in place, or is its own mark, must succeed
  // and change nothing.
  const Case cases[] = {
      {"before", "a", "c", {"b", "a", "c"}}, {"after", "c", "a", {"a", "c", "b"}},
      {"before", "a", "b", {"a", "b", "c"}}, {"after", "b", "a", {"a", "b", "c"}},
      {"before", "c", "a", {"c", "a", "b"}}, {"after", "a", "c", {"b", "c", "a"}},
      {"before", "b", "b", {"a", "b", "c"}}, {"front", "c", "", {"c", "a", "b"}},
      {"back", "a", "", {"b", "c", "a"}},
  };
  for (const Case& c : cases) {
    Map m;
    m.Set("a", 1);
    m.Set("b", 2);
    m.Set("c", 3);
    std::string op = c.op;
    // Any op other than the first three falls through to MoveToBack, so a new kind of row needs
    // its own branch here.
    Error err = op == "before"  ? m.MoveBefore(c.key, c.mark)
                : op == "after" ? m.MoveAfter(c.key, c.mark)
                : op == "front" ? m.MoveToFront(c.key)
                                : m.MoveToBack(c.key);
    EXPECT_FALSE(err) << op << " " << c.key;
    EXPECT_EQ(Keys(m), c.want) << op << " " << c.key << " " << c.mark;
  }

  Map m;
  m.Set("a", 1);
  m.Set("b", 2);
  m.Set("c", 3);
  Error err = m.MoveBefore("a", "x");
  EXPECT_EQ(err.Text(), "missing key: x");
  EXPECT_TRUE(Is(err, ErrKeyNotFound));
  // With both keys missing, the error names the key to be moved, not the mark.
  EXPECT_EQ(m.MoveAfter("y", "x").Text(), "missing key: y");
  EXPECT_EQ(Keys(m), (V{"a", "b", "c"}));
  // The order becomes c, a, b, which makes "b" the newest.
  Result<int> got = m.GetAndMoveToFront("c");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3);
  EXPECT_EQ(m.Oldest()->Key, "c");
  EXPECT_EQ(m.Newest()->Key, "b");
  EXPECT_EQ(m.GetAndMoveToBack("q").error().Text(), "missing key: q");
  OrderedMap<int, int> ints;
  EXPECT_EQ(ints.MoveToFront(42).Text(), "missing key: 42");
}

TEST(OrderedMapTest, JsonKeepsDocumentOrder) {
  Map m;
  ASSERT_FALSE(UnmarshalJSON(m, R"({"b": 1, "a": 2, "c": 3})"));
  EXPECT_EQ(Keys(m), (V{"b", "a", "c"}));
  EXPECT_EQ(*MarshalJSON(&m), R"({"b":1,"a":2,"c":3})");

  Map dup;
  // A repeated key acts like a second Set: first place, last value.
  ASSERT_FALSE(UnmarshalJSON(dup, R"({"a": 1, "b": 2, "a": 3})"));
  EXPECT_EQ(Keys(dup), (V{"a", "b"}));
  EXPECT_EQ(dup.Value("a"), 3);

  Map empty;
  EXPECT_FALSE(UnmarshalJSON(empty, "{}"));
  EXPECT_EQ(empty.Len(), 0);
  EXPECT_EQ(*MarshalJSON(&empty), "{}");
  // The cast gives the null pointer a map type from which the template can be deduced.
  EXPECT_EQ(*MarshalJSON(static_cast<const Map*>(nullptr)), "null");
  EXPECT_EQ(UnmarshalJSON(empty, "[1, 2]").Text(), "expect JSON object open with '{'");
  EXPECT_TRUE(UnmarshalJSON(empty, "{\"a\": ").Text().size() > 0);
  Error bad = UnmarshalJSON(empty, R"({"x": 1, "y": "text"})");
  EXPECT_TRUE(bad);
  EXPECT_EQ(Keys(empty), V{"x"});  // the pairs set before the error stay

  // Decoding adds to what the map already holds instead of replacing it.
  Map kept;
  kept.Set("z", 0);
  ASSERT_FALSE(UnmarshalJSON(kept, R"({"y": 1})"));
  EXPECT_EQ(Keys(kept), (V{"z", "y"}));

  // Characters special in HTML are escaped in keys as well as in values.
  OrderedMap<std::string, std::string> html;
  html.Set("<k>", "a&b");
  EXPECT_EQ(*MarshalJSON(&html), R"({"\u003ck\u003e":"a\u0026b"})");

  // Integer keys travel as quoted JSON strings and are parsed back, sign included.
  OrderedMap<int64_t, Json> ints;
  ASSERT_FALSE(UnmarshalJSON(ints, R"({"20": [1], "-3": {"n": null}})"));
  EXPECT_EQ(*MarshalJSON(&ints), R"({"20":[1],"-3":{"n":null}})");
  EXPECT_EQ(UnmarshalJSON(ints, R"({"x1": 1})").Text(), "invalid integer key: \"x1\"");
}

// The shape of node that the YAML layer hands over.
struct FakeNode {
  // The tests expect 4 to be accepted as a mapping, and 2 and 8 to be refused with the number in
  // the message.
  int k;
  std::vector<std::pair<std::string, int>> entries;
  int kind() const { return k; }
  size_t size() const { return entries.size(); }
  const std::string& KeyAt(size_t i) const { return entries[i].first; }
  int ValueAt(size_t i) const { return entries[i].second; }
};

TEST(OrderedMapTest, YamlHooks) {
  auto key = [](const std::string& k) -> Result<std::string> { return k; };
  // Refusing negative numbers lets a test fail in the middle of a mapping.
  auto value = [](int v, int& into) {
    into = v;
    return v < 0 ? Error::New("negative") : Error();
  };
  Map m;
  ASSERT_FALSE(m.UnmarshalYAML(FakeNode{4, {{"b", 1}, {"a", 2}, {"c", 3}}}, key, value));
  EXPECT_EQ(Keys(m), (V{"b", "a", "c"}));
  std::vector<std::string> emitted;
  ASSERT_FALSE(
      m.MarshalYAML([&](const std::string& k, int) { return emitted.push_back(k), Error(); }));
  EXPECT_EQ(emitted, (V{"b", "a", "c"}));
  EXPECT_EQ(m.UnmarshalYAML(FakeNode{8, {}}, key, value).Text(),
            "pipeline must contain YAML mapping, has 8");
  EXPECT_EQ(m.UnmarshalYAML(FakeNode{2, {}}, key, value).Text(),
            "pipeline must contain YAML mapping, has 2");
  // Decoding stops at "y": "x" stays, and "z" is not added.
  Map partial;
  EXPECT_EQ(partial.UnmarshalYAML(FakeNode{4, {{"x", 1}, {"y", -1}, {"z", 2}}}, key, value).Text(),
            "negative");
  EXPECT_EQ(Keys(partial), V{"x"});
}

}  // namespace
}  // namespace torvane::orderedmap::orderedmap_test
