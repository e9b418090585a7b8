#pragma once
// The TUN record of the general settings: the raw "tun" keys plus the adapter's IPv4 address.
#include <vector>

#include "core/common/net/addr.h"
#include "core/config/raw_config.h"

namespace torvane::config {

struct TunRecord {
  RawTun Raw;
  std::vector<net::Prefix> Inet4Address;
  bool operator==(const TunRecord&) const = default;
};

}  // namespace torvane::config
