#pragma once
// Sudoku tables: every byte value is given one 4x4 Sudoku grid (chosen by a shuffle seeded from
// the key), and a byte travels as one of the hint groups of its grid: four (value, cell) clues
// that fix the grid, each written as one wire byte by the table's layout, in any order. The
// layout also names the padding bytes and, for the packed downlink, how 6 data bits are written
// as one byte. Tables are built once per configuration and shared read-only by every
// connection; the two directions of a configuration may use different layouts.
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/common/runtime/error.h"

namespace torvane::transport::sudoku {

// The cells of a 4x4 grid in row-major order, each 1 to 4.
using Grid = std::array<uint8_t, 16>;

// The 288 grids in lexicographic order of their cells.
const std::vector<Grid>& GenerateAllGrids();

// The additive lagged-Fibonacci generator (lags 607 and 273, Lehmer-seeded) that shuffles the
// grids. It must match the published generator bit for bit: peers that differ here build
// other tables and cannot talk.
class LaggedFibonacci {
 public:
  explicit LaggedFibonacci(int64_t seed) { Seed(seed); }
  void Seed(int64_t seed);
  // 63 random bits.
  int64_t Int63();
  uint32_t Uint32() { return static_cast<uint32_t>(Int63() >> 31); }
  // Uniform in [0, n) for 0 < n < 2^31 (multiply and reject).
  uint32_t Below(uint32_t n);
  // Fisher-Yates over n items, swap(i, j) from the last item down.
  template <typename Swap>
  void Shuffle(size_t n, Swap&& swap) {
    for (size_t i = n; i-- > 1;) swap(i, Below(static_cast<uint32_t>(i + 1)));
  }

 private:
  std::array<uint64_t, 607> vec_{};
  int tap_ = 0;
  int feed_ = 0;
};

// How one hint, one data group and padding look on the wire.
struct ByteLayout {
  std::string name;  // "ascii", "entropy" or "custom(<pattern>)"
  uint8_t hint_mask = 0;
  uint8_t hint_value = 0;
  uint8_t pad_marker = 0;             // the packed downlink's end-of-group marker
  std::vector<uint8_t> padding_pool;  // bytes that are never hints
  std::array<bool, 256> hint_table{};
  std::array<std::array<uint8_t, 16>, 4> encode_hint{};  // [value - 1][position]
  std::array<uint8_t, 64> encode_group{};
  // The 6 bits a wire byte carries; for a hint byte that is (value - 1) << 4 | position.
  std::array<uint8_t, 256> decode_group{};
  std::array<bool, 256> group_valid{};
};

Result<ByteLayout> NewASCIILayout();
Result<ByteLayout> NewEntropyLayout();
// Eight letters, bit 7 first: two 'x' (marker bits), two 'p' (value bits), four 'v' (position
// bits); spaces and letter case do not matter.
Result<ByteLayout> NewCustomLayout(std::string_view pattern);

using HintGroup = std::array<uint8_t, 4>;

class Table;
using TablePtr = std::shared_ptr<const Table>;

class Table : public std::enable_shared_from_this<Table> {
 public:
  // A wire byte's hint, (value - 1) << 4 | cell, or kNotHint for a byte that is no hint.
  static constexpr uint8_t kNotHint = 0xFF;
  const std::array<uint8_t, 256>& HintOfByte() const { return hint_of_byte_; }

  // Every hint group of the grid of byte b, in construction order (12 or 128 of them).
  std::vector<HintGroup> Groups(uint8_t b) const;
  // The byte whose grid the four hint bytes (any order) identify; none for a group of no grid
  // of this table.
  std::optional<uint8_t> Decode(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const;

  // Decoding by hints. Each hint names the grids holding its value in its cell; the grids of
  // a group's four hints have exactly one grid in common, a byte's, and any other four hints
  // have none, several or one no byte took in common (fewer than four distinct hints never fix
  // a grid). The first hint leaves 72 grids; for each first hint, the sets of all hints among
  // its 72 grids (128 bits each) are the same for every table and shared (64 KiB); a table
  // adds the byte of each of those grids. By value, so that loops keep the pointers in
  // registers (stores through byte pointers could alias the table's members).
  class GroupDecoder {
   public:
    // The byte of the hints' group (each below 64), or a value above 255 when they are no
    // group. Without a branch, so that a loop over groups never waits on one.
    // kBitCounts: for code built for processors with population and trailing-zero counts,
    // which take fewer steps.
    template <bool kBitCounts = false>
    uint32_t Decode(uint8_t h0, uint8_t h1, uint8_t h2, uint8_t h3) const {
      const uint64_t* const t = within_ + size_t{128} * h0;
#if defined(__SSE2__)
      // Each hint's 128 bits in one load.
      const auto at2 = [t](uint8_t h) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + size_t{2} * h));
      };
      const __m128i s = _mm_and_si128(_mm_and_si128(at2(h1), at2(h2)), at2(h3));
      const auto lo = static_cast<uint64_t>(_mm_cvtsi128_si64(s));
      const auto hi = static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
#else
      const uint64_t lo = t[2 * h1] & t[2 * h2] & t[2 * h3];
      const uint64_t hi = t[2 * h1 + 1] & t[2 * h2 + 1] & t[2 * h3 + 1];
#endif
      if constexpr (kBitCounts) {
        const uint32_t one = std::popcount(lo) + std::popcount(hi) == 1;
        const uint32_t at = lo != 0 ? static_cast<uint32_t>(std::countr_zero(lo))
                                    : 64 + static_cast<uint32_t>(std::countr_zero(hi));
        return bytes_[size_t{128} * h0 + (at & 127)] | (one ^ 1) << 8;
      }
      // One grid is left when the words together hold one bit (any is a power of two) and
      // not both hold it.
      const uint64_t any = lo | hi, below = any - 1;
      const uint32_t one = ((any ^ below) > below) & ((lo & hi) == 0);
      // The top bit keeps the count defined when nothing is left (a miss anyway).
      const uint32_t at = static_cast<uint32_t>(hi != 0) << 6 |
                          static_cast<uint32_t>(std::countr_zero(any | uint64_t{1} << 63));
      return bytes_[size_t{128} * h0 + at] | (one ^ 1) << 8;
    }

   private:
    friend class Table;
    const uint64_t* within_ = nullptr;
    const uint16_t* bytes_ = nullptr;
  };
  GroupDecoder Decoder() const;

  // Encoding by the byte's grid: the groups of a grid are its cells at each of a list of four
  // cell positions, and grids alike up to a renaming of their values share the list, so the
  // lists of all bytes take a few KiB. By value, like the decoder.
  class GroupEncoder {
   public:
    // One group of byte b in one of its 24 orders, both picked by 32 random bits (the group
    // by the high part of the scaled draw, the order by what the pick leaves over).
    void Encode(uint8_t* out, uint8_t b, uint32_t r) const {
      const uint64_t x = static_cast<uint64_t>(r) * count_[b];
      const uint8_t* cells = sets_[offset_[b] + (x >> 32)].data();
      const uint8_t* o = orders_[(static_cast<uint64_t>(static_cast<uint32_t>(x)) * 24) >> 32];
      const uint8_t* w = wire_[b];
      out[0] = w[cells[o[0]]];
      out[1] = w[cells[o[1]]];
      out[2] = w[cells[o[2]]];
      out[3] = w[cells[o[3]]];
    }
    // What Encode reads for byte b and 32 random bits: the group's four cells, the order of
    // the four, and the wire byte of each of the grid's 16 cells; vector code puts them
    // together with two byte shuffles.
    struct Pick {
      const uint8_t* cells;  // 4 cell positions
      const uint8_t* order;  // 4 indexes into cells
      const uint8_t* wire;   // 16 wire bytes
    };
    Pick PickOf(uint8_t b, uint32_t r) const {
      const uint64_t x = static_cast<uint64_t>(r) * count_[b];
      return {sets_[offset_[b] + (x >> 32)].data(),
              orders_[(static_cast<uint64_t>(static_cast<uint32_t>(x)) * 24) >> 32], wire_[b]};
    }

   private:
    friend class Table;
    const uint8_t (*wire_)[16] = nullptr;
    const std::array<uint8_t, 4>* sets_ = nullptr;
    const uint16_t* offset_ = nullptr;
    const uint16_t* count_ = nullptr;
    const uint8_t (*orders_)[4] = nullptr;
  };
  GroupEncoder Encoder() const;

  // The index (into GenerateAllGrids) of the grid of byte b.
  int GridOf(uint8_t b) const { return grid_of_byte_[b]; }
  const std::vector<uint8_t>& PaddingPool() const { return layout_.padding_pool; }
  const ByteLayout& Layout() const { return layout_; }
  bool IsASCII() const { return is_ascii_; }
  uint32_t Hint() const { return hint_; }
  // The table of the other direction; this table itself when both directions are alike.
  TablePtr OppositeDirection() const;

  // Builds one direction's table: the layout of mode (and pattern) over the grids shuffled by
  // the key. Exposed for tests; configurations use NewTableWithCustom.
  static Result<std::shared_ptr<Table>> NewSingleDirection(std::string_view key,
                                                           std::string_view mode,
                                                           std::string_view pattern);

 private:
  friend Result<TablePtr> NewTableWithCustom(std::string_view, std::string_view, std::string_view);

  ByteLayout layout_;
  bool is_ascii_ = false;
  uint32_t hint_ = 0;
  std::array<uint8_t, 256> hint_of_byte_{};
  // For each first hint, the byte of each of its 72 grids by the grid's place among them, 256
  // for a grid no byte took (and for the places past 72).
  std::array<uint16_t, 64 * 128> byte_within_{};
  // The wire byte of each cell of each byte's grid.
  std::array<uint8_t[16], 256> wire_{};
  // The position lists of the grids, one after another, each position set its four cells;
  // each byte's list as an offset and a count.
  std::vector<std::array<uint8_t, 4>> sets_;
  std::array<uint16_t, 256> set_offset_{};
  std::array<uint16_t, 256> set_count_{};
  std::array<int16_t, 288> byte_of_grid_{};
  std::array<int16_t, 256> grid_of_byte_{};  // -1 for the grids no byte took
  const Table* opposite_ = nullptr;
  std::weak_ptr<const void> owner_;  // keeps both directions alive together
};

// The uplink table of key and table type (with an optional custom pattern shaping the entropy
// directions), linked with its downlink opposite.
Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode,
                                    std::string_view custom_pattern);

// The directions of a table type: each "ascii" or "entropy".
Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view mode);
// The canonical table type: "prefer_ascii", "prefer_entropy", "up_ascii_down_entropy" or
// "up_entropy_down_ascii".
Result<std::string> NormalizeASCIIMode(std::string_view mode);

// The fingerprint label of table hints (17 bytes, shared by every peer).
inline constexpr std::string_view kTableHintLabel = "sudoku-table-hint";

}  // namespace torvane::transport::sudoku
