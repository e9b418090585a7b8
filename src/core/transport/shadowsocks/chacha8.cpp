// The ChaCha block function with 8 rounds (4 double rounds) in the RFC 8439 layout: constants,
// 256-bit key, 32-bit block counter, 96-bit nonce. The reduced core is not in libsodium or
// OpenSSL; the vectors in chacha8_test.cpp come from an independent implementation.
#include <cstring>

#include "core/transport/shadowsocks/primitives.h"

namespace torvane::transport::shadowsocks {

namespace {

// Built byte by byte, so the result is the same on hosts of either byte order and p needs no
// alignment.
inline uint32_t Load32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint32_t RotlWord(uint32_t v, int c) { return (v << c) | (v >> (32 - c)); }
inline void ChaChaQuarter(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b, d ^= a, d = RotlWord(d, 16);
  c += d, b ^= c, b = RotlWord(b, 12);
  a += b, d ^= a, d = RotlWord(d, 8);
  c += d, b ^= c, b = RotlWord(b, 7);
}

// The 8 rounds on x in place.
void ChaChaRounds(uint32_t x[16]) {
  // Each pass is two rounds: the first four calls mix the columns of the 4x4 word matrix, the last
  // four its diagonals, so 4 passes make 8 rounds.
  for (int i = 0; i < 4; ++i) {
    ChaChaQuarter(x[0], x[4], x[8], x[12]);
    ChaChaQuarter(x[1], x[5], x[9], x[13]);
    ChaChaQuarter(x[2], x[6], x[10], x[14]);
    ChaChaQuarter(x[3], x[7], x[11], x[15]);
    ChaChaQuarter(x[0], x[5], x[10], x[15]);
    ChaChaQuarter(x[1], x[6], x[11], x[12]);
    ChaChaQuarter(x[2], x[7], x[8], x[13]);
    ChaChaQuarter(x[3], x[4], x[9], x[14]);
  }
}

void ChaChaBlock(const uint32_t in[16], uint8_t out[64]) {
  uint32_t x[16];
  std::memcpy(x, in, sizeof x);
  ChaChaRounds(x);
  for (int i = 0; i < 16; ++i) {
    // Without adding the input back, the rounds could be run in reverse from the output to the
    // key.
    const uint32_t v = x[i] + in[i];
    out[4 * i] = uint8_t(v), out[4 * i + 1] = uint8_t(v >> 8), out[4 * i + 2] = uint8_t(v >> 16),
            out[4 * i + 3] = uint8_t(v >> 24);
  }
}

}  // namespace

// Encrypts and decrypts alike, since XOR undoes itself. dst may equal src, as each byte is read
// before it is written.
void ChaCha8XorIetf(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t key[32],
                    const uint8_t nonce[12], uint32_t counter) {
  uint32_t state[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = Load32Le(key + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = Load32Le(nonce + 4 * i);
  uint8_t ks[64];
  while (n > 0) {
    ChaChaBlock(state, ks);
    // The last block may be short: n = 100 takes 64 bytes, then 36, and the other 28 key stream
    // bytes are dropped. A later call therefore starts at a block boundary.
    const size_t take = n < 64 ? n : 64;
    for (size_t i = 0; i < take; ++i) dst[i] = src[i] ^ ks[i];
    dst += take, src += take, n -= take;
    // The counter is a single 32-bit word that wraps to 0 without a carry into the nonce.
    ++state[12];
  }
}

// Derives a 32-byte key from a key and a 16-byte nonce, whose first four bytes take the counter's
// place in the state.
void HChaCha8(uint8_t out[32], const uint8_t key[32], const uint8_t nonce[16]) {
  uint32_t x[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) x[4 + i] = Load32Le(key + 4 * i);
  for (int i = 0; i < 4; ++i) x[12 + i] = Load32Le(nonce + 4 * i);
  ChaChaRounds(x);
  // These rows held the constants and the nonce, not the key, so their words go out without the
  // input being added.
  const int words[8] = {0, 1, 2, 3, 12, 13, 14, 15};
  for (int i = 0; i < 8; ++i) {
    const uint32_t v = x[words[i]];
    out[4 * i] = uint8_t(v), out[4 * i + 1] = uint8_t(v >> 8), out[4 * i + 2] = uint8_t(v >> 16),
            out[4 * i + 3] = uint8_t(v >> 24);
  }
}

}  // namespace torvane::transport::shadowsocks
