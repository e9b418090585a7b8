// Snell's per-direction subkey (Argon2id, time cost 3, 8 KiB, one lane, 32 bytes) through the
// core's DeriveKey beside libsodium's crypto_pwhash of the same parameters, on one thread and on
// several at once (each thread lends the library its own work buffer). Compare the times per
// iteration of BM_SnellDeriveKey with BM_SodiumPwhash.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/transport/snell/snell.h"

namespace snell = torvane::transport::snell;

namespace {

constexpr char kPsk[] = "bench-password";

void Salt(benchmark::State& state, uint8_t (&salt)[16]) {
  std::memset(salt, 0, sizeof salt);
  salt[0] = static_cast<uint8_t>(state.thread_index());
}

void BM_SnellDeriveKey(benchmark::State& state) {
  uint8_t salt[16], key[32];
  Salt(state, salt);
  const auto psk = std::span(reinterpret_cast<const uint8_t*>(kPsk), sizeof kPsk - 1);
  for (auto _ : state) {
    if (snell::DeriveKey(psk, salt, key)) std::abort();
    ++salt[1];
    benchmark::DoNotOptimize(key);
  }
}

void BM_SodiumPwhash(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  uint8_t salt[16], key[32];
  Salt(state, salt);
  for (auto _ : state) {
    if (crypto_pwhash(key, sizeof key, kPsk, sizeof kPsk - 1, salt, 3, 8192,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
      std::abort();
    ++salt[1];
    benchmark::DoNotOptimize(key);
  }
}

}  // namespace

BENCHMARK(BM_SnellDeriveKey)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_SodiumPwhash)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_MAIN();
