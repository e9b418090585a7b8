/*
 * Turns configured DNS server texts into NameServer records. Each entry is first given a scheme,
 * then parsed as a URL; its fragment fills the proxy name and parameters, and its scheme picks the
 * Net and Addr values. Finished records are compared with those already collected, and repeats are
 * dropped. A failure returns at once with the entry's zero-based index, so no partial list gets
 * out.
 */
#include "core/dns/nameserver.h"

#include <boost/url/parse.hpp>

#include "core/common/encoding/format.h"
#include "core/common/net/addr.h"

namespace torvane::dns {

std::string PureDNSServer(std::string_view s) {
  if (s == "system") return "system://";
  if (auto ip = net::IP::Parse(s); ip.ok()) {
    return ip->Is4() ? "udp://" + std::string(s) : "udp://[" + std::string(s) + "]";
  }
  if (s.find("://") != std::string_view::npos) return std::string(s);
  return "udp://" + std::string(s);
}

Result<std::string> HostWithDefaultPort(std::string_view host, std::string_view port) {
  auto hp = net::SplitHostPort(host);
  if (!hp.ok()) {
    // The error is recognised by its wording, so this text must stay in step with SplitHostPort;
    // otherwise hosts without a port would be refused instead of getting the default.
    if (hp.error().Text().find("missing port in address") == std::string::npos) return hp.error();
    hp = net::SplitHostPort(std::string(host) + ":" + std::string(port));
    if (!hp.ok()) return hp.error();
  }
  // Joining puts back the brackets that splitting removed: "[2001:db8::1]" with port 853 gives
  // "[2001:db8::1]:853".
  return net::JoinHostPort(hp->first, hp->second);
}

Result<std::vector<NameServer>> ParseNameServer(const std::vector<std::string>& list,
                                                bool respect_rules, bool prefer_h3) {
  std::vector<NameServer> out;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string s = PureDNSServer(list[i]);
    // parse_uri demands a scheme, which is why the raw entry cannot be passed here.
    auto u = boost::urls::parse_uri(s);
    if (!u) return Errorf("DNS NameServer[%d] format error: %s", i, u.error().message());
    NameServer ns;
    ns.PreferH3 = prefer_h3;
    // The fragment: bare words name the proxy (the last one wins), key=value pairs are parameters.
    const std::string fragment = u->has_fragment() ? std::string(u->fragment()) : std::string();
    size_t start = 0;
    for (;;) {
      size_t amp = fragment.find('&', start);
      std::string piece =
          fragment.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // The split is at the first "=", so "a=b=c" stores "b=c" under "a"; a repeated key keeps its
      // last value.
      if (size_t eq = piece.find('='); eq != std::string::npos) {
        ns.Params[piece.substr(0, eq)] = piece.substr(eq + 1);
      } else {
        ns.ProxyName = piece;
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    const std::string scheme(u->scheme());
    const std::string host(u->encoded_host_and_port());
    auto with_port = [&](const char* port) -> Error {
      auto hp = HostWithDefaultPort(host, port);
      if (!hp.ok()) return Errorf("DNS NameServer[%d] format error: %s", i, hp.error().Text());
      ns.Addr = *hp;
      return {};
    };
    Error err;
    if (scheme == "udp") {
      // Net stays empty for plain UDP.
      err = with_port("53");
    } else if (scheme == "tcp" || scheme == "tls" || scheme == "quic") {
      ns.Net = scheme;
      err = with_port(scheme == "tcp" ? "53" : "853");
    } else if (scheme == "https" || scheme == "http") {
      ns.Net = "https";
      auto hp = HostWithDefaultPort(host, scheme == "https" ? "443" : "80");
      if (!hp.ok()) return Errorf("DNS NameServer[%d] format error: %s", i, hp.error().Text());
      std::string user =
          u->has_userinfo() ? std::string(u->encoded_userinfo()) + "@" : std::string();
      ns.Addr = scheme + "://" + user + *hp + std::string(u->encoded_path());
    } else if (scheme == "dhcp") {
      std::string rest = s.size() > 7 ? s.substr(7) : std::string();
      if (rest == "system") {
        ns.Net = "system";
      } else {
        ns.Net = "dhcp";
        ns.Addr = rest;
      }
    } else if (scheme == "system") {
      ns.Net = "system";
    } else if (scheme == "rcode") {
      ns.Net = "rcode";
      ns.Addr = std::string(u->encoded_host());
      if (RcodeByName(ns.Addr) < 0)
        return Errorf("DNS NameServer[%d] format error: %s", i,
                      Format("unsupported RCode type: %s", ns.Addr));
    } else if (scheme == "tailscale" || scheme == "ts") {
      ns.Net = "tailscale";
      ns.Addr = std::string(u->encoded_host());
      if (ns.Addr.empty())
        return Errorf("DNS NameServer[%d] format error: %s", i, "missing Tailscale proxy name");
    } else {
      return Errorf("DNS NameServer[%d] unsupport scheme: %s", i, scheme);
    }
    if (err) return err;
    // Filled in before the comparison below, so that Equal sees the finished record; a proxy named
    // in the fragment takes precedence.
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    bool dup = false;
    for (const auto& o : out) dup = dup || o.Equal(ns);
    if (!dup) out.push_back(std::move(ns));
  }
  return out;
}

}  // namespace torvane::dns
