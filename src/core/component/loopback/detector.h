#pragma once
// Keeps a direct outbound from connecting to the core's own listeners through itself. When the
// TUN adapter or a local proxy port captures a connection that the direct outbound opened, the
// captured connection arrives with the outbound's own local address as its source; the
// detector remembers those addresses, with the remote each one is connected to, while the
// outbound's connections are open, and refuses to dial such a connection again.
//
// A loop is judged on the whole connection, both ends: the captured connection came from the
// local address:port of one of ours AND arrived where that connection of ours went. The kernel
// lets connections to different remotes share a local port, so a client of a local listener can
// come from the same address:port as an outbound connection of ours to the very service the
// client asks for; that is not a loop. Where a captured connection arrived is the listener it
// was accepted on; for connections taken transparently (TUN, redirect, TPROXY) it is also the
// destination the connection was headed for.
//
// A null detector is valid and checks nothing; NewDetector gives one when the environment
// variable "DISABLE_LOOPBACK_DETECTOR" is true.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/common/containers/xsync/map.h"
#include "core/common/runtime/error.h"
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
  // The remotes of the open outbound connections from one local address (an invalid remote:
  // unknown). Nearly always one: the first is kept inline, so that registering and forgetting a
  // connection copies no list (the map copies values in and out).
  struct Remotes {
    size_t count = 0;
    net::AddrPort first;
    std::vector<net::AddrPort> more;  // the second and later ones
    void Add(net::AddrPort remote);
    void Remove(const net::AddrPort& remote);
    template <typename F>
    bool Any(F&& f) const {
      if (count == 0) return false;
      if (f(first)) return true;
      for (const net::AddrPort& r : more)
        if (f(r)) return true;
      return false;
    }
  };
  // Local address of open outbound connections → the remotes they are connected to (several
  // when connections to different remotes share the local port).
  xsync::Map<net::AddrPort, Remotes> connMap;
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

// The core's own control API, which a client of the proxy must not reach through the proxy:
// the API trusts loopback clients, and every connection the direct outbound opens is one. The
// API registers each address it listens on while it listens (an unspecified address stands for
// every address of this machine at that port); CheckControlAPI gives "reject loopback
// connection to: <address>: it is the core's control API" for a connection whose remote can
// land on one of them: the same address, any address of this machine for an API on the
// unspecified address, and the unspecified address itself (in any spelling), which the kernel
// connects to this machine. The direct outbound checks every connection it opened, so a name
// that resolves to the API is caught as well as an address.
void AddControlAPIAddress(const net::AddrPort& address);
void RemoveControlAPIAddress(const net::AddrPort& address);
Error CheckControlAPI(const net::AddrPort& remote);

// "1", "t", "T", "TRUE", "true", "True" are true; anything else is false.
bool ParseEnvBool(std::string_view value);

}  // namespace torvane::loopback
