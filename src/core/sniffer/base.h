#pragma once
// What the stream and packet sniffers share: their error texts, the "need more bytes" answer
// that the dispatcher waits on, and the port and network test every sniffer kind inherits.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/common/runtime/error.h"
#include "core/common/utils/ranges.h"
#include "core/constant/network.h"
#include "core/constant/sniffer/sniffer.h"

namespace torvane::sniffer {

extern const Error ErrNoClue;          // "not enough information for making a decision"
extern const Error ErrNotTLS;          // "not TLS header"
extern const Error ErrNotClientHello;  // "not client hello"
extern const Error ErrNotHTTPMethod;   // "not an HTTP method"
extern const Error ErrHostIsIP;        // "host is ip"
extern const Error ErrNotQUIC;         // "not QUIC"
extern const Error ErrNotQUICInitial;  // "not QUIC initial packet"
extern const Error ErrUnsupported;     // "unsupported sniffer"

// The answer of a stream sniffer that needs the first length bytes of the flow: its text is
// "<err>, need at least length: <length>" and it unwraps to err.
Error NeedAtLeastData(size_t length, Error err);
// The length of such an answer (also when wrapped further), or 0 for any other error.
size_t NeedAtLeastLength(const Error& err);

// Whether s is an IPv4 or IPv6 address literal (such a "name" is no find).
bool IsIPLiteral(std::string_view s);

// The port list and network of a sniffer; an empty list takes every port.
class BaseSniffer : public constant::sniffer::Sniffer {
 public:
  BaseSniffer(utils::IntRanges<uint16_t> ports, constant::NetWork network)
      : ports_(std::move(ports)), network_(network) {}
  std::string Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(std::span<const uint8_t> data) override;
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override { return ports_.Check(port); }
  const utils::IntRanges<uint16_t>& Ports() const { return ports_; }

 private:
  utils::IntRanges<uint16_t> ports_;
  constant::NetWork network_;
};

}  // namespace torvane::sniffer
