#pragma once
// The "tunnel" and "tun" kinds of the "listeners" list. A "tunnel" entry starts, per address of
// its port list and per entry of "network" ("tcp", "udp"), a fixed-target forward to "target"
// (through "proxy" when given); a "tun" entry starts a TUN listener from the entry's TUN keys
// (the keys of the "tun" section, "enable" excepted: the entry is the wish for an adapter).
#include <memory>
#include <string>
#include <vector>

#include "core/config/raw_config.h"
#include "core/listener/kind/base.h"

namespace torvane::listener::kind {

struct TunnelOption {
  BaseOption Base;
  std::vector<std::string> Network;
  std::string Target;
  static const structure::RecordInfo& Fields() {
    using S = TunnelOption;
    static const structure::RecordInfo info{
        structure::Embed<&S::Base>("BaseOption"),
        structure::Field<&S::Network>("Network", R"(inbound:"network")"),
        structure::Field<&S::Target>("Target", R"(inbound:"target")"),
    };
    return info;
  }
};

struct TunOption {
  BaseOption Base;
  ::torvane::config::RawTun Tun;  // every key zero by default but "dns-hijack" (0.0.0.0:53)
  std::vector<net::Prefix> Inet4Address;
};

ListenerKind TunnelKind();
ListenerKind TunKind();

Result<constant::InboundListenerPtr> NewTunnel(std::shared_ptr<TunnelOption> options);
Result<constant::InboundListenerPtr> NewTun(std::shared_ptr<TunOption> options);

}  // namespace torvane::listener::kind
