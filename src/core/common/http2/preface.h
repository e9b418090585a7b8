#pragma once
// Telling HTTP/2 with prior knowledge from HTTP/1.1 on a server connection: the client preface
// is read as far as it matches, so an HTTP/1.1 request head costs at most its first bytes.
#include <cstdint>
#include <vector>

#include "core/common/net/conn.h"

namespace torvane::http2 {

struct Sniffed {
  bool h2 = false;            // the whole preface arrived
  std::vector<uint8_t> head;  // the bytes read (the preface, or the start of something else)
  Error err;                  // the connection failed while the bytes still matched
};
Sniffed SniffPreface(net::Conn& conn);

}  // namespace torvane::http2
