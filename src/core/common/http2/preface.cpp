/*
 * Reads a new connection until its bytes complete the HTTP/2 client preface or differ from it, and
 * hands back what was read either way.
 */
#include "core/common/http2/preface.h"

#include <string_view>

#include "core/common/http2/session.h"

namespace torvane::http2 {

Sniffed SniffPreface(net::Conn& conn) {
  Sniffed s;
  const std::string_view preface = kClientPreface;
  auto text = [&] {
    return std::string_view(reinterpret_cast<const char*>(s.head.data()), s.head.size());
  };
  while (s.head.size() < preface.size()) {
    uint8_t buf[64];
    // Asks for no more than the preface still lacks, so nothing behind it is taken.
    net::IoResult r = conn.Read(std::span(buf, preface.size() - s.head.size()));
    s.head.insert(s.head.end(), buf, buf + r.n);
    if (text() != preface.substr(0, s.head.size())) return s;
    if (r.err) {
      s.err = r.err;
      return s;
    }
  }
  s.h2 = true;
  return s;
}

}  // namespace torvane::http2
