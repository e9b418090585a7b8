#pragma once
// `Relay` moves bytes both ways between two stream connections until both directions have
// ended. A direction that ends cleanly (its source reached end of stream) half-closes its
// destination, so the other direction keeps running until its own source ends; a direction that
// fails closes its destination, which ends the other direction too. Relay returns once both
// directions are done and both connections are closed; copy errors are not reported.
//
// Once one direction has ended, the other may sit idle only so long (RelayHalfCloseTimeout,
// 60 s): a peer that half-closed and then neither sends nor closes cannot hold both sockets for
// ever. While bytes keep moving, the remaining direction runs on. The second direction runs in a
// task of its own and the first on the calling task; when that task cannot be started, both
// connections are closed and nothing is relayed.
#include "core/common/net/conn.h"
#include "core/common/runtime/error.h"
#include "core/common/runtime/time.h"

namespace torvane::net {

inline constexpr Duration kRelayHalfCloseTimeout = std::chrono::seconds(60);

struct RelayResult {
  Error start_error;                   // the relay could not start its task; nothing was relayed
  bool idle_after_half_close = false;  // ended by the idle limit after one direction ended
};

RelayResult Relay(const ConnPtr& left, const ConnPtr& right);

// The idle limit after one direction has ended, for relays started afterwards; zero or less: none.
void SetRelayHalfCloseTimeout(Duration d);
Duration RelayHalfCloseTimeout();

}  // namespace torvane::net
