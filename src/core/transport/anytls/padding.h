#pragma once
// The AnyTLS padding scheme: a short text that says how a client shapes the first writes of
// each session ("stop=N" and one line of record sizes per packet index, items "a-b" drawn from
// [min, max), "n-n" exactly n, "c" a check mark), and `StringMap`, the key-value text that the
// scheme and the settings frames share ("key=value" lines joined by line feeds).
//
// A `PaddingFactory` is immutable; holders share one through a `PaddingCell`, whose replacement
// (a server pushing its scheme) is seen by every session at its next shaped write.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvane::transport::anytls {

using StringMap = std::map<std::string, std::string, std::less<>>;

// "key=value" lines joined by single line feeds, none after the last.
std::string ToBytes(const StringMap& m);
// Lines split at line feeds, each at its first "="; a line without "=" is skipped, a later key
// replaces an earlier one, nothing is trimmed.
StringMap StringMapFromBytes(std::string_view text);

// The check mark's value in a size list.
inline constexpr int kCheckMark = -1;

// The built-in scheme: 137 bytes, nine lines, no final line feed.
extern const std::string_view kDefaultPaddingScheme;

struct PaddingFactory {
  StringMap scheme;
  std::string RawScheme;  // the text exactly as received
  uint32_t Stop = 0;      // packets below this index are shaped
  std::string Md5;        // 32 lower-case hexadecimal digits over RawScheme

  // The record sizes of packet index (each range drawn afresh), kCheckMark for "c"; empty when
  // the scheme has no line for it. Sizes are at most 65535, so that a waste frame's length
  // field holds them.
  std::vector<int> GenerateRecordPayloadSizes(uint32_t index) const;
};
using PaddingFactoryPtr = std::shared_ptr<const PaddingFactory>;

// nullptr when the text has no lines or its "stop" value is not a decimal integer (an optional
// sign is accepted; a negative one wraps to a very large count).
PaddingFactoryPtr NewPaddingFactory(std::string raw);

// The scheme in force for a client or a server, shared by all its sessions.
class PaddingCell {
 public:
  PaddingFactoryPtr Load() const {
    std::lock_guard lk(mu_);
    return f_;
  }
  void Store(PaddingFactoryPtr f) {
    std::lock_guard lk(mu_);
    f_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  PaddingFactoryPtr f_;
};
using PaddingCellPtr = std::shared_ptr<PaddingCell>;

// Builds a factory from raw and stores it into target; false (target unchanged) when raw does
// not parse.
bool UpdatePaddingScheme(std::string raw, PaddingCell& target);

// A cell holding the built-in scheme.
PaddingCellPtr NewDefaultPaddingCell();

}  // namespace torvane::transport::anytls
