#pragma once
// `HashType`: the MD5 digest of a content, used to tell whether downloaded content changed.
// The all-zero value means that no digest is set.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/runtime/error.h"

namespace torvane::utils {

// "invalid hash length"
extern const Error ErrInvalidHashLength;

class HashType {
 public:
  HashType() = default;

  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  std::vector<uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Hexadecimal text whose length halved (rounding down) is 16; other lengths fail with
  // ErrInvalidHashLength, bad digits with the hexadecimal decoder's error. Unchanged on failure.
  Error UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes, else ErrInvalidHashLength.
  Error UnmarshalBinary(std::span<const uint8_t> data);
  static constexpr size_t Len() { return 16; }
  bool IsValid() const;

  bool operator==(const HashType& o) const = default;

 private:
  friend HashType MakeHash(std::span<const uint8_t> data);
  std::array<uint8_t, 16> md5_{};
};

// Hexadecimal digits (either case) as bytes; an odd count or another character fails with the
// decoder's texts ("encoding/hex: odd length hex string", "encoding/hex: invalid byte: ...").
Result<std::vector<uint8_t>> DecodeHex(std::string_view text);

// The digest of data.
HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);

}  // namespace torvane::utils
