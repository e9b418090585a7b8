#pragma once
// The process-wide TCP keep-alive settings, applied to every dialer and listen configuration
// that the core makes. The values are read at every use; a change affects sockets made after it.
#include <functional>

#include "core/common/runtime/time.h"
#include "core/common/utils/callback.h"
#include "core/component/dialer/system.h"

namespace torvane::keepalive {

Duration KeepAliveIdle();
void SetKeepAliveIdle(Duration d);
Duration KeepAliveInterval();
void SetKeepAliveInterval(Duration d);
bool DisableKeepAlive();
// Also tells every registered listener (each in a task of its own), so that the inbound
// listeners can re-apply SetNetListenConfig.
void SetDisableKeepAlive(bool disabled);
// Registers a listener of the disable switch; closing the closer removes it.
utils::CallbackCloserPtr OnDisableKeepAliveChange(std::function<void(bool)> fn);

// Whether the system accepts the keep-alive probe count option; probed once, on first use.
bool SupportTCPKeepAliveCount();

void SetNetDialer(dialer::SystemDialer& d);
void SetNetListenConfig(dialer::ListenConfig& lc);

}  // namespace torvane::keepalive
