#pragma once
// The hashing site matcher group: full and domain patterns in a two-level hash-and-displace
// minimal perfect hash (one probe per "." of the host plus one), substring patterns in an
// Aho-Corasick automaton that folds letters, RE2 patterns tried in list order. Hosts are
// lower-cased before matching, so every pattern kind matches without regard to case (an
// expression that needs an upper-case letter never matches).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/rules/geodata/geodata.h"
#include "core/rules/geodata/geolist.h"

namespace re2 {
class RE2;
}

namespace torvane::geodata {

// Pattern kinds of the matcher groups.
enum class MatchKind : int { Full = 0, Substr = 1, Domain = 2, Regex = 3 };

// The rolling hash of the MPH keys, over the bytes from the last to the first:
// h = h * 16777619 + byte, so RollingHash("." + s) = RollingHash(s) * 16777619 + '.'.
uint32_t RollingHash(std::string_view s);
// The seeded 64-bit hash that places a key in the second level.
uint64_t SeededHash(std::string_view s, uint64_t seed);

// Substring patterns over a 53-symbol alphabet (letters folded, the URL punctuation, digits),
// walked from the last character to the first. A pattern with a character outside the alphabet
// is searched for directly (letters folded); a host character outside the alphabet ends every
// partial match, since no automaton pattern contains it.
class ACAutomaton {
 public:
  static constexpr int kSymbols = 53;
  ACAutomaton();
  void Add(std::string_view pattern, MatchKind kind);
  void Build();
  bool Match(std::string_view s) const;
  // Nodes besides the root.
  size_t NodeCount() const { return fail_.size() - 1; }

 private:
  struct Exists {
    MatchKind kind = MatchKind::Full;
    bool exist = false;
  };
  // An edge: the next node, negative when filled in from a failure link (~node).
  using Edge = int32_t;
  int32_t NewNode();
  Edge& At(int32_t node, int symbol) {
    return trie_[static_cast<size_t>(node) * kSymbols + static_cast<size_t>(symbol)];
  }
  Edge At(int32_t node, int symbol) const {
    return trie_[static_cast<size_t>(node) * kSymbols + static_cast<size_t>(symbol)];
  }
  static int32_t Target(Edge e) { return e < 0 ? ~e : e; }

  std::vector<Edge> trie_;  // kSymbols per node; 0 (the root) when absent
  std::vector<int32_t> fail_;
  std::vector<Exists> exists_;
  std::vector<bool> substr_;         // a substring pattern ends here or along the failure links
  std::vector<std::string> direct_;  // lower-cased patterns outside the alphabet
  std::vector<MatchKind> direct_kinds_;
  bool built_ = false;
};

class MphMatcherGroup {
 public:
  MphMatcherGroup();
  ~MphMatcherGroup();
  MphMatcherGroup(const MphMatcherGroup&) = delete;
  MphMatcherGroup& operator=(const MphMatcherGroup&) = delete;

  // The group id of the pattern, or RE2's error for an expression that does not compile.
  Result<uint32_t> AddPattern(std::string_view pattern, MatchKind kind);
  // Places every full and domain key; fails only for a list whose keys cannot be placed within
  // a bounded amount of work (keys forged to share one first-level hash).
  Error Build();
  // The ids of the group when s (already lower-cased) matches, else empty.
  std::vector<uint32_t> Match(std::string_view s) const;
  bool Matches(std::string_view s) const;
  // Whether s is one of the full or domain keys; hash is RollingHash(s).
  bool Lookup(uint32_t hash, std::string_view s) const;

  // Second-level hashes the last Build computed; it gives up past kBuildWorkPerSlot per slot.
  static constexpr uint64_t kBuildWorkPerSlot = 1024;
  uint64_t BuildWork() const { return build_work_; }
  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }

 private:
  struct Entry;
  std::unique_ptr<ACAutomaton> ac_;
  std::vector<Entry> other_matchers_;
  std::vector<std::string> rules_;
  // The table holds only a placeholder key (no full or domain pattern was added): it answers
  // no lookup, not even for a host spelled like the placeholder.
  bool placeholder_ = false;
  std::vector<uint32_t> level0_;
  uint32_t level0_mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1_mask_ = 0;
  uint32_t count_ = 1;
  uint64_t build_work_ = 0;
  std::unordered_map<std::string, uint32_t> rule_map_;
};

// "unsupported domain type %v" for a pattern kind outside the four; RE2's error for a bad
// expression.
Result<SiteMatcherPtr> NewMphMatcherGroup(const std::vector<SiteDomain>& domains);

}  // namespace torvane::geodata
