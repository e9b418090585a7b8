#include "core/common/utils/fastrand.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>

namespace torvane::utils {

namespace {

// xoshiro256**: fast, 256 bits of state, passes the usual statistical batteries.
class Xoshiro256 {
 public:
  Xoshiro256() {
    size_t got = 0;
    auto* bytes = reinterpret_cast<uint8_t*>(s_);
    while (got < sizeof s_) {
      ssize_t n = getrandom(bytes + got, sizeof s_ - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (got < sizeof s_) {
      // No system randomness: the draws need only vary, so time and the thread's address do.
      uint64_t x =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<uintptr_t>(this);
      for (uint64_t& w : s_) w = SplitMix(x);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one state it must not start in
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t SplitMix(uint64_t& x) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  uint64_t s_[4];
};

}  // namespace

uint64_t FastRandom64() {
  thread_local Xoshiro256 rng;
  return rng.Next();
}

uint64_t FastRandomN(uint64_t n) {
  if (n == 0) return 0;
  // Lemire's multiply-and-reject: uniform without a division on the common path.
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(FastRandom64()) * n;
    const uint64_t low = static_cast<uint64_t>(m);
    if (low >= n || low >= (-n) % n) return static_cast<uint64_t>(m >> 64);
  }
}

}  // namespace torvane::utils
