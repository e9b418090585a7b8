#pragma once
// Queries and answers read and written straight on the wire, for the DNS server's fast path:
// the plain query every stub resolver sends (one question, a name of plain labels, at most an
// OPT record) is read without building a message, and the answers the core makes most often (a
// fake address, a cached answer) are written into the caller's buffer. Anything else is left to
// `Message` (ParseQuery says no and the caller takes the full road); the bytes written here are
// the ones the full road packs for the same query.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/net/addr.h"

namespace torvane::dns::wire {

inline constexpr size_t kHeaderSize = 12;

// A query as ParseQuery read it. The spans point into the datagram.
struct Query {
  uint16_t id = 0;
  bool rd = false;  // recursion desired
  bool cd = false;  // checking disabled
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  // The question: name, type and class, as they stand in the datagram.
  std::span<const uint8_t> question;
  // The name in text form with its final dot ("a.example.test."), letter case as asked.
  char name[256] = {};
  size_t name_len = 0;
  // The OPT record, whole, when the query carries one; empty otherwise.
  std::span<const uint8_t> opt;
  uint16_t udp_size = 0;  // the OPT record's payload size (0 without one)

  std::string_view Name() const { return {name, name_len}; }
  // The name without its final dot, as the hosts table and the pools take it.
  std::string_view Host() const { return {name, name_len - 1}; }
  // The size an answer over UDP may have: the advertised payload size, never below 512.
  size_t UdpLimit() const;
};

// Reads a query the fast path can answer: QR clear, opcode QUERY, no flags but RD, AD and CD,
// exactly one question whose name is one or more labels of letters, digits, '-' and '_'
// (no compression pointer), no answer or authority records, and at most one additional record,
// an OPT record of version 0 owned by the root, with no extended response code. False for
// anything else, malformed or not: the caller parses it in full.
bool ParseQuery(std::span<const uint8_t> wire, Query& q);

// Writes the answer of one A or AAAA record for the question (the address's family decides;
// the owner a pointer to the question), authoritative with recursion available, RD and CD as
// asked, the query's OPT record echoed. 0 when it does not fit in out.
size_t WriteAddressAnswer(const Query& q, const net::IP& ip, uint32_t ttl, std::span<uint8_t> out);

// Writes a success answer without records for the question (authoritative, recursion
// available, RD and CD as asked, no OPT record), as the core gives to a question it answers
// empty. 0 when it does not fit in out.
size_t WriteEmptyAnswer(const Query& q, std::span<uint8_t> out);

// The offsets of the TTL fields of every record of a packed message, in section order, and the
// section (0 answer, 1 authority, 2 additional) of each; false when the message does not walk
// (then nothing is kept). OPT records are skipped: their TTL field holds flags.
struct TtlField {
  uint16_t offset = 0;
  uint8_t section = 0;
};
bool FindTtlFields(std::span<const uint8_t> wire, std::span<TtlField> out, size_t& count);

// The A and AAAA records of a packed message's answer section, whatever their class: where each
// address starts, its length (4 or 16) and its TTL. False when the message does not walk or
// holds more of them than out has room for (then count says nothing).
struct AnswerAddress {
  uint16_t offset = 0;
  uint8_t length = 0;
  uint32_t ttl = 0;
};
bool FindAnswerAddresses(std::span<const uint8_t> wire, std::span<AnswerAddress> out,
                         size_t& count);

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace torvane::dns::wire
