#pragma once
// The snappy framing format over a stream connection: the stream identifier, then chunks of a
// kind byte, a 24-bit length, the masked CRC-32C of the uncompressed bytes and the data.
// Writes go out as stored (uncompressed) chunks, flushed with every write, which every reader
// of the format accepts; reads take compressed and stored chunks, skip the skippable ones and
// refuse reserved kinds, bad checksums and chunks that unpack past 65536 bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/net/wrapper.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::kcp {

// Uncompresses one snappy block into at most max bytes; false on malformed input or a longer
// result.
bool SnappyDecode(std::span<const uint8_t> in, size_t max, std::vector<uint8_t>& out);
uint32_t Crc32c(std::span<const uint8_t> p);

class CompStream final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  net::IoResult Read(std::span<uint8_t> p) override;
  // Reports the caller's length once every byte is on the session.
  net::IoResult Write(std::span<const uint8_t> p) override;

 private:
  Mutex write_mu_;
  bool sent_id_ = false;
  Mutex read_mu_;
  std::vector<uint8_t> plain_;  // unpacked bytes not read yet, from plain_off_
  size_t plain_off_ = 0;
  Error read_err_;
};

}  // namespace torvane::transport::kcp
