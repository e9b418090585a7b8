#pragma once
// What the client tells the gateway about the machine, read once when first asked: the host
// name, the operating system's product name (PRETTY_NAME of /etc/os-release, else "Linux"), its
// build (the kernel release) and the machine's unique identifier (/etc/machine-id). A fact that
// cannot be read stays empty.
#include <string>

namespace torvane::sslvpn::base {

struct HostFacts {
  std::string ComputerName;
  std::string DeviceType;
  std::string PlatformVersion;
  std::string UniqueId;
};

const HostFacts& Host();

// PRETTY_NAME (else NAME) of an os-release text, unquoted; "" when neither is there.
std::string OsReleaseName(std::string_view text);

}  // namespace torvane::sslvpn::base
