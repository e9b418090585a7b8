/*
 * Shared helpers for outbound adapters: encoding a destination as a SOCKS address, resolving a
 * server's host and port under an IP preference, and turning ECH options into a config. Server
 * addresses and ECH records are both looked up through the resolver reserved for proxy server
 * hosts.
 */
#include "core/adapter/outbound/util.h"

#include <charconv>

#include "core/adapter/outbound/kind.h"
#include "core/common/encoding/format.h"

namespace torvane::adapter::outbound {

const Error ErrHostTooLong = Error::Sentinel("host name too long");

// Writes a type byte, the address and a two-byte port. A host name wins over an IP when both are
// set. For example.com and port 443 the output is 3, 11, the eleven name bytes, then 1 and 187: 15
// bytes in all.
Result<std::vector<uint8_t>> SerializesSocksAddr(const constant::Metadata& m) {
  std::vector<uint8_t> out;
  if (!m.Host.empty()) {
    // The length is sent in a single byte, so a longer name would be cut to a wrong length.
    if (m.Host.size() > 255) return ErrHostTooLong;
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(m.Host.size()));
    out.insert(out.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    out.push_back(1);
    auto b = m.DstIP.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (m.DstIP.Is6()) {
    out.push_back(4);
    auto b = m.DstIP.As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // With neither host nor IP, an empty domain name keeps the layout well formed.
    out.push_back(3);
    out.push_back(0);
  }
  // High byte first, as network byte order requires.
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort & 0xFF));
  return out;
}

Result<net::IP> ResolveIPWithResolver(const ContextPtr& ctx, std::string_view host,
                                      constant::DNSPrefer prefer, const resolver::ResolverPtr& r) {
  switch (prefer) {
    case constant::DNSPrefer::IPv4Only: return resolver::ResolveIPv4WithResolver(ctx, host, r);
    case constant::DNSPrefer::IPv6Only: return resolver::ResolveIPv6WithResolver(ctx, host, r);
    case constant::DNSPrefer::IPv6Prefer:
      return resolver::ResolveIPPrefer6WithResolver(ctx, host, r);
    default: return resolver::ResolveIPWithResolver(ctx, host, r);
  }
}

Result<net::AddrPort> ResolveUDPAddr(const ContextPtr& ctx, std::string_view,
                                     std::string_view address, constant::DNSPrefer prefer) {
  auto split = net::SplitHostPort(address);
  if (!split.ok()) return split.error();
  auto ip = ResolveIPWithResolver(ctx, split->first, prefer, resolver::ProxyServerHostResolver());
  if (!ip.ok()) return ip.error();
  // May replace the port as well as the address, so the port is parsed after this call and not
  // straight after the split.
  auto [addr, port_text] = resolver::LookupIP4P(*ip, split->second);
  uint16_t port = 0;
  // The uint16_t target sets the range: 70000 is out of range, while "80x" stops before the end
  // and counts as invalid, as does an empty port.
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec == std::errc::result_out_of_range)
    return Errorf("strconv.ParseUint: parsing %q: value out of range", port_text);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port_text.empty())
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", port_text);
  return net::AddrPort(addr.Unmap(), port);
}

namespace {

struct ECHOptions {
  bool Enable = false;
  std::string Config;
  std::string QueryServerName;
  static const structure::RecordInfo& Fields() {
    using S = ECHOptions;
    static const structure::RecordInfo info{
        structure::Field<&S::Enable>("Enable", R"(proxy:"enable,omitempty")"),
        structure::Field<&S::Config>("Config", R"(proxy:"config,omitempty")"),
        structure::Field<&S::QueryServerName>("QueryServerName",
                                              R"(proxy:"query-server-name,omitempty")"),
    };
    return info;
  }
};

}  // namespace

// A null pointer with no error means ECH is not in use.
Result<ech::ConfigPtr> ParseECHOptions(const yaml::Node& node) {
  if (node.IsNull()) return ech::ConfigPtr();
  ECHOptions o;
  if (Error e = ProxyDecoder().Decode(node, &o)) return e;
  // Tested before Config is decoded, so a malformed list does no harm while ECH is disabled.
  if (!o.Enable) return ech::ConfigPtr();
  if (!o.Config.empty()) {
    auto list = ech::DecodeConfigOption(o.Config);
    if (!list.ok()) return list.error();
    return ech::Config::Fixed(std::move(*list));
  }
  // Without a fixed list, the config keeps this callback and fetches the list by name when it is
  // needed, using the context passed in then.
  return ech::Config::FromLookup(
      [](const ContextPtr& ctx, std::string_view name) -> Result<tls::Bytes> {
        return resolver::ResolveECHWithResolver(ctx, name, resolver::ProxyServerHostResolver());
      },
      o.QueryServerName);
}

}  // namespace torvane::adapter::outbound
