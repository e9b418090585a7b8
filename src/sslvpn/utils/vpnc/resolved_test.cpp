/*
 * Checks which domains a tunnel gives its link, and how the bus calls fail when no bus can be
 * reached. The first test is a table over LinkDomains and needs no bus. The second points the
 * process at a socket path that does not exist, so neither test touches a running resolved.
 */
#include "sslvpn/utils/vpnc/resolved.h"

#include <gtest/gtest.h>

namespace torvane::sslvpn::vpnc::resolved::resolved_test {
namespace {

TEST(ResolvedDns, LinkDomainsOfATunnel) {
  struct Case {
    std::string name;
    std::vector<std::string> split_dns, dynamic_include;
    std::string default_domain;
    // Compared in order: split DNS, dynamic includes, the default domain, then ".".
    std::vector<Domain> want;
  } cases[] = {
      {"nothing pushed: every query to the tunnel", {}, {}, "", {{".", true}}},
      {"split DNS routes only its domains",
       {"corp.example", "~lab.example."},
       {},
       "",
       {{"corp.example", true}, {"lab.example", true}}},
      {"dynamic include domains route too",
       {"corp.example"},
       {"git.example", "corp.example"},
       "",
       {{"corp.example", true}, {"git.example", true}}},
      {"a default domain alone searches, and every query still goes to the tunnel",
       {},
       {},
       "corp.example",
       {{"corp.example", false}, {".", true}}},
      {"a default domain among the split ones becomes a search domain",
       {"corp.example"},
       {},
       ".corp.example",
       {{"corp.example", false}}},
      {"empty and root-only entries are dropped", {"", ".", "~"}, {}, "", {{".", true}}},
      {"names that are not host names are dropped",
       {"a b.example", "x..example", std::string(64, 'a') + ".example", "ok-1_x.example"},
       {},
       "bad;domain",
       {{"ok-1_x.example", true}}},
  };
  for (const auto& c : cases) {
    session::Session sess;
    session::ConnSession cs(&sess);
    cs.SplitDNS = c.split_dns;
    cs.DynamicSplitIncludeDomains = c.dynamic_include;
    cs.DefaultDomain = c.default_domain;
    EXPECT_EQ(LinkDomains(cs), c.want) << c.name;
  }
}

TEST(ResolvedDns, NoBusMeansNotAvailable) {
  // A bus address that leads nowhere: the fallback is taken, and the calls fail with a text.
  const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied at once, since the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lantrel-test-bus", 1);
  EXPECT_FALSE(Available());
  // The address passes the IPv4 filter, so the failure comes from SetLinkDNS opening the bus,
  // which explains the expected prefix.
  Error e = SetLink(1, {"10.0.0.53"}, {{".", true}});
  EXPECT_EQ(e.Text().rfind("resolved bus: ", 0), 0u) << e.Text();
  // An Error counts as true when it holds a failure.
  EXPECT_TRUE(RevertLink(1));
  if (old)
    setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace torvane::sslvpn::vpnc::resolved::resolved_test
