#pragma once
#include <string>

namespace torvane::sslvpn::base {

// The physical adapter through which the gateway is reached, chosen at every connect.
struct LocalInterface {
  std::string Name;     // the adapter's name
  std::string Ip4;      // its first IPv4 address
  std::string Mac;      // lower-case hexadecimal pairs joined by ":"
  std::string Gateway;  // its default gateway
};

}  // namespace torvane::sslvpn::base
