#pragma once
// The Host header of an HTTP/1 request from the first bytes of a TCP stream.
#include <cstdint>
#include <span>
#include <string>

#include "core/sniffer/base.h"

namespace torvane::sniffer {

// The lower-cased host (without port) of the first Host header before the first empty line.
// An IP literal is ErrHostIsIP; an incomplete request is ErrNoClue.
Result<std::string> SniffHTTP(std::span<const uint8_t> data);

class HTTPSniffer final : public BaseSniffer {
 public:
  explicit HTTPSniffer(utils::IntRanges<uint16_t> ports)
      : BaseSniffer(std::move(ports), constant::NetWork::TCP) {}
  // Requests are only read as HTTP/1.
  std::string Protocol() const override { return "http1"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) override { return SniffHTTP(data); }
};

}  // namespace torvane::sniffer
