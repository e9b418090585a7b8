#pragma once
// DNS of the adapter through systemd-resolved's manager object on the system bus
// ("org.freedesktop.resolve1"): the servers and domains of one link, and their removal. The bus
// is the one DBUS_SYSTEM_BUS_ADDRESS names, else the system's.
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

// RevertLink: the link's DNS settings back to none.
Error RevertLink(int ifindex);

}  // namespace torvane::sslvpn::vpnc::resolved
