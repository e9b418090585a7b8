// The texts of the DNS configuration from a user's file: name-server lists (one entry a line)
// resolv.conf and the system hosts file. A parsed name server is of a known kind; resolv.conf
// and the hosts file yield valid addresses only.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/common/net/addr.h"
#include "core/component/resolver/hosts_file.h"
#include "core/dns/nameserver.h"
#include "core/dns/system_client.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 8) {
    for (const auto& [name, host] : resolver::ParseHostsFile(text))
      for (const auto& a : host.addrs)
        if (name.empty() || !net::IP::Parse(a).ok()) std::abort();
    return 0;
  }
  if (data[0] & 1) {
    for (const auto& s : dns::ParseResolvConf(text))
      if (!net::IP::Parse(s).ok()) std::abort();
    return 0;
  }
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= text.size() && list.size() < 64) {
    size_t nl = text.find('\n', start);
    list.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  auto r = dns::ParseNameServer(list, data[0] & 2, data[0] & 4);
  if (!r.ok()) return 0;
  for (const auto& ns : *r) {
    static const char* const kinds[] = {"",     "tcp",    "tls",   "quic",     "https",
                                        "dhcp", "system", "rcode", "tailscale"};
    bool known = false;
    for (const char* k : kinds) known = known || ns.Net == k;
    if (!known) std::abort();
  }
  return 0;
}
