#pragma once
// TCP Fast Open dialing: the connection is opened by its first write, whose bytes the kernel
// puts into the SYN when it holds a cookie for the server. Until then the connection reports
// that it still needs its handshake, so that protocol code hands it its first bytes at once.
#include <string_view>

#include "core/common/net/conn.h"
#include "core/common/runtime/context.h"
#include "core/component/dialer/system.h"

namespace torvane::dialer {

// Returns at once; the dial (under a context of its own, 5 seconds, independent of ctx's
// cancellation) runs with the first write. A read before that waits for the dial and fails with
// "unexpected EOF" when none comes in time.
net::ConnPtr DialTFO(const ContextPtr& ctx, const SystemDialer& d, std::string_view network,
                     std::string_view address);

}  // namespace torvane::dialer
