#pragma once
// The TUN repair of the desktop shell: what a TUN adapter (the core's, or the SSL VPN's) that
// went away without cleaning up can leave behind, removed again.
//
//   - systemd-resolved's caches are flushed (answers learnt through the adapter's DNS);
//   - the IPv4 routes 198.18.0.0/16, 198.19.0.0/16 (the fake-IP ranges) and 0.0.0.0/1,
//     128.0.0.0/1 (the two halves of a tunnel's default) of the main table are deleted where
//     they lead into one of our adapters or into a device that no longer exists. The same
//     prefixes on another program's device (another VPN's default) stay;
//   - while the core's TUN listener is not running, the policy rules and the routing table it
//     uses (the default and the last applied "iproute2-rule-index" and "iproute2-table-index")
//     are removed, of both families.
// Every step runs whatever the earlier ones gave; nothing is reported.
#include <string>
#include <vector>

namespace torvane::app::repair {

struct Options {
  std::vector<std::string> adapters;  // our adapters' names; empty: "KesTun"
};

void RepairTunComponents(const Options& options = {});

}  // namespace torvane::app::repair
