/*
 * Builds and links the tables that turn bytes into groups of four Sudoku clues and back. A mode
 * text is split into two directions, each direction gets a wire layout, and a hash of the key
 * seeds a shuffle that deals 256 of the 288 grids to the byte values. The grid list, the
 * uniqueness index, the hint sets and the clue orders are computed on first use and then shared,
 * so a table adds just what its key and layout decide. Encoders and decoders are small bundles of
 * pointers into a finished table and that shared data.
 */
#include "core/transport/sudoku/table.h"
#include "core/transport/sudoku/bytes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <bit>
#include <map>

#include "core/common/encoding/format.h"
#include "core/common/utils/strings.h"
#include "core/transport/sudoku/rng_cooked.h"

namespace torvane::transport::sudoku {
namespace {

constexpr int kRngLen = 607;
constexpr int kRngTap = 273;
constexpr int64_t kInt32Max = 2147483647;

// The Lehmer step x <- 48271 x mod (2^31 - 1), by Schrage's method.
int32_t LehmerStep(int32_t x) {
  // 48271 * 44488 + 3399 is exactly 2^31 - 1, which is what makes the split into quotient and
  // remainder work. The largest product, 48271 * 44487, still fits a signed 32-bit integer. x must
  // lie in 1 to 2^31 - 2: such a value never leads to 0, while 0 would map to itself forever.
  constexpr int32_t kA = 48271, kQ = 44488, kR = 3399;
  int32_t hi = x / kQ, lo = x % kQ;
  x = kA * lo - kR * hi;
  if (x < 0) x += static_cast<int32_t>(kInt32Max);
  return x;
}

// The four cell positions of each of the 1820 position sets, lexicographic, and the set index
// of each 16-bit mask of four cells (-1 for other masks).
struct PositionSets {
  std::vector<std::array<uint8_t, 4>> sets;
  std::vector<int16_t> index_of_mask = std::vector<int16_t>(1 << 16, -1);
  PositionSets() {
    for (uint8_t a = 0; a < 16; a++)
      for (uint8_t b = a + 1; b < 16; b++)
        for (uint8_t c = b + 1; c < 16; c++)
          for (uint8_t d = c + 1; d < 16; d++) {
            // The size before the push is the place the set is about to fill: {0, 1, 2, 3} has
            // mask 0x000F and index 0.
            index_of_mask[(1 << a) | (1 << b) | (1 << c) | (1 << d)] =
                static_cast<int16_t>(sets.size());
            sets.push_back({a, b, c, d});
          }
  }
};

// What the grids alone decide, shared by every table: for each position set and each choice
// of values at those cells (2 bits per cell, the lowest position in the lowest bits), the one
// grid holding them, or -1 when none or several do.
struct GridIndex {
  PositionSets pos;
  std::vector<int16_t> unique_grid;
  // The first pass records the first grid seen in each slot and counts the grids; the second wipes
  // slots whose count is not one. With 1 2 3 4 in cells 0 to 3, Values gives 0 + 4 + 32 + 192 =
  // 228, and as 12 grids start with that row, slot 228 ends as -1.
  GridIndex() : unique_grid(pos.sets.size() * 256, -1) {
    const auto& grids = GenerateAllGrids();
    std::vector<uint16_t> count(unique_grid.size(), 0);
    for (size_t s = 0; s < pos.sets.size(); s++) {
      for (size_t g = 0; g < grids.size(); g++) {
        size_t idx = s * 256 + Values(grids[g], pos.sets[s]);
        if (count[idx]++ == 0) unique_grid[idx] = static_cast<int16_t>(g);
      }
    }
    for (size_t i = 0; i < count.size(); i++)
      if (count[i] != 1) unique_grid[i] = -1;
  }
  static unsigned Values(const Grid& g, const std::array<uint8_t, 4>& set) {
    unsigned v = 0;
    for (int k = 0; k < 4; k++) v |= static_cast<unsigned>(g[set[k]] - 1) << (2 * k);
    return v;
  }
};

const GridIndex& Index() {
  static const GridIndex index;
  return index;
}

Error InvalidMode(std::string_view mode) { return Errorf("invalid ascii mode: %s", mode); }

// "ascii" or "entropy" for one direction's token of an up/down text.
std::optional<std::string> DirectionToken(std::string_view token) {
  std::string t = AsciiLower(utils::TrimSpace(token));
  if (t == "ascii" || t == "prefer_ascii") return "ascii";
  // An empty token counts as entropy, so "up_ascii_down_" parses as ASCII up and entropy down.
  if (t.empty() || t == "entropy" || t == "prefer_entropy") return "entropy";
  return std::nullopt;
}

Result<ByteLayout> ResolveLayout(std::string_view mode, std::string_view pattern) {
  std::string m = AsciiLower(mode);
  if (m == "ascii" || m == "prefer_ascii") return NewASCIILayout();
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    // A blank pattern falls back to the plain entropy layout. In the ASCII branch above the
    // pattern is not looked at, so a malformed one raises no error there.
    if (!utils::TrimSpace(pattern).empty()) return NewCustomLayout(pattern);
    return NewEntropyLayout();
  }
  return InvalidMode(mode);
}

}  // namespace

const std::vector<Grid>& GenerateAllGrids() {
  static const std::vector<Grid> grids = [] {
    std::vector<Grid> out;
    Grid g{};
    // Only cells before pos are compared, since the search fills the grid in row-major order.
    // Position 7 is row 1, column 3, so its box starts at row 0, column 2.
    auto fits = [&](int pos, uint8_t v) {
      int row = pos / 4, col = pos % 4;
      for (int i = 0; i < 4; i++) {
        if (i != col && row * 4 + i < pos && g[row * 4 + i] == v) return false;
        if (i != row && i * 4 + col < pos && g[i * 4 + col] == v) return false;
      }
      int br = row / 2 * 2, bc = col / 2 * 2;
      for (int r = br; r < br + 2; r++)
        for (int c = bc; c < bc + 2; c++)
          if (r * 4 + c < pos && g[r * 4 + c] == v) return false;
      return true;
    };
    auto dfs = [&](auto& self, int pos) -> void {
      if (pos == 16) {
        out.push_back(g);
        return;
      }
      // Trying values upward makes the list lexicographic. Peers depend on this order: the shuffle
      // moves grid indexes, so a different listing would give the bytes different grids.
      for (uint8_t v = 1; v <= 4; v++) {
        if (!fits(pos, v)) continue;
        g[pos] = v;
        self(self, pos + 1);
        g[pos] = 0;
      }
    };
    dfs(dfs, 0);
    return out;
  }();
  return grids;
}

void LaggedFibonacci::Seed(int64_t seed) {
  tap_ = 0;
  feed_ = kRngLen - kRngTap;
  // Folds any 64-bit seed into 1 to 2^31 - 2, the range LehmerStep needs; -1 becomes 2147483646. A
  // remainder of 0 is replaced by a fixed value because the Lehmer sequence would stay at 0.
  seed %= kInt32Max;
  if (seed < 0) seed += kInt32Max;
  if (seed == 0) seed = 89482311;
  auto x = static_cast<int32_t>(seed);
  // The 20 rounds with negative i only advance x. After them each state word takes three steps,
  // shifted by 40, 20 and 0 bits, and is mixed with its entry of the fixed table, so the number
  // and order of steps must not change.
  for (int i = -20; i < kRngLen; i++) {
    x = LehmerStep(x);
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(static_cast<int64_t>(x)) << 40;
      x = LehmerStep(x);
      u ^= static_cast<uint64_t>(static_cast<int64_t>(x)) << 20;
      x = LehmerStep(x);
      u ^= static_cast<uint64_t>(static_cast<int64_t>(x));
      u ^= kRngCooked[i];
      vec_[i] = u;
    }
  }
}

int64_t LaggedFibonacci::Int63() {
  // Both indexes walk downward and wrap at 607. After seeding, the first call adds words 333 and
  // 606 and stores the sum in word 333. The stored sum keeps all 64 bits; only the returned copy
  // loses the top one.
  if (--tap_ < 0) tap_ += kRngLen;
  if (--feed_ < 0) feed_ += kRngLen;
  uint64_t x = vec_[feed_] + vec_[tap_];
  vec_[feed_] = x;
  return static_cast<int64_t>(x & 0x7FFFFFFFFFFFFFFFull);
}

uint32_t LaggedFibonacci::Below(uint32_t n) {
  uint64_t prod = static_cast<uint64_t>(Uint32()) * n;
  auto low = static_cast<uint32_t>(prod);
  if (low < n) {
    // The threshold is 2^32 mod n, and draws whose low half is below it are rejected to keep the
    // result uniform. For n = 3 it is 1, so only a low half of 0 is drawn again. Testing low < n
    // first avoids the division in most calls for small n. Redraws consume generator output, so
    // they also shape the shuffle.
    uint32_t thresh = (0u - n) % n;
    while (low < thresh) {
      prod = static_cast<uint64_t>(Uint32()) * n;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<uint32_t>(prod >> 32);
}

Result<ByteLayout> NewASCIILayout() {
  ByteLayout l;
  l.name = "ascii";
  l.hint_mask = 0x40;
  l.hint_value = 0x40;
  l.pad_marker = 0x3F;
  for (int b = 0x20; b <= 0x3F; b++) l.padding_pool.push_back(static_cast<uint8_t>(b));
  // 0x7F is a control character, so the one hint that would land on it, value 4 in cell 15, is
  // sent as a newline instead.
  auto wire = [](int b) { return static_cast<uint8_t>(b == 0x7F ? 0x0A : b); };
  for (int v = 0; v < 4; v++)
    for (int p = 0; p < 16; p++) l.encode_hint[v][p] = wire(0x40 + 16 * v + p);
  for (int g = 0; g < 64; g++) l.encode_group[g] = wire(0x40 + g);
  for (int b = 0; b < 256; b++) {
    if ((b & 0x40) == 0) continue;
    l.hint_table[b] = true;
    l.decode_group[b] = static_cast<uint8_t>(b & 0x3F);
    l.group_valid[b] = true;
  }
  // The newline lacks bit 0x40, so the loop above skips it and it is entered by hand. Code that
  // tests only hint_mask and hint_value would miss this hint; hint_table is the full answer.
  l.hint_table[0x0A] = true;
  l.decode_group[0x0A] = 63;
  l.group_valid[0x0A] = true;
  return l;
}

Result<ByteLayout> NewEntropyLayout() {
  ByteLayout l;
  l.name = "entropy";
  l.hint_mask = 0x90;
  l.hint_value = 0x00;
  l.pad_marker = 0x80;
  // Each padding byte has exactly one of the bits 0x80 and 0x10 set, while hints have both clear,
  // so the two cannot be confused.
  for (int i = 0; i < 8; i++) {
    l.padding_pool.push_back(static_cast<uint8_t>(0x80 + i));
    l.padding_pool.push_back(static_cast<uint8_t>(0x10 + i));
  }
  // The value goes to bits 5 and 6 and the position to bits 0 to 3, leaving bit 4 clear. Value 3
  // in cell 5 gives 32 * 2 + 5 = 0x45, and decoding gives (0x45 >> 1) & 0x30 | 5 = 0x25, which is
  // 2 << 4 | 5.
  for (int v = 0; v < 4; v++)
    for (int p = 0; p < 16; p++) l.encode_hint[v][p] = static_cast<uint8_t>(32 * v + p);
  for (int g = 0; g < 64; g++)
    l.encode_group[g] = static_cast<uint8_t>((g & 0x0F) + 2 * (g & 0x30));
  for (int b = 0; b < 256; b++) {
    if ((b & 0x90) != 0) continue;
    l.hint_table[b] = true;
    l.decode_group[b] = static_cast<uint8_t>(((b >> 1) & 0x30) | (b & 0x0F));
    l.group_valid[b] = true;
  }
  return l;
}

Result<ByteLayout> NewCustomLayout(std::string_view pattern) {
  std::string norm;
  for (char c : utils::TrimSpace(pattern))
    if (c != ' ') norm.push_back(c);
  norm = AsciiLower(norm);
  if (norm.size() != 8) return Errorf("custom table must have 8 symbols, got %d", norm.size());
  std::vector<uint8_t> markers, values, positions;
  for (int i = 0; i < 8; i++) {
    auto bit = static_cast<uint8_t>(1u << (7 - i));
    switch (norm[i]) {
      case 'x': markers.push_back(bit); break;
      case 'p': values.push_back(bit); break;
      case 'v': positions.push_back(bit); break;
      default: return Errorf("invalid char %q in custom table", std::string(1, norm[i]));
    }
  }
  if (markers.size() != 2 || values.size() != 2 || positions.size() != 4)
    return Error::New("custom table must contain exactly 2 x, 2 p, 4 v");
  const uint8_t m = markers[0] | markers[1];
  const uint8_t a = values[0], b = values[1];
  // c[k] is the position bit for bit k of the position: the rightmost 'v' is bit 0.
  const uint8_t c[4] = {positions[3], positions[2], positions[1], positions[0]};
  // Spreads six bits over the pattern's places and sets both marker bits. With "xxppvvvv" the
  // markers are 0xC0, and 0x25 becomes 0xC0 | 0x20 | 0x05 = 0xE5. The decoding loop below must
  // stay its exact inverse.
  auto place = [&](int six) {
    uint8_t out = m;
    if (six & 0x20) out |= a;
    if (six & 0x10) out |= b;
    for (int k = 0; k < 4; k++)
      if (six & (1 << k)) out |= c[k];
    return out;
  };
  ByteLayout l;
  l.name = "custom(" + norm + ")";
  l.hint_mask = m;
  l.hint_value = m;
  for (int v = 0; v < 4; v++)
    for (int p = 0; p < 16; p++) l.encode_hint[v][p] = place(v << 4 | p);
  for (int g = 0; g < 64; g++) l.encode_group[g] = place(g);
  for (int byte = 0; byte < 256; byte++) {
    if ((byte & m) != m) continue;
    int six = 0;
    if (byte & a) six |= 0x20;
    if (byte & b) six |= 0x10;
    for (int k = 0; k < 4; k++)
      if (byte & c[k]) six |= 1 << k;
    l.hint_table[byte] = true;
    l.decode_group[byte] = static_cast<uint8_t>(six);
    l.group_valid[byte] = true;
  }
  // Padding is a hint byte with one marker bit cleared, so it fails the mask test above. At least
  // five set bits means that at least four of the six data bits are set as well.
  for (uint8_t h : markers) {
    for (int six = 0; six < 64; six++) {
      auto byte = static_cast<uint8_t>(place(six) & ~h);
      if (std::popcount(byte) >= 5) l.padding_pool.push_back(byte);
    }
  }
  // Sorting makes the pool, and the marker taken from its front, independent of the order of
  // generation. For "xxppvvvv" the smallest entry is 0x4F.
  std::sort(l.padding_pool.begin(), l.padding_pool.end());
  l.padding_pool.erase(std::unique(l.padding_pool.begin(), l.padding_pool.end()),
                       l.padding_pool.end());
  if (l.padding_pool.empty()) return Error::New("custom table produced empty padding pool");
  l.pad_marker = l.padding_pool.front();
  return l;
}

namespace {

// The 24 orders of four items, lexicographic (0 1 2 3 first, 3 2 1 0 last).
const std::array<uint8_t[4], 24>& Orders() {
  static const auto orders = [] {
    std::array<uint8_t[4], 24> out{};
    std::array<uint8_t, 4> perm = {0, 1, 2, 3};
    size_t i = 0;
    // The loop starts from sorted order and next_permutation returns false after the last order,
    // so exactly 24 entries are filled.
    do {
      std::copy(perm.begin(), perm.end(), out[i++]);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return out;
  }();
  return orders;
}

}  // namespace

namespace {

// The grids holding each hint, in index order, and for each first hint h0 the sets of every
// hint h among the grids of h0 (bit i for the grid i of h0), two words each at [h0][h].
struct HintGrids {
  std::array<std::array<int16_t, 72>, 64> grids{};
  std::vector<uint64_t> within = std::vector<uint64_t>(64 * 128);
  HintGrids() {
    const auto& all = GenerateAllGrids();
    // By symmetry each value stands in a given cell in 288 / 4 = 72 grids, so every row of 72 is
    // filled exactly.
    std::array<int, 64> count{};
    std::vector<std::array<bool, 64>> holds(288);
    for (int gi = 0; gi < 288; gi++)
      for (int cell = 0; cell < 16; cell++) {
        const int h = (all[gi][cell] - 1) << 4 | cell;
        holds[gi][h] = true;
        grids[h][count[h]++] = static_cast<int16_t>(gi);
      }
    // Each first hint owns 128 words, two per second hint. For h0 = 5, h = 9 and i = 70 the word
    // is 640 + 18 + 1 = 659 and the bit is 6.
    for (int h0 = 0; h0 < 64; h0++)
      for (int i = 0; i < 72; i++)
        for (int h = 0; h < 64; h++)
          if (holds[grids[h0][i]][h])
            within[128 * h0 + 2 * h + (i >> 6)] |= uint64_t{1} << (i & 63);
  }
};

const HintGrids& SharedHintGrids() {
  static const HintGrids shared;
  return shared;
}

}  // namespace

// The decoder holds plain pointers, one of them into this table, so the table must outlive it.
Table::GroupDecoder Table::Decoder() const {
  GroupDecoder d;
  d.within_ = SharedHintGrids().within.data();
  d.bytes_ = byte_within_.data();
  return d;
}

std::vector<HintGroup> Table::Groups(uint8_t b) const {
  std::vector<HintGroup> out(set_count_[b]);
  for (size_t i = 0; i < out.size(); i++) {
    const auto& cells = sets_[set_offset_[b] + i];
    // Clues come out in ascending cell order; Encode is what varies the order.
    for (int k = 0; k < 4; k++) out[i][k] = wire_[b][cells[k]];
  }
  return out;
}

std::optional<uint8_t> Table::Decode(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) const {
  const auto& h = hint_of_byte_;
  // Real hints are below 64, so the OR reaches 0xFF only if some byte is no hint. This must come
  // before the decoder, which uses the hints as unchecked indexes.
  if ((h[b0] | h[b1] | h[b2] | h[b3]) == kNotHint) return std::nullopt;
  const uint32_t b = Decoder().Decode(h[b0], h[b1], h[b2], h[b3]);
  // Above 255 covers both misses: no single grid in common, or one grid that no byte took.
  if (b > 255) return std::nullopt;
  return static_cast<uint8_t>(b);
}

// Like the decoder, this borrows the table's storage and must not outlive it.
Table::GroupEncoder Table::Encoder() const {
  GroupEncoder e;
  e.wire_ = wire_.data();
  e.sets_ = sets_.data();
  e.offset_ = set_offset_.data();
  e.count_ = set_count_.data();
  e.orders_ = Orders().data();
  return e;
}

TablePtr Table::OppositeDirection() const {
  auto owner = owner_.lock();
  if (!owner) return shared_from_this();  // a table built alone
  // The returned pointer aliases the block that owns both tables, so it keeps the pair alive and
  // not just the table it points to.
  return TablePtr(owner, opposite_ ? opposite_ : this);
}

Result<std::shared_ptr<Table>> Table::NewSingleDirection(std::string_view key,
                                                         std::string_view mode,
                                                         std::string_view pattern) {
  auto layout = ResolveLayout(mode, pattern);
  if (!layout.ok()) return layout.error();
  auto t = std::make_shared<Table>();
  t->layout_ = std::move(*layout);
  t->is_ascii_ = t->layout_.name == "ascii";

  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), digest);
  uint64_t seed = 0;
  // The first eight digest bytes are read big-endian. The seed depends on the key alone, so both
  // directions deal the same grids to the same bytes and differ only in layout.
  for (int i = 0; i < 8; i++) seed = seed << 8 | digest[i];
  std::vector<int16_t> order(288);
  for (int i = 0; i < 288; i++) order[i] = static_cast<int16_t>(i);
  LaggedFibonacci rng(static_cast<int64_t>(seed));
  rng.Shuffle(order.size(), [&](size_t i, size_t j) { std::swap(order[i], order[j]); });

  // The first 256 shuffled grids go to bytes 0 to 255; the remaining 32 keep -1.
  t->byte_of_grid_.fill(-1);
  for (int j = 0; j < 256; j++) {
    t->byte_of_grid_[order[j]] = static_cast<int16_t>(j);
    t->grid_of_byte_[j] = order[j];
  }
  const GridIndex& idx = Index();
  const auto& grids = GenerateAllGrids();
  const HintGrids& hg = SharedHintGrids();
  // 256 is the miss value: it stays for untaken grids and for the unused places 72 to 127, so a
  // lookup that ends there is no byte.
  t->byte_within_.fill(256);
  for (int h0 = 0; h0 < 64; h0++)
    for (int i = 0; i < 72; i++) {
      const int16_t byte = t->byte_of_grid_[hg.grids[h0][i]];
      if (byte >= 0) t->byte_within_[128 * h0 + i] = static_cast<uint16_t>(byte);
    }
  const ByteLayout& l = t->layout_;
  for (int b = 0; b < 256; b++)
    t->hint_of_byte_[b] = l.hint_table[b] ? (l.decode_group[b] & 63) : kNotHint;
  // Each byte's position sets that fix its grid, in set order; bytes whose lists are alike
  // share one copy.
  std::map<std::vector<std::array<uint8_t, 4>>, uint16_t> lists;
  for (int j = 0; j < 256; j++) {
    const int gi = t->grid_of_byte_[j];
    const Grid& g = grids[gi];
    for (int cell = 0; cell < 16; cell++) t->wire_[j][cell] = l.encode_hint[g[cell] - 1][cell];
    std::vector<std::array<uint8_t, 4>> list;
    // Uniqueness is judged among all 288 grids, not just the 256 in use, so these lists do not
    // depend on which grids the key left out.
    for (size_t s = 0; s < idx.pos.sets.size(); s++) {
      const auto& set = idx.pos.sets[s];
      if (idx.unique_grid[s * 256 + GridIndex::Values(g, set)] == gi) list.push_back(set);
    }
    t->set_count_[j] = static_cast<uint16_t>(list.size());
    // The offset is the size of sets_ before the insert, which is where a new list will start.
    // Renaming the four values gives 24 grids with one list, so there are at most 288 / 24 = 12
    // lists, and offsets fit 16 bits.
    auto [it, fresh] = lists.try_emplace(list, static_cast<uint16_t>(t->sets_.size()));
    if (fresh) t->sets_.insert(t->sets_.end(), list.begin(), list.end());
    t->set_offset_[j] = it->second;
  }
  return t;
}

Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view mode) {
  std::string m = AsciiLower(utils::TrimSpace(mode));
  if (m == "ascii" || m == "prefer_ascii")
    return std::pair<std::string, std::string>{"ascii", "ascii"};
  if (m.empty() || m == "entropy" || m == "prefer_entropy")
    return std::pair<std::string, std::string>{"entropy", "entropy"};
  if (m.starts_with("up_")) {
    std::string_view rest = std::string_view(m).substr(3);
    // The split is at the first "_down_", whose six characters are skipped for the second token.
    // Errors quote the caller's text, not the lowered copy.
    size_t cut = rest.find("_down_");
    if (cut == std::string_view::npos) return InvalidMode(mode);
    auto up = DirectionToken(rest.substr(0, cut));
    auto down = DirectionToken(rest.substr(cut + 6));
    if (!up || !down) return InvalidMode(mode);
    return std::pair<std::string, std::string>{*up, *down};
  }
  return InvalidMode(mode);
}

Result<std::string> NormalizeASCIIMode(std::string_view mode) {
  auto dirs = ParseASCIIMode(mode);
  if (!dirs.ok()) return dirs.error();
  const auto& [up, down] = *dirs;
  // Equal directions collapse to the short form: "up_ascii_down_ascii" becomes "prefer_ascii", and
  // an empty mode becomes "prefer_entropy".
  if (up == down) return "prefer_" + up;
  return "up_" + up + "_down_" + down;
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view mode,
                                    std::string_view custom_pattern) {
  auto dirs = ParseASCIIMode(mode);
  if (!dirs.ok()) return dirs.error();
  const auto& [up, down] = *dirs;
  // An ASCII direction drops the pattern here, so a pattern it would ignore does not change the
  // hint either.
  std::string_view up_pattern = up == "entropy" ? custom_pattern : std::string_view();
  std::string_view down_pattern = down == "entropy" ? custom_pattern : std::string_view();

  std::string normalized = up == down ? "prefer_" + up : "up_" + up + "_down_" + down;
  std::string joined;
  // The zero bytes mark where each part ends, and the order of parts is fixed. Changing either
  // changes the hint for the same settings.
  for (std::string_view part : {kTableHintLabel, key, std::string_view(normalized)}) {
    joined.append(part);
    joined.push_back('\0');
  }
  joined += AsciiLower(utils::TrimSpace(up_pattern));
  joined.push_back('\0');
  joined += AsciiLower(utils::TrimSpace(down_pattern));
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(joined.data()), joined.size(), digest);
  // The first four digest bytes, big-endian: 12 34 56 78 gives 0x12345678. Both tables of the pair
  // carry this one value.
  const uint32_t hint = static_cast<uint32_t>(digest[0]) << 24 |
                        static_cast<uint32_t>(digest[1]) << 16 |
                        static_cast<uint32_t>(digest[2]) << 8 | digest[3];

  auto up_table = Table::NewSingleDirection(key, "prefer_" + up, up_pattern);
  if (!up_table.ok()) return up_table.error();
  std::shared_ptr<Table> down_table;
  // With equal directions the patterns are equal too, so a second table would be identical and the
  // first serves both ways.
  if (up != down) {
    auto built = Table::NewSingleDirection(key, "prefer_" + down, down_pattern);
    if (!built.ok()) return built.error();
    down_table = std::move(*built);
  }
  // Both directions live in one block, so that holding either keeps the other.
  struct Pair {
    std::shared_ptr<Table> up, down;
  };
  auto pair = std::make_shared<Pair>(Pair{std::move(*up_table), std::move(down_table)});
  std::shared_ptr<const void> owner = pair;
  pair->up->hint_ = hint;
  // The table keeps this as a weak pointer. A strong one would form a cycle, the block owning the
  // table and the table owning the block, and neither would be freed.
  pair->up->owner_ = owner;
  if (pair->down) {
    pair->down->hint_ = hint;
    pair->down->owner_ = owner;
    pair->up->opposite_ = pair->down.get();
    pair->down->opposite_ = pair->up.get();
  } else {
    pair->up->opposite_ = pair->up.get();
  }
  // The caller gets the uplink table but shares ownership of the whole pair, which keeps the raw
  // opposite_ pointers valid.
  return TablePtr(owner, pair->up.get());
}

}  // namespace torvane::transport::sudoku
