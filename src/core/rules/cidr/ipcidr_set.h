#pragma once
// IpCidrSet is the set of address ranges behind rule sets of address behaviour, the geo-IP
// matcher and the configuration's address lists. It is filled from CIDR prefixes, merged once
// into a minimal sorted list (IPv4 before IPv6, overlapping and touching ranges joined) and then
// answers containment by binary search. Its binary image is the payload of binary rule-set files
// of address behaviour: version byte 1, a big-endian signed range count, then each range as two
// 16-byte addresses (IPv4 in its IPv4-mapped form).
//
// Filled and merged by one task, then only read (any number of readers, no lock).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/constant/matcher.h"
#include "core/rules/trie/image_io.h"

namespace torvane::cidr {

// The errors of the binary image, shared with the domain set's image.
inline const Error& ErrVersionInvalid = trie::ErrVersionInvalid;
inline const Error& ErrLengthInvalid = trie::ErrLengthInvalid;

// One range of addresses of one family, both ends included.
struct IpRange {
  net::IP from;
  net::IP to;
  bool operator==(const IpRange&) const = default;
};

class IpCidrSet final : public constant::IpMatcher {
 public:
  // Parses "address/bits" and adds it; the parser's error is returned as it is.
  Error AddIpCidrForString(std::string_view text);
  // Adds the prefix's range (host bits of its address ignored); "not valid ipcidr range: %s"
  // for an invalid prefix. The set is unchanged on error.
  Error AddIpCidr(const net::Prefix& prefix);
  // Replaces the list by the minimal sorted list. Containment answers need a merged list.
  Error Merge();

  // False for a text that does not parse.
  bool IsContainForString(std::string_view text) const;
  // An IPv6 zone is ignored; an IPv4-mapped IPv6 address is looked up as IPv6.
  bool IsContain(const net::IP& ip) const;
  bool MatchIp(const net::IP& ip) const override { return !spans_.empty() && IsContain(ip); }
  bool IsEmpty() const { return spans_.empty(); }

  // Every range, in list order, as the shortest ascending list of prefixes that covers it
  // exactly, until the visitor returns false.
  void Foreach(const std::function<bool(const net::Prefix&)>& fn) const;
  // The ranges, in list order.
  std::vector<IpRange> ToIPSet() const;

  // Appends the binary image (whatever the list holds; an empty set gives the count 0).
  void WriteBin(std::vector<uint8_t>& out) const;

 private:
  friend Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t>, size_t*);

  // A range as integers: IPv4 values in the low 32 bits.
  struct Span {
    unsigned __int128 from, to;
    bool is6;
  };
  std::vector<Span> spans_;
  // After Merge: the IPv4 ranges again as plain 32-bit bounds, a tenth of the bytes to search,
  // and the first start of every block of kV4Block ranges, small enough to stay in cache.
  static constexpr size_t kV4Block = 64;
  std::vector<uint32_t> v4_from_, v4_to_, v4_top_;
  bool v4_ready_ = false;
};

inline std::unique_ptr<IpCidrSet> NewIpCidrSet() { return std::make_unique<IpCidrSet>(); }

// Reads a binary image from the front of `data`; `consumed`, when given, receives the bytes it
// took. Fails with ErrVersionInvalid, ErrLengthInvalid (a count that is not positive), or
// errors::EOF_ / errors::UnexpectedEOF when the data ends early. The ranges read are normalised
// (sorted and joined, a range that crosses into the IPv4-mapped block split at its edge, an
// empty one dropped), so that containment answers stay right for any image.
Result<std::unique_ptr<IpCidrSet>> ReadIpCidrSet(std::span<const uint8_t> data,
                                                 size_t* consumed = nullptr);

// MatchIp and IsEmpty for a set that may be absent.
inline bool MatchIp(const IpCidrSet* set, const net::IP& ip) {
  return set != nullptr && set->MatchIp(ip);
}
inline bool IsEmpty(const IpCidrSet* set) { return set == nullptr || set->IsEmpty(); }

}  // namespace torvane::cidr
