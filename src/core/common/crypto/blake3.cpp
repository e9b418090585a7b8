/*
 * Hashes input of any length to output of any length with BLAKE3, either plain or keyed from a
 * context string. B3Tree cuts the input into 1024-byte chunks, reduces each to a chaining value
 * and joins these in pairs up a binary tree. A node that may turn out to be the root is kept as an
 * uncompressed Output, because the root must be compressed with an extra flag. Both public
 * functions are thin calls into B3Tree that differ in key and flags, and no state outlives a call.
 */
#include "core/common/crypto/blake3.h"

#include <array>
#include <cstring>
#include <vector>

namespace torvane::crypto {

namespace {

constexpr uint32_t kIV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kDeriveKeyContext = 32,
                   kDeriveKeyMaterial = 64;
constexpr size_t kBlockLen = 64, kChunkLen = 1024;

// n must stay within 1 to 31: a value of 0 would shift by 32, which is undefined for a 32-bit
// word.
inline uint32_t B3Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t B3Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void B3G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x, s[d] = B3Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d], s[b] = B3Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y, s[d] = B3Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d], s[b] = B3Rotr(s[b] ^ s[c], 7);
}

// The compression function: the full 16-word state (the first 8 words are the chaining value
// for the next block, all 16 the extended output).
void B3Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t len,
                uint32_t flags, uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIV[0],
                    kIV[1],
                    kIV[2],
                    kIV[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    len,
                    flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int round = 0; round < 7; ++round) {
    // The first four calls mix the columns of the 4x4 state and the next four its diagonals, so
    // one round spreads a change across rows and columns.
    B3G(s, 0, 4, 8, 12, m[0], m[1]);
    B3G(s, 1, 5, 9, 13, m[2], m[3]);
    B3G(s, 2, 6, 10, 14, m[4], m[5]);
    B3G(s, 3, 7, 11, 15, m[6], m[7]);
    B3G(s, 0, 5, 10, 15, m[8], m[9]);
    B3G(s, 1, 6, 11, 12, m[10], m[11]);
    B3G(s, 2, 7, 8, 13, m[12], m[13]);
    B3G(s, 3, 4, 9, 14, m[14], m[15]);
    uint32_t p[16];
    // Each round reads the message in a new order: word 0 of the next round is the present m[2],
    // word 1 is m[6].
    for (int i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    std::memcpy(m, p, sizeof m);
  }
  for (int i = 0; i < 8; ++i) {
    // cv[i] is still read after out[i] is written, so out must not overlap cv. Callers compress
    // into a separate array and copy back.
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

// Takes at most 64 bytes and pads with zeros. The padding is not ambiguous, since the true length
// goes into the compression separately.
void B3Words(const uint8_t* b, size_t n, uint32_t w[16]) {
  uint8_t block[kBlockLen] = {};
  if (n) std::memcpy(block, b, n);
  for (int i = 0; i < 16; ++i) w[i] = B3Load32(block + 4 * i);
}

// What the root needs: the input chaining value, the last block, its length, the counter and
// the flags; the output of any length comes from compressing it with ROOT at rising counters.
struct Output {
  uint32_t cv[8];
  uint32_t block[16];
  uint64_t counter;
  uint32_t len;
  uint32_t flags;

  void ChainingValue(uint32_t out[8]) const {
    uint32_t full[16];
    B3Compress(cv, block, counter, len, flags, full);
    std::memcpy(out, full, 8 * sizeof(uint32_t));
  }
  void Root(std::span<uint8_t> out) const {
    // The counter numbers output blocks here, not chunks. Each step gives 64 bytes, so 131 bytes
    // take counters 0, 1 and 2, the last supplying 3 bytes. A shorter output is a prefix of a
    // longer one.
    uint64_t block_counter = 0;
    size_t at = 0;
    while (at < out.size()) {
      uint32_t words[16];
      B3Compress(cv, block, block_counter++, len, flags | kRoot, words);
      for (int i = 0; i < 16 && at < out.size(); ++i)
        for (int j = 0; j < 4 && at < out.size(); ++j)
          out[at++] = static_cast<uint8_t>(words[i] >> (8 * j));
    }
  }
};

// One chunk (up to 1024 bytes) as an Output: every block but the last compressed into the
// chaining value.
Output ChunkOutput(const uint32_t key[8], const uint8_t* data, size_t n, uint64_t chunk_counter,
                   uint32_t flags) {
  uint32_t cv[8];
  std::memcpy(cv, key, sizeof cv);
  // Empty input still makes one block, of length 0. 65 bytes make two blocks, the second of length
  // 1, and 1024 bytes make 16 full ones with no empty block after them.
  size_t blocks = n == 0 ? 1 : (n + kBlockLen - 1) / kBlockLen;
  for (size_t i = 0; i + 1 < blocks; ++i) {
    uint32_t w[16], out[16];
    B3Words(data + i * kBlockLen, kBlockLen, w);
    B3Compress(cv, w, chunk_counter, kBlockLen, flags | (i == 0 ? kChunkStart : 0), out);
    std::memcpy(cv, out, sizeof cv);
  }
  Output o;
  std::memcpy(o.cv, cv, sizeof cv);
  const size_t last = n - (blocks - 1) * kBlockLen;
  B3Words(data + (blocks - 1) * kBlockLen, last, o.block);
  o.counter = chunk_counter;
  o.len = static_cast<uint32_t>(last);
  // A chunk that fits in one block carries the start and end flags together, as the loop above
  // never ran for it.
  o.flags = flags | kChunkEnd | (blocks == 1 ? kChunkStart : 0);
  return o;
}

Output ParentOutput(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8],
                    uint32_t flags) {
  Output o;
  // The key stands where a chunk would have its running chaining value, and the two child values
  // fill the 64-byte block, left child first.
  std::memcpy(o.cv, key, sizeof o.cv);
  std::memcpy(o.block, left, 8 * sizeof(uint32_t));
  std::memcpy(o.block + 8, right, 8 * sizeof(uint32_t));
  o.counter = 0;
  o.len = kBlockLen;
  o.flags = flags | kParent;
  return o;
}

void B3Tree(const uint32_t key[8], uint32_t flags, std::span<const uint8_t> input,
            std::span<uint8_t> out) {
  const size_t chunks = input.empty() ? 1 : (input.size() + kChunkLen - 1) / kChunkLen;
  // The chaining-value stack of the incremental tree: a new chunk merges with the stack as
  // many times as its count has trailing zero bits.
  std::vector<std::array<uint32_t, 8>> stack;
  // The last chunk is held back even when it is full, since with a single chunk it is itself the
  // root.
  for (size_t i = 0; i + 1 < chunks; ++i) {
    std::array<uint32_t, 8> cv;
    ChunkOutput(key, input.data() + i * kChunkLen, kChunkLen, i, flags).ChainingValue(cv.data());
    // After four chunks total is 4 (binary 100), so two merges leave one entry covering all four;
    // after three there is none for the third. The stack thus has one entry per set bit of the
    // count, and back() exists whenever a merge is due.
    uint64_t total = i + 1;
    while ((total & 1) == 0) {
      std::array<uint32_t, 8> merged;
      ParentOutput(stack.back().data(), cv.data(), key, flags).ChainingValue(merged.data());
      stack.pop_back();
      cv = merged;
      total >>= 1;
    }
    stack.push_back(cv);
  }
  const size_t last_start = (chunks - 1) * kChunkLen;
  Output o =
      ChunkOutput(key, input.data() + last_start, input.size() - last_start, chunks - 1, flags);
  // Joins the open right edge from the smallest subtree up. With 7 chunks the stack holds subtrees
  // of 4 and 2; the last chunk joins the 2, then that parent joins the 4 and becomes the root.
  while (!stack.empty()) {
    std::array<uint32_t, 8> cv;
    o.ChainingValue(cv.data());
    o = ParentOutput(stack.back().data(), cv.data(), key, flags);
    stack.pop_back();
  }
  o.Root(out);
}

}  // namespace

void Blake3Hash(std::span<const uint8_t> input, std::span<uint8_t> out) {
  B3Tree(kIV, 0, input, out);
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material,
                     std::span<uint8_t> out) {
  uint8_t context_key[32];
  // The first pass turns the context into a 32-byte key, the second hashes the material under it.
  // Their different flags keep both apart from a plain hash of the same bytes.
  B3Tree(kIV, kDeriveKeyContext,
         std::span(reinterpret_cast<const uint8_t*>(context.data()), context.size()), context_key);
  uint32_t key[8];
  for (int i = 0; i < 8; ++i) key[i] = B3Load32(context_key + 4 * i);
  B3Tree(key, kDeriveKeyMaterial, material, out);
}

}  // namespace torvane::crypto
