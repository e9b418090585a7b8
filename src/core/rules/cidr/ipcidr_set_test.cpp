/*
 * Checks the address set from three sides: the ranges and prefixes left after merging, the answers
 * to lookups, and the binary image. The small helpers turn a set into strings or bytes, so that
 * most expectations compare plain literals. Two randomised tests instead compare lookups with a
 * scan over the prefixes that were added, which needs neither sorting nor merging. The image tests
 * cover the exact bytes, the error for each kind of damage, and the clean-up of ranges that a
 * merged set would not write. Lookups on a filled set come after Merge, which the image reader
 * calls by itself.
 */
#include "core/rules/cidr/ipcidr_set.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace torvane::cidr::ipcidr_set_test {
namespace {

// Dereferences the parse result unchecked, so it is meant for literals known to parse.
net::IP Ip(std::string_view s) { return *net::IP::Parse(s); }

// An Error is true when it holds a failure, so EXPECT_FALSE here means that the call succeeded.
// The set comes back merged and ready for lookups.
std::unique_ptr<IpCidrSet> Merged(std::initializer_list<const char*> prefixes) {
  auto set = NewIpCidrSet();
  for (const char* p : prefixes) EXPECT_FALSE(set->AddIpCidrForString(p)) << p;
  EXPECT_FALSE(set->Merge());
  return set;
}

// The visitor returns true each time because false would end the walk early and cut the list
// short.
std::vector<std::string> Prefixes(const IpCidrSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](const net::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

// Shows the joined ranges themselves, before Foreach splits them into prefixes; one range can give
// several prefixes.
std::vector<std::string> Ranges(const IpCidrSet& s) {
  std::vector<std::string> out;
  for (const IpRange& r : s.ToIPSet()) out.push_back(r.from.String() + "-" + r.to.String());
  return out;
}

std::vector<uint8_t> Image(const IpCidrSet& s) {
  std::vector<uint8_t> out;
  s.WriteBin(out);
  return out;
}

TEST(IpCidrSetTest, MergeAndForeach) {
  struct Case {
    std::initializer_list<const char*> added;
    std::vector<std::string> ranges, prefixes;
  } cases[] = {
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.0.0.0-10.255.255.255"}, {"10.0.0.0/8"}},
      {{"10.0.0.0/25", "10.0.0.128/25"}, {"10.0.0.0-10.0.0.255"}, {"10.0.0.0/24"}},
      {{"10.0.0.5/24"}, {"10.0.0.0-10.0.0.255"}, {"10.0.0.0/24"}},
      // IPv4 before IPv6; touching ranges joined, gaps kept.
      {{"2001:db8::/33", "1.0.0.0/24", "2001:db8:8000::/33", "1.0.2.0/24", "1.0.1.0/24",
        "3.0.0.0/8"},
       {"1.0.0.0-1.0.2.255", "3.0.0.0-3.255.255.255",
        "2001:db8::-2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"1.0.0.0/23", "1.0.2.0/24", "3.0.0.0/8", "2001:db8::/32"}},
      {{"0.0.0.0/0", "255.255.255.255/32", "::/0", "::1/128"},
       {"0.0.0.0-255.255.255.255", "::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
       {"0.0.0.0/0", "::/0"}},
      {{"1.2.3.1/32", "1.2.3.2/31", "1.2.3.4/32"},
       {"1.2.3.1-1.2.3.4"},
       {"1.2.3.1/32", "1.2.3.2/31", "1.2.3.4/32"}},
  };
  for (const Case& c : cases) {
    auto set = Merged(c.added);
    // The first prefix added serves as the name of the case in a failure message.
    EXPECT_EQ(Ranges(*set), c.ranges) << *c.added.begin();
    EXPECT_EQ(Prefixes(*set), c.prefixes) << *c.added.begin();
  }
}

TEST(IpCidrSetTest, Contain) {
  auto set = Merged({"10.0.0.0/8", "192.168.1.0/24", "2001:db8::/32"});
  struct Case {
    const char* ip;
    bool in;
  } cases[] = {
      {"10.2.3.4", true},       {"10.0.0.0", true},
      {"10.255.255.255", true}, {"11.0.0.0", false},
      {"9.255.255.255", false}, {"::ffff:10.2.3.4", false},  // mapped addresses are IPv6
      {"192.168.1.77", true},   {"192.168.2.1", false},
      {"2001:db8::1", true},    {"2001:db8::1%eth0", true},  // zone ignored
      {"2001:db9::", false},    {"::a00:1", false},          // IPv6 with IPv4-like bits
      {"not an ip", false},     {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(set->IsContainForString(c.ip), c.in) << c.ip;
  EXPECT_TRUE(set->MatchIp(Ip("10.1.1.1")));
  // A default-built address is not valid and is in no set.
  EXPECT_FALSE(set->IsContain(net::IP()));

  // This set is never merged, which is fine while it is empty: MatchIp returns before it searches.
  // The free functions treat a null set like an empty one.
  IpCidrSet empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.MatchIp(Ip("10.1.1.1")));
  EXPECT_FALSE(MatchIp(nullptr, Ip("10.1.1.1")));
  EXPECT_TRUE(IsEmpty(nullptr));
}

// Covers both places where adding can fail, the text parser and the check on the prefix itself,
// and then that nothing was stored.
TEST(IpCidrSetTest, AddErrorsLeaveSetUnchanged) {
  IpCidrSet set;
  Error parse = set.AddIpCidrForString("10.0.0.0/33");
  EXPECT_TRUE(parse);
  EXPECT_EQ(parse.Text(), net::Prefix::Parse("10.0.0.0/33").error().Text());
  EXPECT_TRUE(set.AddIpCidrForString("example.com"));
  // Built directly with 40 bits on an IPv4 address, so the parser never sees it and AddIpCidr has
  // to reject it.
  Error invalid = set.AddIpCidr(net::Prefix(Ip("10.0.0.0"), 40));
  EXPECT_EQ(invalid.Text(), "not valid ipcidr range: " + net::Prefix(Ip("10.0.0.0"), 40).String());
  EXPECT_TRUE(set.IsEmpty());
}

// Merged answers agree with a plain scan over the prefixes added.
TEST(IpCidrSetTest, AgreesWithPrefixScan) {
  // The seed is fixed so that a failing round can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    IpCidrSet set;
    std::vector<net::Prefix> added;
    for (int i = 0; i < 20; ++i) {
      net::Prefix p(
          net::IP::V4(10, static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng()), 0),
          8 + static_cast<int>(rng() % 17));
      added.push_back(p);
      ASSERT_FALSE(set.AddIpCidr(p));
    }
    ASSERT_FALSE(set.Merge());
    for (int q = 0; q < 200; ++q) {
      // First bytes 9 to 11 and second bytes 0 to 4 reach just past the area of the prefixes on
      // both sides, so misses are tried as well as hits.
      net::IP ip = net::IP::V4(static_cast<uint8_t>(9 + rng() % 3), static_cast<uint8_t>(rng() % 5),
                               static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()));
      bool want = std::any_of(added.begin(), added.end(),
                              [&](const net::Prefix& p) { return p.Contains(ip); });
      ASSERT_EQ(set.IsContain(ip), want) << ip.String();
    }
  }
}

// Thousands of ranges, so that IPv4 lookups cross many blocks of the two-level search, next to
// a plain scan; the same set read back from its image answers alike.
TEST(IpCidrSetTest, ManyRangesAgreeWithAPlainScan) {
  std::mt19937 rng(17);
  IpCidrSet set;
  std::vector<net::Prefix> added;
  // Lengths run from /16 to /32 over the whole IPv4 space, so that many separate ranges survive
  // the merge.
  for (int i = 0; i < 6000; ++i) {
    const uint32_t a = rng();
    net::Prefix p(net::IP::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                              static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)),
                  16 + static_cast<int>(rng() % 17));
    added.push_back(p);
    ASSERT_FALSE(set.AddIpCidr(p));
  }
  ASSERT_FALSE(set.Merge());
  std::vector<uint8_t> image;
  set.WriteBin(image);
  // The reader merges what it reads, so the copy answers through the same block search as the
  // original.
  auto back = ReadIpCidrSet(image, nullptr);
  ASSERT_TRUE(back.ok());
  for (int q = 0; q < 4000; ++q) {
    // Half the queries inside an added range, half anywhere; both ends of the space too.
    net::IP ip;
    // The lowest address can lie before the first block, and the highest is looked up in the last
    // one, which may hold fewer than 64 ranges.
    if (q == 0) {
      ip = net::IP::V4(0, 0, 0, 0);
    } else if (q == 1) {
      ip = net::IP::V4(255, 255, 255, 255);
    } else if (q % 2) {
      // Picks a prefix, clears its host bits and fills them at random. For a /24 the host mask is
      // 255, so the last byte alone varies and the address stays inside.
      const auto& p = added[rng() % added.size()];
      auto b = p.Addr().As4();
      const uint32_t base =
          (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      const uint32_t host = p.Bits() == 32 ? 0 : (1u << (32 - p.Bits())) - 1;
      const uint32_t a = (base & ~host) | (rng() & host);
      ip = net::IP::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                       static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a));
    } else {
      const uint32_t a = rng();
      ip = net::IP::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                       static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a));
    }
    const bool want = std::any_of(added.begin(), added.end(),
                                  [&](const net::Prefix& p) { return p.Contains(ip); });
    ASSERT_EQ(set.IsContain(ip), want) << ip.String();
    ASSERT_EQ((*back)->IsContain(ip), want) << ip.String();
  }
}

// Pins the layout byte by byte, since a round trip alone would not notice a change made to writer
// and reader alike.
TEST(IpCidrSetTest, ImageLayoutAndRoundTrip) {
  auto set = Merged({"1.2.3.0/24"});
  const std::vector<uint8_t> want = {
      1, 0, 0, 0, 0, 0, 0, 0, 1,                                // version, count 1
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 0,     // first
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 0xFF,  // last
  };
  EXPECT_EQ(Image(*set), want);
  auto read = ReadIpCidrSet(want);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(Ranges(**read), (std::vector<std::string>{"1.2.3.0-1.2.3.255"}));
  EXPECT_TRUE((*read)->ToIPSet()[0].from.Is4());

  auto mixed = Merged({"10.0.0.0/8", "2001:db8::/32", "::ffff:0:0/120", "fe80::/10"});
  auto image = Image(*mixed);
  // An extra byte after the image shows that the reader stops at the end of its ranges and reports
  // just what it took: 9 bytes of header plus 32 for each range.
  image.push_back(0x77);  // not read
  size_t consumed = 0;
  auto again = ReadIpCidrSet(image, &consumed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(consumed, image.size() - 1);
  // ::ffff:0:0/120 is written in the mapped form and so comes back as 0.0.0.0/24.
  EXPECT_EQ(Prefixes(**again),
            (std::vector<std::string>{"0.0.0.0/24", "10.0.0.0/8", "2001:db8::/32", "fe80::/10"}));
  // The first read may change the family of a mapped range; from then on writing and reading again
  // gives the same bytes.
  EXPECT_EQ(Image(**again), Image(**ReadIpCidrSet(Image(**again))));

  // An empty set can be written, with the count 0, but the reader refuses that image, as BadImages
  // checks.
  IpCidrSet empty;
  EXPECT_EQ(Image(empty), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// Starts from a good image of two ranges, 9 + 2 * 32 = 73 bytes, and damages it in one way per
// case. Data that ends exactly between two addresses gives EOF_, while an end inside a value gives
// UnexpectedEOF: 9 + 32 bytes stop after the first range, 9 + 40 stop 8 bytes into the next
// address.
TEST(IpCidrSetTest, BadImages) {
  const auto good = Image(*Merged({"1.2.3.0/24", "2001:db8::/32"}));
  // Overwrites bytes 1 to 8, the big-endian count, and leaves the ranges alone. The reader takes
  // the count as signed, so all bits set reads as -1.
  auto withCount = [&](uint64_t n) {
    auto img = good;
    for (int i = 0; i < 8; ++i) img[1 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    return img;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    Error want;
  } cases[] = {
      {"version 0",
       [&] {
         auto i = good;
         i[0] = 0;
         return i;
       }(),
       ErrVersionInvalid},
      {"count 0 (empty set)", Image(IpCidrSet()), ErrLengthInvalid},
      {"negative count", withCount(uint64_t(-1)), ErrLengthInvalid},
      {"count larger than the data", withCount(3), errors::EOF_},
      {"huge count", withCount(INT64_MAX), errors::EOF_},
      {"empty", {}, errors::EOF_},
      {"cut in the count", cut(4), errors::UnexpectedEOF},
      {"cut after a range", cut(9 + 32), errors::EOF_},
      {"cut in an address", cut(9 + 40), errors::UnexpectedEOF},
  };
  for (const Case& c : cases) {
    auto read = ReadIpCidrSet(c.image);
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_TRUE(Is(read.error(), c.want)) << c.what << ": " << read.error().Text();
  }
}

// Ranges from outside are normalised: order, overlaps, reversed ends and ranges that cross the
// edge of the IPv4-mapped block do not make answers wrong.
TEST(IpCidrSetTest, ImageRangesNormalised) {
  // The image holds each address as 16 bytes, so the pairs are written by hand here; the set's own
  // writer would not give reversed or overlapping ranges after a merge.
  auto addr16 = [](std::string_view s) { return Ip(s).As16(); };
  std::vector<uint8_t> img = {1};
  std::vector<std::pair<const char*, const char*>> ranges = {
      {"2001:db8::", "2001:db8::ff"},
      {"::ffff:10.0.0.0", "::ffff:10.0.0.255"},
      {"::ffff:10.0.0.128", "::ffff:10.0.1.255"},  // overlaps the one before
      {"9.9.9.9", "1.1.1.1"},                      // reversed: holds nothing
      {"::ffff:255.255.255.0", "::1:0:0:ff"},      // leaves the mapped block at its top
      {"::fffe:ffff:fff0", "::ffff:0.0.0.3"},      // enters it from below
  };
  trie::AppendU64(img, ranges.size());
  for (auto [a, b] : ranges) {
    for (const char* s : {a, b}) {
      auto bytes = addr16(s);
      img.insert(img.end(), bytes.begin(), bytes.end());
    }
  }
  auto read = ReadIpCidrSet(img);
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // Of the six ranges read, the reversed one is dropped and the two that cross an edge are split,
  // which makes seven; the two overlapping ones are then joined, so six remain, IPv4 first.
  EXPECT_EQ(
      Ranges(**read),
      (std::vector<std::string>{
          "0.0.0.0-0.0.0.3", "10.0.0.0-10.0.1.255", "255.255.255.0-255.255.255.255",
          "::fffe:ffff:fff0-::fffe:ffff:ffff", "::1:0:0:0-::1:0:0:ff", "2001:db8::-2001:db8::ff"}));
  // The first address lies just in the second of the overlapping ranges, so it is lost if joining
  // keeps the wrong end. The other lies between the reversed ends and must not match.
  EXPECT_TRUE((*read)->IsContainForString("10.0.1.200"));
  EXPECT_FALSE((*read)->IsContainForString("5.5.5.5"));
  EXPECT_EQ(Prefixes(**read),
            (std::vector<std::string>{"0.0.0.0/30", "10.0.0.0/23", "255.255.255.0/24",
                                      "::fffe:ffff:fff0/124", "::1:0:0:0/120", "2001:db8::/120"}));
}

}  // namespace
}  // namespace torvane::cidr::ipcidr_set_test
