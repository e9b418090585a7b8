#pragma once
// The "mieru" kind of the "listeners" list: a mieru server on the entry's ports (one binding a
// port range, all of one transport), its users, traffic pattern and user-hint setting; every
// request it accepts is served by the mieru request handler in a task of its own.
#include <map>
#include <memory>
#include <string>

#include "core/constant/listener.h"
#include "core/listener/kind/base.h"
#include "core/transport/mieru/server.h"

namespace torvane::listener::kind {

struct MieruOption {
  BaseOption Base;
  std::string Transport;
  std::map<std::string, std::string> Users;
  std::string TrafficPattern;
  bool UserHintIsMandatory = false;
  static const structure::RecordInfo& Fields();
};

// The option checks, first failure wins.
Error ValidateMieruOption(const MieruOption& option);
// The server configuration of the record for the base's port ranges.
Result<transport::mieru::ServerConfig> BuildMieruServerConfig(
    const MieruOption& option, const utils::IntRanges<uint16_t>& ports, const net::IP& listen);

Result<constant::InboundListenerPtr> NewMieru(std::shared_ptr<MieruOption> options);
ListenerKind MieruKind();

}  // namespace torvane::listener::kind
