#include "core/rules/cidr/ipcidr_set.h"

#include <algorithm>
#include <array>

namespace torvane::cidr {
namespace {

using U128 = unsigned __int128;

constexpr uint8_t kImageVersion = 1;
constexpr U128 kAllOnes = ~U128{0};
constexpr U128 kV4Max = 0xFFFFFFFFu;
// The IPv4-mapped block ::ffff:0:0/96 in 16-byte form.
constexpr U128 kMappedFirst = U128{0xFFFF} << 32;
constexpr U128 kMappedLast = kMappedFirst | kV4Max;

U128 ToU128(const net::IP& ip) {
  U128 v = 0;
  for (uint8_t b : ip.Bytes()) v = (v << 8) | b;
  return v;
}

net::IP FromU128(U128 v, bool is6) {
  if (!is6) {
    return net::IP::V4(static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v));
  }
  std::array<uint8_t, 16> b;
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return net::IP::V6(b);
}

// The mask of the host bits below a prefix length (k host bits).
U128 HostMask(int k) { return k >= 128 ? kAllOnes : (U128{1} << k) - 1; }

void Append16(std::vector<uint8_t>& out, U128 v) {
  for (int shift = 120; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

U128 Read16(std::span<const uint8_t> b) {
  U128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto prefix = net::Prefix::Parse(text);
  if (!prefix) return prefix.error();
  return AddIpCidr(*prefix);
}

Error IpCidrSet::AddIpCidr(const net::Prefix& prefix) {
  if (!prefix.IsValid()) return Error::New("not valid ipcidr range: " + prefix.String());
  const bool is6 = prefix.Addr().Is6();
  const U128 host = HostMask(prefix.Addr().BitLen() - prefix.Bits());
  const U128 v = ToU128(prefix.Addr());
  spans_.push_back({v & ~host, v | host, is6});
  v4_ready_ = false;
  return {};
}

Error IpCidrSet::Merge() {
  std::sort(spans_.begin(), spans_.end(),
            [](const Span& a, const Span& b) { return a.is6 != b.is6 ? !a.is6 : a.from < b.from; });
  std::vector<Span> merged;
  merged.reserve(spans_.size());
  for (const Span& s : spans_) {
    if (!merged.empty()) {
      Span& last = merged.back();
      // Overlapping or touching (the next starts right after the last ends).
      if (last.is6 == s.is6 && (last.to == kAllOnes || s.from <= last.to + 1)) {
        last.to = std::max(last.to, s.to);
        continue;
      }
    }
    merged.push_back(s);
  }
  merged.shrink_to_fit();
  spans_ = std::move(merged);
  v4_from_.clear();
  v4_to_.clear();
  for (const Span& s : spans_) {
    if (s.is6) break;  // the IPv4 ranges come first
    v4_from_.push_back(static_cast<uint32_t>(s.from));
    v4_to_.push_back(static_cast<uint32_t>(s.to));
  }
  v4_from_.shrink_to_fit();
  v4_to_.shrink_to_fit();
  v4_top_.clear();
  for (size_t i = 0; i < v4_from_.size(); i += kV4Block) v4_top_.push_back(v4_from_[i]);
  v4_ready_ = true;
  return {};
}

bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto ip = net::IP::Parse(text);
  return ip.ok() && IsContain(*ip);
}

bool IpCidrSet::IsContain(const net::IP& ip) const {
  if (!ip.IsValid()) return false;
  const bool is6 = ip.Is6();
  const U128 v = ToU128(ip);  // the zone is not part of the bytes
  if (!is6 && v4_ready_) {
    const auto a = static_cast<uint32_t>(v);
    // The block whose first range starts at or before the address, then the range in it.
    auto top = std::upper_bound(v4_top_.begin(), v4_top_.end(), a);
    if (top == v4_top_.begin()) return false;
    const size_t first = static_cast<size_t>(top - v4_top_.begin() - 1) * kV4Block;
    const size_t last = std::min(v4_from_.size(), first + kV4Block);
    auto at = std::upper_bound(v4_from_.begin() + static_cast<std::ptrdiff_t>(first),
                               v4_from_.begin() + static_cast<std::ptrdiff_t>(last), a);
    return a <= v4_to_[static_cast<size_t>(at - v4_from_.begin()) - 1];
  }
  // The last range that starts at or before the address, in (family, first address) order.
  auto it = std::upper_bound(spans_.begin(), spans_.end(), v, [is6](U128 value, const Span& s) {
    return is6 != s.is6 ? !is6 : value < s.from;
  });
  if (it == spans_.begin()) return false;
  --it;
  return it->is6 == is6 && it->from <= v && v <= it->to;
}

void IpCidrSet::Foreach(const std::function<bool(const net::Prefix&)>& fn) const {
  for (const Span& s : spans_) {
    const int bits = s.is6 ? 128 : 32;
    U128 from = s.from;
    for (;;) {
      // The largest block that starts at `from` (aligned) and ends within the range.
      int k = bits;
      while (k > 0 && ((from & HostMask(k)) != 0 || HostMask(k) > s.to - from)) --k;
      if (!fn(net::Prefix(FromU128(from, s.is6), bits - k))) return;
      const U128 last = from + HostMask(k);
      if (last >= s.to) break;
      from = last + 1;
    }
  }
}

std::vector<IpRange> IpCidrSet::ToIPSet() const {
  std::vector<IpRange> out;
  out.reserve(spans_.size());
  for (const Span& s : spans_) out.push_back({FromU128(s.from, s.is6), FromU128(s.to, s.is6)});
  return out;
}

void IpCidrSet::WriteBin(std::vector<uint8_t>& out) const {
  out.push_back(kImageVersion);
  trie::AppendU64(out, spans_.size());
  for (const Span& s : spans_) {
    Append16(out, s.is6 ? s.from : (kMappedFirst | s.from));
    Append16(out, s.is6 ? s.to : (kMappedFirst | s.to));
  }
}

Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t> data, size_t* consumed) {
  trie::ImageReader in(data);
  auto version = in.U8();
  if (!version) return version.error();
  if (*version != kImageVersion) return ErrVersionInvalid;
  auto count = in.I64();
  if (!count) return count.error();
  if (*count <= 0) return ErrLengthInvalid;
  // Each range is two exact reads of 16 bytes.
  if (Error e = in.CheckEach(static_cast<uint64_t>(*count) * 2, 16)) return e;

  auto set = std::make_unique<IpCidrSet>();
  auto& spans = set->spans_;
  spans.reserve(static_cast<size_t>(*count));
  auto isMapped = [](U128 v) { return v >= kMappedFirst && v <= kMappedLast; };
  for (int64_t i = 0; i < *count; ++i) {
    const U128 a = Read16(in.Take(16));
    const U128 b = Read16(in.Take(16));
    if (a > b) continue;  // holds no address
    // Mapped addresses are read back as IPv4; a range with only one end in the mapped block is
    // split at the block's edge so that no range mixes the families.
    const bool ma = isMapped(a), mb = isMapped(b);
    if (ma && mb) {
      spans.push_back({a & kV4Max, b & kV4Max, false});
    } else if (ma) {
      spans.push_back({a & kV4Max, kV4Max, false});
      spans.push_back({kMappedLast + 1, b, true});
    } else if (mb) {
      spans.push_back({a, kMappedFirst - 1, true});
      spans.push_back({0, b & kV4Max, false});
    } else {
      spans.push_back({a, b, true});
    }
  }
  (void)set->Merge();
  if (consumed != nullptr) *consumed = in.Consumed();
  return set;
}

}  // namespace torvane::cidr
