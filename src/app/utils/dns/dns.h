#pragma once
// The system DNS of the desktop shell: every network link pointed at one server address, and
// that change undone again.
//
// Where systemd-resolved holds its name on the system bus, each link's servers are set there
// (SetLinkDNS by interface index; loopback is skipped, resolved refuses it). The servers the
// links had before are saved first and `ResetDNS` gives them back, so settings another program
// made through resolved (a network manager's) are not wiped. Elsewhere /etc/resolv.conf is
// rewritten with the address after a copy of it is kept; `ResetDNS` puts the copy back.
//
// The saved state lives in files of a state folder, so that a run that was killed is undone by
// the next start's `ResetDNS`. Saved resolved settings carry the boot they belong to: interface
// indexes of another boot mean nothing. Only what `SetDNS` changed is ever undone; with nothing
// saved `ResetDNS` changes nothing.
#include <cstdint>
#include <string>

#include "core/common/runtime/error.h"

namespace torvane::app::dns {

// Where resolv.conf is and where the saved state goes (tests and private mount namespaces).
struct Paths {
  std::string resolv_conf = "/etc/resolv.conf";
  std::string state_dir;  // must be set before SetDNS
  // The copy the SSL VPN keeps of resolv.conf while it has its own servers there: when our DNS
  // is switched off under it, its copy gets the file we kept, so that its disconnect brings
  // back the machine's own file rather than ours.
  std::string tunnel_backup;
};
void SetPaths(Paths paths);
Paths CurrentPaths();

// Points every link's DNS at address (an IPv4 or IPv6 literal) on port 53. Every link is tried
// even after a failure; the result is the first failure.
Error SetDNS(const std::string& address, uint16_t port);

// Undoes SetDNS, also one of a run that was killed; the first failure, or nothing.
Error ResetDNS();

}  // namespace torvane::app::dns
