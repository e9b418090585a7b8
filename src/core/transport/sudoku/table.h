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
  std::optional<uint8_t> Decode(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const;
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
  // The decoding of this table's hint groups: a cuckoo hash of keys of the four cells' mask and
  // their values by rank (24 bits), each entry key | byte << 24 in one of its two slots, 0 for
  // an empty slot; at most half full. A few hundred KiB at most, so lookups stay in the core's
  // cache.
  std::vector<uint32_t> decode_;
  uint32_t decode_shift_ = 32;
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
