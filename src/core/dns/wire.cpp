#include "core/dns/wire.h"

#include <algorithm>
#include <cstring>

namespace torvane::dns::wire {

namespace {

constexpr uint16_t kTypeOpt = 41;

bool PlainChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Skips a possibly compressed name starting at off; false past the end or on a bad label.
bool SkipName(std::span<const uint8_t> w, size_t& off) {
  for (int labels = 0; labels < 128; ++labels) {
    if (off >= w.size()) return false;
    const uint8_t len = w[off];
    if (len == 0) {
      ++off;
      return true;
    }
    if ((len & 0xC0) == 0xC0) {
      if (off + 2 > w.size()) return false;
      off += 2;
      return true;
    }
    if ((len & 0xC0) != 0) return false;
    off += 1 + len;
  }
  return false;
}

}  // namespace

size_t Query::UdpLimit() const { return std::max<size_t>(udp_size, 512); }

bool ParseQuery(std::span<const uint8_t> w, Query& q) {
  if (w.size() < kHeaderSize + 5) return false;
  const uint8_t* h = w.data();
  // QR, opcode, AA and TC clear; RA, Z and the response code clear.
  if ((h[2] & 0xFE) != 0 || (h[3] & 0xCF) != 0) return false;
  if (Get16(h + 4) != 1 || Get16(h + 6) != 0 || Get16(h + 8) != 0) return false;
  const uint16_t arcount = Get16(h + 10);
  if (arcount > 1) return false;
  q.id = Get16(h);
  q.rd = (h[2] & 0x01) != 0;
  q.cd = (h[3] & 0x10) != 0;

  size_t off = kHeaderSize;
  size_t text = 0;
  for (;;) {
    if (off >= w.size()) return false;
    const uint8_t len = w[off++];
    if (len == 0) break;
    if (len > 63 || off + len > w.size()) return false;
    // The wire name, with its final zero byte, is at most 255 bytes (the text form then fits).
    if (off - kHeaderSize + len + 1 > 255 || text + len + 1 > sizeof q.name - 1) return false;
    for (size_t i = 0; i < len; ++i) {
      const uint8_t c = w[off + i];
      if (!PlainChar(c)) return false;
      q.name[text++] = static_cast<char>(c);
    }
    q.name[text++] = '.';
    off += len;
  }
  if (text == 0) return false;  // the root
  q.name_len = text;
  q.name[text] = 0;
  if (off + 4 > w.size()) return false;
  q.qtype = Get16(w.data() + off);
  q.qclass = Get16(w.data() + off + 2);
  off += 4;
  q.question = w.subspan(kHeaderSize, off - kHeaderSize);
  q.opt = {};
  q.udp_size = 0;
  if (arcount == 0) return off == w.size();

  // One OPT record: root owner, type 41, payload size, extended rcode 0, version 0, options
  // that walk to the end of the data.
  const size_t start = off;
  if (off + 11 > w.size() || w[off] != 0 || Get16(w.data() + off + 1) != kTypeOpt) return false;
  const uint16_t size = Get16(w.data() + off + 3);
  if (size < 512 || w[off + 5] != 0 || w[off + 6] != 0) return false;
  const size_t rdlen = Get16(w.data() + off + 9);
  off += 11;
  if (off + rdlen != w.size()) return false;
  for (size_t o = off; o < w.size();) {
    if (o + 4 > w.size()) return false;
    const size_t olen = Get16(w.data() + o + 2);
    o += 4 + olen;
    if (o > w.size()) return false;
  }
  q.opt = w.subspan(start);
  q.udp_size = size;
  return true;
}

namespace {

// An answer's header (QR, AA, RA; RD and CD as asked; the one question) and the question copied
// from the query; the position after them.
uint8_t* PutHeaderAndQuestion(const Query& q, uint16_t answers, uint16_t additional, uint8_t* p) {
  Put16(p, q.id);
  p[2] = static_cast<uint8_t>(0x80 | 0x04 | (q.rd ? 0x01 : 0));  // QR, AA, RD as asked
  p[3] = static_cast<uint8_t>(0x80 | (q.cd ? 0x10 : 0));         // RA, CD as asked
  Put16(p + 4, 1);
  Put16(p + 6, answers);
  Put16(p + 8, 0);
  Put16(p + 10, additional);
  std::memcpy(p + kHeaderSize, q.question.data(), q.question.size());
  return p + kHeaderSize + q.question.size();
}

}  // namespace

size_t WriteAddressAnswer(const Query& q, const net::IP& ip, uint32_t ttl, std::span<uint8_t> out) {
  const bool v4 = ip.Is4();
  const auto bytes = ip.Bytes();
  const size_t addr_len = v4 ? 4 : 16;
  if (!v4 && bytes.size() != 16) return 0;
  const size_t need = kHeaderSize + q.question.size() + 12 + addr_len + q.opt.size();
  if (need > out.size()) return 0;
  uint8_t* p = PutHeaderAndQuestion(q, 1, q.opt.empty() ? 0 : 1, out.data());
  p[0] = 0xC0;
  p[1] = kHeaderSize;
  Put16(p + 2, v4 ? 1 : 28);
  Put16(p + 4, 1);
  Put32(p + 6, ttl);
  Put16(p + 10, static_cast<uint16_t>(addr_len));
  p += 12;
  std::memcpy(p, bytes.data() + (bytes.size() - addr_len), addr_len);
  p += addr_len;
  if (!q.opt.empty()) std::memcpy(p, q.opt.data(), q.opt.size());
  return need;
}

size_t WriteEmptyAnswer(const Query& q, std::span<uint8_t> out) {
  const size_t need = kHeaderSize + q.question.size();
  if (need > out.size()) return 0;
  PutHeaderAndQuestion(q, 0, 0, out.data());
  return need;
}

namespace {

// Steps over the header and the questions: off lands on the first answer record; false for a
// message cut short.
bool SkipQuestions(std::span<const uint8_t> w, size_t& off) {
  if (w.size() < kHeaderSize) return false;
  off = kHeaderSize;
  for (uint16_t i = 0, n = Get16(w.data() + 4); i < n; ++i) {
    if (!SkipName(w, off) || off + 4 > w.size()) return false;
    off += 4;
  }
  return true;
}

}  // namespace

bool FindTtlFields(std::span<const uint8_t> w, std::span<TtlField> out, size_t& count) {
  count = 0;
  size_t off;
  if (!SkipQuestions(w, off)) return false;
  for (uint8_t section = 0; section < 3; ++section) {
    const uint16_t n = Get16(w.data() + 6 + 2 * section);
    for (uint16_t i = 0; i < n; ++i) {
      if (!SkipName(w, off) || off + 10 > w.size()) return false;
      const uint16_t type = Get16(w.data() + off);
      const size_t rdlen = Get16(w.data() + off + 8);
      if (type != kTypeOpt) {
        if (count == out.size() || off + 2 > 0xFFFF) return false;
        out[count++] = TtlField{static_cast<uint16_t>(off + 4), section};
      }
      off += 10 + rdlen;
      if (off > w.size()) return false;
    }
  }
  return off == w.size();
}

bool FindAnswerAddresses(std::span<const uint8_t> w, std::span<AnswerAddress> out, size_t& count) {
  count = 0;
  size_t off;
  if (!SkipQuestions(w, off)) return false;
  for (uint16_t i = 0, n = Get16(w.data() + 6); i < n; ++i) {
    if (!SkipName(w, off) || off + 10 > w.size()) return false;
    const uint16_t type = Get16(w.data() + off);
    const size_t rdlen = Get16(w.data() + off + 8);
    const size_t data = off + 10;
    if (data + rdlen > w.size()) return false;
    const bool address = (type == 1 && rdlen == 4) || (type == 28 && rdlen == 16);
    if (address) {
      if (count == out.size() || data > 0xFFFF) return false;
      out[count++] = AnswerAddress{static_cast<uint16_t>(data), static_cast<uint8_t>(rdlen),
                                   Get32(w.data() + off + 4)};
    }
    off = data + rdlen;
  }
  return true;
}

}  // namespace torvane::dns::wire
