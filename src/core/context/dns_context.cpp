/*
 * Builds a DNS request's context, passing on the error when no id can be made.
 */
#include "core/context/dns_context.h"

namespace torvane::context {

Result<DNSContextPtr> NewDNSContext(ContextPtr parent) {
  auto id = utils::NewUUIDV4();
  if (!id.ok()) return id.error();
  return std::make_shared<DNSContext>(std::move(parent), *id);
}

}  // namespace torvane::context
