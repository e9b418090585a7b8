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

#include <string>
#include <vector>

namespace torvane::testing {

// A named network namespace beside the process's own, joined to it by a veth pair: the peer
// side holds 10.77.N.1/24 there and this side 10.77.N.2/24 here (N counts the namespaces the
// process made). Servers run inside by Exec (a program) or Enter (sockets a function opens);
// the namespace goes away with the object, after the programs in it ended. Needs root.
class VethNetns {
 public:
  VethNetns();
  ~VethNetns();
  VethNetns(const VethNetns&) = delete;
  VethNetns& operator=(const VethNetns&) = delete;

  // Whether the namespace and its link came up; else Error() says why.
  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Name() const { return name_; }
  // The address of the far side, and of this one.
  const std::string& Address() const { return address_; }
  const std::string& LocalAddress() const { return local_; }
  // The command line that runs argv inside the namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const;
  // Runs a shell command line inside the namespace; its status and output (with stderr).
  struct Outcome {
    int status = -1;
    std::string out;
  };
  Outcome Shell(const std::string& command_line) const;
  // Runs fn on a thread that has joined the namespace: the sockets it opens live there. False,
  // without running fn, when the namespace cannot be joined.
  bool Enter(const std::function<void()>& fn) const;

 private:
  std::string name_, address_, local_, error_;
};

}  // namespace torvane::testing
