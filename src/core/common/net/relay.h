#pragma once
// `Relay` moves bytes both ways between two stream connections until both directions have
// ended. A direction that ends cleanly (its source reached end of stream) half-closes its
// destination, so the other direction keeps running until its own source ends; a direction that
// fails closes its destination, which ends the other direction too. Relay returns once both
// directions are done and both connections are closed; copy errors are not reported.
#include "core/common/net/conn.h"

namespace torvane::net {

void Relay(const ConnPtr& left, const ConnPtr& right);

}  // namespace torvane::net
