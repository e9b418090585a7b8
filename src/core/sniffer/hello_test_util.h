#pragma once
// Builds TLS ClientHello messages and records for the sniffer tests.
#include <cstdint>
#include <string>
#include <vector>

namespace torvane::sniffer::hellos {

using Bytes = std::vector<uint8_t>;

inline void U16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

struct HelloShape {
  std::string name = "example.com";
  bool withServerName = true;
  size_t sessionIdLen = 32;
  size_t padding = 0;  // bytes of a padding extension after the server name
};

// One ClientHello handshake message (its 4-byte header first).
inline Bytes ClientHello(const HelloShape& shape = {}) {
  Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x11);  // random
  body.push_back(static_cast<uint8_t>(shape.sessionIdLen));
  body.insert(body.end(), shape.sessionIdLen, 0x22);
  U16(body, 4);
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.insert(body.end(), {0x01, 0x00});  // compression: null
  Bytes ext;
  U16(ext, 0x002b);  // supported_versions
  U16(ext, 3);
  ext.insert(ext.end(), {0x02, 0x03, 0x04});
  if (shape.withServerName) {
    U16(ext, 0);
    U16(ext, shape.name.size() + 5);
    U16(ext, shape.name.size() + 3);
    ext.push_back(0);
    U16(ext, shape.name.size());
    ext.insert(ext.end(), shape.name.begin(), shape.name.end());
  }
  if (shape.padding > 0) {
    U16(ext, 0x0015);
    U16(ext, shape.padding);
    ext.insert(ext.end(), shape.padding, 0);
  }
  U16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {0x01, static_cast<uint8_t>(body.size() >> 16),
               static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The message in one TLS handshake record.
inline Bytes HelloRecord(const HelloShape& shape = {}) {
  Bytes msg = ClientHello(shape);
  Bytes rec = {22, 3, 1};
  U16(rec, msg.size());
  rec.insert(rec.end(), msg.begin(), msg.end());
  return rec;
}

}  // namespace torvane::sniffer::hellos
