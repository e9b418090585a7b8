#include "core/rules/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "core/rules/trie/unicode.h"

namespace torvane::trie {

namespace {

constexpr uint8_t kImageVersion = 1;
// Rank and select entries are 32-bit, which bounds the label bitmap (512 MiB of words).
constexpr uint64_t kMaxBitmapWords = (uint64_t{1} << 32) / 64 - 1;

void SetBit(std::vector<uint64_t>& bits, uint64_t p) {
  if ((p >> 6) >= bits.size()) bits.resize((p >> 6) + 1);
  bits[p >> 6] |= uint64_t{1} << (p & 63);
}

// Appends one bit at position p (bits are appended in order, so p is the current length).
void AppendBit(std::vector<uint64_t>& bits, uint64_t p, bool one) {
  if ((p >> 6) >= bits.size()) bits.push_back(0);
  if (one) bits[p >> 6] |= uint64_t{1} << (p & 63);
}

// kSelectInByte[b][r]: the position of the r-th (from 0) set bit of byte b; kOnesInByte[b]: its
// number of set bits. Tables, because the baseline instruction set has no population count.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((b >> bit) & 1) t[b][r++] = static_cast<uint8_t>(bit);
    }
  }
  return t;
}();
constexpr auto kOnesInByte = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned b = 0; b < 256; ++b) t[b] = static_cast<uint8_t>(std::popcount(b));
  return t;
}();

// Position of the r-th (from 0) set bit of a word that has more than r set bits.
unsigned SelectInWord(uint64_t w, unsigned r) {
  for (unsigned shift = 0;; shift += 8) {
    const auto byte = static_cast<unsigned>((w >> shift) & 0xFF);
    const unsigned ones = kOnesInByte[byte];
    if (r < ones) return shift + kSelectInByte[byte][r];
    r -= ones;
  }
}

}  // namespace

std::unique_ptr<DomainSet> DomainSet::Build(std::vector<std::string> names) {
  std::vector<std::string> texts;
  texts.reserve(names.size());
  for (const std::string& name : names) {
    if (!name.empty()) texts.push_back(ReverseRunes(name));
  }
  if (texts.empty()) return nullptr;
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());

  auto set = std::make_unique<DomainSet>();
  // Breadth-first over ranges of texts sharing a prefix; a range's queue position is its node.
  struct Range {
    size_t begin, end, column;
  };
  std::vector<Range> queue{{0, texts.size(), 0}};
  uint64_t bitLen = 0;
  for (size_t node = 0; node < queue.size(); ++node) {
    Range r = queue[node];
    if (texts[r.begin].size() == r.column) {
      SetBit(set->leaves_, node);
      ++r.begin;  // sorted and unique: only the first text can end here
    }
    for (size_t i = r.begin; i < r.end;) {
      const char c = texts[i][r.column];
      size_t j = i + 1;
      while (j < r.end && texts[j][r.column] == c) ++j;
      queue.push_back({i, j, r.column + 1});
      set->labels_ += c;
      AppendBit(set->labelBitmap_, bitLen++, false);
      i = j;
    }
    AppendBit(set->labelBitmap_, bitLen++, true);
  }
  set->BuildIndexes();
  return set;
}

void DomainSet::BuildIndexes() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  uint32_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t word = labelBitmap_[w];
    while (word != 0) {
      if (ones % 32 == 0)
        selects_.push_back(static_cast<uint32_t>(w * 64 + std::countr_zero(word)));
      word &= word - 1;
      ++ones;
    }
  }
  ranks_[labelBitmap_.size()] = ones;
}

uint64_t DomainSet::SelectIthOne(uint32_t k) const {
  size_t w = selects_[k / 32] / 64;
  while (ranks_[w + 1] <= k) ++w;
  return w * 64 + SelectInWord(labelBitmap_[w], k - ranks_[w]);
}

// The lookup key: the name lower-cased and reversed by code point. Short ASCII names (nearly
// all) are turned around in the caller's buffer without allocating.
std::string_view DomainSet::MakeKey(std::string_view name, std::span<char> buf, std::string& heap) {
  if (name.size() <= buf.size()) {
    bool ascii = true;
    for (size_t i = 0; i < name.size() && ascii; ++i) {
      char c = name[name.size() - 1 - i];
      ascii = static_cast<uint8_t>(c) < 0x80;
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    if (ascii) return {buf.data(), name.size()};
  }
  heap = ReverseRunes(ToLower(name));
  return heap;
}

uint64_t DomainSet::NextOne(uint64_t p) const {
  size_t w = p >> 6;
  if (w >= labelBitmap_.size()) return p;
  uint64_t bits = labelBitmap_[w] & (~uint64_t{0} << (p & 63));
  while (bits == 0) {
    if (++w == labelBitmap_.size()) return w * 64;  // past the end counts as closed
    bits = labelBitmap_[w];
  }
  return w * 64 + static_cast<uint64_t>(std::countr_zero(bits));
}

bool DomainSet::Has(std::string_view name) const {
  char buf[256];
  std::string heap;
  const std::string_view key = MakeKey(name, buf, heap);

  // Saved "*" labels, most recent last: the node the "*" leads to and the key position where
  // the label it stands for begins. A few live inline; deep wildcard chains spill to the heap.
  struct Alternative {
    uint32_t star;
    size_t keyPos;
  };
  Alternative inlineAlts[16];
  size_t inlineCount = 0;
  std::vector<Alternative> moreAlts;
  auto push = [&](Alternative a) {
    if (inlineCount < std::size(inlineAlts)) {
      inlineAlts[inlineCount++] = a;
    } else {
      moreAlts.push_back(a);
    }
  };

  uint32_t node = 0;
  size_t keyPos = 0;
  for (;;) {
    // Follow the exact labels as far as they go, noting wildcards on the way.
    while (keyPos < key.size()) {
      const uint64_t first = FirstLabel(node);
      const size_t count = NextOne(first) - first;
      const char* labels = labels_.data() + (first - node);
      // Wildcards only count at the start of a label; elsewhere "*" and "+" are plain bytes.
      // Labels ascend, so "*" and "+" sit among the first ones.
      if (keyPos == 0 || key[keyPos - 1] == '.') {
        for (size_t k = 0; k < count && static_cast<uint8_t>(labels[k]) <= '+'; ++k) {
          const auto child = static_cast<uint32_t>(first + k + 1 - node);
          // "+" ends a stored "+." name: any non-empty rest of the name is accepted.
          if (labels[k] == '+' && IsLeaf(child)) return true;
          if (labels[k] == '*') push({child, keyPos});
        }
      }
      const void* hit = std::memchr(labels, key[keyPos], count);
      if (hit == nullptr) break;
      node = static_cast<uint32_t>(first + (static_cast<const char*>(hit) - labels) + 1 - node);
      ++keyPos;
    }
    if (keyPos == key.size() && IsLeaf(node)) return true;

    // Take the most recent "*": it stands for the one label from its key position to the next
    // ".", after which the name must end or go on through a "." label of the "*" node.
    for (;;) {
      Alternative alt;
      if (!moreAlts.empty()) {
        alt = moreAlts.back();
        moreAlts.pop_back();
      } else if (inlineCount > 0) {
        alt = inlineAlts[--inlineCount];
      } else {
        return false;
      }
      const size_t dot = key.find('.', alt.keyPos);
      if (dot == std::string_view::npos) {
        if (IsLeaf(alt.star)) return true;
        continue;
      }
      const uint64_t first = FirstLabel(alt.star);
      const char* labels = labels_.data() + (first - alt.star);
      const void* hit = std::memchr(labels, '.', NextOne(first) - first);
      if (hit != nullptr) {
        node =
            static_cast<uint32_t>(first + (static_cast<const char*>(hit) - labels) + 1 - alt.star);
        keyPos = dot + 1;
        break;
      }
    }
  }
}

void DomainSet::Keys(const std::function<bool(std::string_view)>& fn) const {
  struct Entry {
    uint32_t node;
    uint32_t depth;  // path length including this node's label
    char label;
  };
  std::vector<Entry> stack{{0, 0, 0}};
  std::string path;
  std::vector<Entry> children;
  while (!stack.empty()) {
    const Entry e = stack.back();
    stack.pop_back();
    if (e.depth > 0) {
      path.resize(e.depth - 1);
      path += e.label;
    }
    if (IsLeaf(e.node) && !fn(path)) return;
    // Children go on the stack in reverse so that they are visited in label order.
    children.clear();
    for (uint64_t p = FirstLabel(e.node); !IsClose(p); ++p) {
      children.push_back({static_cast<uint32_t>(p + 1 - e.node), e.depth + 1, labels_[p - e.node]});
    }
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

void DomainSet::Foreach(const std::function<bool(std::string_view)>& fn) const {
  Keys([&](std::string_view reversed) { return fn(ReverseRunes(reversed)); });
}

void DomainSet::WriteBin(std::vector<uint8_t>& out) const {
  out.push_back(kImageVersion);
  AppendU64(out, leaves_.size());
  for (uint64_t w : leaves_) AppendU64(out, w);
  AppendU64(out, labelBitmap_.size());
  for (uint64_t w : labelBitmap_) AppendU64(out, w);
  AppendU64(out, labels_.size());
  out.insert(out.end(), labels_.begin(), labels_.end());
}

// Checks that the arrays form a tree that lookups and walks can follow without leaving them:
// every label has a byte, leads to a node that exists and is numbered after its parent (so
// paths cannot loop), and the labels of each node are strictly ascending (so a node has at most
// one "*" and lookups stay linear in the set's size).
Error DomainSet::Validate() const {
  const uint32_t nodes = ranks_.back();
  if (nodes == 0) return ErrLengthInvalid;
  const uint64_t lastOne = SelectIthOne(nodes - 1);
  uint32_t node = 0;
  uint64_t label = 0;  // index of the label at the current position
  int prev = -1;
  for (uint64_t p = 0; p <= lastOne; ++p) {
    if (IsClose(p)) {
      ++node;
      prev = -1;
      continue;
    }
    const uint64_t child = label + 1;
    if (label >= labels_.size() || child <= node || child >= nodes) return ErrLengthInvalid;
    const int byte = static_cast<uint8_t>(labels_[label]);
    if (byte <= prev) return ErrLengthInvalid;
    prev = byte;
    ++label;
  }
  return {};
}

Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t> data,
                                                    size_t* consumed) {
  ImageReader in(data);
  auto version = in.U8();
  if (!version) return version.error();
  if (*version != kImageVersion) return ErrVersionInvalid;

  auto set = std::make_unique<DomainSet>();
  for (std::vector<uint64_t>* words : {&set->leaves_, &set->labelBitmap_}) {
    auto count = in.I64();
    if (!count) return count.error();
    if (*count <= 0) return ErrLengthInvalid;
    if (Error e = in.CheckRun(static_cast<uint64_t>(*count), 8)) return e;
    words->resize(static_cast<size_t>(*count));
    for (uint64_t& w : *words) w = in.TakeU64();
  }
  auto count = in.I64();
  if (!count) return count.error();
  if (*count <= 0) return ErrLengthInvalid;
  if (Error e = in.CheckRun(static_cast<uint64_t>(*count), 1)) return e;
  auto bytes = in.Take(static_cast<size_t>(*count));
  set->labels_.assign(bytes.begin(), bytes.end());

  if (set->labelBitmap_.size() > kMaxBitmapWords) return ErrLengthInvalid;
  set->BuildIndexes();
  if (Error e = set->Validate()) return e;
  if (consumed != nullptr) *consumed = in.Consumed();
  return set;
}

}  // namespace torvane::trie
