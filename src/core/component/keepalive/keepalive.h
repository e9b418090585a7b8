#pragma once
// The running core's TCP keep-alive settings, applied to every dialer and listen configuration
// that the core makes. The values are read at every use; a change affects sockets made after it.
#include <memory>

#include "core/common/runtime/time.h"
#include "core/common/utils/current.h"
#include "core/component/dialer/system.h"

namespace torvane::keepalive {

// The keep-alive settings of one core (see hub::Core); a process without a core gets one record
// made at first use.
struct Settings;  // keepalive.cpp
std::shared_ptr<Settings> NewSettings();
utils::CurrentSlot<Settings>& SettingsSlot();

Duration KeepAliveIdle();
void SetKeepAliveIdle(Duration d);
Duration KeepAliveInterval();
void SetKeepAliveInterval(Duration d);
bool DisableKeepAlive();
void SetDisableKeepAlive(bool disabled);

// Whether the system accepts the keep-alive probe count option; probed once, on first use.
bool SupportTCPKeepAliveCount();

void SetNetDialer(dialer::SystemDialer& d);
void SetNetListenConfig(dialer::ListenConfig& lc);

}  // namespace torvane::keepalive
