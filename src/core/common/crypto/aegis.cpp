// AEGIS-128L and AEGIS-256 as the CFRG draft gives them: the state of eight (128L) or six (256)
// blocks updated by AES rounds, 32 (128L) or 16 (256) bytes absorbed per update, the 16-byte
// tag the XOR of S0..S6 (128L) or S0..S5 (256), the 32-byte tag two such halves.
#include <sodium.h>

#include <cstring>

#include "core/common/crypto/aead.h"
#include "core/common/crypto/aes_block.h"

namespace torvane::crypto {

namespace aegis {
namespace {

// Both states are seeded from these two blocks in Init, so a changed byte alters every keystream
// and tag.
constexpr uint8_t kC0[16] = {0x00, 0x01, 0x01, 0x02, 0x03, 0x05, 0x08, 0x0d,
                             0x15, 0x22, 0x37, 0x59, 0x90, 0xe9, 0x79, 0x62};
constexpr uint8_t kC1[16] = {0xdb, 0x3d, 0x18, 0x55, 0x6d, 0xc2, 0x2f, 0xf1,
                             0x20, 0x11, 0x31, 0x42, 0x73, 0xb5, 0x28, 0xdd};

// The lengths go in as bit counts, low byte first. With 5 bytes of associated data and 300 of
// message, a is 40, so out[0] is 0x28, and m is 2400 (0x960), so out[8] is 0x60 and out[9] is
// 0x09.
void LengthBlock(uint8_t out[16], size_t ad, size_t msg) {
  const uint64_t a = uint64_t(ad) * 8, m = uint64_t(msg) * 8;
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(a >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(m >> (8 * i));
  }
}

// O supplies the block type and its operations, so the same code runs on table lookups or on AES
// instructions. The state has no constructor: call Init first, then Absorb, then Encrypt or
// Decrypt, then Finalize, once each per message.
template <class O>
struct State128L {
  using B = typename O::B;
  B s[8];

  // Each block becomes one AES round of its lower neighbour, keyed by its own old value. The loop
  // runs downwards so that s[i - 1] is still the old value when it is read, and s[7], the first to
  // be overwritten, is saved for s[0]. m0 enters at block 0 and m1 at block 4.
  void Update(B m0, B m1) {
    const B last = s[7];
    for (int i = 7; i > 0; --i) s[i] = O::Enc(s[i - 1], i == 4 ? O::Xor(s[4], m1) : s[i]);
    s[0] = O::Enc(last, O::Xor(s[0], m0));
  }
  // Key and nonce are 16 bytes each. All eight blocks are overwritten, then ten updates with the
  // nonce as m0 and the key as m1 mix both through the state before any data arrives.
  void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k = O::Load(key), n = O::Load(nonce), c0 = O::Load(kC0), c1 = O::Load(kC1);
    s[0] = O::Xor(k, n);
    s[1] = c1;
    s[2] = c0;
    s[3] = c1;
    s[4] = O::Xor(k, n);
    s[5] = O::Xor(k, c0);
    s[6] = O::Xor(k, c1);
    s[7] = O::Xor(k, c0);
    for (int i = 0; i < 10; ++i) Update(n, k);
  }
  // Z0 and Z1 are the keystream for the two halves of a 32-byte chunk. Both must be read before
  // the Update that absorbs the chunk, or sealing and opening would no longer agree.
  B Z0() const { return O::Xor(O::Xor(s[6], s[1]), O::And(s[2], s[3])); }
  B Z1() const { return O::Xor(O::Xor(s[2], s[5]), O::And(s[6], s[7])); }
  // A last partial chunk is padded with zeros: 40 bytes make one full update, then one with 8
  // bytes and 24 zeros. Empty data makes no update. Zero padding alone can't tell data from data
  // with zeros appended; the lengths mixed in by Finalize do.
  void Absorb(const uint8_t* ad, size_t n) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) Update(O::Load(ad + i), O::Load(ad + i + 16));
    if (i < n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, ad + i, n - i);
      Update(O::Load(pad), O::Load(pad + 16));
    }
  }
  void Encrypt(const uint8_t* src, size_t n, uint8_t* dst) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      // Both halves are loaded before either is stored, so dst may be the same buffer as src.
      const B t0 = O::Load(src + i), t1 = O::Load(src + i + 16);
      O::Store(dst + i, O::Xor(t0, Z0()));
      O::Store(dst + i + 16, O::Xor(t1, Z1()));
      Update(t0, t1);
    }
    if (i < n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, src + i, n - i);
      const B t0 = O::Load(pad), t1 = O::Load(pad + 16);
      uint8_t out[32];
      O::Store(out, O::Xor(t0, Z0()));
      O::Store(out + 16, O::Xor(t1, Z1()));
      // Only the bytes that belong to the message are copied out; the rest of out is bare
      // keystream, and dst is never written past n here.
      std::memcpy(dst + i, out, n - i);
      Update(t0, t1);
    }
  }
  // The state absorbs plaintext in both directions, so each chunk has to be decrypted before the
  // state can move on to the next one.
  void Decrypt(const uint8_t* src, size_t n, uint8_t* dst) {
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
      const B t0 = O::Xor(O::Load(src + i), Z0()), t1 = O::Xor(O::Load(src + i + 16), Z1());
      O::Store(dst + i, t0);
      O::Store(dst + i + 16, t1);
      Update(t0, t1);
    }
    if (i < n) {
      uint8_t pad[32] = {};
      std::memcpy(pad, src + i, n - i);
      O::Store(pad, O::Xor(O::Load(pad), Z0()));
      O::Store(pad + 16, O::Xor(O::Load(pad + 16), Z1()));
      // Past the message end, pad now holds keystream XORed with zeros. It is cleared so that
      // Update absorbs the same zero-padded plaintext as Encrypt did; for n = 40 that keeps 8
      // bytes and clears 24. Without this, the tag would not match for lengths that aren't a
      // multiple of 32.
      std::memset(pad + (n - i), 0, 32 - (n - i));
      std::memcpy(dst + i, pad, n - i);
      Update(O::Load(pad), O::Load(pad + 16));
    }
  }
  // This consumes the state, so nothing can be absorbed or encrypted afterwards. Any tag_size
  // other than 16 writes 32 bytes; the factories at the end admit only those two sizes.
  void Finalize(size_t ad, size_t msg, uint8_t* tag, size_t tag_size) {
    uint8_t len[16];
    LengthBlock(len, ad, msg);
    // The block is computed once, from s[2] as it is before the loop, and the same value feeds all
    // seven updates.
    const B t = O::Xor(s[2], O::Load(len));
    for (int i = 0; i < 7; ++i) Update(t, t);
    if (tag_size == 16) {
      B x = s[0];
      for (int i = 1; i < 7; ++i) x = O::Xor(x, s[i]);
      O::Store(tag, x);
    } else {
      O::Store(tag, O::Xor(O::Xor(s[0], s[1]), O::Xor(s[2], s[3])));
      O::Store(tag + 16, O::Xor(O::Xor(s[4], s[5]), O::Xor(s[6], s[7])));
    }
  }
};

// Same interface and call order as State128L, but with one message block per update and a 32-byte
// key and nonce.
template <class O>
struct State256 {
  using B = typename O::B;
  B s[6];

  // Again downwards, so that each round reads its neighbour's old value, with s[5] saved for the
  // wrap to s[0]. The message enters only at block 0.
  void Update(B m) {
    const B last = s[5];
    for (int i = 5; i > 0; --i) s[i] = O::Enc(s[i - 1], s[i]);
    s[0] = O::Enc(last, O::Xor(s[0], m));
  }
  void Init(const uint8_t* key, const uint8_t* nonce) {
    const B k0 = O::Load(key), k1 = O::Load(key + 16), n0 = O::Load(nonce),
            n1 = O::Load(nonce + 16), c0 = O::Load(kC0), c1 = O::Load(kC1);
    s[0] = O::Xor(k0, n0);
    s[1] = O::Xor(k1, n1);
    s[2] = c1;
    s[3] = c0;
    s[4] = O::Xor(k0, c0);
    s[5] = O::Xor(k1, c1);
    // These are kept apart because s[0] and s[1], which start with the same values, change at the
    // first Update. The loop makes 16 updates in all, cycling through four blocks.
    const B kn0 = O::Xor(k0, n0), kn1 = O::Xor(k1, n1);
    for (int i = 0; i < 4; ++i) {
      Update(k0);
      Update(k1);
      Update(kn0);
      Update(kn1);
    }
  }
  // The keystream of one 16-byte block, read before the Update that absorbs that block.
  B Z() const { return O::Xor(O::Xor(s[1], s[4]), O::Xor(s[5], O::And(s[2], s[3]))); }
  void Absorb(const uint8_t* ad, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) Update(O::Load(ad + i));
    if (i < n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, ad + i, n - i);
      Update(O::Load(pad));
    }
  }
  void Encrypt(const uint8_t* src, size_t n, uint8_t* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const B t = O::Load(src + i);
      O::Store(dst + i, O::Xor(t, Z()));
      Update(t);
    }
    if (i < n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, src + i, n - i);
      const B t = O::Load(pad);
      uint8_t out[16];
      O::Store(out, O::Xor(t, Z()));
      std::memcpy(dst + i, out, n - i);
      Update(t);
    }
  }
  void Decrypt(const uint8_t* src, size_t n, uint8_t* dst) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const B t = O::Xor(O::Load(src + i), Z());
      O::Store(dst + i, t);
      Update(t);
    }
    if (i < n) {
      uint8_t pad[16] = {};
      std::memcpy(pad, src + i, n - i);
      O::Store(pad, O::Xor(O::Load(pad), Z()));
      // As in the 128L form, the keystream left after the message bytes is cleared, so the
      // absorbed block equals the zero-padded plaintext that Encrypt used.
      std::memset(pad + (n - i), 0, 16 - (n - i));
      std::memcpy(dst + i, pad, n - i);
      Update(O::Load(pad));
    }
  }
  void Finalize(size_t ad, size_t msg, uint8_t* tag, size_t tag_size) {
    uint8_t len[16];
    LengthBlock(len, ad, msg);
    // The lengths are combined with s[3] here, where State128L uses s[2].
    const B t = O::Xor(s[3], O::Load(len));
    for (int i = 0; i < 7; ++i) Update(t);
    if (tag_size == 16) {
      O::Store(tag, O::Xor(O::Xor(O::Xor(s[0], s[1]), O::Xor(s[2], s[3])), O::Xor(s[4], s[5])));
    } else {
      O::Store(tag, O::Xor(O::Xor(s[0], s[1]), s[2]));
      O::Store(tag + 16, O::Xor(O::Xor(s[3], s[4]), s[5]));
    }
  }
};

// dst needs room for n + tag_size bytes, as the tag is written straight after the ciphertext.
template <template <class> class S, class O>
void SealWith(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> ad,
              const uint8_t* src, size_t n, uint8_t* dst, size_t tag_size) {
  S<O> st;
  st.Init(key, nonce);
  st.Absorb(ad.data(), ad.size());
  st.Encrypt(src, n, dst);
  st.Finalize(ad.size(), n, dst + n, tag_size);
}

// The plaintext is in dst before anything is verified. The computed tag goes to a separate buffer,
// and the caller must compare it and discard dst on a mismatch.
template <template <class> class S, class O>
void OpenWith(const uint8_t* key, const uint8_t* nonce, std::span<const uint8_t> ad,
              const uint8_t* src, size_t n, uint8_t* dst, uint8_t* tag, size_t tag_size) {
  S<O> st;
  st.Init(key, nonce);
  st.Absorb(ad.data(), ad.size());
  st.Decrypt(src, n, dst);
  st.Finalize(ad.size(), n, tag, tag_size);
}

#if TORVANE_CRYPTO_X86
using SealFn = void (*)(const uint8_t*, const uint8_t*, std::span<const uint8_t>, const uint8_t*,
                        size_t, uint8_t*, size_t);
using OpenFn = void (*)(const uint8_t*, const uint8_t*, std::span<const uint8_t>, const uint8_t*,
                        size_t, uint8_t*, uint8_t*, size_t);
// One table per instruction set, so that a single pointer picks all four functions.
struct Entries {
  SealFn seal128l, seal256;
  OpenFn open128l, open256;
};

// The AES-NI entries, once as SSE code and once with AVX's three-operand forms (the state stays
// in registers without the copies that the two-operand forms need).
#define TORVANE_AEGIS_ENTRIES(ATTR, NAME)                                                        \
  ATTR void Seal128L##NAME(const uint8_t* k, const uint8_t* nonce, std::span<const uint8_t> ad,  \
                           const uint8_t* src, size_t n, uint8_t* dst, size_t t) {               \
    SealWith<State128L, aesblock::Ni>(k, nonce, ad, src, n, dst, t);                             \
  }                                                                                              \
  ATTR void Open128L##NAME(const uint8_t* k, const uint8_t* nonce, std::span<const uint8_t> ad,  \
                           const uint8_t* src, size_t n, uint8_t* dst, uint8_t* tag, size_t t) { \
    OpenWith<State128L, aesblock::Ni>(k, nonce, ad, src, n, dst, tag, t);                        \
  }                                                                                              \
  ATTR void Seal256##NAME(const uint8_t* k, const uint8_t* nonce, std::span<const uint8_t> ad,   \
                          const uint8_t* src, size_t n, uint8_t* dst, size_t t) {                \
    SealWith<State256, aesblock::Ni>(k, nonce, ad, src, n, dst, t);                              \
  }                                                                                              \
  ATTR void Open256##NAME(const uint8_t* k, const uint8_t* nonce, std::span<const uint8_t> ad,   \
                          const uint8_t* src, size_t n, uint8_t* dst, uint8_t* tag, size_t t) {  \
    OpenWith<State256, aesblock::Ni>(k, nonce, ad, src, n, dst, tag, t);                         \
  }                                                                                              \
  constexpr Entries k##NAME{Seal128L##NAME, Seal256##NAME, Open128L##NAME, Open256##NAME};

// The two expansions define kSse and kAvx. They instantiate the same Ni templates; only the target
// attribute, and so the instruction encoding, differs.
TORVANE_AEGIS_ENTRIES(TORVANE_AESNI_ENTRY, Sse)
TORVANE_AEGIS_ENTRIES(TORVANE_AESNI_AVX_ENTRY, Avx)
#undef TORVANE_AEGIS_ENTRIES

const Entries* NativeEntries() {
  // Null sends the caller to the Soft code. The choice is made on every call, so a change through
  // UseCryptoFormsForTesting also reaches objects that already exist.
  if (!UseAesNi()) return nullptr;
  return UseAvx() ? &kAvx : &kSse;
}
#endif

template <bool k128L>
class Aegis final : public Aead {
 public:
  // Doubles as the nonce size, since key and nonce are equally long in both variants.
  static constexpr size_t kKey = k128L ? 16 : 32;
  // Copies kKey bytes without looking at key.size(); the factories below check the length first.
  Aegis(std::span<const uint8_t> key, size_t tag_size) : tag_(tag_size) {
    std::memcpy(key_, key.data(), kKey);
  }
  ~Aegis() override { sodium_memzero(key_, sizeof key_); }
  size_t NonceSize() const override { return kKey; }
  size_t TagSize() const override { return tag_; }

  void Seal(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
#if TORVANE_CRYPTO_X86
    if (const Entries* e = NativeEntries()) {
      (k128L ? e->seal128l : e->seal256)(key_, nonce, ad, src, n, dst, tag_);
      return;
    }
#endif
    if constexpr (k128L)
      SealWith<State128L, aesblock::Soft>(key_, nonce, ad, src, n, dst, tag_);
    else
      SealWith<State256, aesblock::Soft>(key_, nonce, ad, src, n, dst, tag_);
  }

  // n counts the ciphertext and the tag behind it, so dst receives n - tag_ bytes.
  bool Open(const uint8_t* nonce, std::span<const uint8_t> ad, const uint8_t* src, size_t n,
            uint8_t* dst) override {
    // Without this check, a short input would make n - tag_ wrap around to a huge length.
    if (n < tag_) return false;
    const size_t m = n - tag_;
    uint8_t expected[32], got[32];
    std::memcpy(got, src + m, tag_);  // in place, the tag stays put, but copy it before use
#if TORVANE_CRYPTO_X86
    // On x86 the else below binds to the if constexpr that follows the #endif; elsewhere that if
    // constexpr stands alone. Keep the two statements adjacent.
    if (const Entries* e = NativeEntries()) {
      (k128L ? e->open128l : e->open256)(key_, nonce, ad, src, m, dst, expected, tag_);
    } else
#endif
        if constexpr (k128L) {
      OpenWith<State128L, aesblock::Soft>(key_, nonce, ad, src, m, dst, expected, tag_);
    } else {
      OpenWith<State256, aesblock::Soft>(key_, nonce, ad, src, m, dst, expected, tag_);
    }
    // sodium_memcmp takes the same time wherever the tags differ, so timing doesn't reveal how
    // many leading bytes matched.
    if (sodium_memcmp(expected, got, tag_) != 0) {
      // OpenWith has already written the unverified plaintext, so it is wiped before the failure
      // is reported.
      sodium_memzero(dst, m);
      return false;
    }
    return true;
  }

 private:
  uint8_t key_[kKey];
  size_t tag_;
};

}  // namespace
}  // namespace aegis

// Returns null for a key or tag of any other length, which is what lets Aegis copy the key and
// size its tag buffers without further checks.
AeadPtr NewAegis128L(std::span<const uint8_t> key, size_t tag_size) {
  if (key.size() != 16 || (tag_size != 16 && tag_size != 32)) return nullptr;
  return std::make_unique<aegis::Aegis<true>>(key, tag_size);
}
AeadPtr NewAegis256(std::span<const uint8_t> key, size_t tag_size) {
  if (key.size() != 32 || (tag_size != 16 && tag_size != 32)) return nullptr;
  return std::make_unique<aegis::Aegis<false>>(key, tag_size);
}

}  // namespace torvane::crypto
