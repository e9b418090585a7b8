#pragma once
// Sudoku tables: every byte value is given one 4x4 Sudoku grid (chosen by a shuffle seeded from
// the key), and a byte travels as one of the hint groups of its grid: four (value, cell) clues
// that fix the grid, each written as one wire byte by the table's layout, in any order. The
// layout also names the padding bytes and, for the packed downlink, how 6 data bits are written
// as one byte. Tables are built once per configuration and shared read-only by every
// connection; the two directions of a configuration may use different layouts.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // Every hint group of the grid of byte b, in construction order (12 or 128 of them).
  const std::vector<HintGroup>& Groups(uint8_t b) const { return encode_[b]; }
  // The byte whose grid the four hint bytes (any order) identify; none for a group of no grid
  // of this table.
  std::optional<uint8_t> Decode(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const {
    return Decoder().Decode(b0, b1, b2, b3);
  }
  // The decoding tables by value, for loops that keep them in registers: stores through byte
  // pointers could alias the table's members, so a loop calling Decode would reload them.
  class GroupDecoder {
   public:
    std::optional<uint8_t> Decode(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const {
      const uint64_t key = codes_[b0] | codes_[b1] | codes_[b2] | codes_[b3];
      if (buckets_ == 0) return std::nullopt;
      // Both buckets are read and compared without a branch: four independent loads, so a
      // lookup waits for the cache once.
      const uint64_t* a = entries_ + 2 * Bucket(key, kMul1, buckets_);
      const uint64_t* c = entries_ + 2 * Bucket(key, kMul2, buckets_);
      uint64_t hit = 0;
      hit |= (a[0] & kKeyBits) == key ? a[0] : 0;
      hit |= (a[1] & kKeyBits) == key ? a[1] : 0;
      hit |= (c[0] & kKeyBits) == key ? c[0] : 0;
      hit |= (c[1] & kKeyBits) == key ? c[1] : 0;
      if (hit == 0) return std::nullopt;
      return static_cast<uint8_t>(hit >> 48);
    }

   private:
    friend class Table;
    const uint64_t* codes_ = nullptr;
    const uint64_t* entries_ = nullptr;
    uint64_t buckets_ = 0;
  };
  GroupDecoder Decoder() const {
    GroupDecoder d;
    d.codes_ = hint_code_.data();
    d.entries_ = decode_.data();
    d.buckets_ = buckets_;
    return d;
  }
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
  std::array<std::vector<HintGroup>, 256> encode_;
  bool BuildDecode(const std::vector<uint64_t>& entries);

  static constexpr uint64_t kKeyBits = (uint64_t{1} << 48) - 1;
  static constexpr uint64_t kMul1 = 0x9E3779B97F4A7C15ull, kMul2 = 0xC2B2AE3D27D4EB4Full;
  // The bucket of key under one of the two hash multipliers, in [0, buckets).
  static uint64_t Bucket(uint64_t key, uint64_t mul, uint64_t buckets) {
    return ((key * mul) >> 32 & 0xFFFFFFFF) * buckets >> 32;
  }

  // The decoding key of a hint group is the OR of its four bytes' codes: a wire byte's code is
  // its cell's bit (bits 32 to 47) and its value in that cell's two bits (bits 0 to 31), so the
  // key does not depend on the order of the four and needs no sorting. A group that names a
  // cell twice has fewer than four cell bits and matches no entry.
  std::array<uint64_t, 256> hint_code_{};
  // The decoding of this table's hint groups: a cuckoo hash of buckets of two entries, each
  // entry key | byte << 48, 0 for an empty one, about 80 % full; a key sits in one of its two
  // buckets. A few hundred KiB at most, so lookups stay in the core's cache.
  std::vector<uint64_t> decode_;
  uint64_t buckets_ = 0;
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
