#pragma once
// What the tunnel needs of the DNS layer (the enhancer's fake-IP and IP-to-host mapping, the
// hosts table) and of the sniffer dispatcher. Those layers install their objects here; until
// then there is no enhancer, no hosts table and no sniffing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"
#include "core/common/net/bufconn.h"
#include "core/constant/metadata.h"
#include "core/constant/packet.h"

namespace torvane::tunnel {

// One answer of the hosts table: its addresses, or the alias domain the entry names.
struct HostsEntry {
  std::vector<net::IP> ips;
  std::string alias;
};

class DnsView {
 public:
  virtual ~DnsView() = default;
  // Whether an enhancer (fake-IP or mapping mode) is installed.
  virtual bool HasEnhancer() const = 0;
  // Whether the enhancer records the host of every address it answered.
  virtual bool MappingEnabled() const = 0;
  virtual std::optional<std::string> FindHostByIP(const net::IP& ip) const = 0;
  virtual bool IsFakeIP(const net::IP& ip) const = 0;
  // The hosts table's entry for host (aliases followed as far as the table does), or none.
  virtual std::optional<HostsEntry> SearchHosts(std::string_view host) const = 0;
};
using DnsViewPtr = std::shared_ptr<const DnsView>;

class SnifferDispatcher {
 public:
  virtual ~SnifferDispatcher() = default;
  virtual bool Enable() const = 0;
  // Looks at the connection's first bytes (through its peek buffer) and, on success, puts the
  // host name into the metadata; true when a host name was found. A name that fails
  // net::CheckHostName is not a find (the resolver and the dialer refuse it too).
  virtual bool TCPSniff(net::BufferedConn& conn, constant::Metadata& metadata) = 0;
  // The sender of a new UDP session whose first datagram is packet: sender itself, or a wrapper
  // that sniffs the session's first datagrams (its DoSniff fills in the host before the dial).
  // Called while the NAT table creates the session: it must not block or use the table.
  virtual constant::PacketSenderPtr UDPSniff(const constant::PacketAdapterPtr& packet,
                                             constant::PacketSenderPtr sender) {
    (void)packet;
    return sender;
  }
};
using SnifferDispatcherPtr = std::shared_ptr<SnifferDispatcher>;

}  // namespace torvane::tunnel
