/*
 * Converts IPv4 addresses, netmasks and prefixes between text and host-order integers, and reads
 * addresses, ports and DNS answers out of raw packet bytes. Text goes in through Parse4, which
 * takes what inet_pton takes, and comes out through Dotted. The packet readers compare each offset
 * with the buffer's size before they index it.
 */
#include "sslvpn/utils/utils.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <bit>

namespace torvane::sslvpn::utils {
namespace {

std::optional<uint32_t> Parse4(const std::string& s) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string Dotted(uint32_t v) {
  in_addr a{htonl(v)};
  char s[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, s, sizeof s);
  return s;
}

}  // namespace

Result<std::string> IpMask2CIDR(const std::string& address, const std::string& mask) {
  auto a = Parse4(address);
  auto m = Parse4(mask);
  if (!a) return Error::New("invalid IPv4 address: " + address);
  if (!m) return Error::New("invalid IPv4 netmask: " + mask);
  int ones = std::countl_one(*m);
  if (ones < 32 && (*m << ones) != 0) return Error::New("invalid IPv4 netmask: " + mask);
  return address + "/" + std::to_string(ones);
}

Result<std::string> IpMaskToCIDR(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return Error::New("invalid network (no netmask): " + text);
  std::string mask = text.substr(slash + 1);
  // A second slash and what follows it are cut off before the mask is parsed.
  mask = mask.substr(0, mask.find('/'));
  return IpMask2CIDR(text.substr(0, slash), mask);
}

Result<Prefix4> ParsePrefix4(const std::string& cidr) {
  auto slash = cidr.find('/');
  auto a = Parse4(cidr.substr(0, slash));
  if (!a || slash == std::string::npos) return Error::New("invalid prefix: " + cidr);
  int bits = -1;
  try {
    // stoi throws when there is no number or it does not fit; bits then stays -1 and fails the
    // range check.
    bits = std::stoi(cidr.substr(slash + 1));
  } catch (...) {
  }
  if (bits < 0 || bits > 32) return Error::New("invalid prefix: " + cidr);
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return Prefix4{Dotted(*a & mask), bits};
}

Result<std::vector<uint8_t>> MakeMasterSecret() {
  std::vector<uint8_t> s(48);
  s[0] = 0xFE;
  s[1] = 0xFD;
  if (RAND_bytes(s.data() + 2, 46) != 1) return Error::New("random source failed");
  return s;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

std::optional<PacketPorts> ResolvePacket(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, the offset where the ports start.
  size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  if (p.size() < 20 || p.size() < ihl + 4) return std::nullopt;
  PacketPorts out;
  out.Src =
      Dotted((uint32_t{p[12]} << 24) | (uint32_t{p[13]} << 16) | (uint32_t{p[14]} << 8) | p[15]);
  out.Dst =
      Dotted((uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19]);
  out.SrcPort = static_cast<uint16_t>((p[ihl] << 8) | p[ihl + 1]);
  out.DstPort = static_cast<uint16_t>((p[ihl + 2] << 8) | p[ihl + 3]);
  return out;
}

namespace {

// Reads a possibly compressed name at off; moves off past it. At most 32 jumps and 255 bytes.
bool ReadName(std::span<const uint8_t> m, size_t& off, std::string* out) {
  size_t pos = off;
  bool jumped = false;
  int jumps = 0;
  std::string name;
  for (;;) {
    if (pos >= m.size()) return false;
    uint8_t len = m[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= m.size() || ++jumps > 32) return false;
      // A pointer keeps 14 bits of offset from the message's start: 0xC0 0x0C leads to byte 12.
      size_t target = (size_t{len & 0x3Fu} << 8) | m[pos + 1];
      // The record goes on after the first pointer, so later jumps must not move the caller's
      // offset.
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return false;
    if (len == 0) {
      if (!jumped) off = pos + 1;
      break;
    }
    if (pos + 1 + len > m.size() || name.size() + len + 1 > 255) return false;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(m.data() + pos + 1), len);
    pos += 1 + len;
  }
  if (out) *out = std::move(name);
  return true;
}

uint16_t U16(std::span<const uint8_t> m, size_t off) {
  return static_cast<uint16_t>((m[off] << 8) | m[off + 1]);
}

}  // namespace

std::optional<DnsAnswer> ReadDnsAnswer(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 17) return std::nullopt;  // IPv4, UDP
  size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  // 8 bytes of UDP header and 12 of DNS header must be there before the counts are read.
  if (ihl < 20 || p.size() < ihl + 8 + 12) return std::nullopt;
  auto m = p.subspan(ihl + 8);
  uint16_t qd = U16(m, 4), an = U16(m, 6);
  if (qd == 0) return std::nullopt;
  DnsAnswer out;
  out.AnswerCount = an;
  size_t off = 12;
  for (uint16_t i = 0; i < qd; ++i) {
    // A bad first question gives no result; a bad later one gives the name and count already read.
    // The 4 bytes are type and class.
    if (!ReadName(m, off, i == 0 ? &out.Name : nullptr) || off + 4 > m.size())
      return i == 0 ? std::nullopt : std::optional(out);
    off += 4;
  }
  for (uint16_t i = 0; i < an; ++i) {
    // Type, class, TTL and data length take ten bytes, with the length at offset 8. A cut-off
    // record ends the loop and keeps the addresses found so far.
    if (!ReadName(m, off, nullptr) || off + 10 > m.size()) break;
    uint16_t type = U16(m, off), rdlen = U16(m, off + 8);
    off += 10;
    if (off + rdlen > m.size()) break;
    if (type == 1 && rdlen == 4)
      out.A.push_back(Dotted((uint32_t{m[off]} << 24) | (uint32_t{m[off + 1]} << 16) |
                             (uint32_t{m[off + 2]} << 8) | m[off + 3]));
    // Records of other types, such as CNAME, are stepped over by their length.
    off += rdlen;
  }
  return out;
}

}  // namespace torvane::sslvpn::utils
