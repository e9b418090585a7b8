// The VMess body reader as the client reads a server's answer, for every security and option
// set. Raw mode feeds the input as the stream (the unauthenticated paths: sizes, masks, padding,
// the bare and the checksummed bodies); sealed mode cuts the input into payloads that the
// harness seals with the same keys, flips or cuts one byte as the input says, and checks that
// the reader hands out exactly the payloads before the damage, in order, whether it reads
// chunk by chunk or takes the chunks already buffered.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/transport/vmess/vmess_body.h"
#include "fuzz_conn.h"

namespace vmess = torvane::transport::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const vmess::Security kSecurities[] = {vmess::Security::Aes128Gcm,
                                                vmess::Security::Chacha20Poly1305,
                                                vmess::Security::None, vmess::Security::Legacy};
  const uint8_t seed = data[0];
  const vmess::Security security = kSecurities[data[1] & 3];
  const bool sealed = data[1] & 0x80;
  const uint8_t options =
      data[2] & (vmess::kOptionChunkStream | vmess::kOptionChunkMasking |
                 vmess::kOptionGlobalPadding | vmess::kOptionAuthenticatedLength);
  vmess::BodyKeys keys;
  for (int i = 0; i < 16; ++i) {
    keys.key[i] = static_cast<uint8_t>(i);
    keys.iv[i] = static_cast<uint8_t>(0x40 + i);
  }
  size_t at = 3;

  std::vector<uint8_t> wire, expected;
  const bool chunked = options & vmess::kOptionChunkStream;
  if (!sealed) {
    wire.assign(data + at, data + size);
  } else {
    vmess::BodyWriter writer(security, options, keys);
    bool intact = true;
    while (at + 2 <= size && intact) {
      const uint8_t flags = data[at];
      const size_t len = std::min<size_t>(data[at + 1] * 7u, size - at - 2);
      at += 2;
      std::vector<uint8_t> chunk;
      if (writer.Append(std::span(data + at, len), chunk)) std::abort();
      at += len;
      // Damage counts only where something authenticates it.
      const bool authenticated = security != vmess::Security::None && chunked;
      if ((flags & 1) && authenticated && !chunk.empty()) {
        chunk[flags % chunk.size()] ^= 0x80;
        intact = false;
      }
      if ((flags & 2) && chunked && !chunk.empty()) {
        chunk.resize(flags % chunk.size());
        intact = false;
      }
      wire.insert(wire.end(), chunk.begin(), chunk.end());
      if (intact) expected.insert(expected.end(), data + at - len, data + at);
      if (chunked && len == 0) break;  // the end marker
    }
  }

  torvane::fuzzing::InputConn conn(wire.data(), wire.size(), seed);
  vmess::Source source(conn);
  if (security == vmess::Security::Legacy)
    source.SetCfb(std::make_unique<vmess::CfbStream>(keys.key, keys.iv, true));
  vmess::BodyReader reader(security, options, keys);
  std::vector<uint8_t> got;
  for (;;) {
    auto chunk = reader.Next(source, 1 + seed * 13u);
    if (!chunk.ok()) break;
    got.insert(got.end(), chunk->begin(), chunk->end());
    // Whole chunks already buffered, taken without a read, as a stream read does.
    bool failed = false;
    while (seed & 1) {
      auto more = reader.NextBuffered(source);
      if (!more) break;
      if (!more->ok()) {
        failed = true;
        break;
      }
      got.insert(got.end(), (*more)->begin(), (*more)->end());
    }
    if (failed) break;
  }
  if (sealed) {
    // Padding is not authenticated, so a flip there may still leave a chunk whole; a chunk
    // damaged in its authenticated part never comes out, so got is a prefix of what was sent.
    if (got.size() > expected.size() && !(options & vmess::kOptionGlobalPadding)) std::abort();
    const size_t n = std::min(got.size(), expected.size());
    if (!std::equal(got.begin(), got.begin() + n, expected.begin())) std::abort();
  }
  return 0;
}
