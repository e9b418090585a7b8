#pragma once
// The TUN handler: what the adapter's stack hands over. DNS sent to a hijacked address is
// answered by the core's DNS service; every other TCP and UDP flow goes to the listener bridge
// and so to the tunnel; ICMP echo to the adapter's own prefixes (or every echo with
// "disable-icmp-forwarding") is answered by the stack, other echo is sent DIRECT.
#include <string>
#include <vector>

#include "core/common/net/addr.h"
#include "core/component/tunstack/stack.h"
#include "core/listener/bridge/bridge.h"

namespace torvane::listener::tun {

// The hijack list from the "dns-hijack" entries ("any:53", "tcp://1.2.3.4:53", "[::]:53": a
// scheme is dropped, "any" is the unspecified IPv4 address), then (address + 1, 53) of every
// adapter prefix, whose address texts go to dns_texts. A malformed entry fails with "parse
// dns-hijack url error: ...".
Result<std::vector<net::AddrPort>> BuildHijackList(const std::vector<std::string>& entries,
                                                   const std::vector<net::Prefix>& inet4,
                                                   const std::vector<net::Prefix>& inet6,
                                                   std::vector<std::string>* dns_texts);

class Handler final : public tunstack::Handler {
 public:
  Handler(bridge::ListenerHandlerPtr bridge, std::vector<net::AddrPort> dns,
          std::vector<net::Prefix> inet4, std::vector<net::Prefix> inet6,
          bool disable_icmp_forwarding)
      : bridge_(std::move(bridge)),
        dns_(std::move(dns)),
        inet4_(std::move(inet4)),
        inet6_(std::move(inet6)),
        disable_icmp_forwarding_(disable_icmp_forwarding) {}

  // An entry equal to the destination, or an unspecified entry (of either family) and port 53.
  bool ShouldHijackDns(const net::AddrPort& destination) const;

  void NewConnection(net::ConnPtr conn, const tunstack::Flow& flow) override;
  void NewPacketConnection(net::PacketConnPtr conn, const tunstack::Flow& flow) override;
  bool EchoLocally(std::string_view network, const tunstack::Flow& flow) override;
  // DIRECT: the echo sent from an ICMP socket of the core's own, bound to the interface the
  // dialer would use for the destination (never the adapter), waiting 3 s for the answer.
  bool ForwardEcho(std::string_view network, const tunstack::Flow& flow,
                   std::span<const uint8_t> icmp) override;

 private:
  bridge::ListenerHandlerPtr bridge_;
  std::vector<net::AddrPort> dns_;
  std::vector<net::Prefix> inet4_, inet6_;
  bool disable_icmp_forwarding_;
};

}  // namespace torvane::listener::tun
