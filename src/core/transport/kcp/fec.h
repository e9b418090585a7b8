#pragma once
// Forward error correction of the KCP tunnel: packets go out in groups of data shards followed
// by parity shards, each behind a 6-byte header (sequence number, kind). A data shard carries a
// 2-byte size before the engine packet; the parity shards are the systematic Reed-Solomon code
// over GF(2^8) (polynomial 0x11d, a Vandermonde matrix reduced so that its top is the identity)
// of the group's data shards, each taken from its size field on and zero-padded to the longest.
// A receiver that lost data shards of a group rebuilds them from any data-count shards.
//
// The decoder keeps only the three newest groups; shards of older groups, of impossible
// indexes or of inconsistent lengths are dropped, so a peer cannot grow its memory.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::transport::kcp {

inline constexpr size_t kFecHeader = 6;  // sequence (4), kind (2)
inline constexpr uint16_t kFecData = 0xf1;
inline constexpr uint16_t kFecParity = 0xf2;

// The code of one data and parity count (at most 256 shards together).
class ReedSolomon {
 public:
  static Result<ReedSolomon> New(int data, int parity);

  int Data() const { return data_; }
  int Parity() const { return parity_; }
  // parity[j] (resized to len) from the data shards, each of len bytes.
  void Encode(std::span<const std::span<const uint8_t>> data,
              std::vector<std::vector<uint8_t>>& parity, size_t len) const;
  // Rebuilds the missing data shards. shards has Data() + Parity() entries of len bytes; the
  // ones marked in have are present (at least Data() of them). Missing data entries are
  // filled. False when the present rows do not form an invertible matrix.
  bool ReconstructData(std::vector<std::vector<uint8_t>>& shards, const std::vector<bool>& have,
                       size_t len) const;
  // Parity row j times the data shards, into out (len bytes).
  void ParityRow(int j, std::span<const std::span<const uint8_t>> data,
                 std::span<uint8_t> out) const;

 private:
  int data_ = 0, parity_ = 0;
  std::vector<uint8_t> matrix_;  // (data + parity) rows of data columns
};

// What a session's error correction saw; shared by a server's sessions.
struct FecCounters {
  std::atomic<uint64_t> recovered{0};        // data shards rebuilt from parity
  std::atomic<uint64_t> parity_checked{0};   // parity shards compared with our own code
  std::atomic<uint64_t> parity_mismatch{0};  // ... that differed
};

class FecEncoder {
 public:
  explicit FecEncoder(ReedSolomon rs) : rs_(std::move(rs)) {}
  // Frames one engine packet as a data shard and hands it to out; after the group's last data
  // shard, hands out its parity shards too.
  void Encode(std::span<const uint8_t> packet,
              const std::function<void(std::span<const uint8_t>)>& out);

 private:
  uint32_t NextSeq();
  ReedSolomon rs_;
  uint32_t seq_ = 0;
  std::vector<std::vector<uint8_t>> group_;  // the group's data shards from their size field
  std::vector<std::vector<uint8_t>> parity_;
  std::vector<uint8_t> frame_;
};

class FecDecoder {
 public:
  FecDecoder(ReedSolomon rs, std::shared_ptr<FecCounters> counters, bool verify)
      : rs_(std::move(rs)), counters_(std::move(counters)), verify_(verify) {}
  // Takes one framed shard; hands every engine packet it yields (its own, or rebuilt ones) to
  // deliver. False when the frame is malformed.
  bool Input(std::span<const uint8_t> frame,
             const std::function<void(std::span<const uint8_t>)>& deliver);

 private:
  struct Group {
    uint32_t base = 0;
    bool done = false;
    int count = 0, data_count = 0;
    std::vector<std::vector<uint8_t>> shards;
    std::vector<bool> have;
  };
  Group* Find(uint32_t base);
  void Finish(Group& g, const std::function<void(std::span<const uint8_t>)>& deliver);

  ReedSolomon rs_;
  std::shared_ptr<FecCounters> counters_;
  bool verify_;
  bool seen_ = false;
  uint32_t newest_ = 0;
  std::deque<Group> groups_;
};

}  // namespace torvane::transport::kcp
