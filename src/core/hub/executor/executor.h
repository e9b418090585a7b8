#pragma once
// Applies a parsed configuration to the running core, in one fixed order under one lock: log
// level, tunnel suspended, certificates, experimental switches, users, proxies and groups,
// rules, sniffer, hosts, general settings, time service, DNS, listeners, TUN, fixed-target
// forwards; then the tunnel passes the core's own connections (inner) while the proxy
// providers load, saved selections come back, rule providers load, and finally every connection
// passes (running). Whole tables are swapped; nothing is edited in place, so live connections
// never wait for an apply. No step fails the apply: each logs its own problems.
//
// The executor keeps no configuration of its own: every step writes the state of another
// component, and GetGeneral reads that state back. Settings whose components are not built
// yet are held by held.h until they are.
#include <memory>
#include <string>

#include "core/common/runtime/error.h"
#include "core/common/runtime/sync.h"
#include "core/common/utils/current.h"
#include "core/parse/config.h"

namespace torvane::hub::executor {

// The lock one core's applies and shutdown hold from start to end (they wait on listeners
// closing and providers loading: a task-aware lock). Each core has its own (see hub::Core), so
// the applies of two cores in one process never wait for each other; a process without a core
// gets one made at first use.
struct ApplyLock {
  Mutex mu;
};
std::shared_ptr<ApplyLock> NewApplyLock();
utils::CurrentSlot<ApplyLock>& ApplyLockSlot();

// Puts cfg into force. With force the port listeners are re-created and the LAN settings
// re-read; without it they stay as the last forced apply left them. The named listeners, TUN
// and the forwards are applied either way. Listeners whose settings did not change keep their
// sockets.
void ApplyConfig(const config::Config& cfg, bool force);

// Reads the file and parses it: a missing file gives its "stat" error, a folder "is a
// directory", anything else that is not a regular file (a FIFO, a device) "not a regular file"
// without waiting on it, an empty file "configuration file %s is empty", then the parser's errors.
Result<config::Config> ParseWithPath(const std::string& path);

// The general settings in force, read back from the components. Takes no lock.
config::General GetGeneral();

// The general settings step of an apply: mode, process lookup, IPv6, dialing, inbound flags,
// keep-alive, unified delay, interface and routing mark, geo-data settings, user agent and
// ETag support. `logging` adds the lines "Use tcp concurrent" and "Use routing mark: %#x".
void UpdateGeneral(const config::General& general, bool logging);

// Before the process stops or starts again: suspends the tunnel, closes the built-in listeners,
// the named listeners, the forwards and TUN, closes every tracked connection and logs
// "Vostrel shutting down".
void Shutdown();

}  // namespace torvane::hub::executor
