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
