#pragma once
// The snappy framing format over a stream connection: the stream identifier, then chunks of a
// kind byte, a 24-bit length, the masked CRC-32C of the uncompressed bytes and the data.
// Writes go out as stored (uncompressed) chunks, flushed with every write, which every reader
// of the format accepts; reads take compressed and stored chunks, skip the skippable ones and
// refuse reserved kinds, bad checksums and chunks that unpack past 65536 bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/sync.h"

namespace torvane::transport::kcp {

// Uncompresses one snappy block into at most max bytes; false on malformed input or a longer
// result.
bool SnappyDecode(std::span<const uint8_t> in, size_t max, std::vector<uint8_t>& out);
uint32_t Crc32c(std::span<const uint8_t> p);

class CompStream final : public net::Conn {
 public:
  explicit CompStream(net::ConnPtr inner) : inner_(std::move(inner)) {}

  net::IoResult Read(std::span<uint8_t> p) override;
  // Reports the caller's length once every byte is on the session.
  net::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override { return inner_->Close(); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }

 private:
  net::ConnPtr inner_;
  Mutex write_mu_;
  bool sent_id_ = false;
  Mutex read_mu_;
  std::vector<uint8_t> plain_;  // unpacked bytes not read yet, from plain_off_
  size_t plain_off_ = 0;
  Error read_err_;
};

}  // namespace torvane::transport::kcp
