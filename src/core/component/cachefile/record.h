#pragma once
// The records that the cache file keeps as MessagePack values: a map whose keys are the field
// names in declaration order, byte fields as binary values, times as the timestamp extension
// (type -1, in its 4-, 8- or 12-byte form). Decoding accepts the fields in any order, skips
// unknown ones, reads text and binary values alike for byte fields and a nil as the zero value;
// it never reads past the given bytes.
#include <chrono>
#include <string>
#include <string_view>

#include "core/common/runtime/error.h"
#include "core/common/utils/hash.h"

namespace torvane::component::cachefile {

using WallTime = std::chrono::system_clock::time_point;

// The validator of a downloaded resource: its content digest and the server's "ETag".
struct EtagWithHash {
  utils::HashType Hash;  // exactly 16 bytes on the wire, else "invalid hash length"
  std::string ETag;
  WallTime Time{};  // when the record was written

  bool operator==(const EtagWithHash&) const = default;
};

// One document of the dashboard's key-value storage.
struct StorageData {
  std::string Data;  // the payload bytes
  WallTime Time{};   // when it was written

  bool operator==(const StorageData&) const = default;
};

std::string EncodeEtagWithHash(const EtagWithHash& record);
Result<EtagWithHash> DecodeEtagWithHash(std::string_view bytes);
std::string EncodeStorageData(const StorageData& record);
Result<StorageData> DecodeStorageData(std::string_view bytes);

}  // namespace torvane::component::cachefile
