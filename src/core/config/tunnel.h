#pragma once
// `Tunnel`: one fixed-target forward of the "tunnels" key. It belongs to the listener settings;
// it lives here, beside its only reader, until the listener settings have a folder of their own.
//
// Read either as a mapping with the keys "network", "address", "target" and "proxy" (taken as
// they are) or as one text of three or four comma-separated fields, each trimmed of spaces:
// networks joined by "/" (each "tcp" or "udp"), the address and the target (each host:port),
// and optionally the proxy name.
#include <string>
#include <vector>

#include "core/common/encoding/structure/fields.h"

namespace torvane::config {

struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;

  bool operator==(const Tunnel&) const = default;

  static const structure::RecordInfo& Fields() {
    using S = Tunnel;
    static const structure::RecordInfo info{
        structure::Field<&S::Network>("Network", R"(yaml:"network" json:"network")"),
        structure::Field<&S::Address>("Address", R"(yaml:"address" json:"address")"),
        structure::Field<&S::Target>("Target", R"(yaml:"target" json:"target")"),
        structure::Field<&S::Proxy>("Proxy", R"(yaml:"proxy" json:"proxy,omitempty")"),
    };
    return info;
  }
};

// The text form: "invalid tunnel config %s" for a wrong field count, "invalid tunnel network %s"
// for a network other than tcp and udp, "invalid tunnel target or address %s" for the first of
// address and target that is not host:port.
Result<Tunnel> ParseTunnelText(std::string_view text);

}  // namespace torvane::config

namespace torvane::structure {

template <>
struct NodeCodec<config::Tunnel> {
  static constexpr std::string_view kName = "Tunnel";
  static Error FromNode(const Node& n, config::Tunnel& out);
  static Node ToNode(const config::Tunnel& v);
};

}  // namespace torvane::structure
