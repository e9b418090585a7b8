#pragma once
// Tests that bring up network adapters or change routing run in a network namespace of their
// own, so that nothing they do reaches the machine's interfaces.

namespace torvane::testing {

// Moves the whole process into a new network namespace with its loopback link up. Works only
// before any thread starts (call it from a namespace-scope initialiser of the test file) and
// only with CAP_SYS_ADMIN; the result is remembered, later calls return it.
bool EnterOwnNetns();
// Whether the process moved into its own namespace.
bool InOwnNetns();

}  // namespace torvane::testing

#include <functional>

namespace torvane::testing {

// Runs fn on a thread of its own that first moves into a new network namespace with loopback
// up; what fn does through that thread (netlink, /dev/net/tun, commands it starts) stays in
// that namespace, which goes away when the thread ends and nothing holds it. False, without
// running fn, when the namespace cannot be made (no CAP_SYS_ADMIN).
bool RunInOwnNetns(const std::function<void()>& fn);

}  // namespace torvane::testing
