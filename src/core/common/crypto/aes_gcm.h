#pragma once
// AES-GCM on the processor's wide vector instructions: AES rounds on four blocks at once (VAES)
// and GHASH with the 512-bit carry-less multiply (VPCLMULQDQ), sixteen blocks a step with one
// reduction. libcrypto 3.0 has no such path for every processor that offers them (it runs
// AES-GCM at about 2.8-3.9 GB/s on 16 KiB here); the streams that seal every byte with AES-GCM
// (the Shadowsocks AEAD methods, VMess, TLS records) take this one where it runs and libcrypto's
// elsewhere. 128- and 256-bit keys, 12-byte nonces, 16-byte tags; the same bytes as any AES-GCM.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace torvane::crypto {

class AesGcmVec {
 public:
  // Whether the processor and the system offer the instructions (AVX-512 F and BW, VAES,
  // VPCLMULQDQ), and the tests have not asked for other forms (UseCryptoFormsForTesting).
  static bool Available();
  // Null when not Available or the key is not 16 or 32 bytes.
  static std::unique_ptr<AesGcmVec> New(std::span<const uint8_t> key);
  ~AesGcmVec();
  AesGcmVec(const AesGcmVec&) = delete;
  AesGcmVec& operator=(const AesGcmVec&) = delete;

  // Seals in[0, n), then the bytes of tail as if they followed it, into out[0, n + tail.size())
  // (out is in, or does not overlap it; tail does not overlap out) and writes the tag.
  void Seal(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, uint8_t tag[16], std::span<const uint8_t> tail = {}) const;
  // Opens in[0, n) into out[0, n) when tag matches (compared in constant time); otherwise out
  // is cleared and false returned.
  bool Open(const uint8_t nonce[12], std::span<const uint8_t> aad, const uint8_t* in, size_t n,
            uint8_t* out, const uint8_t tag[16]) const;

  struct Keys;  // the round keys and the hash key's powers

 private:
  AesGcmVec() = default;
  std::unique_ptr<Keys> k_;
};

}  // namespace torvane::crypto
