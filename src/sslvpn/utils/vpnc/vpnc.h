#pragma once
// The system side of a tunnel on Linux: the choice of the physical link through which the
// gateway stays reachable, the adapter's address and MTU, the routes into and around the
// tunnel, and the DNS servers while it is up.
//
// Routes into the tunnel are link routes on the adapter at metric 6; routes that bypass it go
// through the physical link's gateway at metric 5. A default route into the tunnel is installed
// as 0.0.0.0/1 and 128.0.0.0/1: the system's own default (often metric 0) would beat a /0 at
// metric 6, and the two halves beat any /0 whatever its metric.
//
// DNS: where systemd-resolved runs, the tunnel's servers and domains go on the adapter's link
// (SetLinkDNS, SetLinkDomains) and ResetRoutes reverts the link; the settings also vanish with
// the adapter. Elsewhere, or when resolved refuses, resolv.conf is saved to a backup and rewritten
// with the tunnel's servers; ResetRoutes (and the next start, after a crash) puts the saved file
// back. Writes go into the file in
// place, so a resolv.conf that is a bind mount or a symbolic link's target stays what it is.
#include <string>
#include <vector>

#include "core/common/runtime/error.h"
#include "sslvpn/base/local_interface.h"
#include "sslvpn/session/session.h"

namespace torvane::sslvpn::vpnc {

// Fills local with the chosen link: an Ethernet or wireless link with a default route, the lowest
// metric winning (the first listed on a tie); a link with no device behind it counts as virtual
// and is taken only when no physical link qualifies.
Error GetLocalInterface(base::LocalInterface& local);

// The adapter's MTU and its one IPv4 address (VPNAddress with VPNMask).
Error ConfigInterface(const session::ConnSession& cs, int adapter_index, int mtu);
// The gateway's /32 around the tunnel, the includes (or the default) into it, the excludes
// around it, then the DNS servers.
Error SetRoutes(session::ConnSession& cs);
// Removes the routes that outlive the adapter and restores DNS. Failures are ignored.
void ResetRoutes(const session::ConnSession& cs);
void DynamicAddIncludeRoutes(const std::vector<std::string>& addrs);
void DynamicAddExcludeRoutes(const std::vector<std::string>& addrs);

// Where DNS is written and saved (for tests and private mount namespaces).
void SetDnsFiles(std::string resolv_conf, std::string backup);
// Puts a saved resolv.conf back, if one was left by an earlier run.
void RestoreDns();

}  // namespace torvane::sslvpn::vpnc
