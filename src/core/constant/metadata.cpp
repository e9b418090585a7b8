/*
 * Turns a flow's record into the texts, address pairs and JSON that others read, and sets its
 * destination from text or an address object. In the text forms and the address kind a host name
 * wins over DstIP, while AddrPort and UDPAddr look at DstIP alone. The setters store unmapped
 * addresses, and SetRemoteAddr hands over to SetRemoteAddress when address or port is missing.
 */
#include "core/constant/metadata.h"

#include <charconv>

#include "core/common/encoding/format.h"
#include "core/common/encoding/json.h"
#include "core/common/net/hostname.h"
#include "core/constant/version.h"

namespace torvane::constant {

namespace {

std::string JoinHostPort(std::string_view host, uint16_t port) {
  return net::JoinHostPort(host, std::to_string(port));
}

// The empty text for an invalid address, else the address's own text form.
std::string IPText(const net::IP& ip) { return ip.IsValid() ? ip.String() : std::string(); }

// Keeps an unset list (null) apart from a set but empty one ([]).
Json StringList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  Json arr = Json::array();
  for (const std::string& s : *list) arr.push_back(s);
  return arr;
}

}  // namespace

std::string Metadata::RemoteAddress() const {
  std::string host = Host;
  if (host.empty()) host = DstIP.IsValid() ? DstIP.String() : "<nil>";
  return JoinHostPort(host, DstPort);
}

std::string Metadata::SourceAddress() const { return JoinHostPort(SrcIP.String(), SrcPort); }

net::AddrPort Metadata::SourceAddrPort() const { return net::AddrPort(SrcIP.Unmap(), SrcPort); }

std::string Metadata::SourceDetail() const {
  // Tested first, so an inner flow shows the core's name even when address, process or uid are
  // filled.
  if (Type == constant::Type::INNER) return std::string(CoreName);
  if (!Process.empty() && Uid != 0) return Format("%s(%s, uid=%d)", SourceAddress(), Process, Uid);
  if (Uid != 0) return Format("%s(uid=%d)", SourceAddress(), Uid);
  if (!Process.empty()) return Format("%s(%s)", SourceAddress(), Process);
  return SourceAddress();
}

constant::AddrType Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return constant::AddrType::DomainName;
  return DstIP.Is4() ? constant::AddrType::IPv4 : constant::AddrType::IPv6;
}

net::AddrPort Metadata::AddrPort() const { return net::AddrPort(DstIP.Unmap(), DstPort); }

std::optional<net::Addr> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return net::Addr::UDP(AddrPort());
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (!DstIP.IsValid()) return "<nil>";
  return DstIP.String();
}

Error Metadata::SetRemoteAddress(std::string_view address) {
  auto split = net::SplitHostPort(address);
  if (!split.ok()) return split.error();
  const auto& [host, port_text] = split.value();

  uint16_t port = 0;
  const char* end = port_text.data() + port_text.size();
  auto [ptr, ec] = std::from_chars(port_text.data(), end, port);
  // Both tests are needed: "99999" overflows and sets ec, while "80x" parses as 80 and merely
  // stops before the end.
  if (ec != std::errc() || ptr != end) port = 0;  // not a 16-bit decimal: no port, not an error

  auto ip = net::IP::Parse(host);
  if (!ip.ok() && !host.empty()) {
    if (Error e = net::CheckHostName(host)) return e;
  }
  // Writing starts here, after the steps that can fail, so a refused address leaves the record
  // whole.
  if (ip.ok()) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = host;
    DstIP = net::IP();
  }
  DstPort = port;
  return {};
}

Error Metadata::SetRemoteAddr(const net::Addr& addr) {
  if (!addr.IsValid()) return {};
  const net::AddrPort& ap = addr.AddrPort();
  // An address object that holds a name, such as "name.example:25", fails this test and goes
  // through its text.
  if (ap.Port() != 0 && ap.Addr().IsValid()) {
    DstPort = ap.Port();
    DstIP = ap.Addr().Unmap();
    return {};
  }
  return SetRemoteAddress(addr.String());
}

// Host stays where it is, so after the swap it names the side now held in SrcIP.
void Metadata::SwapSrcDst() {
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

Json Metadata::ToJson() const {
  // The object keeps insertion order, so the order of these lines is the key order. Ports are
  // written as strings, uid and dscp as numbers.
  Json j = Json::object();
  j["network"] = std::string(NetWork.String());
  j["type"] = std::string(Type.String());
  j["sourceIP"] = IPText(SrcIP);
  j["destinationIP"] = IPText(DstIP);
  j["sourceGeoIP"] = StringList(SrcGeoIP);
  j["destinationGeoIP"] = StringList(DstGeoIP);
  j["sourceIPASN"] = SrcIPASN;
  j["destinationIPASN"] = DstIPASN;
  j["sourcePort"] = std::to_string(SrcPort);
  j["destinationPort"] = std::to_string(DstPort);
  j["inboundIP"] = IPText(InIP);
  j["inboundPort"] = std::to_string(InPort);
  j["inboundName"] = InName;
  j["inboundUser"] = InUser;
  j["host"] = Host;
  j["dnsMode"] = std::string(DNSMode.String());
  j["uid"] = Uid;
  j["process"] = Process;
  j["processPath"] = ProcessPath;
  j["specialProxy"] = SpecialProxy;
  j["specialRules"] = SpecialRules;
  j["remoteDestination"] = RemoteDst;
  j["dscp"] = DSCP;
  j["sniffHost"] = SniffHost;
  return j;
}

std::string Metadata::MarshalJSON() const { return DumpJson(ToJson()); }

MetadataPtr Pure(const MetadataPtr& m) {
  if ((m->DNSMode == DNSMode::DNSMapping || m->DNSMode == DNSMode::DNSHosts) &&
      m->DstIP.IsValid()) {
    // Cleared on a copy, because other holders of m still need the host.
    MetadataPtr copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

}  // namespace torvane::constant
