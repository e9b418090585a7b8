#pragma once
// A cached view of the machine's network interfaces and their addresses. The view is built by
// one shared call and reused for 20 seconds after it ended (a failed build too); concurrent
// callers during a build wait for it and share its result. FlushCache makes the next use build
// anew; the TUN listener's interface monitor and every configuration apply call it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"

namespace torvane::iface {

extern const Error ErrIfaceNotFound;  // "interface not found"
extern const Error ErrAddrNotFound;   // "addr not found"

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;                  // IFF_* flags of the system
  std::vector<net::Prefix> Addresses;  // zones dropped, IPv4 plain

  bool Up() const;
  // One of the interface's prefixes of that family: the one that contains destination when
  // there is such (even link-local), else the first that is not link-local. An invalid
  // destination takes the first non-link-local one.
  Result<net::Prefix> PickIPv4Addr(const net::IP& destination) const;
  Result<net::Prefix> PickIPv6Addr(const net::IP& destination) const;
};

// Every interface is found by name, up or not.
Result<Interface> ResolveInterface(std::string_view name);
// The up interface that owns exactly that address, else the one whose prefix matches it the
// longest.
Result<Interface> ResolveInterfaceByAddr(const net::IP& address);
// Whether the address is one of the addresses of an up interface.
Result<bool> IsLocalIp(const net::IP& address);
void FlushCache();

// The list the cache is built from; tests replace it to show a given machine.
struct RawInterface {
  Interface info;  // without Addresses
  // Each address with its mask (a mask of no bytes: the address alone).
  std::vector<std::pair<net::IP, std::vector<uint8_t>>> addrs;
};
using InterfaceSource = Result<std::vector<RawInterface>> (*)();
// Installs a source (nullptr: the system's) and flushes the cache.
void SetInterfaceSource(InterfaceSource source);

}  // namespace torvane::iface
