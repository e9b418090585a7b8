#pragma once
// DomainSet is the compact, read-only form of a presence-only domain trie: a succinct trie over
// the reversed names, held in two bit arrays and one byte array, with the trie's wildcard meaning
// ("*" is exactly one label, a "+." name covers every name below its parent). Nodes are numbered
// breadth first; `labelBitmap` has, for each node, one 0 bit per outgoing label and then a 1 bit,
// `labels` the label bytes in the order of those 0 bits, and `leaves` a bit per node that ends a
// name. Rank and select indexes over `labelBitmap` are rebuilt after building or reading.
//
// The binary image (version byte 1, then each array as a big-endian signed count followed by its
// elements) is what binary rule-set files carry. Images are checked on reading, so that lookups
// and walks over a set read from outside never leave the arrays nor loop.
//
// A set always holds at least one name; "no names" is represented by the absence of a set.
// Immutable after creation: any number of tasks may use it at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/constant/matcher.h"
#include "core/rules/trie/image_io.h"

namespace torvane::trie {

class DomainSet final : public constant::DomainMatcher {
 public:
  // Builds the set from names as the trie's walk reports them (lower-case; dot wildcards in
  // their "+." form). Returns nullptr when there is no name.
  static std::unique_ptr<DomainSet> Build(std::vector<std::string> names);

  // Membership with the trie's wildcard meaning; upper case matches. The name is not validated.
  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view host) const override { return Has(host); }

  // Every stored name, in ascending order of the reversed texts (a name before the names that
  // extend it), until the visitor returns false. Dot wildcards come out as "+." names.
  void Foreach(const std::function<bool(std::string_view)>& fn) const;

  // Appends the binary image.
  void WriteBin(std::vector<uint8_t>& out) const;

 private:
  friend Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>, size_t*);

  // The stored texts, reversed, depth first.
  void Keys(const std::function<bool(std::string_view)>& fn) const;
  void BuildIndexes();
  Error Validate() const;

  bool GetBit(const std::vector<uint64_t>& bits, uint64_t p) const {
    return (p >> 6) < bits.size() && ((bits[p >> 6] >> (p & 63)) & 1) != 0;
  }
  bool IsLeaf(uint32_t node) const { return GetBit(leaves_, node); }
  // Whether position p closes a node's labels; past the bitmap everything is closed.
  bool IsClose(uint64_t p) const {
    return (p >> 6) >= labelBitmap_.size() || ((labelBitmap_[p >> 6] >> (p & 63)) & 1) != 0;
  }
  // The position of the first 1 bit at or after p: the end of the labels of the node at p.
  uint64_t NextOne(uint64_t p) const;
  static std::string_view MakeKey(std::string_view name, std::span<char> buf, std::string& heap);
  // The bitmap position of the k-th 1 bit, counting from 0.
  uint64_t SelectIthOne(uint32_t k) const;
  // The bitmap position of the first label of a node.
  uint64_t FirstLabel(uint32_t node) const { return node == 0 ? 0 : SelectIthOne(node - 1) + 1; }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::string labels_;
  std::vector<uint32_t> ranks_;    // 1 bits of labelBitmap_ before each word; one entry extra
  std::vector<uint32_t> selects_;  // position of the 0th, 32nd, 64th ... 1 bit
};

// Reads a binary image from the front of `data`; `consumed`, when given, receives the bytes it
// took. Fails with ErrVersionInvalid, ErrLengthInvalid (a count that is not positive, or arrays
// that do not form a set), or errors::EOF_ / errors::UnexpectedEOF when the data ends early.
Result<std::unique_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t> data,
                                                    size_t* consumed = nullptr);

// Membership for a set that may be absent (no names): false then.
inline bool MatchDomain(const DomainSet* set, std::string_view host) {
  return set != nullptr && set->Has(host);
}

}  // namespace torvane::trie
