#pragma once
// Loopback ports for tests that must tell a port number to a program or a configuration.
//
// Several test binaries run at once (ctest -j), so "bind port 0, note the number, close, let the
// program bind it" races: another binary's bind(0) may get the same number in between. Where the
// code under test can be told port 0 and asked for the port it took, do that. Where it cannot:
// ReservePort hands out a port that the kernel keeps from every other bind(0) for a minute
// while a listener that sets SO_REUSEADDR (ours, danted, tinyproxy, python's servers) can still
// take it; and a Peer checks that the socket on the port is its own program's (ListensOn).
#include <sys/types.h>

#include <cstdint>

namespace torvane::testing {

enum class Proto { TCP, UDP };

// A loopback TCP port left in TIME_WAIT: bind(0) elsewhere skips it, a bind with SO_REUSEADDR
// succeeds, and a connection to it is refused until its new owner listens. It was free for UDP
// too when picked (programs bind UDP on their TCP port numbers).
uint16_t ReservePort();

// A loopback port for a UDP socket: one of ReservePort's, free for UDP when picked and held for
// TCP, so that no picker hands the number out twice (UDP has nothing to hold it); give it only
// to a program whose ownership of it is then checked with ListensOn.
uint16_t UdpPort();

// A loopback TCP port that refuses connections for as long as this object lives: bound and
// never listening, so nobody else can take it. For the upstream that must be down.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t Port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// Whether the process `pid` holds a socket on the local port: listening (TCP) or bound (UDP);
// when pid leads a process group, any process of the group counts. Read from /proc, so it tells
// our peer apart from another test's server.
bool ListensOn(pid_t pid, uint16_t port, Proto proto = Proto::TCP);

}  // namespace torvane::testing
