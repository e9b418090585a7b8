/*
 * Writes a DNS reply by hand as header, question and address records. BuildAnswer encodes the name
 * first, since whether that works decides the flags, the question count and whether anything
 * follows the header. Type numbers come from TypeNumber, which matches mnemonics exactly, in upper
 * case.
 */
#include "core/component/tailnet/dns.h"

#include <array>
#include <string>
#include <utility>

namespace torvane::tailnet {

namespace {

constexpr uint16_t kA = 1, kAAAA = 28;
constexpr uint32_t kTTL = 600;

void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The name as labels; false when a label is empty or too long, or the whole name is.
bool PutName(std::vector<uint8_t>& b, std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // Starts at 1 for the closing zero byte. "a.bc." costs 2 + 3 + 1 = 6 of the 255 bytes allowed.
  size_t total = 1;
  while (!name.empty()) {
    const size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return false;
    total += label.size() + 1;
    if (total > 255) return false;
    b.push_back(static_cast<uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  b.push_back(0);
  return true;
}

}  // namespace

std::optional<uint16_t> TypeNumber(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, uint16_t>, 14> kTypes{{
      {"A", 1},
      {"NS", 2},
      {"CNAME", 5},
      {"SOA", 6},
      {"PTR", 12},
      {"MX", 15},
      {"TXT", 16},
      {"AAAA", 28},
      {"SRV", 33},
      {"NAPTR", 35},
      {"DS", 43},
      {"SVCB", 64},
      {"HTTPS", 65},
      {"CAA", 257},
  }};
  for (const auto& [n, t] : kTypes)
    if (n == name) return t;
  return std::nullopt;
}

std::vector<uint8_t> BuildAnswer(std::string_view name, uint16_t type, bool known,
                                 const std::vector<net::IP>& addresses) {
  std::vector<uint8_t> b;
  // Encoded apart from b, because PutName may fail after it has written some labels.
  std::vector<uint8_t> qname;
  const bool good = PutName(qname, name);
  std::vector<const net::IP*> rr;
  if (known && good)
    for (const net::IP& ip : addresses)
      if ((type == kA && ip.Is4()) || (type == kAAAA && ip.Is6())) rr.push_back(&ip);
  Put16(b, 0);                                // id
  // A known name asked for a type without addresses, such as MX, still gets 0x8580, with zero
  // answers.
  Put16(b, known && good ? 0x8580 : 0x8585);  // response, authoritative, RD, RA; REFUSED
  Put16(b, good ? 1 : 0);
  Put16(b, static_cast<uint16_t>(rr.size()));
  Put16(b, 0);
  Put16(b, 0);
  if (!good) return b;
  b.insert(b.end(), qname.begin(), qname.end());
  Put16(b, type);
  Put16(b, 1);
  for (const net::IP* ip : rr) {
    // A compression pointer: the top two bits mark it and the rest is offset 12, just past the six
    // 16-bit header fields, where the question's name starts.
    Put16(b, 0xC00C);  // the question's name
    Put16(b, type);
    Put16(b, 1);
    Put16(b, static_cast<uint16_t>(kTTL >> 16));
    Put16(b, static_cast<uint16_t>(kTTL));
    auto bytes = ip->Bytes();
    Put16(b, static_cast<uint16_t>(bytes.size()));
    b.insert(b.end(), bytes.begin(), bytes.end());
  }
  return b;
}

}  // namespace torvane::tailnet
