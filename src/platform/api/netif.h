#pragma once
// Network links, addresses and routes of the system, and TUN adapters. On Linux through
// rtnetlink and /dev/net/tun; the calls block briefly on the kernel (run them off the workers).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"

namespace torvane::platform {

struct Link {
  int Index = 0;
  std::string Name;
  std::string Mac;        // lower-case hexadecimal pairs joined by ":", "" without one
  bool Ethernet = false;  // an Ethernet-like link (wired or wireless)
  bool Wireless = false;
  bool Virtual = false;  // no device behind it (a bridge, veth, tunnel ...)
  bool Up = false;
  bool Loopback = false;
};

struct Addr4 {
  int Index = 0;
  std::string Address;  // dotted
  int PrefixLen = 0;
};

struct Route4 {
  std::string Dst = "0.0.0.0";  // dotted network
  int PrefixLen = 0;
  std::string Gateway;  // "" for a route on the link
  int Index = 0;        // output link; 0 for any (and for a multipath route)
  uint32_t Metric = 0;
  uint32_t Table = 254;  // main
  // A multipath route's first output link; last, as callers initialise the fields above in order.
  int FirstHop = 0;
};

struct Addr6 {
  int Index = 0;
  std::string Address;  // RFC 5952 text
  int PrefixLen = 0;
};

struct Route6 {
  std::string Dst = "::";  // network address text
  int PrefixLen = 0;
  std::string Gateway;  // "" for a route on the link
  int Index = 0;        // output link; 0 for any (and for a multipath route)
  uint32_t Metric = 0;
  uint32_t Table = 254;  // main
  int FirstHop = 0;      // a multipath route's first output link
};

Result<std::vector<Link>> ListLinks();
Result<std::vector<Addr4>> ListAddrs4();
Result<std::vector<Addr6>> ListAddrs6();
// The unicast routes of the main table.
Result<std::vector<Route4>> ListRoutes4();
Result<std::vector<Route6>> ListRoutes6();
Result<int> LinkIndex(const std::string& name);

Error AddAddr4(const Addr4& a);
// Removes every address of the link, of every family.
Error FlushAddrs(int index);
// Fails with the system's "file exists" when the same route is present.
Error AddRoute4(const Route4& r);
Error DelRoute4(const Route4& r);
Error SetLinkMtu(int index, int mtu);
// The largest segmentation offload packet the kernel builds for this link.
Error SetLinkGSOMaxSize(int index, uint32_t size);
Error SetLinkUp(int index);

// Either family: the address text says which. Addresses, routes and rules of the policy
// routing that a TUN adapter's automatic routes are made of.
Error AddAddr(int index, const std::string& address, int prefix_len);
struct TableRoute {
  std::string Dst;  // network address text, IPv4 or IPv6
  int PrefixLen = 0;
  int Index = 0;  // output link
  uint32_t Table = 0;
};
Error AddTableRoute(const TableRoute& r);
// A routing rule at a priority: traffic that matches every selector that is set (all traffic
// when none is) looks up Table, or is refused as unreachable.
struct Rule {
  bool V6 = false;
  uint32_t Priority = 0;
  uint32_t Table = 0;
  bool Unreachable = false;  // refuse instead of looking up Table
  std::string Dst;           // destination prefix
  int DstLen = 0;
  std::string IIf;  // arriving on this link ("lo": sent by this machine)
  std::string OIf;  // sockets bound to this link
  struct Span {
    uint32_t Start = 0, End = 0;
    bool operator==(const Span&) const = default;
  };
  std::optional<Span> UID;    // owner UID range of the socket
  std::optional<Span> SPort;  // source port range (16-bit bounds)
  std::optional<Span> DPort;  // destination port range (16-bit bounds)
  bool operator==(const Rule&) const = default;
};
Error AddRule(const Rule& r);
struct RuleView {
  bool V6 = false;
  uint32_t Priority = 0;
  uint32_t Table = 0;
};
Result<std::vector<RuleView>> ListRules(bool v6);
// Removes every rule of the family whose priority lies in [from, to]; the count removed.
Result<int> DelRulesInRange(bool v6, uint32_t from, uint32_t to);
// Removes every route of the family in the table; the count removed.
Result<int> FlushTable(bool v6, uint32_t table);
// Removes the IPv4 routes of the main table that match accepts, each exactly as the kernel
// lists it (whoever added it); the count removed.
Result<int> DelRoutes4(const std::function<bool(const Route4&)>& match);

// Routing events of the system (links, addresses and routes of both families) on one netlink
// socket. Next parks the calling task until at least one event has arrived, drains what is
// queued and returns; Close from any thread ends a waiting Next with errors::NetClosing.
class RouteWatch {
 public:
  virtual ~RouteWatch() = default;
  virtual Error Next() = 0;
  virtual Error Close() = 0;
  // Runs fn with the requests of this header it makes (ListLinks, ListRoutes4 ...) answered by
  // the namespace this watch follows, whatever thread runs it. fn must not wait.
  virtual void InWatchedNamespace(const std::function<void()>& fn) = 0;
};
Result<std::unique_ptr<RouteWatch>> WatchRoutes();

extern const Error ErrRouteExists;  // "file exists" (EEXIST), for callers that pass it over

// A layer-3 TUN adapter: one IP packet per read and write. Reads park the calling task; Close
// from any thread ends a blocked read with errors::NetClosing and removes the adapter.
//
// An adapter with segmentation offload frames every packet, both ways, with a header of
// HeaderLen() bytes in front (a virtio_net_hdr): the kernel then hands over TCP (and UDP)
// super-packets of up to 64 KiB whose transport checksum holds only the pseudo-header sum, and
// takes such packets back, segmenting them itself. HeaderLen() is 0 for a plain adapter.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // One frame: the header (when the adapter has one) and the packet.
  virtual net::IoResult Read(std::span<uint8_t> frame) = 0;
  virtual net::IoResult Write(std::span<const uint8_t> frame) = 0;
  // One frame of the two parts in one write (header first); the count is of both parts.
  virtual net::IoResult WriteFrame(std::span<const uint8_t> header,
                                   std::span<const uint8_t> packet) {
    if (header.empty()) return Write(packet);
    std::vector<uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), packet.begin(), packet.end());
    return Write(frame);
  }
  virtual size_t HeaderLen() const { return 0; }
  virtual Error Close() = 0;
  virtual const std::string& Name() const = 0;
  virtual int Index() const = 0;
};
using TunDevicePtr = std::shared_ptr<TunDevice>;

// Segmentation offload asked of an adapter. When the kernel refuses it the adapter opens
// without (or with its header and no offload) and Error says why.
struct TunOffload {
  bool Enable = false;
  Error Refused;  // set by the opener
};

// Creates the adapter with this name (its MTU set, the link up, no addresses).
Result<TunDevicePtr> CreateTun(const std::string& name, int mtu, TunOffload* offload = nullptr);
// The name of the TUN adapter that descriptor fd (opened elsewhere, inherited by this process)
// is attached to; an error for a descriptor that is no such adapter.
Result<std::string> TunNameOfFd(int fd);
// The adapter behind descriptor fd: a duplicate of fd is read and written (and closed by Close;
// the original and the adapter stay with their owner), its MTU set and the link up. Only a
// layer-3 adapter without packet information will do. A descriptor opened with the virtio
// header keeps it (the owner chose the framing): offload is then set as asked; one opened
// without cannot take offload.
Result<TunDevicePtr> OpenTunFd(int fd, int mtu, TunOffload* offload = nullptr);

}  // namespace torvane::platform
