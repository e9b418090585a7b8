/*
 * Turns a list of site patterns into a matcher and answers whether a host fits it.
 * NewMphMatcherGroup feeds the patterns to an MphMatcherGroup, builds it and wraps it in an
 * MphSiteMatcher, which lower-cases each host and asks the group. The group tries its hash table
 * first, then the automaton, then the expressions, and stops at the first hit. Hashing and the
 * automaton both run from the last character to the first, so one pass over a host covers its
 * suffixes. Patterns must all be added before Build; matching afterwards only reads the tables.
 */
#include "core/rules/geodata/mph.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>

#include "core/common/encoding/format.h"

namespace torvane::geodata {

namespace {

constexpr uint32_t kRollPrime = 16777619u;
constexpr uint64_t kMphM1 = 0xea38ec9079f01541ull;
constexpr uint64_t kMphM2 = 0x2723a30d96da1399ull;
constexpr uint64_t kMphM3 = 0x83cf8eadf876d2d7ull;
constexpr uint64_t kMphM4 = 0xdbcfc27b643df693ull;

inline uint64_t RotlBy31(uint64_t x) { return (x << 31) | (x >> 33); }
inline uint64_t ReadLe4(const uint8_t* p) {
  // memcpy because p may be unaligned: SeededHash reads at arbitrary offsets in a string.
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // the machines this builds for are little-endian
}
inline uint64_t ReadLe8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t MixWord(uint64_t h) { return RotlBy31(h * kMphM1) * kMphM2; }

inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string FoldCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = FoldAscii(c);
  return out;
}

// The automaton's symbol of each byte, -1 outside the alphabet.
constexpr std::array<int8_t, 256> MakeAcSymbols() {
  // Symbols are dense: letters take 0 to 25, the 17 punctuation marks 26 to 42 and digits 43 to
  // 52, which makes kSymbols (53). A mark added to punct would run into the digits, so the digit
  // base and kSymbols have to move with it.
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = 0; c < 26; ++c) {
    t[static_cast<size_t>('a' + c)] = static_cast<int8_t>(c);
    t[static_cast<size_t>('A' + c)] = static_cast<int8_t>(c);
  }
  constexpr char punct[] = "!$&'()*+,;=:%-._~";
  for (int i = 0; punct[i] != '\0'; ++i)
    t[static_cast<size_t>(static_cast<unsigned char>(punct[i]))] = static_cast<int8_t>(26 + i);
  for (int d = 0; d < 10; ++d) t[static_cast<size_t>('0' + d)] = static_cast<int8_t>(43 + d);
  return t;
}
constexpr std::array<int8_t, 256> kAcSymbol = MakeAcSymbols();

inline int AcSymbol(char c) { return kAcSymbol[static_cast<unsigned char>(c)]; }

// The power of two above v (1 for v <= 1).
size_t MphTableSize(size_t v) {
  if (v <= 1) return 1;
  size_t n = 1;
  while (n <= v) n <<= 1;
  return n;
}

}  // namespace

// Unsigned overflow wraps by design. Running backwards means that prepending a character costs one
// step, which is what lets Matches hash every suffix of a host in a single pass.
uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) h = h * kRollPrime + static_cast<unsigned char>(s[i]);
  return h;
}

// Mixes 32-byte blocks in four lanes, then a tail of at most 32 bytes. The tail reads overlap
// instead of running past the end: 5 bytes are read as bytes 0-3 and 1-4, 17 bytes as 0-7, 8-15,
// 1-8 and 9-16. Length goes into the starting value. Build and Lookup must both use this function,
// or stored keys would no longer be found.
uint64_t SeededHash(std::string_view s, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t r = s.size();
  uint64_t h = seed + r;
  if (r > 32) {
    uint64_t a = h, b = seed, c = seed, d = seed;
    while (r >= 32) {
      a = RotlBy31((a ^ ReadLe8(p)) * kMphM1) * kMphM2;
      b = RotlBy31((b ^ ReadLe8(p + 8)) * kMphM2) * kMphM3;
      c = RotlBy31((c ^ ReadLe8(p + 16)) * kMphM3) * kMphM4;
      d = RotlBy31((d ^ ReadLe8(p + 24)) * kMphM4) * kMphM1;
      p += 32;
      r -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (r == 0) {
  } else if (r < 4) {
    // Covers one to three bytes without a loop: for r = 1 all three reads hit p[0], for r = 2 they
    // hit 0, 1, 1, and for r = 3 they hit 0, 1, 2.
    h ^= static_cast<uint64_t>(p[0]) ^ static_cast<uint64_t>(p[r / 2]) << 8 ^
         static_cast<uint64_t>(p[r - 1]) << 16;
    h = MixWord(h);
  } else if (r <= 8) {
    h ^= ReadLe4(p) ^ ReadLe4(p + r - 4) << 32;
    h = MixWord(h);
  } else if (r <= 16) {
    h = MixWord(h ^ ReadLe8(p));
    h = MixWord(h ^ ReadLe8(p + r - 8));
  } else {
    h = MixWord(h ^ ReadLe8(p));
    h = MixWord(h ^ ReadLe8(p + 8));
    h = MixWord(h ^ ReadLe8(p + r - 16));
    h = MixWord(h ^ ReadLe8(p + r - 8));
  }
  h ^= h >> 29;
  h *= kMphM3;
  h ^= h >> 32;
  return h;
}

// --- Aho-Corasick automaton ---

ACAutomaton::ACAutomaton() { NewNode(); }

// Grows the per-node arrays in step and returns the new index. Growing trie_ can move it, so an
// Edge& from At must not be held across this call; Add calls At again afterwards.
int32_t ACAutomaton::NewNode() {
  trie_.resize(trie_.size() + kSymbols, 0);
  fail_.push_back(0);
  exists_.emplace_back();
  return static_cast<int32_t>(fail_.size() - 1);
}

// Stores the pattern reversed, sharing nodes between common endings. Must run before Build, which
// replaces the zero edges tested here with negative ones. An empty pattern marks the root itself.
void ACAutomaton::Add(std::string_view pattern, MatchKind kind) {
  for (char c : pattern) {
    if (AcSymbol(c) < 0) {
      direct_.push_back(FoldCopy(pattern));
      direct_kinds_.push_back(kind);
      return;
    }
  }
  int32_t node = 0;
  for (size_t i = pattern.size(); i-- > 0;) {
    const int sym = AcSymbol(pattern[i]);
    if (At(node, sym) == 0) {
      const int32_t next = NewNode();
      At(node, sym) = next;
    }
    node = At(node, sym);
  }
  // A domain gets two marks: "a.b" marks the node after "b.a" as Full, for the host "a.b" itself,
  // and the node one dot further as Domain, so "x.a.b" matches but "xa.b" does not.
  if (kind == MatchKind::Domain) {
    exists_[static_cast<size_t>(node)] = {MatchKind::Full, true};
    const int dot = AcSymbol('.');
    if (At(node, dot) == 0) {
      const int32_t next = NewNode();
      At(node, dot) = next;
    }
    node = At(node, dot);
  }
  exists_[static_cast<size_t>(node)] = {kind, true};
}

// Fills in every absent edge, so that Match takes exactly one step per character and never walks
// failure links. Breadth-first order is essential: a failure link leads to a shallower node, whose
// edges and substr_ flag are already final when this node is handled.
void ACAutomaton::Build() {
  substr_.assign(fail_.size(), false);
  for (size_t n = 0; n < exists_.size(); ++n)
    substr_[n] = exists_[n].exist && exists_[n].kind == MatchKind::Substr;
  std::deque<int32_t> queue;
  for (int sym = 0; sym < kSymbols; ++sym) {
    Edge& e = At(0, sym);
    if (e > 0) {
      fail_[static_cast<size_t>(e)] = 0;
      queue.push_back(e);
    } else {
      e = ~0;  // back to the root
    }
  }
  while (!queue.empty()) {
    const int32_t node = queue.front();
    queue.pop_front();
    const int32_t f = fail_[static_cast<size_t>(node)];
    // A substring that ends where this node's failure link ends also ends here.
    if (substr_[static_cast<size_t>(f)]) substr_[static_cast<size_t>(node)] = true;
    for (int sym = 0; sym < kSymbols; ++sym) {
      Edge& e = At(node, sym);
      // Where the longest shorter match goes on this symbol. It becomes the failure link of a real
      // child, or the target of the missing edge, stored as ~node so that Match can tell the two
      // apart.
      const int32_t via_fail = Target(At(f, sym));
      if (e > 0) {
        fail_[static_cast<size_t>(e)] = via_fail;
        queue.push_back(e);
      } else {
        e = ~via_fail;
      }
    }
  }
  built_ = true;
}

bool ACAutomaton::Match(std::string_view s) const {
  if (built_) {
    if (substr_[0]) return true;  // an empty substring pattern is in every host
    int32_t node = 0;
    // Stays true while each step follows a real trie edge, meaning that the node spells the host's
    // whole tail read so far. Full and Domain patterns need this; substrings may start anywhere.
    bool full = true;
    for (size_t i = s.size(); i-- > 0;) {
      const int sym = AcSymbol(s[i]);
      if (sym < 0) {
        // No automaton pattern holds this character: every partial match ends here.
        node = 0;
        full = false;
        continue;
      }
      const Edge e = At(node, sym);
      if (e < 0) full = false;
      node = Target(e);
      if (substr_[static_cast<size_t>(node)]) return true;
      const Exists& x = exists_[static_cast<size_t>(node)];
      if (x.exist && x.kind == MatchKind::Domain && full) return true;
    }
    if (full && exists_[static_cast<size_t>(node)].exist) return true;
  }
  if (direct_.empty()) return false;
  // Patterns outside the alphabet were folded in Add, so the host is folded too; the copy is made
  // only when there are such patterns.
  const std::string lowered = FoldCopy(s);
  for (size_t k = 0; k < direct_.size(); ++k) {
    const std::string& p = direct_[k];
    switch (direct_kinds_[k]) {
      case MatchKind::Full:
        if (lowered == p) return true;
        break;
      case MatchKind::Domain:
        // The strict size test keeps the index of the preceding character in range, and that
        // character must be a dot: for "a@b", "x.a@b" matches and "xa@b" does not.
        if (lowered == p || (lowered.size() > p.size() && lowered.ends_with(p) &&
                             lowered[lowered.size() - p.size() - 1] == '.'))
          return true;
        break;
      default:
        if (lowered.find(p) != std::string::npos) return true;
    }
  }
  return false;
}

// --- MPH matcher group ---

struct MphMatcherGroup::Entry {
  std::unique_ptr<re2::RE2> m;
  uint32_t id = 0;
};

// Defined here because the header only declares Entry, and destroying other_matchers_ needs the
// complete type.
MphMatcherGroup::MphMatcherGroup() = default;
MphMatcherGroup::~MphMatcherGroup() = default;

// Only an expression or an unknown kind can fail, and then nothing is stored. Repeated full and
// domain keys collapse in rule_map_, which Build depends on: two equal keys would land in the same
// slot under every seed.
Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, MatchKind kind) {
  switch (kind) {
    case MatchKind::Substr:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, MatchKind::Substr);
      break;
    case MatchKind::Regex: {
      re2::RE2::Options opts;
      opts.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
      if (!re->ok()) return Errorf("error parsing regexp: %s: `%s`", re->error(), pattern);
      other_matchers_.push_back({std::move(re), count_});
      break;
    }
    case MatchKind::Full: {
      std::string key = FoldCopy(pattern);
      const uint32_t h = RollingHash(key);
      rule_map_[std::move(key)] = h;
      break;
    }
    case MatchKind::Domain: {
      std::string key = FoldCopy(pattern);
      const uint32_t h = RollingHash(key);
      // The dotted key catches subdomains: "a.example.com" hits ".example.com" at its first dot,
      // while "badexample.com" has no such suffix. It extends h by one step, and must come before
      // the key is moved away below.
      rule_map_["." + key] = h * kRollPrime + '.';
      rule_map_[std::move(key)] = h;
      break;
    }
    default: return Errorf("unsupported domain type %v", static_cast<int>(kind));
  }
  return count_;
}

// Groups keys into buckets by rolling hash, then finds for each bucket a seed that sends its keys
// to free, distinct slots. Sizes are powers of two so that masks can replace division: 1000 keys
// give 256 buckets and 1024 slots. Keys move from rule_map_ to rules_, so a further Build would
// see only those added since. On failure the tables are partly filled and the group must be
// dropped, as NewMphMatcherGroup does.
Error MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  placeholder_ = rule_map_.empty();
  if (placeholder_) rule_map_.emplace("empty___", RollingHash("empty___"));
  const size_t n = rule_map_.size();
  level0_.assign(MphTableSize(n / 4), 0);
  level0_mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(MphTableSize(n), 0);
  level1_mask_ = static_cast<uint32_t>(level1_.size() - 1);

  // Keys in sorted order, so that one list always builds the same table.
  rules_.clear();
  rules_.reserve(n);
  for (auto& kv : rule_map_) rules_.push_back(kv.first);
  rule_map_.clear();
  std::sort(rules_.begin(), rules_.end());
  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  for (size_t i = 0; i < rules_.size(); ++i)
    buckets[RollingHash(rules_[i]) & level0_mask_].push_back(static_cast<uint32_t>(i));

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b)
    if (!buckets[b].empty()) order.push_back(b);
  // The fullest buckets are placed first, while most slots are free, since they need several free
  // slots under one seed. The stable sort keeps ties in bucket order, so the result stays
  // reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  // Honest lists need a few hash evaluations per slot; keys forged to share one bucket could
  // otherwise keep the search going for ever.
  const uint64_t budget = kBuildWorkPerSlot * level1_.size() + 4096;
  build_work_ = 0;
  // Needed besides level1_, where 0 means both an unfilled slot and the first key.
  std::vector<bool> taken(level1_.size(), false);
  std::vector<uint32_t> slots;
  for (uint32_t b : order) {
    const auto& keys = buckets[b];
    for (uint32_t seed = 0;; ++seed) {
      slots.clear();
      bool fits = true;
      for (uint32_t k : keys) {
        if (build_work_ == budget)
          return Error::New("too many site patterns share one hash bucket");
        ++build_work_;
        const uint32_t slot = static_cast<uint32_t>(SeededHash(rules_[k], seed)) & level1_mask_;
        // Checks against earlier buckets and against this bucket's own keys. Nothing is recorded
        // in taken until the whole bucket fits, so a rejected seed leaves nothing to undo.
        if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
          fits = false;
          break;
        }
        slots.push_back(slot);
      }
      if (!fits) continue;
      for (size_t j = 0; j < keys.size(); ++j) {
        taken[slots[j]] = true;
        level1_[slots[j]] = keys[j];
      }
      level0_[b] = seed;
      break;
    }
  }
  return Error();
}

// Before Build the tables are empty, so the first test also guards the indexing. Any string lands
// on some key, unfilled slots pointing at key 0, so the final comparison is what decides.
bool MphMatcherGroup::Lookup(uint32_t hash, std::string_view s) const {
  if (rules_.empty() || placeholder_) return false;
  const uint32_t seed = level0_[hash & level0_mask_];
  const uint32_t n = level1_[static_cast<uint32_t>(SeededHash(s, seed)) & level1_mask_];
  return rules_[n] == s;
}

// After each step h equals RollingHash(s.substr(i)), so Lookup can be asked at every dot without
// rehashing. "a.example.com" tries ".com", then ".example.com"; the whole host comes last, for
// full keys and the domain itself. Keep the order and tests in line with Match.
bool MphMatcherGroup::Matches(std::string_view s) const {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) {
    h = h * kRollPrime + static_cast<unsigned char>(s[i]);
    if (s[i] == '.' && Lookup(h, s.substr(i))) return true;
  }
  if (Lookup(h, s)) return true;
  if (ac_ && ac_->Match(s)) return true;
  for (const auto& e : other_matchers_)
    if (re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *e.m)) return true;
  return false;
}

// Same walk as Matches, but returns the id of the first hit; an expression reports the id stored
// with it.
std::vector<uint32_t> MphMatcherGroup::Match(std::string_view s) const {
  uint32_t h = 0;
  for (size_t i = s.size(); i-- > 0;) {
    h = h * kRollPrime + static_cast<unsigned char>(s[i]);
    if (s[i] == '.' && Lookup(h, s.substr(i))) return {count_};
  }
  if (Lookup(h, s)) return {count_};
  if (ac_ && ac_->Match(s)) return {count_};
  for (const auto& e : other_matchers_)
    if (re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *e.m)) return {e.id};
  return {};
}

namespace {

// Adapts a built group to SiteMatcher and owns it. The group expects lower-cased input, so the
// folding here must not be skipped.
class MphSiteMatcher final : public SiteMatcher {
 public:
  MphSiteMatcher(std::unique_ptr<MphMatcherGroup> group, int64_t count)
      : group_(std::move(group)), count_(count) {}
  bool MatchDomain(std::string_view host) const override {
    // Host names are short: lower-case on the stack unless the host is unusually long.
    char buf[256];
    // A host of exactly 256 bytes still fits, because the view carries its length and needs no
    // terminator.
    if (host.size() <= sizeof buf) {
      for (size_t i = 0; i < host.size(); ++i) buf[i] = FoldAscii(host[i]);
      return group_->Matches(std::string_view(buf, host.size()));
    }
    return group_->Matches(FoldCopy(host));
  }
  int64_t Count() const override { return count_; }

 private:
  std::unique_ptr<MphMatcherGroup> group_;
  int64_t count_;
};

}  // namespace

// Stops at the first bad pattern and frees the unfinished group. An empty list succeeds and gives
// a matcher that matches nothing.
Result<SiteMatcherPtr> NewMphMatcherGroup(const std::vector<SiteDomain>& domains) {
  auto group = std::make_unique<MphMatcherGroup>();
  for (const auto& d : domains) {
    MatchKind kind;
    switch (d.type) {
      case SiteDomain::Plain: kind = MatchKind::Substr; break;
      case SiteDomain::Regex: kind = MatchKind::Regex; break;
      case SiteDomain::Domain: kind = MatchKind::Domain; break;
      case SiteDomain::Full: kind = MatchKind::Full; break;
      default: return Errorf("unsupported domain type %v", d.type);
    }
    auto id = group->AddPattern(d.value, kind);
    if (!id.ok()) return id.error();
  }
  if (Error e = group->Build()) return e;
  // The count is the length of the list as given, duplicates included, not the number of keys
  // stored.
  return SiteMatcherPtr(
      std::make_shared<MphSiteMatcher>(std::move(group), static_cast<int64_t>(domains.size())));
}

}  // namespace torvane::geodata
