/*
 * Checks the owner lookup against real sockets that the tests open on loopback, so the kernel's
 * socket dump and /proc are exercised rather than imitated. Each lookup test binds a socket,
 * learns which port the system gave it, asks for that port's owner and compares the path with the
 * test binary's own. One test forks a second program to share a local port. The last test needs no
 * sockets and covers the error texts and the mode's text form.
 */
#include "core/rules/process/process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <string>

namespace torvane::process::process_test {
namespace {

// readlink writes no terminating zero, so the string is built from the returned length; a failed
// read gives an empty string.
std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A socket of the given type bound to address (port chosen by the system); returns its port.
int BoundSocket(int family, int type, const char* address, uint16_t& port) {
  int fd = socket(family, type, 0);
  EXPECT_GE(fd, 0);
  // Zeroed storage leaves the port at 0, which is what makes bind pick a free one.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof(*a);
  }
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
  // getsockname overwrites the address in place, so the chosen port can be read from the same
  // storage.
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

// Dereferences the parse result unchecked, so pass only valid address literals.
net::IP Ip(std::string_view s) { return *net::IP::Parse(s); }

TEST(FindProcess, EstablishedTcpConnectionIsOurs) {
  uint16_t listenPort = 0;
  int l = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", listenPort);
  ASSERT_EQ(listen(l, 1), 0);
  uint16_t clientPort = 0;
  // Binding the client before connect makes its port known. The accepted socket's local port is
  // listenPort, so it can't be mistaken for the client's.
  int c = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", clientPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listenPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
  int a = accept(l, nullptr, nullptr);

  // With no remote given, the default AddrPort is not valid and RemoteMatches accepts every row.
  auto owner = FindProcessName("tcp", Ip("127.0.0.1"), clientPort);
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  EXPECT_EQ(owner->path, SelfExe());
  EXPECT_EQ(owner->uid, getuid());
  // A listening socket is not an established connection.
  uint16_t idlePort = 0;
  // The TCP dump asks for established sockets only, so both the IPv4 and the IPv6 pass come back
  // empty.
  int idle = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", idlePort);
  ASSERT_EQ(listen(idle, 1), 0);
  EXPECT_TRUE(Is(FindProcessName("tcp", Ip("127.0.0.1"), idlePort).error(), ErrNotFound));
  close(idle);
  close(a);
  close(c);
  close(l);
}

TEST(FindProcess, UdpSocketBoundToEveryAddressAndDualStack) {
  uint16_t port = 0;
  int u = BoundSocket(AF_INET, SOCK_DGRAM, "0.0.0.0", port);
  auto owner = FindProcessName("udp", Ip("127.0.0.1"), port);
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  EXPECT_EQ(owner->path, SelfExe());
  close(u);

  uint16_t port6 = 0;
  int u6 = BoundSocket(AF_INET6, SOCK_DGRAM, "::", port6);
  // The IPv4 pass finds nothing on this port, so the match comes from the second, IPv6 pass, where
  // the socket shows as "::".
  owner = FindProcessName("udp", Ip("127.0.0.1"), port6);  // IPv4 traffic on a dual-stack socket
  ASSERT_TRUE(owner.ok()) << owner.error().Text();
  EXPECT_EQ(owner->path, SelfExe());
  close(u6);
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Two connections from one local address and port, to two different servers, owned by two
// processes: only the remote end tells them apart, and the lookup must name each one's owner.
TEST(FindProcess, SharedLocalPortIsToldApartByTheRemoteEnd) {
  uint16_t portA = 0, portB = 0, shared = 0;
  int la = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", portA);
  int lb = BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", portB);
  ASSERT_EQ(listen(la, 1), 0);
  ASSERT_EQ(listen(lb, 1), 0);
  close(BoundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", shared));  // a free port to share

  const int one = 1;
  const sockaddr_in local = Loopback(shared), toA = Loopback(portA), toB = Loopback(portB);
  // The fork comes before "mine" exists. A child that inherited that socket would hold the same
  // inode, and PidOfInode could return either process.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The other program: connects from the shared port to A, then holds it as "sleep".
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Both sockets set these options before bind, since otherwise the second bind to the shared
    // port would fail. No SOCK_CLOEXEC here: the descriptor must survive execl.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&toA), sizeof toA) != 0)
      _exit(1);
    execl("/usr/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(1);
  }
  // Returns once the child's connection is established, so the lookup has a row to find.
  int fromChild = accept(la, nullptr, nullptr);
  ASSERT_GE(fromChild, 0);
  int mine = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(mine, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(mine, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ASSERT_EQ(bind(mine, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0)
      << strerror(errno);
  ASSERT_EQ(connect(mine, reinterpret_cast<const sockaddr*>(&toB), sizeof toB), 0);
  int fromMine = accept(lb, nullptr, nullptr);
  // The child's exec may still be under way; its executable shows once it is done.
  for (int i = 0; i < 100; ++i) {
    // Waits at most 100 times 10 ms, about a second. Until exec completes, the link still names
    // the test binary.
    char exe[256] = {};
    if (readlink(("/proc/" + std::to_string(child) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
        std::string_view(exe).ends_with("/sleep"))
      break;
    usleep(10000);
  }

  // Both connections have the same local address and port, so RemoteMatches decides by comparing
  // portA or portB with the row's destination port.
  auto ownerA =
      FindProcessName("tcp", Ip("127.0.0.1"), shared, net::AddrPort(Ip("127.0.0.1"), portA));
  ASSERT_TRUE(ownerA.ok()) << ownerA.error().Text();
  EXPECT_TRUE(ownerA->path.ends_with("/sleep")) << ownerA->path;
  auto ownerB =
      FindProcessName("tcp", Ip("127.0.0.1"), shared, net::AddrPort(Ip("127.0.0.1"), portB));
  ASSERT_TRUE(ownerB.ok()) << ownerB.error().Text();
  EXPECT_EQ(ownerB->path, SelfExe());
  // No connection from the shared port goes to the listening port itself.
  EXPECT_TRUE(
      Is(FindProcessName("tcp", Ip("127.0.0.1"), shared, net::AddrPort(Ip("127.0.0.1"), shared))
             .error(),
         ErrNotFound));

  // Ends the child without waiting out its 30 seconds; waitpid then reaps it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  for (int fd : {fromMine, mine, fromChild, la, lb}) close(fd);
}

TEST(FindProcess, ErrorsAndModes) {
  EXPECT_TRUE(Is(FindProcessName("icmp", Ip("127.0.0.1"), 1).error(), ErrInvalidNetwork));
  EXPECT_EQ(FindProcessName("icmp", Ip("127.0.0.1"), 1).error().Text(), "invalid network");
  EXPECT_EQ(FindPackageName(constant::Metadata{}).error().Text(), "not support on this platform");

  FindProcessMode m;
  EXPECT_EQ(m.String(), "strict");
  // An Error that tests false means success.
  EXPECT_FALSE(m.Set("ALWAYS"));
  EXPECT_EQ(m, FindProcessMode::Always);
  EXPECT_EQ(m.MarshalText(), "always");
  EXPECT_FALSE(m.UnmarshalText("Off"));
  EXPECT_EQ(m.String(), "off");
  EXPECT_EQ(m.Set("never").Text(), "invalid find process mode");
  EXPECT_EQ(m, FindProcessMode::Off);
  // 7 lies outside the three-entry table, so the text falls back to "strict".
  EXPECT_EQ(FindProcessMode(7).String(), "strict");
}

}  // namespace
}  // namespace torvane::process::process_test
