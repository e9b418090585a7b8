#include "testing/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/common/runtime/runtime.h"

namespace torvane::testing {

namespace {

bool LoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

int& State() {
  static int state = -1;  // -1 not tried, 0 failed, 1 in our own namespace
  return state;
}

}  // namespace

bool EnterOwnNetns() {
  int& s = State();
  if (s < 0) s = unshare(CLONE_NEWNET) == 0 && LoopbackUp() ? 1 : 0;
  return s == 1;
}

bool InOwnNetns() { return State() == 1; }

}  // namespace torvane::testing

#include <thread>

namespace torvane::testing {

bool RunInOwnNetns(const std::function<void()>& fn) {
  // A thread lives in the network namespace of the thread that made it. The runtime's workers
  // must not be made from inside the namespace below, or every socket the process opens later
  // would be in a namespace nobody else can reach; so they start here first.
  runtime::WorkerCount();
  bool entered = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

}  // namespace torvane::testing

#include <fcntl.h>

#include <atomic>

#include "testing/command.h"

namespace torvane::testing {

namespace {

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

VethNetns::VethNetns() {
  static std::atomic<int> made{0};
  const int n = ++made;
  const std::string id = std::to_string(::getpid() % 100000) + "x" + std::to_string(n);
  name_ = "tvns" + id;
  address_ = "10.77." + std::to_string(n) + ".1";
  local_ = "10.77." + std::to_string(n) + ".2";
  const std::string here = "tvh" + id, there = "tvt" + id;
  auto r = Run("ip netns add " + name_ + " 2>&1 && ip -n " + name_ + " link set lo up 2>&1 && " +
               "ip link add " + here + " type veth peer name " + there + " netns " + name_ +
               " 2>&1 && ip addr add " + local_ + "/24 dev " + here + " 2>&1 && ip link set " +
               here + " up 2>&1 && ip -n " + name_ + " addr add " + address_ + "/24 dev " + there +
               " 2>&1 && ip -n " + name_ + " link set " + there + " up 2>&1");
  if (r.status != 0) error_ = "make network namespace " + name_ + ": " + r.out;
}

VethNetns::~VethNetns() {
  // The veth pair goes with the namespace once nothing holds it.
  Run("ip netns del " + name_ + " 2>/dev/null");
}

std::vector<std::string> VethNetns::Exec(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return argv;
}

VethNetns::Outcome VethNetns::Shell(const std::string& command_line) const {
  auto r = Run("ip netns exec " + name_ + " sh -c " + Quote(command_line) + " 2>&1");
  return {r.status, r.out};
}

bool VethNetns::Enter(const std::function<void()>& fn) const {
  runtime::WorkerCount();  // the runtime's workers start in the process's own namespace
  bool joined = false;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) fn();
  });
  t.join();
  return joined;
}

}  // namespace torvane::testing
