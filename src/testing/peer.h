#pragma once
// Real peer programs (danted, tinyproxy, dnsmasq, python servers ...) started by a test on
// loopback and stopped with their whole process group when the test ends, passed or failed.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/runtime/time.h"
#include "testing/ports.h"
#include "testing/temp_dir.h"

namespace torvane::testing {

// Whether the program is on the PATH.
bool HaveProgram(std::string_view name);

// Whether this machine lets us run a program in a user and mount namespace of its own
// (`unshare -Urm`), which Peer::Overlay needs.
bool CanIsolate();

// Whether this process may run a program in a mount namespace of its own while keeping the
// machine's users (`unshare -m`, root only), which Peer::OverlayKeepingUsers needs.
bool CanIsolateAsRoot();

// An /etc/shadow line for `user` with a SHA-512 crypt hash of `password`.
std::string ShadowLine(const std::string& user, const std::string& password);

class Peer {
 public:
  // Builds the command line (and writes the configuration it reads) for the given port.
  using Command = std::function<std::vector<std::string>(uint16_t port)>;

  explicit Peer(const std::string& tag);
  ~Peer();  // Stop
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The peer's scratch folder, removed with the peer; its output goes to "output" there.
  const TempDir& Dir() const { return dir_; }

  // Runs the program in a user and mount namespace of its own in which `source` (a file of the
  // scratch folder) is bind-mounted over `target` (e.g. a passwd or shadow file with a test
  // account): the host's files are never touched. Call before Start.
  void Overlay(std::string source, std::string target) {
    overlays_.emplace_back(std::move(source), std::move(target));
  }

  // The overlays go into a mount namespace only, so the program keeps the machine's users and
  // may switch to them (sshd's privilege separation); needs CanIsolateAsRoot().
  void OverlayKeepingUsers() { keep_users_ = true; }

  // Starts the program on a port it is told (ReservePort or UdpPort) and waits until a process
  // of it holds that port. The program is ended when the thread that started it ends (so that a
  // crashed test leaves no peer behind): start peers from the test's own thread. A program that
  // exits first (its port was taken after all) is started again on another port, a few times.
  // False, with the reason in Output(), when it never came up.
  bool Start(const Command& command, Proto proto = Proto::TCP,
             Duration limit = std::chrono::seconds(90));

  // Starts the program and waits until `ready` holds, for a program whose readiness shows
  // elsewhere than a loopback port of this namespace (a socket in another network namespace, a
  // line it logs once it serves). No port is picked; Port() stays 0.
  bool StartUntil(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                  Duration limit = std::chrono::seconds(90));

  // Stops the program and starts it again on the same port (a server restarted in place); false
  // when it does not come up.
  bool Restart(const Command& command, Proto proto = Proto::TCP,
               Duration limit = std::chrono::seconds(30)) {
    return Launch(command(port_), Ready(proto), limit) == Outcome::Up;
  }

  // Stops the program's process group (SIGTERM, then SIGKILL after a grace period).
  void Stop();

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  bool Running() const;
  // The program's output, and its log file when given (a name in the scratch folder).
  std::string Output(const std::string& log = "") const;

 private:
  enum class Outcome { Up, Exited, TimedOut };
  Outcome Launch(const std::vector<std::string>& argv, const std::function<bool()>& up,
                 Duration limit);
  // Whether a process of the peer holds its port.
  std::function<bool()> Ready(Proto proto) const;

  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> overlays_;
  bool keep_users_ = false;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace torvane::testing
