#pragma once
// One AES encryption round over 16-byte blocks (SubBytes, ShiftRows, MixColumns, then the round
// key XORed in: the AESENC step), the building block of AEGIS, AEZ and Deoxys-BC. Two sets of
// block operations with the same names: `Ni` (AES-NI and SSSE3) and `Soft` (portable, a
// 1 KiB table; its lookups depend on the data, so it is the fallback of processors without AES
// instructions, not the first choice). The ciphers are templates over these operations; an
// entry point compiled for AES-NI (TORVANE_AESNI_ENTRY) flattens the `Ni` instantiation into
// one function, so the rounds run inline. Included by the cipher sources of this folder only.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TORVANE_CRYPTO_X86 1
#define TORVANE_AESNI_TARGET __attribute__((target("aes,ssse3,sse4.1,pclmul")))
#define TORVANE_AESNI_ENTRY __attribute__((target("aes,ssse3,sse4.1,pclmul"), flatten))
#define TORVANE_AESNI_AVX_ENTRY __attribute__((target("aes,avx,ssse3,sse4.1,pclmul"), flatten))
#endif

namespace torvane::crypto {

// Whether the AES-NI forms run (the processor has AES, SSSE3 and SSE4.1, and the portable
// forms were not asked for).
bool UseAesNi();
// Whether the AES-NI forms may also use AVX's three-operand encodings (the processor and the
// system support AVX).
bool UseAvx();
// Whether POLYVAL runs with the carry-less multiply instruction.
bool UsePclmul();
// Tests run every cipher through every form: the best the processor has, AES-NI without AVX,
// or the portable forms, for every later call.
enum class CryptoForms { Best, NoAvx, Portable };
void UseCryptoFormsForTesting(CryptoForms forms);

namespace aesblock {

static_assert(std::endian::native == std::endian::little, "the block forms assume little endian");

// The first table of the round: T0[x] = (2·S[x], S[x], S[x], 3·S[x]) as a little-endian word;
// the other three rows are its rotations.
extern const std::array<uint32_t, 256> kT0;

struct Soft {
  struct B {
    uint32_t w[4];
  };
  static B Load(const uint8_t* p) {
    B b;
    std::memcpy(b.w, p, 16);
    return b;
  }
  static void Store(uint8_t* p, const B& b) { std::memcpy(p, b.w, 16); }
  static B Zero() { return B{{0, 0, 0, 0}}; }
  static B Xor(const B& a, const B& b) {
    return B{{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1], a.w[2] ^ b.w[2], a.w[3] ^ b.w[3]}};
  }
  static B And(const B& a, const B& b) {
    return B{{a.w[0] & b.w[0], a.w[1] & b.w[1], a.w[2] & b.w[2], a.w[3] & b.w[3]}};
  }
  // AESENC: column c of the result takes row r from column c + r (ShiftRows).
  static B Enc(const B& s, const B& rk) {
    B o;
    for (int c = 0; c < 4; ++c) {
      o.w[c] = kT0[s.w[c] & 0xff] ^ std::rotl(kT0[(s.w[(c + 1) & 3] >> 8) & 0xff], 8) ^
               std::rotl(kT0[(s.w[(c + 2) & 3] >> 16) & 0xff], 16) ^
               std::rotl(kT0[s.w[(c + 3) & 3] >> 24], 24) ^ rk.w[c];
    }
    return o;
  }
  // out[i] = in[idx[i]].
  static B Shuffle(const B& s, const uint8_t* idx) {
    uint8_t in[16], out[16];
    Store(in, s);
    for (int i = 0; i < 16; ++i) out[i] = in[idx[i]];
    return Load(out);
  }
};

#if TORVANE_CRYPTO_X86
struct Ni {
  using B = __m128i;
  TORVANE_AESNI_TARGET static inline B Load(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  TORVANE_AESNI_TARGET static inline void Store(uint8_t* p, B b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
  }
  TORVANE_AESNI_TARGET static inline B Zero() { return _mm_setzero_si128(); }
  TORVANE_AESNI_TARGET static inline B Xor(B a, B b) { return _mm_xor_si128(a, b); }
  TORVANE_AESNI_TARGET static inline B And(B a, B b) { return _mm_and_si128(a, b); }
  TORVANE_AESNI_TARGET static inline B Enc(B s, B rk) { return _mm_aesenc_si128(s, rk); }
  TORVANE_AESNI_TARGET static inline B Shuffle(B s, const uint8_t* idx) {
    return _mm_shuffle_epi8(s, Load(idx));
  }
};
#endif

}  // namespace aesblock
}  // namespace torvane::crypto
