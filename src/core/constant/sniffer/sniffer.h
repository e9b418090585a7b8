#pragma once
// The contracts of protocol sniffers, which find the host name in a flow's first bytes.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/common/runtime/error.h"
#include "core/constant/network.h"

namespace torvane::constant {
struct Metadata;
class PacketSender;
using PacketSenderPtr = std::shared_ptr<PacketSender>;
}  // namespace torvane::constant

namespace torvane::constant::sniffer {

// Puts a host found later (after several packets) into the metadata.
using ReplaceDomain = std::function<void(Metadata& metadata, const std::string& host)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // "tls", "http" or "quic".
  virtual std::string Protocol() const = 0;
  // The host name in the first bytes of a flow, or an error when there is none.
  virtual Result<std::string> SniffData(std::span<const uint8_t> data) = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// A sniffer that needs several packets: it wraps the session's sender and reports the host
// through replace once it has it.
class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

}  // namespace torvane::constant::sniffer
