#pragma once
// The server name of a TLS ClientHello: from the first record of a TCP stream (`SniffTLS`), or
// from one handshake message that a QUIC client's CRYPTO frames carried (`ReadClientHello`).
// Both read the bytes in place, check every length against what is there, and copy only the
// name they answer.
#include <cstdint>
#include <span>
#include <string>

#include "core/sniffer/base.h"

namespace torvane::sniffer {

// The name in the first TLS record of a stream. A record longer than the bytes given is
// answered with NeedAtLeastData for the whole record.
Result<std::string> SniffTLS(std::span<const uint8_t> data);
// The name in one ClientHello message, its 4-byte handshake header first. A hello without a
// server name is ErrNotTLS; the name is answered as sent (no case change, possibly empty).
Result<std::string> ReadClientHello(std::span<const uint8_t> data);

class TLSSniffer final : public BaseSniffer {
 public:
  explicit TLSSniffer(utils::IntRanges<uint16_t> ports)
      : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  std::string Protocol() const override { return "tls"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) override { return SniffTLS(data); }
};

}  // namespace torvane::sniffer
