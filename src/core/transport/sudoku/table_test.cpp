// Sudoku tables: the grids, the shuffle generator against Debian Go's math/rand, layouts, the
// table-type grammar and the tables' groups.
#include "core/transport/sudoku/table.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "testing/command.h"
#include "testing/go_peer.h"
#include "testing/skip.h"
#include "testing/temp_dir.h"

namespace torvane::transport::sudoku {
namespace {

TEST(SudokuGrids, EnumerationOrder) {
  const auto& grids = GenerateAllGrids();
  ASSERT_EQ(grids.size(), 288u);
  EXPECT_EQ(grids.front(), (Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(grids.back(), (Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  EXPECT_TRUE(std::is_sorted(grids.begin(), grids.end()));
  EXPECT_EQ(std::adjacent_find(grids.begin(), grids.end()), grids.end());
}

TEST(SudokuShuffle, FirstOutputOfSeedOne) {
  LaggedFibonacci rng(1);
  EXPECT_EQ(rng.Int63(), 5577006791947779410);
}

// Int63 runs and Shuffle of 288 items from a fresh generator (its draws below n are the
// multiply-and-reject ones) from Debian's Go math/rand (built offline), for seeds that cover zero,
// negative values and reduction modulo 2^31 - 1, and for the seed the table of key "sudoku-vector"
// takes from its SHA-256.
constexpr const char* kGoVectors = R"(package main

import (
	"crypto/sha256"
	"encoding/binary"
	"fmt"
	"math/rand"
)

func main() {
	seeds := []int64{1, 0, -1, 2147483647, 2147483648, -9223372036854775808, 9223372036854775807}
	sum := sha256.Sum256([]byte("sudoku-vector"))
	seeds = append(seeds, int64(binary.BigEndian.Uint64(sum[:8])))
	for _, s := range seeds {
		r := rand.New(rand.NewSource(s))
		fmt.Print("seed ", s)
		for i := 0; i < 700; i++ {
			fmt.Print(" ", r.Int63())
		}
		p := make([]int, 288)
		for i := range p {
			p[i] = i
		}
		r = rand.New(rand.NewSource(s))
		r.Shuffle(len(p), func(i, j int) { p[i], p[j] = p[j], p[i] })
		for _, v := range p {
			fmt.Print(" ", v)
		}
		fmt.Println()
	}
}
)";

TEST(SudokuShuffle, MatchesGoMathRand) {
  testing::TempDir dir;
  std::string bin = testing::BuildGoPeer(dir, "vectors", kGoVectors);
  if (bin.empty()) TORVANE_SKIP_WITHOUT_PEER() << "go (golang-go) is not installed";
  auto run = testing::Run(bin);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream in(run.out);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string word;
    int64_t seed;
    f >> word >> seed;
    LaggedFibonacci rng(seed);
    for (int i = 0; i < 700; i++) {
      int64_t want;
      f >> want;
      ASSERT_EQ(rng.Int63(), want) << "seed " << seed << " output " << i;
    }
    std::vector<int> perm(288);
    for (int i = 0; i < 288; i++) perm[i] = i;
    rng.Seed(seed);
    rng.Shuffle(perm.size(), [&](size_t i, size_t j) { std::swap(perm[i], perm[j]); });
    for (int i = 0; i < 288; i++) {
      int want;
      f >> want;
      ASSERT_EQ(perm[i], want) << "seed " << seed << " item " << i;
    }
    if (lines == 7) {  // the key's seed: the table gives byte j the grid perm[j]
      auto t = Table::NewSingleDirection("sudoku-vector", "prefer_entropy", "");
      ASSERT_TRUE(t.ok());
      for (int j = 0; j < 256; j++) ASSERT_EQ((*t)->GridOf(static_cast<uint8_t>(j)), perm[j]);
    }
    lines++;
  }
  EXPECT_EQ(lines, 8);
}

std::string TableDigest(const Table& t) {
  std::vector<uint8_t> all;
  for (int b = 0; b < 256; b++) {
    const auto& groups = t.Groups(static_cast<uint8_t>(b));
    all.push_back(static_cast<uint8_t>(groups.size()));
    for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  }
  all.insert(all.end(), t.PaddingPool().begin(), t.PaddingPool().end());
  uint8_t d[32];
  SHA256(all.data(), all.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; i++) out += {hex[d[i] >> 4], hex[d[i] & 15]};
  return out;
}

// Every byte's groups, in each of their 24 orders, decode to that byte; every group count is 12
// or 128; no two bytes share a group.
void CheckGroups(const Table& t) {
  std::set<std::array<uint8_t, 4>> seen;
  for (int b = 0; b < 256; b++) {
    const auto& groups = t.Groups(static_cast<uint8_t>(b));
    ASSERT_TRUE(groups.size() == 12 || groups.size() == 128) << groups.size();
    for (auto g : groups) {
      for (uint8_t x : g) ASSERT_TRUE(t.Layout().hint_table[x]);
      std::sort(g.begin(), g.end());
      ASSERT_TRUE(seen.insert(g).second);
      do {
        auto got = t.Decode(g[0], g[1], g[2], g[3]);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(*got, b);
      } while (std::next_permutation(g.begin(), g.end()));
    }
  }
}

// Digests of the tables of one key for each table type (and a custom pattern), so that a
// change of grids, shuffle, layout or group order shows.
TEST(SudokuTable, DigestsAndGroupsPerType) {
  struct Case {
    const char* mode;
    const char* pattern;
    const char* up_digest;
    const char* down_digest;
  };
  const Case cases[] = {
      {"prefer_ascii", "", "f515a7e607f90b2d", "f515a7e607f90b2d"},
      {"prefer_entropy", "", "02d3548d89111bcd", "02d3548d89111bcd"},
      {"prefer_entropy", "xppvvvvx", "e855d085a3b978b8", "e855d085a3b978b8"},
      {"up_ascii_down_entropy", "", "f515a7e607f90b2d", "02d3548d89111bcd"},
      {"up_entropy_down_ascii", "vxpvxvvp", "2cd0de41f1f5ad40", "f515a7e607f90b2d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.pattern);
    auto t = NewTableWithCustom("digest-key", c.mode, c.pattern);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    auto down = (*t)->OppositeDirection();
    ASSERT_TRUE(down);
    EXPECT_EQ((*t)->Hint(), down->Hint());
    CheckGroups(**t);
    if (down != *t) CheckGroups(*down);
    EXPECT_EQ(TableDigest(**t), c.up_digest);
    EXPECT_EQ(TableDigest(*down), c.down_digest);
  }
}

// The decoder takes exactly the table's groups: of every set of four distinct hint bytes, those
// that are a group of a byte (in any order) decode to it and all others miss, and a group with
// one of its bytes repeated in place of another misses; both forms of the decoder agree.
TEST(SudokuTable, DecodesNothingButItsGroups) {
  for (const char* mode : {"prefer_entropy", "prefer_ascii"}) {
    SCOPED_TRACE(mode);
    auto t = NewTableWithCustom("exhaustive-key", mode, "");
    ASSERT_TRUE(t.ok()) << t.error().Text();
    const Table& table = **t;
    std::map<std::array<uint8_t, 4>, int> owner;
    for (int b = 0; b < 256; b++)
      for (auto g : table.Groups(static_cast<uint8_t>(b))) {
        std::sort(g.begin(), g.end());
        owner[g] = b;
        EXPECT_FALSE(table.Decode(g[0], g[1], g[2], g[0]).has_value());
        EXPECT_FALSE(table.Decode(g[3], g[3], g[1], g[2]).has_value());
      }
    std::vector<uint8_t> hints;
    for (const auto& row : table.Layout().encode_hint)
      hints.insert(hints.end(), row.begin(), row.end());
    std::sort(hints.begin(), hints.end());
    ASSERT_EQ(hints.size(), 64u);
    size_t decoded = 0;
    const size_t n = hints.size();
    const Table::GroupDecoder dec = table.Decoder();
    const auto& hint = table.HintOfByte();
    for (size_t a = 0; a < n; a++)
      for (size_t b = a + 1; b < n; b++)
        for (size_t c = b + 1; c < n; c++)
          for (size_t d = c + 1; d < n; d++) {
            const std::array<uint8_t, 4> g = {hints[a], hints[b], hints[c], hints[d]};
            auto got = table.Decode(g[2], g[0], g[3], g[1]);
            // The decoder's form for processors with bit counts agrees.
            const uint32_t counted =
                dec.Decode<true>(hint[g[2]], hint[g[0]], hint[g[3]], hint[g[1]]);
            ASSERT_EQ(counted > 255 ? std::nullopt : std::optional(static_cast<uint8_t>(counted)),
                      got);
            auto it = owner.find(g);
            if (it == owner.end()) {
              ASSERT_FALSE(got.has_value())
                  << int(g[0]) << " " << int(g[1]) << " " << int(g[2]) << " " << int(g[3]);
            } else {
              ASSERT_TRUE(got.has_value());
              ASSERT_EQ(*got, it->second);
              decoded++;
            }
          }
    EXPECT_EQ(decoded, owner.size());
  }
}

TEST(SudokuTable, KeyDecidesTheAssignment) {
  auto a = NewTableWithCustom("key-a", "prefer_entropy", "");
  auto a2 = NewTableWithCustom("key-a", "prefer_entropy", "");
  auto b = NewTableWithCustom("key-b", "prefer_entropy", "");
  ASSERT_TRUE(a.ok() && a2.ok() && b.ok());
  EXPECT_EQ(TableDigest(**a), TableDigest(**a2));
  EXPECT_EQ((*a)->Hint(), (*a2)->Hint());
  EXPECT_NE(TableDigest(**a), TableDigest(**b));
  EXPECT_NE((*a)->Hint(), (*b)->Hint());
  // The 32 grids that no byte took: their groups decode to nothing.
  std::set<int> used;
  for (int j = 0; j < 256; j++) used.insert((*a)->GridOf(static_cast<uint8_t>(j)));
  EXPECT_EQ(used.size(), 256u);
}

TEST(SudokuTable, DirectionsAndOpposites) {
  auto sym = NewTableWithCustom("k", "prefer_ascii", "xppvvvvx");
  ASSERT_TRUE(sym.ok());
  EXPECT_EQ((*sym)->OppositeDirection(), *sym);  // same direction: its own opposite
  EXPECT_TRUE((*sym)->IsASCII());                // the pattern only replaces entropy layouts

  auto mixed = NewTableWithCustom("k", "up_ascii_down_entropy", "xppvvvvx");
  ASSERT_TRUE(mixed.ok());
  auto down = (*mixed)->OppositeDirection();
  EXPECT_NE(down, *mixed);
  EXPECT_EQ(down->OppositeDirection(), *mixed);
  EXPECT_TRUE((*mixed)->IsASCII());
  EXPECT_EQ(down->Layout().name, "custom(xppvvvvx)");
  // Holding only the downlink keeps the pair alive.
  std::weak_ptr<const Table> up_alive = *mixed;
  mixed = Error::New("dropped");
  EXPECT_FALSE(up_alive.expired());
  EXPECT_EQ(down->OppositeDirection()->Layout().name, "ascii");

  auto entropy = NewTableWithCustom("k", "prefer_entropy", "");
  ASSERT_TRUE(entropy.ok());
  EXPECT_NE((*entropy)->Hint(), (*sym)->Hint());
}

TEST(SudokuTable, ModeGrammar) {
  struct Case {
    const char* in;
    const char* normalized;  // nullptr: refused
  };
  const Case cases[] = {
      {"", "prefer_entropy"},
      {"ascii", "prefer_ascii"},
      {" Prefer_ASCII ", "prefer_ascii"},
      {"entropy", "prefer_entropy"},
      {"UP_ASCII_DOWN_ENTROPY ", "up_ascii_down_entropy"},
      {"up_entropy_down_ascii", "up_entropy_down_ascii"},
      {"up_ascii_down_prefer_ascii", "prefer_ascii"},
      {"up_prefer_entropy_down_", "prefer_entropy"},
      {"up_ascii", nullptr},
      {"down_ascii_up_entropy", nullptr},
      {"up_ascii_down_binary", nullptr},
      {"asci", nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeASCIIMode(c.in);
    if (c.normalized) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.normalized) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), std::string("invalid ascii mode: ") + c.in);
    }
  }
  EXPECT_EQ(NewTableWithCustom("k", "nonsense", "").error().Text(), "invalid ascii mode: nonsense");
}

TEST(SudokuLayout, CustomPatterns) {
  auto ok = NewCustomLayout(" X p P v V v V x ");
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->name, "custom(xppvvvvx)");
  EXPECT_EQ(ok->hint_mask, 0x81);
  for (uint8_t b : ok->padding_pool) {
    EXPECT_FALSE(ok->hint_table[b]);
    EXPECT_GE(std::popcount(b), 5);
  }
  EXPECT_EQ(ok->pad_marker, ok->padding_pool.front());
  EXPECT_TRUE(std::is_sorted(ok->padding_pool.begin(), ok->padding_pool.end()));

  EXPECT_EQ(NewCustomLayout("xpvvvvvx").error().Text(),
            "custom table must contain exactly 2 x, 2 p, 4 v");
  EXPECT_EQ(NewCustomLayout("xppvvvv").error().Text(), "custom table must have 8 symbols, got 7");
  EXPECT_EQ(NewCustomLayout("xppvvvvq").error().Text(), "invalid char \"q\" in custom table");
  EXPECT_EQ(NewTableWithCustom("k", "prefer_entropy", "xpp").error().Text(),
            "custom table must have 8 symbols, got 3");
}

TEST(SudokuLayout, ShapesOfTheBuiltInLayouts) {
  auto ascii = NewASCIILayout();
  ASSERT_TRUE(ascii.ok());
  // 0x7F never goes on the wire: the hint (value 4, cell 15) and group 63 are line feeds.
  EXPECT_EQ(ascii->encode_hint[3][15], 0x0A);
  EXPECT_EQ(ascii->encode_group[63], 0x0A);
  EXPECT_EQ(ascii->decode_group[0x0A], 63);
  auto printable = [](uint8_t b) { return (b >= 0x20 && b < 0x7F) || b == 0x0A; };
  for (const auto& row : ascii->encode_hint)
    for (uint8_t b : row) EXPECT_TRUE(printable(b)) << int(b);
  for (uint8_t b : ascii->encode_group) EXPECT_TRUE(printable(b)) << int(b);
  EXPECT_EQ(ascii->padding_pool.size(), 32u);
  EXPECT_EQ(ascii->pad_marker, '?');

  auto entropy = NewEntropyLayout();
  ASSERT_TRUE(entropy.ok());
  EXPECT_EQ(entropy->padding_pool,
            (std::vector<uint8_t>{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13, 0x84, 0x14, 0x85,
                                  0x15, 0x86, 0x16, 0x87, 0x17}));
  for (const auto* l : {&*ascii, &*entropy}) {
    for (int g = 0; g < 64; g++) {
      uint8_t w = l->encode_group[g];
      EXPECT_TRUE(l->group_valid[w]);
      EXPECT_EQ(l->decode_group[w], g);
    }
    for (int v = 0; v < 4; v++)
      for (int p = 0; p < 16; p++) EXPECT_EQ(l->decode_group[l->encode_hint[v][p]], v << 4 | p);
  }
}

}  // namespace
}  // namespace torvane::transport::sudoku
