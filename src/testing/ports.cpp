#include "testing/ports.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace torvane::testing {
namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

// Inodes of the sockets on `port` in the kernel's tables (LISTEN for TCP, any for UDP).
std::set<std::string> SocketInodes(uint16_t port, Proto proto) {
  std::set<std::string> inodes;
  const char* tables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
  if (proto == Proto::UDP) tables[0] = "/proc/net/udp", tables[1] = "/proc/net/udp6";
  for (const char* table : tables) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
            inode))
        continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos ||
          std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
        continue;
      if (proto == Proto::TCP && state != "0A") continue;  // 0A is LISTEN
      inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

pid_t GroupOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream f(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0, pgrp = -1;
  f >> state >> ppid >> pgrp;
  return pgrp;
}

bool HoldsOneOf(const std::string& pid, const std::set<std::string>& inodes) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64];
    ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (inodes.count(target)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// Whether no UDP socket holds 127.0.0.1:port (nor the wildcard address on it). The probe sets
// no reuse option, so a socket that shares its port with others counts as holding it.
bool UdpFree(uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa = Loopback(port);
  return s.fd >= 0 && ::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

}  // namespace

uint16_t ReservePort() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    Fd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(ln.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = Loopback(0);
    if (::bind(ln.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ln.fd, 1) != 0)
      Die("reserve a port");
    const uint16_t port = BoundPort(ln.fd);
    // One connection accepted and closed from the listening side first leaves the port's end
    // of it in TIME_WAIT, which is what holds the port.
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sa = Loopback(port);
    if (::connect(client.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      Die("reserve a port: connect");
    Fd accepted(::accept4(ln.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (accepted.fd < 0) Die("reserve a port: accept");
    ::close(accepted.fd);
    accepted.fd = -1;
    // Held for TCP; a UDP socket already on the number (a client's ephemeral port, another
    // test's server) would meet the program there, which may bind UDP on it too: another.
    if (UdpFree(port)) return port;
  }
  Die("reserve a port free for TCP and UDP");
}

// The number comes through the same TCP bind(0) as ReservePort's and stays held for TCP: no
// other picker (this one, ReservePort, the python tests' pickers) hands it out again within a
// minute, so two tests cannot be given one UDP port.
uint16_t UdpPort() { return ReservePort(); }

ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sa = Loopback(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Die("bind a closed port");
  port_ = BoundPort(fd_);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

bool ListensOn(pid_t pid, uint16_t port, Proto proto) {
  auto inodes = SocketInodes(port, proto);
  if (inodes.empty()) return false;
  const std::string self = std::to_string(pid);
  if (HoldsOneOf(self, inodes)) return true;
  // A daemon may hold its socket in a worker it forked: when pid leads a process group (as a
  // Peer does), look through that group.
  const pid_t group = GroupOf(self);
  if (group != pid) return false;
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name == self)
      continue;
    if (GroupOf(name) == group && HoldsOneOf(name, inodes)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace torvane::testing
