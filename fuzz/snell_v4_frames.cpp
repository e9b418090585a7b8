// The Snell version 4 frame reader. The input describes frames that the harness seals with the
// stream's key (so the header fields and the padding reach the parser): per frame a control
// byte (type 4 or another, a payload or padding length above the limits, a broken tag), the
// padding and payload lengths, and the payload bytes. With the first byte odd the input is
// read raw instead; with its second bit set, reads are merged. Reads never hand out more than
// the buffer, nor (unmerged) more than one frame's payload, and keep failing once broken.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/transport/shadowsocks/primitives.h"
#include "core/transport/shadowsocks/shadowaead.h"
#include "core/transport/snell/v4.h"
#include "fuzz_conn.h"

namespace sn = torvane::transport::snell;
namespace ss = torvane::transport::shadowsocks;

namespace {

const uint8_t kPsk[] = {'f', 'u', 'z', 'z'};

std::vector<uint8_t> SealedStream(const uint8_t* data, size_t size) {
  static const uint8_t salt[sn::kV4SaltSize] = {};
  static const std::vector<uint8_t> key = [] {
    uint8_t k[32];
    if (sn::DeriveKey(kPsk, salt, k)) std::abort();
    return std::vector<uint8_t>(k, k + 16);
  }();
  auto aead = ss::NewAead(ss::AeadKind::AesGcm, key);
  uint8_t nonce[12] = {};
  std::vector<uint8_t> out(salt, salt + sizeof salt);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t control = data[at];
    size_t p = data[at + 1] % 64;
    size_t n = data[at + 2] * 16u;
    at += 3;
    n = std::min(n, size - at);
    if (control & 1) p = sn::kV4MaxLength + 1;
    if (control & 2) n = 0;
    uint8_t h[sn::kV4HeaderSize] = {static_cast<uint8_t>(control & 4 ? 5 : 4),
                                    0,
                                    0,
                                    static_cast<uint8_t>(p >> 8),
                                    static_cast<uint8_t>(p),
                                    static_cast<uint8_t>(n >> 8),
                                    static_cast<uint8_t>(n)};
    if (control & 8) h[5] = 0xFF;  // a payload length past the limit
    aead->Seal(nonce, h, 7);
    ss::shadowaead::Increment(nonce);
    if (control & 16) h[9] ^= 1;
    out.insert(out.end(), h, h + sizeof h);
    if (n == 0) continue;
    std::vector<uint8_t> sealed(data + at, data + at + n);
    at += n;
    sealed.resize(n + 16);
    aead->Seal(nonce, sealed.data(), n);
    ss::shadowaead::Increment(nonce);
    if (p > 64) p = 0;
    std::vector<uint8_t> frame(p, 0xA5);
    frame.insert(frame.end(), sealed.begin(), sealed.end());
    for (size_t j = 0; j < std::min(p, sealed.size()); j += 2) std::swap(frame[j], frame[p + j]);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || sodium_init() < 0) return 0;
  const bool raw = data[0] & 1;
  std::vector<uint8_t> wire =
      raw ? std::vector<uint8_t>(data + 2, data + size) : SealedStream(data + 2, size - 2);
  auto in = std::make_shared<torvane::fuzzing::InputConn>(wire.data(), wire.size(), data[1]);
  sn::V4Conn conn(in, kPsk);
  const bool merge = data[0] & 2;
  conn.SetMergeReads(merge);
  std::vector<uint8_t> buf(1 + data[1] * 97u);
  for (int i = 0; i < 4096; ++i) {
    auto r = conn.Read(buf);
    if (r.n > buf.size() || (!merge && r.n > sn::kV4MaxLength)) std::abort();
    if (!r.err) continue;
    if (torvane::Is(r.err, sn::ErrZeroChunk())) continue;
    // Broken or ended: so it stays.
    auto again = conn.Read(buf);
    if (!again.err || again.n) std::abort();
    break;
  }
  return 0;
}
