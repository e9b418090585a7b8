/*
 * Finds the server name in a TLS ClientHello. SniffTLS strips the record header, ReadClientHello
 * steps a shrinking view past the session id, cipher suites and compression methods to the
 * extensions, and ServerNameList reads the server_name data. Each step checks a length before it
 * moves the view, so the checks and moves must stay in this order.
 */
#include "core/sniffer/tls.h"

namespace torvane::sniffer {

namespace {

// Big-endian. The caller must already have checked that at + 1 lies inside b.
inline size_t U16(std::span<const uint8_t> b, size_t at) {
  return (size_t{b[at]} << 8) | b[at + 1];
}

constexpr uint16_t kServerNameExtension = 0;
constexpr uint8_t kHostNameType = 0;

// The host name in a server_name extension's data. `found` tells whether the list held one: an
// empty answer without it lets the walk go on with the next extension.
Result<std::string> ServerNameList(std::span<const uint8_t> ext, bool& found) {
  // The list length must fill the extension exactly: a 9-byte name gives a 12-byte list (type, two
  // length bytes, name) in 14 bytes of data.
  if (ext.size() < 2 || U16(ext, 0) != ext.size() - 2) return ErrNotClientHello;
  std::span<const uint8_t> list = ext.subspan(2);
  while (!list.empty()) {
    if (list.size() < 3) return ErrNotClientHello;
    const uint8_t type = list[0];
    const size_t n = U16(list, 1);
    list = list.subspan(3);
    if (n > list.size()) return ErrNotClientHello;
    if (type == kHostNameType) {
      std::string name(reinterpret_cast<const char*>(list.data()), n);
      // The empty test comes first because back() on an empty string is undefined. An empty name
      // passes and counts as found.
      if (!name.empty() && name.back() == '.') return ErrNotClientHello;
      found = true;
      return name;
    }
    list = list.subspan(n);
  }
  return std::string();
}

}  // namespace

Result<std::string> ReadClientHello(std::span<const uint8_t> data) {
  // Handshake header (4), version (2), random (32): the session id's length is byte 38.
  if (data.size() < 42) return ErrNoClue;
  const size_t sessionIdLen = data[38];
  if (sessionIdLen > 32 || data.size() < 39 + sessionIdLen) return ErrNoClue;
  std::span<const uint8_t> rest = data.subspan(39 + sessionIdLen);

  if (rest.size() < 2) return ErrNoClue;
  const size_t suitesLen = U16(rest, 0);
  if (suitesLen % 2 == 1 || rest.size() < suitesLen + 2) return ErrNotClientHello;
  rest = rest.subspan(2 + suitesLen);

  if (rest.empty()) return ErrNoClue;
  const size_t compressionLen = rest[0];
  if (rest.size() < compressionLen + 1) return ErrNoClue;
  rest = rest.subspan(1 + compressionLen);

  if (rest.size() < 2) return ErrNotClientHello;
  const size_t extensionsLen = U16(rest, 0);
  rest = rest.subspan(2);
  // Bytes left over after the extensions are refused, as is a block that is cut short.
  if (extensionsLen != rest.size()) return ErrNotClientHello;

  while (true) {
    if (rest.empty()) return ErrNotTLS;  // no server name in the hello
    if (rest.size() < 4) return ErrNotClientHello;
    const size_t type = U16(rest, 0);
    const size_t len = U16(rest, 2);
    rest = rest.subspan(4);
    if (len > rest.size()) return ErrNotClientHello;
    if (type == kServerNameExtension) {
      bool found = false;
      auto name = ServerNameList(rest.first(len), found);
      if (!name.ok() || found) return name;
    }
    rest = rest.subspan(len);
  }
}

Result<std::string> SniffTLS(std::span<const uint8_t> data) {
  constexpr uint8_t kHandshakeRecord = 22;
  if (data.size() < 5) return ErrNoClue;
  if (data[0] != kHandshakeRecord || data[1] != 3) return ErrNotTLS;
  const size_t length = U16(data, 3);
  // Length bytes 02 00 mean 512, so the whole record needs 517 bytes.
  if (data.size() < length + 5) return NeedAtLeastData(length + 5, ErrNoClue);
  return ReadClientHello(data.subspan(5, length));
}

}  // namespace torvane::sniffer
