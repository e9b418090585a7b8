/*
 * Checks how domain names are split and validated, then what DomainTrie finds, lists and reports
 * as empty. The wildcard table runs its queries both before and after Optimize, since compacting
 * must not change an answer. Most tests store strings, so that a lookup shows which of several
 * matching patterns won. The last test uses a presence-only trie with a name of some 200,000
 * labels and also converts it to a DomainSet.
 */
#include "core/rules/trie/domain_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace torvane::trie::domain_trie_test {
namespace {

using Trie = DomainTrie<std::string>;

// The value found for a name, or "-" when nothing matches.
std::string Find(const Trie& t, std::string_view name) {
  // No test stores "-" as a value, so that text can stand for "no match" in the expectation
  // tables.
  const Trie::Node* n = t.Search(name);
  return n == nullptr ? "-" : n->Data();
}

// Parts come back in written order, lower-cased beyond ASCII too, and the trie then inserts them
// from the last one. An empty part is accepted only in front, where it is the dot wildcard, so a
// trailing dot or a double dot makes the name invalid.
TEST(DomainTrieTest, ValidAndSplit) {
  struct Case {
    const char* name;
    bool ok;
    std::vector<std::string> parts;
  } cases[] = {
      {"example.com", true, {"example", "com"}},
      {"EXAMPLE.Com", true, {"example", "com"}},
      {".example.com", true, {"", "example", "com"}},
      {"+.example.com", true, {"+", "example", "com"}},
      {"*", true, {"*"}},
      {"localhost", true, {"localhost"}},
      {"ÄÖ.Example", true, {"äö", "example"}},
      {"example.com.", false, {}},
      {" example.com", false, {}},
      {"example.com\t", false, {}},
      {"\u00a0example.com", false, {}},  // no-break space counts as white space
      {"example.com\u3000", false, {}},
      {"a..example.com", false, {}},
      {"", false, {}},
      {".", false, {}},
      {"example.", false, {}},
  };
  for (const Case& c : cases) {
    SplitDomain s = ValidAndSplitDomain(c.name);
    EXPECT_EQ(s.ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s.parts, c.parts) << c.name;
    }
  }
}

TEST(DomainTrieTest, InvalidNamesAreRefusedAndChangeNothing) {
  Trie t;
  for (const char* bad : {"example.com.", " example.com", "a..example.com", ""}) {
    Error err = t.Insert(bad, "x");
    EXPECT_TRUE(Is(err, ErrInvalidDomain)) << bad;
    EXPECT_EQ(err.Text(), "invalid domain");
    EXPECT_EQ(t.Search(bad), nullptr) << bad;
  }
  // Insert validates before it creates any node, so even the root must still be without children
  // after the refused names.
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_TRUE(IsEmpty(&t));
  // The type has to be spelled out, because a bare nullptr gives the compiler nothing to deduce T
  // from.
  EXPECT_TRUE(IsEmpty<Empty>(nullptr));
}

// An exact child that leads nowhere does not end the search. With ".b.com" = D and "*.com" = S,
// looking up "b.com" reaches node "b", which ends no name, so the search goes back to "com" and
// takes "*", giving S. "x.b.com" finds D below "b" and never tries "*".
TEST(DomainTrieTest, WildcardMeaning) {
  struct Case {
    // A vector keeps the order given, which matters where a name is inserted twice and the later
    // value must win.
    std::vector<std::pair<std::string, std::string>> inserted;  // in insertion order
    std::map<std::string, std::string> expect;                  // name -> value, "-" for no match
  } cases[] = {
      {{{"example.com", "A"}},
       {{"example.com", "A"}, {"Example.COM", "A"}, {"a.example.com", "-"}, {"com", "-"}}},
      {{{"EXAMPLE.com", "A"}}, {{"example.com", "A"}}},
      {{{"*.example.com", "A"}},
       {{"a.example.com", "A"}, {"example.com", "-"}, {"a.b.example.com", "-"}}},
      {{{".example.com", "A"}},
       {{"a.example.com", "A"},
        {"a.b.example.com", "A"},
        {"example.com", "-"},
        {".example.com", "-"}}},
      {{{"+.example.com", "C"}},
       {{"example.com", "C"},
        {"a.b.example.com", "C"},
        {"xexample.com", "-"},
        {".example.com", "-"}}},
      {{{"*", "S"}}, {{"localhost", "S"}, {"a.b", "-"}}},
      {{{"+", "P"}}, {{"localhost", "P"}, {"a.b.c", "P"}}},
      {{{"a.*.example.com", "A"}}, {{"a.x.example.com", "A"}, {"b.x.example.com", "-"}}},
      // A "+" that is not first, and a "*" inside a label, are plain labels.
      {{{"a.+.com", "A"}, {"x*.com", "B"}},
       {{"a.+.com", "A"}, {"a.b.com", "-"}, {"x*.com", "B"}, {"xy.com", "-"}}},
      // Exact label first, then "*", then the dot wildcard.
      {{{"*.example.com", "A"}, {"a.example.com", "B"}},
       {{"a.example.com", "B"}, {"x.example.com", "A"}}},
      {{{"*.example.com", "A"}, {"+.example.com", "C"}},
       {{"x.example.com", "A"}, {"x.y.example.com", "C"}, {"example.com", "C"}}},
      {{{"*.b.com", "A"}, {"a.*.com", "B"}},
       {{"a.b.com", "A"}, {"a.x.com", "B"}, {"y.x.com", "-"}}},
      {{{"+.b.com", "E"}, {"a.*.com", "B"}}, {{"a.b.com", "E"}}},
      // The exact branch wins with a dot wildcard found deeper.
      {{{".b.com", "D"}, {"*.com", "S"}}, {{"x.b.com", "D"}, {"b.com", "S"}}},
      // Inserting again replaces the value.
      {{{"example.com", "A"}, {"Example.com", "B"}}, {{"example.com", "B"}}},
  };
  for (const Case& c : cases) {
    Trie t;
    for (const auto& [name, value] : c.inserted) ASSERT_FALSE(t.Insert(name, value)) << name;
    for (int round = 0; round < 2; ++round) {  // after Optimize every answer stays the same
      for (const auto& [name, value] : c.expect) {
        EXPECT_EQ(Find(t, name), value)
            << name << " with " << c.inserted.begin()->first << (round ? " (optimized)" : "");
      }
      // Runs after the first round's queries, so the second round sees the compacted trie.
      t.Optimize();
    }
  }
}

TEST(DomainTrieTest, Foreach) {
  auto names = [](const Trie& t) {
    // The walk follows unordered maps, so names are collected in a sorted set and compared without
    // regard to order.
    std::set<std::string> out;
    t.Foreach([&](std::string_view name, const std::string&) {
      out.emplace(name);
      return true;
    });
    return out;
  };
  Trie a;
  ASSERT_FALSE(a.Insert("+.example.com", "x"));
  EXPECT_EQ(names(a), (std::set<std::string>{"example.com", "+.example.com"}));

  Trie b;
  ASSERT_FALSE(b.Insert(".example.com", "x"));
  ASSERT_FALSE(b.Insert("*.a.org", "y"));
  ASSERT_FALSE(b.Insert("localhost", "z"));
  // "+" splits into a single part, so its parent name has no labels and marks the root itself. The
  // walk does not report the root, so "+" must appear once, from the root's empty-label child.
  ASSERT_FALSE(b.Insert("+", "w"));
  EXPECT_EQ(names(b), (std::set<std::string>{"+.example.com", "*.a.org", "localhost", "+"}));

  // The visitor's false ends the whole walk.
  int visits = 0;
  // Four names are stored and the second visit returns false, so a count above 2 would mean that
  // the walk went on.
  b.Foreach([&](std::string_view, const std::string&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

TEST(DomainTrieTest, IsEmpty) {
  Trie t;
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.NewDomainSet(), nullptr);
  ASSERT_FALSE(t.Insert("+", ""));
  EXPECT_FALSE(t.IsEmpty());  // one inline child counts
  // A second child moves the inline one into a map and clears the inline slot, so from here
  // IsEmpty has to look in the map. Optimize keeps a map, as there are three entries.
  ASSERT_FALSE(t.Insert("a", ""));
  ASSERT_FALSE(t.Insert("b", ""));
  t.Optimize();
  EXPECT_FALSE(t.IsEmpty());
}

// Very long names must not exhaust the stack of a small task: nothing recurses over labels.
TEST(DomainTrieTest, DeepNames) {
  // Builds 200,000 "a" labels before "com", which is one node per label and a chain as deep as the
  // name.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a.";
  deep += "com";
  DomainTrie<> t;
  ASSERT_FALSE(t.Insert(deep));
  // Shares the whole chain of the first name and adds a single "*" node at its end.
  ASSERT_FALSE(t.Insert("*." + deep));
  EXPECT_NE(t.Search(deep), nullptr);
  EXPECT_NE(t.Search("x." + deep), nullptr);
  // The node for "a.a.com" exists on the way to the deep name but ends no name itself, so it must
  // not count as a match.
  EXPECT_EQ(t.Search("a.a.com"), nullptr);
  int count = 0;
  // The count is positive after each increment, so the visitor never stops the walk and both names
  // are counted.
  t.Foreach([&](std::string_view, const Empty&) { return ++count > 0; });
  EXPECT_EQ(count, 2);
  auto set = t.NewDomainSet();
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(set->Has("x." + deep));
}

}  // namespace
}  // namespace torvane::trie::domain_trie_test
