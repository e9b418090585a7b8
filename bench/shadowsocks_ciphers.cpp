// Seal and open of 16 KiB chunks (the Shadowsocks AEAD stream's largest payload) for every AEAD
// method, through the stream's own cipher objects (per-salt subkey, counting nonce), beside
// AES-128-GCM in the same run: compare bytes_per_second of each method with BM_Aead/aes_128_gcm.
// Each iteration seals one chunk and opens it again.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/transport/shadowsocks/core.h"

namespace ss = torvane::transport::shadowsocks;

namespace {

void BM_Aead(benchmark::State& state, const char* method) {
  auto picked = ss::core::PickCipher(method, {}, "bench password");
  if (!picked.ok()) std::abort();
  const auto cipher = std::dynamic_pointer_cast<const ss::core::AeadCipher>(*picked)->Aead;
  std::vector<uint8_t> salt(cipher->SaltSize(), 9);
  auto seal = cipher->Encrypter(salt), open = cipher->Decrypter(salt);
  constexpr size_t kChunk = 16 * 1024;
  std::vector<uint8_t> plain(kChunk), sealed(kChunk + 16), back(kChunk);
  for (size_t i = 0; i < kChunk; ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> nonce(seal->NonceSize(), 0);
  for (auto _ : state) {
    seal->SealTo(nonce.data(), sealed.data(), plain.data(), kChunk);
    if (open->OpenTo(nonce.data(), back.data(), sealed.data(), sealed.size())) std::abort();
    ss::shadowaead::Increment(nonce);
    benchmark::DoNotOptimize(back.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Aead, aes_128_gcm, "aes-128-gcm");
BENCHMARK_CAPTURE(BM_Aead, aes_256_gcm, "aes-256-gcm");
BENCHMARK_CAPTURE(BM_Aead, chacha20_ietf_poly1305, "chacha20-ietf-poly1305");
BENCHMARK_CAPTURE(BM_Aead, aes_128_gcm_siv, "aes-128-gcm-siv");
BENCHMARK_CAPTURE(BM_Aead, aes_256_gcm_siv, "aes-256-gcm-siv");
BENCHMARK_CAPTURE(BM_Aead, aegis_128l, "aegis-128l");
BENCHMARK_CAPTURE(BM_Aead, aegis_256, "aegis-256");
BENCHMARK_CAPTURE(BM_Aead, aez_384, "aez-384");
BENCHMARK_CAPTURE(BM_Aead, deoxys_ii_256_128, "deoxys-ii-256-128");
BENCHMARK_CAPTURE(BM_Aead, lea_128_gcm, "lea-128-gcm");
BENCHMARK_CAPTURE(BM_Aead, lea_192_gcm, "lea-192-gcm");
BENCHMARK_CAPTURE(BM_Aead, lea_256_gcm, "lea-256-gcm");
BENCHMARK_CAPTURE(BM_Aead, ascon128, "ascon128");
BENCHMARK_CAPTURE(BM_Aead, ascon128a, "ascon128a");
BENCHMARK_CAPTURE(BM_Aead, rabbit128_poly1305, "rabbit128-poly1305");

BENCHMARK_MAIN();
