#pragma once
// Feeding Beast's HTTP parser from a stream that arrives in pieces.
#include <cstddef>

namespace torvane::httpfeed {

// Whether the bytes left unconsumed may be offered to the parser now, or more must be read
// first. A chunked body that opens with its final chunk ("0" and CRLF, its closing CRLF still
// to come) must reach the parser as at least five bytes once the parser has seen that chunk
// line: a shorter offer trips the parser's internal consistency check (fatal where checks are
// on), although those bytes cannot complete the body anyway. Holding them until five bytes are
// in costs nothing, since every body that opens this way is at least that long.
// `unconsumed` is any contiguous byte range (string, span, vector).
template <class Parser, class Bytes>
bool ParserMayTake(const Parser& p, const Bytes& unconsumed) {
  const size_t n = unconsumed.size();
  if (n == 0) return false;
  if (!p.is_header_done() || !p.chunked()) return true;
  return n >= 5 || static_cast<char>(unconsumed.data()[0]) != '0';
}

}  // namespace torvane::httpfeed
