/*
 * Computes the portable AES round's lookup table at compile time and decides at run time which
 * instruction sets the ciphers may use. The S-box comes from field arithmetic, and the table from
 * the S-box. The three Use queries combine one atomic setting, which tests can change, with
 * processor features that are probed once and then kept.
 */
#include "core/common/crypto/aes_block.h"

#include <array>
#include <atomic>

namespace torvane::crypto {

namespace aes_block {
namespace {

std::atomic<CryptoForms> forms{CryptoForms::Best};

constexpr uint8_t Xtime(uint8_t x) {
  // The bit shifted out is replaced by the low byte of the AES polynomial: 0x80 gives 0x1b.
  return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

constexpr uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b; b >>= 1, a = Xtime(a))
    if (b & 1) r ^= a;
  return r;
}

// The S-box from its definition: the inverse in GF(2^8) (0 for 0), then the affine map.
constexpr uint8_t SBox(uint8_t x) {
  uint8_t inv = 0;
  if (x) {
    uint8_t p = x;  // x^254 = x^-1: square-and-multiply over the exponent's bits 11111110
    inv = 1;
    for (int bit = 7; bit >= 0; --bit) {
      inv = Mul(inv, inv);
      if ((254 >> bit) & 1) inv = Mul(inv, p);
    }
  }
  auto rotl8 = [](uint8_t v, int n) { return static_cast<uint8_t>((v << n) | (v >> (8 - n))); };
  return static_cast<uint8_t>(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^
                              0x63);
}

constexpr std::array<uint32_t, 256> MakeT0() {
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    const uint8_t s = SBox(static_cast<uint8_t>(x));
    const uint8_t s2 = Xtime(s);
    // For x = 0, s is 0x63, s2 is 0xc6 and s2 ^ s is 0xa5, so the word is 0xa56363c6.
    t[x] = uint32_t(s2) | uint32_t(s) << 8 | uint32_t(s) << 16 | uint32_t(s2 ^ s) << 24;
  }
  return t;
}

static_assert(SBox(0) == 0x63 && SBox(1) == 0x7c && SBox(0x53) == 0xed);

enum class Feature { Aes, Pclmul, Avx };

bool CpuHas(Feature f) {
#if TORVANE_CRYPTO_X86
  // A first use may come from another file's static initialiser, before libgcc's own.
  static const bool aes = (__builtin_cpu_init(), __builtin_cpu_supports("aes")) &&
                          __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
  static const bool clmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  static const bool avx = __builtin_cpu_supports("avx");
  return f == Feature::Aes ? aes : f == Feature::Pclmul ? clmul : avx;
#else
  (void)f;
  return false;
#endif
}

}  // namespace
}  // namespace aes_block

namespace aesblock {
// A constexpr at namespace scope has internal linkage by default; extern lets Soft::Enc in other
// sources link to this one table.
extern constexpr std::array<uint32_t, 256> kT0 = aes_block::MakeT0();
}  // namespace aesblock

bool UseAesNi() {
  return aes_block::forms.load(std::memory_order_relaxed) != CryptoForms::Portable &&
         aes_block::CpuHas(aes_block::Feature::Aes);
}
bool UsePclmul() {
  return aes_block::forms.load(std::memory_order_relaxed) != CryptoForms::Portable &&
         aes_block::CpuHas(aes_block::Feature::Pclmul);
}
// Only Best allows AVX; NoAvx turns this off and leaves UseAesNi and UsePclmul unaffected.
bool UseAvx() {
  return aes_block::forms.load(std::memory_order_relaxed) == CryptoForms::Best &&
         aes_block::CpuHas(aes_block::Feature::Aes) && aes_block::CpuHas(aes_block::Feature::Avx);
}
void UseCryptoFormsForTesting(CryptoForms f) { aes_block::forms.store(f); }

}  // namespace torvane::crypto
