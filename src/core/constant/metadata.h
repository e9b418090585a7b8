#pragma once
// `Metadata`: the record that describes one connection or packet flow from the moment a
// listener accepts it until it closes. The listener fills the inbound side, the tunnel completes
// the destination, rules read it, adapters dial it, and the control API shows it as JSON.
// The record has no lock: one task changes it at a time; `Clone` gives an independent copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/common/net/addr.h"
#include "core/common/runtime/error.h"
#include "core/constant/dns.h"
#include "core/constant/network.h"

namespace torvane {
using Json = nlohmann::ordered_json;
}  // namespace torvane

namespace torvane::constant {

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

struct Metadata {
  // Declaration order is the key order of the JSON form.
  constant::NetWork NetWork;
  constant::Type Type;
  net::IP SrcIP;
  net::IP DstIP;                                     // invalid while only a host name is known
  std::optional<std::vector<std::string>> SrcGeoIP;  // unset lists are null in JSON
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  net::IP InIP;
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string Host;  // empty when the destination is an address
  constant::DNSMode DNSMode;
  uint32_t Uid = 0;  // owner of the source socket, 0 when unknown
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;  // a proxy this flow must use, bypassing rules
  std::string SpecialRules;  // a sub-rule list this flow is matched against
  std::string RemoteDst;     // what the outbound actually connected to
  uint8_t DSCP = 0;
  net::Addr RawSrcAddr;  // as the listener saw them; not serialised
  net::Addr RawDstAddr;
  std::string SniffHost;

  // Host (or the destination address, or "<nil>") joined with the port: "example.com:443",
  // "[2001:db8::1]:443", "<nil>:0".
  std::string RemoteAddress() const;
  // The source address joined with its port; "invalid IP:0" for an empty record.
  std::string SourceAddress() const;
  net::AddrPort SourceAddrPort() const;  // address unmapped
  // The source for log lines, with process and uid when known; the core's name for its own
  // connections.
  std::string SourceDetail() const;
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // DomainName when a host is set or no address is known, else IPv4 or IPv6 by DstIP.
  constant::AddrType AddrType() const;
  bool Resolved() const { return DstIP.IsValid(); }
  // The name domain rules match: the sniffed host when there is one, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // An independent copy of every field.
  MetadataPtr Clone() const { return std::make_shared<Metadata>(*this); }
  net::AddrPort AddrPort() const;  // destination, address unmapped
  // The destination as a UDP address; nullopt unless the network is udp and DstIP is valid.
  std::optional<net::Addr> UDPAddr() const;
  // Host, else the destination address, else "<nil>".
  std::string String() const;
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }

  // Sets the destination from "host:port": an IP host fills DstIP (unmapped) and empties Host,
  // a name fills Host and clears DstIP. A bad or too large port becomes 0. Fails, changing
  // nothing, when the text cannot be split or the name fails net::CheckHostName.
  Error SetRemoteAddress(std::string_view address);
  // Sets the destination from an address object: its address and port when both are known
  // (Host is kept), else through SetRemoteAddress of its text. An invalid object changes nothing.
  Error SetRemoteAddr(const net::Addr& addr);
  // Exchanges source and destination addresses, ports, ASN texts and geo-IP codes in place.
  void SwapSrcDst();

  // The JSON form used by the control API.
  Json ToJson() const;
  std::string MarshalJSON() const;
};

// The record to dial with: m itself, or, when the name came from the IP-to-host mapping or the
// hosts table and an address is known, a copy without the host so that the address is used.
MetadataPtr Pure(const MetadataPtr& m);

}  // namespace torvane::constant
