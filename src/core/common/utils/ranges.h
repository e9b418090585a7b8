#pragma once
// Sets of small unsigned numbers: ports, HTTP status codes, DSCP values, hop intervals.
// `Range` is one closed interval, `IntRanges` an ordered list of them; the empty list means
// "any value". Texts look like "80, 443/8000-8080", "[1000-2000]" or "*".
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/common/encoding/format.h"
#include "core/common/runtime/error.h"
#include "core/common/utils/strings.h"

namespace torvane::utils {

// "intRanges error": the cause of the too-many-ranges error.
extern const Error ErrIntRanges;

// The most ranges a text may hold.
inline constexpr size_t kMaxRanges = 28;

template <typename T>
class Range {
  static_assert(std::is_unsigned_v<T>);

 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  constexpr T Start() const { return start_; }
  constexpr T End() const { return end_; }
  constexpr bool Contains(T v) const { return start_ <= v && v <= end_; }
  constexpr bool LeftContains(T v) const { return start_ <= v && v < end_; }
  constexpr bool RightContains(T v) const { return start_ < v && v <= end_; }
  // "80" or "8000-8080".
  std::string String() const {
    if (start_ == end_) return std::to_string(start_);
    return std::to_string(start_) + "-" + std::to_string(end_);
  }
  constexpr bool operator==(const Range&) const = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

template <typename T>
class IntRanges : public std::vector<utils::Range<T>> {
 public:
  using std::vector<utils::Range<T>>::vector;

  // True for the empty list, else when some range contains v.
  bool Check(T v) const {
    if (this->empty()) return true;
    return std::any_of(this->begin(), this->end(), [v](const auto& r) { return r.Contains(v); });
  }
  // "*" for the empty list, else the ranges joined by "/".
  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (const auto& r : *this) {
      if (!out.empty()) out += '/';
      out += r.String();
    }
    return out;
  }
  // Calls visit with every value of every range in list order, ascending within a range, until
  // visit returns false.
  template <typename F>
  void Range(F&& visit) const {
    for (const auto& r : *this) {
      for (T v = r.Start();; ++v) {
        if (!visit(v)) return;
        if (v == r.End()) break;  // also ends a range that stops at T's maximum
      }
    }
  }
  // The ranges sorted by start, with overlapping and adjacent ones joined.
  IntRanges Merge() const {
    IntRanges sorted = *this;
    if (sorted.empty()) return sorted;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    IntRanges out;
    utils::Range<T> cur = sorted[0];
    for (size_t i = 1; i < sorted.size(); ++i) {
      const auto& next = sorted[i];
      if (cur.End() < std::numeric_limits<T>::max() && next.Start() > cur.End() + 1) {
        out.push_back(cur);
        cur = next;
      } else {
        cur = utils::Range<T>(cur.Start(), std::max(cur.End(), next.End()));
      }
    }
    out.push_back(cur);
    return out;
  }
};

namespace ranges_detail {

using utils::TrimSpace;

inline std::string_view TrimBrackets(std::string_view s) {
  size_t b = s.find_first_not_of("[ ]");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of("[ ]") - b + 1);
}

// Digits only; values above T's maximum are refused rather than cut to T's width.
template <typename T>
bool ParseBound(std::string_view piece, T& out) {
  piece = TrimBrackets(piece);
  if (piece.empty() || piece.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
  if (ec != std::errc() || ptr != piece.data() + piece.size()) return false;
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

}  // namespace ranges_detail

// One range: "80", "1000-2000" (either order), "[1000-2000]"; the empty text gives 0-0.
template <typename T>
Result<Range<T>> NewUnsignedRange(std::string_view text) {
  text = ranges_detail::TrimSpace(text);
  if (text.empty()) return Range<T>();
  auto bad = [&] { return Errorf("invalid range: %s", text); };
  size_t dash = text.find('-');
  T a = 0, b = 0;
  if (!ranges_detail::ParseBound(text.substr(0, dash), a)) return bad();
  if (dash == std::string_view::npos) return Range<T>(a, a);
  std::string_view second = text.substr(dash + 1);
  if (second.find('-') != std::string_view::npos) return bad();
  if (!ranges_detail::ParseBound(second, b)) return bad();
  return Range<T>(std::min(a, b), std::max(a, b));
}

// A list of items (a YAML sequence): each item is one range; blank items are skipped.
template <typename T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string_view> items) {
  IntRanges<T> out;
  for (std::string_view item : items) {
    if (ranges_detail::TrimSpace(item).empty()) continue;
    auto r = NewUnsignedRange<T>(item);
    if (!r.ok()) return r.error();
    out.push_back(*r);
  }
  return out;
}

template <typename T>
Result<IntRanges<T>> NewUnsignedRangesFromList(std::span<const std::string> items) {
  std::vector<std::string_view> views(items.begin(), items.end());
  return NewUnsignedRangesFromList<T>(std::span<const std::string_view>(views));
}

// Ranges separated by "/" or ",": "80, 443/8000-8080"; "" and "*" give the empty list.
// At most 28 parts (empty parts count).
template <typename T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  text = ranges_detail::TrimSpace(text);
  if (text.empty() || text == "*") return IntRanges<T>();
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == ',') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > kMaxRanges)
    return Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges);
  return NewUnsignedRangesFromList<T>(std::span<const std::string_view>(parts));
}

}  // namespace torvane::utils
