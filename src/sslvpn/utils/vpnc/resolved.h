#pragma once
// DNS through systemd-resolved's manager object on the system bus ("org.freedesktop.resolve1"):
// the servers and domains of one link, their removal, the per-link settings as resolved holds
// them, and the flush of its caches. The bus is the one DBUS_SYSTEM_BUS_ADDRESS names, else the
// system's. Used by the tunnel's adapter and by the desktop shell's system DNS.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/common/runtime/error.h"
#include "sslvpn/session/session.h"

namespace torvane::sslvpn::vpnc::resolved {

// A domain of a link and whether it only routes queries (true) or is also a search domain.
using Domain = std::pair<std::string, bool>;

// The link's domains for a tunnel: the gateway's split-DNS domains and the dynamic split-include
// domains route their queries to the tunnel's servers; without any, every query goes there
// (the root domain "."), as with a rewritten resolv.conf. The default domain is a search domain.
// Names that are not host names are left out.
std::vector<Domain> LinkDomains(const session::ConnSession& cs);

// True when systemd-resolved holds its name on the bus.
bool Available();

// SetLinkDNS with the IPv4 servers (others are skipped), then SetLinkDomains.
Error SetLink(int ifindex, const std::vector<std::string>& servers,
              const std::vector<Domain>& domains);

// SetLinkDNS with servers of either family (address texts; one that is neither is an error).
Error SetLinkDNS(int ifindex, const std::vector<std::string>& servers);
Error SetLinkDomains(int ifindex, const std::vector<Domain>& domains);

// RevertLink: the link's DNS settings back to none.
Error RevertLink(int ifindex);

// FlushCaches: resolved forgets every cached answer.
Error FlushCaches();

// The per-link servers and domains resolved holds (the manager's "DNS" and "Domains"), by
// interface index; the global entries (index 0) are left out.
struct LinkSettings {
  std::vector<std::string> servers;  // address texts
  std::vector<Domain> domains;
  bool operator==(const LinkSettings&) const = default;
};
Result<std::map<int, LinkSettings>> ReadLinks();

}  // namespace torvane::sslvpn::vpnc::resolved
