/*
 * Supplies the default behaviour of outbound adapters and the lookup of the member behind a group.
 */
#include "core/constant/adapters.h"

#include "core/common/encoding/json.h"

namespace torvane::constant {

bool ProxyDescriptor::IsL3Protocol(const Metadata&) const { return false; }

Json ProxyDescriptor::MarshalJSON() const {
  Json j = Json::object();
  j["type"] = std::string(Type().String());
  return j;
}

Error ProxyAdapter::Close() { return Error(); }

ProxyPtr Unwrap(ProxyAdapter& adapter, const Metadata& metadata, bool touch) {
  // ProxyAdapter does not derive from ProxyUnwrapper, so only the object's run-time type tells
  // whether it has both bases.
  auto* unwrapper = dynamic_cast<ProxyUnwrapper*>(&adapter);
  return unwrapper ? unwrapper->Unwrap(metadata, touch) : nullptr;
}

}  // namespace torvane::constant
