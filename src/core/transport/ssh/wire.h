#pragma once
// The SSH wire forms (RFC 4251 section 5) over the bounded readers and writers of the TLS
// engine: a string is a 4-byte length and its bytes, an mpint a string holding a two's
// complement big-endian number, a name-list a string of comma-separated names.
#include <string>
#include <string_view>
#include <vector>

#include "core/component/tls/wire.h"

namespace torvane::transport::ssh {

using tls::ByteView;
using tls::Bytes;

class Reader : public tls::WireReader {
 public:
  using WireReader::WireReader;
  bool String(ByteView& out) { return PrefixedBytes(4, out); }
  bool Text(std::string& out) {
    ByteView v;
    if (!String(v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  bool Bool(bool& out) {
    uint8_t b = 0;
    if (!U8(b)) return false;
    out = b != 0;
    return true;
  }
  bool NameList(std::vector<std::string>& out) {
    std::string all;
    if (!Text(all)) return false;
    out.clear();
    size_t start = 0;
    while (start <= all.size() && !all.empty()) {
      size_t comma = all.find(',', start);
      if (comma == std::string::npos) comma = all.size();
      out.push_back(all.substr(start, comma - start));
      start = comma + 1;
    }
    return true;
  }
};

class Writer : public tls::WireWriter {
 public:
  void String(ByteView b) { Prefixed(4, b); }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Append(s);
  }
  void Bool(bool b) { U8(b ? 1 : 0); }
  // An unsigned big-endian number (leading zeros allowed) as an mpint.
  void Mpint(ByteView magnitude) {
    size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    magnitude = magnitude.subspan(skip);
    const bool pad = !magnitude.empty() && (magnitude[0] & 0x80);
    U32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
    if (pad) U8(0);
    Append(magnitude);
  }
  void NameList(const std::vector<std::string>& names) {
    std::string all;
    for (const auto& n : names) {
      if (!all.empty()) all += ',';
      all += n;
    }
    String(all);
  }
};

}  // namespace torvane::transport::ssh
