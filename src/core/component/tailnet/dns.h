#pragma once
// The node's DNS answers, built on the wire without the resolver's codec (which sits above
// this folder): the names of the network map answer with their addresses, every other name is
// refused.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/common/net/addr.h"

namespace torvane::tailnet {

// The number of a record type's mnemonic ("A", "AAAA", "MX"...) among those the node names.
std::optional<uint16_t> TypeNumber(std::string_view name);

// A reply with id 0 to one question: for a known name, the addresses of the type asked (A or
// AAAA; other types get none), NOERROR; for an unknown name, REFUSED.
std::vector<uint8_t> BuildAnswer(std::string_view name, uint16_t type, bool known,
                                 const std::vector<net::IP>& addresses);

}  // namespace torvane::tailnet
