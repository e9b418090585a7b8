/*
 * Checks DomainSet in three ways: against fixed tables of names, against the trie it is built
 * from, and through its binary image. Sets that are not read from an image come out of a
 * DomainTrie, so these tests also cover the trie's walk and DomainSet::Build. The image tests
 * write a set, then read the bytes back whole or damaged at computed offsets, and compare the
 * names, the answers or the error. One image is put together by hand, because its node numbering
 * is the point of the test.
 */
#include "core/rules/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/rules/trie/domain_trie.h"
#include "core/rules/trie/image_io.h"

namespace torvane::trie::domain_set_test {
namespace {

// Going through the trie gives Build the forms that the walk reports: ".example.com" arrives as
// "+.example.com", and "+.example.com" arrives as two names. The result is nullptr when the list
// is empty.
std::unique_ptr<DomainSet> SetOf(std::initializer_list<const char*> names) {
  DomainTrie<> t;
  for (const char* n : names) EXPECT_FALSE(t.Insert(n)) << n;
  // An Error tests true on failure, so a refused name is recorded here and the remaining names are
  // still inserted.
  return t.NewDomainSet();
}

std::vector<std::string> Names(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](std::string_view n) {
    out.emplace_back(n);
    return true;
  });
  return out;
}

std::vector<uint8_t> Image(const DomainSet& s) {
  // WriteBin appends, so starting from an empty vector puts the version byte at offset 0, which
  // the offset arithmetic in BadImages relies on.
  std::vector<uint8_t> out;
  s.WriteBin(out);
  return out;
}

// The "others" are mostly near misses. "xexample.com" ends in the same bytes as "example.com" but
// not at a label boundary, and "b.x.example.com" has one label too many for "*.example.com" while
// it differs from the stored "a.x.example.com".
TEST(DomainSetTest, Membership) {
  struct Case {
    std::initializer_list<const char*> stored;
    std::vector<std::string> members, others;
  } cases[] = {
      {{"example.com", "+.example.com"},
       {"example.com", "a.example.com", "a.b.example.com", "A.Example.COM"},
       {"xexample.com", "com", "example.org", ""}},
      {{".example.com"}, {"a.example.com", "x.y.example.com"}, {"example.com"}},
      {{"*.example.com"}, {"a.example.com", "A.EXAMPLE.com"}, {"example.com", "a.b.example.com"}},
      {{"*.example.com", "a.x.example.com"},
       {"x.example.com", "a.x.example.com"},
       {"b.x.example.com"}},
      {{"*.b.com", "a.c.com"}, {"a.b.com", "a.c.com"}, {"a.b.b.com", "b.c.com"}},
      {{"*"}, {"localhost", "x"}, {"a.b"}},
      {{"+"}, {"localhost", "a.b.c"}, {""}},
      {{"a.*.*.com"}, {"a.x.y.com"}, {"a.x.com", "b.x.y.com"}},
      {{"bücher.de"}, {"BÜCHER.de"}, {"bucher.de"}},
      // "*" and "+" inside a label are plain bytes, as they are in the trie.
      {{"+a.com", "*a.com", "x+.com", "b*.com"},
       {"+a.com", "*a.com", "x+.com", "b*.com"},
       {"ba.com", "xa.com", "a.com", "bb.com", "y.x.com"}},
  };
  for (const Case& c : cases) {
    auto set = SetOf(c.stored);
    ASSERT_NE(set, nullptr);
    for (const std::string& m : c.members)
      EXPECT_TRUE(set->Has(m)) << m << " in " << *c.stored.begin();
    for (const std::string& o : c.others)
      EXPECT_FALSE(set->Has(o)) << o << " in " << *c.stored.begin();
  }
  // The free function takes the absent set, which is how "no names" is represented, and answers
  // false without a lookup.
  EXPECT_FALSE(MatchDomain(nullptr, "example.com"));
}

TEST(DomainSetTest, ForeachOrderAndStop) {
  auto set = SetOf({"b.com", "a.com", "*.com"});
  // The order is that of the reversed texts: "moc.*", "moc.a", "moc.b", as '*' sorts before the
  // letters. Insertion order plays no part.
  EXPECT_EQ(Names(*set), (std::vector<std::string>{"*.com", "a.com", "b.com"}));
  auto wild = SetOf({"+.example.com", "bücher.de"});
  // "ed." sorts before "moc.", which puts the .de name first. "example.com" precedes its "+." form
  // because its reversed text is a prefix of the other.
  EXPECT_EQ(Names(*wild), (std::vector<std::string>{"bücher.de", "example.com", "+.example.com"}));
  int visits = 0;
  // The visitor returns true at the first name and false at the second, so the third must not be
  // visited.
  set->Foreach([&](std::string_view) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
}

// The set answers as the trie it was built from, for every wildcard form and mixture.
TEST(DomainSetTest, AgreesWithTrie) {
  // The fixed seed repeats the same names on every run, so a reported round can be reproduced.
  // Taking the remainder avoids the standard distributions, whose results differ between
  // libraries.
  std::mt19937 rng(7);
  // Few, short labels make queries hit stored names often. "ab" beside "a" and "b" catches a match
  // that stops inside a label.
  const std::vector<std::string> labels = {"a", "b", "ab", "com", "x"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto randomName = [&](bool pattern) {
    std::string name;
    const size_t count = 1 + pick(4);
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) name += '.';
      if (pattern && i == 0 && pick(4) == 0) {
        name += pick(2) ? "+" : "";  // "+.rest" or ".rest"
        // A lone empty label would be the empty name, which the trie refuses, so a one-label dot
        // wildcard is always written "+".
        if (count == 1) name = "+";
      } else if (pattern && pick(5) == 0) {
        name += "*";
      } else {
        name += labels[pick(labels.size())];
      }
    }
    return name;
  };
  for (int round = 0; round < 200; ++round) {
    DomainTrie<> trie;
    const size_t stored = 1 + pick(8);
    // Repeated names are harmless, since inserting one again only replaces its value.
    for (size_t i = 0; i < stored; ++i) (void)trie.Insert(randomName(true));
    auto set = trie.NewDomainSet();
    ASSERT_NE(set, nullptr);
    auto image = Image(*set);
    auto read = ReadDomainSetBin(image);
    ASSERT_TRUE(read.ok()) << read.error().Text();
    for (int q = 0; q < 40; ++q) {
      // Queries are made without wildcards, of one to four labels like the stored patterns, so
      // both answers occur at each depth.
      const std::string name = randomName(false);
      const bool want = trie.Search(name) != nullptr;
      ASSERT_EQ(set->Has(name), want) << name << " round " << round;
      ASSERT_EQ((*read)->Has(name), want) << name;
    }
  }
}

TEST(DomainSetTest, ImageRoundTrip) {
  auto set = SetOf({"example.com", "+.example.org", "*.b.com", "a.*.c.net", "bücher.de"});
  const auto image = Image(*set);
  ASSERT_EQ(image[0], 1);
  size_t consumed = 0;
  std::vector<uint8_t> withTail = image;
  withTail.push_back(0xAB);  // the reader reads no further than the image
  auto read = ReadDomainSetBin(withTail, &consumed);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(consumed, image.size());
  // Writing the read set again must give the same bytes, which shows that reading kept the three
  // arrays unchanged.
  EXPECT_EQ(Image(**read), image);
  EXPECT_EQ(Names(**read), Names(*set));
  for (const char* n : {"example.com", "x.example.org", "example.org", "a.b.com", "a.x.c.net",
                        "b.x.c.net", "BÜCHER.DE", "other.com"}) {
    // The original set is the reference here, so this checks only that reading changes no answer.
    EXPECT_EQ((*read)->Has(n), set->Has(n)) << n;
  }
}

// Images with the three counts patched, cut short, or with arrays that do not form a set.
TEST(DomainSetTest, BadImages) {
  auto set = SetOf({"a.com", "b.com"});
  const auto good = Image(*set);
  // Offsets of the three counts in this image.
  ImageReader r(good);
  (void)r.U8();
  const size_t leavesAt = 1;
  const uint64_t n1 = *r.U64();
  // One version byte, the 8-byte leaves count, then n1 words of 8 bytes. With n1 = 1 the bitmap
  // count starts at 17.
  const size_t bitmapAt = 9 + 8 * n1;
  const uint64_t n2 = ImageReader(std::span(good).subspan(bitmapAt)).TakeU64();
  const size_t labelsAt = bitmapAt + 8 + 8 * n2;

  auto patched = [&](size_t at, uint64_t value) {
    auto img = good;
    // Writes the count big-endian, highest byte first: i = 0 shifts by 56 and i = 7 by 0. A value
    // of -3 becomes seven FF bytes and FD, which the reader must take as negative.
    for (int i = 0; i < 8; ++i) img[at + i] = static_cast<uint8_t>(value >> (56 - 8 * i));
    return img;
  };
  auto withByte = [&](size_t at, uint8_t value) {
    auto img = good;
    img[at] = value;
    return img;
  };
  // For short data the expected error depends on where it ends: EOF_ when nothing is left at the
  // start of a count or an array, UnexpectedEOF when part of it is there. In "labels count one
  // short", the size minus labelsAt minus 8 is the true count, so minus 9 drops one label.
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    Error want;
  } cases[] = {
      {"version 2", withByte(0, 2), ErrVersionInvalid},
      {"leaves count 0", patched(leavesAt, 0), ErrLengthInvalid},
      {"negative bitmap count", patched(bitmapAt, uint64_t(-3)), ErrLengthInvalid},
      {"labels count 0", patched(labelsAt, 0), ErrLengthInvalid},
      {"huge leaves count", patched(leavesAt, uint64_t{1} << 60), errors::UnexpectedEOF},
      {"huge labels count", patched(labelsAt, INT64_MAX), errors::UnexpectedEOF},
      {"labels count one short", patched(labelsAt, good.size() - labelsAt - 9), ErrLengthInvalid},
      {"empty", {}, errors::EOF_},
      {"only the version", {1}, errors::EOF_},
      {"cut in a count", std::vector<uint8_t>(good.begin(), good.begin() + 5),
       errors::UnexpectedEOF},
      {"cut before labels", std::vector<uint8_t>(good.begin(), good.begin() + labelsAt + 8),
       errors::EOF_},
      {"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1),
       errors::UnexpectedEOF},
      {"bitmap all zeros",
       [&] {
         auto img = good;
         // Starts after the 8-byte count, so only the bitmap words change. Without a 1 bit no node
         // is ever closed.
         for (size_t i = bitmapAt + 8; i < labelsAt; ++i) img[i] = 0;
         return img;
       }(),
       ErrLengthInvalid},
      {"bitmap all ones",
       [&] {
         auto img = good;
         for (size_t i = bitmapAt + 8; i < labelsAt; ++i) img[i] = 0xFF;
         return img;
       }(),
       {}},
      {"labels descending",
       [&] {
         auto img = good;
         std::swap(img[good.size() - 1], img[good.size() - 2]);  // the last node's two labels
         return img;
       }(),
       ErrLengthInvalid},
  };
  for (const Case& c : cases) {
    auto read = ReadDomainSetBin(c.image);
    // An empty `want` means that either outcome is allowed, and the test then only exercises
    // whatever set was accepted.
    if (!c.want) {
      // Accepted images must still be safe to use.
      if (read.ok()) {
        (void)(*read)->Has("a.com");
        (void)Names(**read);
      }
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_TRUE(Is(read.error(), c.want)) << c.what << ": " << read.error().Text();
  }
}

// A child numbered before its parent would make walks loop; such images are refused.
TEST(DomainSetTest, LoopingImageRefused) {
  // Node 0 has no labels, node 1 has one label leading to node 1 again: bitmap bits "1 0 1".
  std::vector<uint8_t> img = {1};
  // Each array is preceded by its count, here 1 every time: one leaves word, one bitmap word, one
  // label byte. The sizes are therefore valid, and only the shape of the trie can cause the
  // refusal.
  AppendU64(img, 1);
  AppendU64(img, 0b10);  // leaves: node 1
  AppendU64(img, 1);
  // Bit 0 closes node 0, bit 1 is node 1's label and bit 2 closes node 1. The label is the first 0
  // bit, and the k-th 0 bit leads to node k, so node 1 is its own child.
  AppendU64(img, 0b101);
  AppendU64(img, 1);
  img.push_back('a');
  auto read = ReadDomainSetBin(img);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(Is(read.error(), ErrLengthInvalid));
}

}  // namespace
}  // namespace torvane::trie::domain_set_test
