#pragma once
// The traffic pattern: how a client or server shapes what it sends (paddings drawn from a seed,
// the first write cut into pieces with pauses, the first bytes of nonces rewritten to printable
// or fixed bytes). Its text form is standard base64 of a protobuf message, read here by a small
// decoder of its own:
//
//   TrafficPattern { 1 seed: int32; 2 unlockAll: bool; 3 tcpFragment: TCPFragment;
//                    4 nonce: NoncePattern }
//   TCPFragment    { 1 enable: bool; 2 maxSleepMs: int32 }
//   NoncePattern   { 1 type: enum (0 default, 1 printable, 2 printable subset, 3 fixed);
//                    2 applyToAllUDPPacket: bool; 3 minLen: int32; 4 maxLen: int32;
//                    5 customHexStrings: repeated string }
//
// Unknown fields are skipped as protobuf readers do.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"
#include "core/transport/mieru/protocol.h"

namespace torvane::transport::mieru {

enum class NonceType : int32_t { kDefault = 0, kPrintable = 1, kPrintableSubset = 2, kFixed = 3 };

struct TrafficPattern {
  std::optional<int32_t> Seed;
  std::optional<bool> UnlockAll;
  struct TCPFragment {
    std::optional<bool> Enable;
    std::optional<int32_t> MaxSleepMs;
  };
  std::optional<TCPFragment> TcpFragment;
  struct NoncePattern {
    std::optional<int32_t> Type;
    std::optional<bool> ApplyToAllUDPPacket;
    std::optional<int32_t> MinLen;
    std::optional<int32_t> MaxLen;
    std::vector<std::string> CustomHexStrings;
  };
  std::optional<NoncePattern> Nonce;
};

inline constexpr int32_t kMaxFragmentSleepMs = 100;
inline constexpr int32_t kMaxNoncePatternLen = 12;

// The protobuf message itself.
Result<TrafficPattern> DecodeTrafficPatternMessage(std::span<const uint8_t> b);
std::vector<uint8_t> EncodeTrafficPatternMessage(const TrafficPattern& p);
// The text form (base64 of the message).
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
std::string EncodeTrafficPattern(const TrafficPattern& p);
// The checks a pattern must pass before it is used.
Error ValidateTrafficPattern(const TrafficPattern& p);

// A pattern put to work: what the underlays ask of it. Not shared between tasks.
class Shaper {
 public:
  explicit Shaper(const std::optional<TrafficPattern>& p);
  // The length of the next padding.
  uint8_t Padding();
  // Rewrites the first bytes of a nonce as the pattern says (first: the first nonce a TCP
  // underlay or the first packet a UDP underlay sends).
  void ShapeNonce(Nonce& nonce, bool first, bool udp);
  // Whether the first write is cut into pieces, and the most a pause between them lasts.
  bool Fragment() const { return fragment_; }
  int32_t MaxSleepMs() const { return max_sleep_ms_; }
  std::mt19937& Rng() { return rng_; }

 private:
  std::mt19937 rng_;
  int max_padding_ = 255;
  bool fragment_ = false;
  int32_t max_sleep_ms_ = 0;
  std::optional<TrafficPattern::NoncePattern> nonce_;
  std::vector<std::vector<uint8_t>> fixed_;
};

}  // namespace torvane::transport::mieru
