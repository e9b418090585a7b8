#pragma once
// Keeps a direct outbound from connecting to the core's own listeners through itself. When the
// TUN adapter or a local proxy port captures a connection that the direct outbound opened, the
// captured connection arrives with the outbound's own local address as its source; the
// detector remembers those addresses, with the remote each one is connected to, while the
// outbound's connections are open, and refuses to dial such a connection again. A source that
// merely shares a local address:port with one of ours (the kernel lets connections to different
// remotes share a local port) is not a loop: the captured connection must also have arrived at
// the remote our connection went to.
//
// A null detector is valid and checks nothing; NewDetector gives one when the environment
// variable "DISABLE_LOOPBACK_DETECTOR" is true.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/common/error.h"
#include "core/common/xsync/map.h"
#include "core/constant/adapters.h"

namespace torvane::loopback {

// Compared by identity; the tunnel gives up at once on it.
extern const Error ErrReject;  // "reject loopback connection"

// Connections keep only a weak reference: one that outlives its detector closes normally.
class Detector : public std::enable_shared_from_this<Detector> {
 public:
  // The connection to use in conn's place: its local address is known until its first Close.
  constant::ConnPtr NewConn(constant::ConnPtr conn);
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn);
  // "reject loopback connection to: <destination>" when metadata's source is one of ours.
  Error CheckConn(const constant::Metadata& metadata) const;
  // For packet flows the source port decides, when the source is this machine.
  Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  // Local address of each open outbound connection → the remote it is connected to.
  xsync::Map<net::AddrPort, net::AddrPort> connMap;
  xsync::Map<uint16_t, bool> packetConnMap;
};
using DetectorPtr = std::shared_ptr<Detector>;

// These tolerate a null detector (nothing registered, everything accepted).
constant::ConnPtr NewConn(const DetectorPtr& d, constant::ConnPtr conn);
constant::PacketConnPtr NewPacketConn(const DetectorPtr& d, constant::PacketConnPtr conn);
Error CheckConn(const DetectorPtr& d, const constant::Metadata& metadata);
Error CheckPacketConn(const DetectorPtr& d, const constant::Metadata& metadata);

// Null when "DISABLE_LOOPBACK_DETECTOR" (read once) is true.
DetectorPtr NewDetector();

// "1", "t", "T", "TRUE", "true", "True" are true; anything else is false.
bool ParseEnvBool(std::string_view value);

}  // namespace torvane::loopback
